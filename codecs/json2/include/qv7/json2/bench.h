// The shredder's size benchmark: encode a file, pack the streams into a
// named-stream blob, read the blob back and decode it with a fresh
// ShredJSON, and compare sizes with the whole input as one xz stream.
//
// Blob layout (no magic, no checksum beyond each xz stream's own):
//   varint stream count, then per stream, in the stream map's order:
//   varint name length, the name (UTF-8), varint data length,
//   data = the stream as one xz stream (CRC64).
// Nothing else reads or writes this blob.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "qv7/common/codec.h"
#include "qv7/common/ordered_map.h"
#include "qv7/ssh/blob.h"

namespace qv7::json2 {

// Stream name to (raw size, compressed size), in stream order.
using StreamSizes = ssh::StreamPairSizes;
using Serialized = ssh::MapBlob;

// Packs every entry of `streams` in its order, each compressed at the xz
// `preset` (LZMAError for a preset the xz library refuses).
Serialized serialize(const StreamMap& streams, int64_t preset = 9);

// Reads a blob back in blob order; a repeated name keeps its first position
// and its last data; bytes after the last stream are ignored. ValueError for
// a cut or overlong varint, UnicodeError for a name that is not UTF-8,
// LZMAError/EOFError for data that is not one complete xz stream, and
// XzOutputLimitError when the streams together would pass `max_total` bytes.
StreamMap deserialize(std::string_view blob, uint64_t max_total = uint64_t{1} << 34);

struct RunResult {
  bool lossless;
  uint64_t blob_size;
  uint64_t lzma_size;
};

// Encodes `input_path` (up to `max_lines`), round-trips the streams through
// a blob and a second codec object, and writes the size report to `out`.
// `decoder` replaces the second codec when given.
RunResult run(const std::string& input_path, int64_t preset = 9, std::optional<int64_t> max_lines = std::nullopt,
              std::ostream& out = std::cout, Codec* decoder = nullptr);

// The command: codec_json2 [input] [preset=9] [max_lines=0 (no limit)].
// Exit status 0 after a lossless round trip, 2 when it was not lossless,
// 1 after an error (reported on `err`).
int command_main(int argc, char** argv, std::ostream& out, std::ostream& err, Codec* decoder = nullptr);

// The input the command reads when it is given none.
inline constexpr const char* kDefaultInput = "2024-01-01-12.json/2024-01-01-12.json";

}  // namespace qv7::json2
