// The byte encodings every codec shares.
//
// Varint: unsigned LEB128, seven bits a byte, low group first, bit 7 set on
// every byte but the last. The writers have no length cap; the system's
// readers accept at most ten bytes (values below 2^70).
// Signed varint: zigzag (v -> 2v, negative v -> -2v-1), then a varint.
// Vocabulary block: varint item count, then each item's UTF-8 bytes and 0x00.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv7::core {

using uint128 = unsigned __int128;
using int128 = __int128;

// Appends the varint of `value` to `out`.
void put_varint(std::string& out, uint64_t value);
void put_varint128(std::string& out, uint128 value);
void put_signed_varint(std::string& out, int64_t value);

std::string encode_varint(uint64_t value);
std::string encode_varint128(uint128 value);
// Refuses a negative value with the invalid-value error.
std::string encode_varint_checked(int128 value);

// Zigzag mapping in unsigned arithmetic: every int64 maps into uint64.
inline uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(-(static_cast<int64_t>(static_cast<uint64_t>(v) >> 63)));
}
inline int64_t unzigzag(uint64_t z) {
  return static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
}

std::string encode_signed_varint(int64_t value);
// Any 128-bit signed value (zigzag into 128 bits).
std::string encode_signed_varint128(int128 value);

// Items must not contain 0x00: such an item cannot be told from its
// terminator, so it is refused with the invalid-value error. Items are
// UTF-8 texts; invalid UTF-8 is refused the same way.
std::string encode_vocab(const std::vector<std::string>& items);
// Integer items are written as their decimal digits.
std::string encode_vocab_ints(const std::vector<int64_t>& items);

}  // namespace qv7::core
