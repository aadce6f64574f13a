// The system's one reader of unsigned varints (see qv7/core/varint.h for
// the layout). At most ten bytes are accepted and all seven bits of the
// tenth are kept, so values reach 2^70 - 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv7::ssh {

using uint128 = unsigned __int128;

struct Varint {
  uint128 value;
  size_t next;  // offset of the first byte after the varint
};

// Reads the varint at `pos`. Throws ValueError "truncated varint" when the
// data ends first and "varint too long" past ten bytes.
Varint decode_varint(std::string_view buf, size_t pos);

struct Varint64 {
  uint64_t value;
  size_t next;
};

// The same, for callers that can only use 64-bit values: a value of 2^64
// or more is refused with ValueError "varint too large".
Varint64 decode_varint64(std::string_view buf, size_t pos);

}  // namespace qv7::ssh
