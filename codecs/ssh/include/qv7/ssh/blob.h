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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The blob of the codecs that write whatever streams their map holds: every
// stream in map order, each compressed at the xz `preset`.

// Stream name to (raw size, compressed size), in stream order.
using StreamPairSizes = OrderedMap<std::string, std::pair<uint64_t, uint64_t>>;

struct MapBlob {
  std::string blob;
  StreamPairSizes sizes;
};

// The xz preset as the compressor takes it; LZMAError for a negative or
// overlong one (0 to 9, optionally with the extreme flag, are valid).
uint32_t checked_preset(int64_t preset);

MapBlob serialize_map(const StreamMap& streams, int64_t preset);

// The entries of `sizes`, largest compressed size first (stream order
// among equals), as the size reports list them.
std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> by_packed_size(const StreamPairSizes& sizes);

// Reads the records back in blob order; a repeated name keeps its first
// position and its last data, and bytes after the last record are ignored.
// With `utf8_names`, a name that is not UTF-8 is a UnicodeError; otherwise
// any name bytes are taken. Each stream decodes to at most `max_stream`
// bytes (concatenated xz streams allowed).
StreamMap deserialize_map(std::string_view blob, uint64_t max_stream, bool utf8_names);

// The round trip of the blob benchmarks: `encoder` encodes `input_path` (up
// to `max_lines`), the streams go through a blob at `preset` and back
// (deserialize_map with `utf8_names`, each stream capped at 2^34 bytes)
// and `decoder` rebuilds the bytes; `lzma_size` is the size of the whole
// original as one xz stream at `preset`.
struct BlobRoundTrip {
  EncodeResult enc;
  MapBlob ser;
  std::string decoded;
  bool lossless = false;
  uint64_t lzma_size = 0;
};
// What a blob benchmark's run() returns.
struct BlobRunResult {
  bool lossless;
  uint64_t blob_size;
  uint64_t lzma_size;
};

BlobRoundTrip blob_round_trip(Codec& encoder, Codec& decoder, const std::string& input_path,
                              std::optional<int64_t> max_lines, int64_t preset, bool utf8_names);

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
