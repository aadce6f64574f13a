// The stream set: the serialized form of a codec's ordered stream map and
// the body of every structured container.
//
// Layout (varint = unsigned LEB128): the stream count, then per stream in
// map order the name's UTF-8 length, the name, one backend id byte, the
// payload length and the payload (the stream after _backend_compress). No
// header, checksum, padding or terminator; the set ends after the last
// payload and whatever follows is not looked at.
//
// unpack treats its input as untrusted: every length is checked against the
// buffer before it is used, the decoded size of each stream is bounded by the
// backend ceiling and the decoded size of the whole set by UNPACK_MAX_TOTAL,
// and every failure is an invalid-value error (ValueError or its
// specialisations QV7Error and UnicodeError), never a read past the end.
//
// Both functions are stateless and may run on any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/codec.h"
#include "qv7/common/ordered_map.h"
#include "qv7/container/constants.h"

namespace qv7 {

struct StreamSize {
  uint64_t raw;     // bytes of the stream before compression
  uint64_t packed;  // bytes of its payload

  bool operator==(const StreamSize&) const = default;
};

struct PackResult {
  std::string body;                          // the stream set
  OrderedMap<std::string, StreamSize> sizes;  // per stream, in stream order
};

// Packs `streams` in their order. Streams named in `stored` are written with
// B_STORED (unchanged), all others with `backend` at `preset`; names in
// `stored` that are not streams have no effect. A backend outside 0..255 is
// refused with ValueError, a name that is not valid UTF-8 with
// UnicodeEncodeError; backend failures propagate unchanged.
PackResult pack(const StreamMap& streams, int preset = 9, int backend = B_XZ,
                const std::vector<std::string>& stored = {});

// Most bytes one unpack call decodes in total (xz and zstd streams together;
// stored streams are copies of bytes already in memory and not counted).
// It equals the ceiling of a single stream, so a small forged set cannot
// claim many times the memory one stream may.
inline constexpr uint64_t UNPACK_MAX_TOTAL = MAX_BACKEND_OUT;

// Reads the stream set that starts at `pos` of `blob`. A name that occurs
// twice keeps its first position and takes the last content.
// Errors, all of the invalid-value kind:
//   QV7Error "stream count exceeds input size"   count > blob.size()
//   QV7Error "stream name out of range"          a name runs past the end
//   QV7Error "truncated stream header"           no byte left for the id
//   QV7Error "stream body out of range"          a payload runs past the end
//   QV7Error "stream set exceeds decode ceiling" the decoded total passes
//                                                UNPACK_MAX_TOTAL
//   ValueError "truncated varint" / "varint too long"
//   UnicodeError                                 a name that is not UTF-8
//   the backend decoder's QV7Error, unchanged.
StreamMap unpack(std::string_view blob, size_t pos = 0);

// unpack with a total ceiling of `max_total` decoded bytes (at most
// UNPACK_MAX_TOTAL), for callers with a tighter budget and for tests.
StreamMap unpack_limited(std::string_view blob, size_t pos, uint64_t max_total);

// unpack, except that a stream `take` claims (returns true for) is neither
// decoded nor kept in the map: the caller keeps its payload, a view into
// `blob`. Every stream is offered, in set order, after its bounds are checked.
using StreamTaker = std::function<bool(const std::string& name, int backend, std::string_view payload)>;
StreamMap unpack_taking(std::string_view blob, size_t pos, const StreamTaker& take);

}  // namespace qv7
