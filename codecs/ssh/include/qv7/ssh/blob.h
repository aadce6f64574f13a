// The named-stream blob: the benchmark's serialization of a stream map.
//
//   varint stream count
//   per stream: varint name length, name (ASCII), varint data length,
//               data = the stream compressed as one complete xz stream
//
// No magic, version or checksum of its own. The SSH writer always writes
// the twelve streams of qv7/ssh/streams.h in their fixed order; the reader
// takes any count, names and order, and ignores bytes after the last
// record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qv7/common/codec.h"
#include "qv7/common/ordered_map.h"

namespace qv7::ssh {

struct StreamSize {
  uint64_t raw;     // stream length before compression
  uint64_t packed;  // length of its data field
  bool operator==(const StreamSize&) const = default;
};
using BlobSizes = OrderedMap<std::string, StreamSize>;

struct Serialized {
  std::string blob;
  BlobSizes sizes;  // one entry per written stream, in order
};

// The record layout, shared by every codec's benchmark blob (each codec has
// its own name encoding and stream order).

// Appends one record: varint name length, name, varint data length, data.
void put_blob_record(std::string& blob, std::string_view name, std::string_view data);

// Walks the records of a blob. A field that runs past the end of the blob
// yields the bytes that remain, and the next varint read then fails with
// "truncated varint"; a count or length varint that is cut or too long
// fails with decode_varint's errors.
class BlobReader {
 public:
  // Reads the stream count.
  explicit BlobReader(std::string_view blob);
  unsigned __int128 count() const { return count_; }
  // The name field of the next record, then its data field.
  std::string_view read_name() { return read_field(); }
  std::string_view read_data() { return read_field(); }

 private:
  std::string_view read_field();

  std::string_view blob_;
  size_t pos_;  // next byte to read; past the end once a field ran over
  unsigned __int128 count_;
};

// Throws KeyError for a missing stream of the twelve and LZMAError for a
// preset the xz library refuses. Other entries of `streams` are ignored.
Serialized serialize(const StreamMap& streams, int64_t preset = 9);

// Decoded bytes of all streams together are capped at kBlobCeiling.
inline constexpr uint64_t kBlobCeiling = uint64_t{1} << 34;

// Throws ValueError "truncated varint"/"varint too long" for a cut count
// or length, UnicodeError for a name byte above 0x7F, LZMAError for data
// that is not a complete xz stream or decodes past the ceiling. A repeated
// name replaces the earlier data and keeps its first position.
StreamMap deserialize(std::string_view blob);

}  // namespace qv7::ssh
