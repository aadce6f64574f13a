// The NDJSON codec's own benchmark: encode a file, pack the streams into a
// named-stream blob, read the blob back and decode it with a fresh codec,
// and compare sizes with the whole input compressed as one xz stream.
//
// Blob layout (no magic, no checksum beyond each xz stream's own):
//   varint stream count, then per stream, in the stream map's order:
//   varint name length, the name (Latin-1, one byte per character),
//   varint data length, data = the stream as one xz stream (CRC64).
// The pipeline never reads or writes this blob.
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

namespace qv7::json3 {

using StreamSizes = ssh::StreamPairSizes;
using Serialized = ssh::MapBlob;

// Packs `streams` in their order, each compressed at the xz `preset`
// (0 to 9, optionally with the extreme flag; LZMAError otherwise).
Serialized serialize(const StreamMap& streams, int64_t preset = 9);

// Reads a blob back in blob order; a repeated name keeps its first position
// and its last data; bytes after the last stream are ignored. ValueError
// for a cut or overlong varint; LZMAError/EOFError for data that is not one
// complete xz stream; each stream decodes to at most `max_stream` bytes.
StreamMap deserialize(std::string_view blob, uint64_t max_stream = uint64_t{1} << 34);

using RunResult = ssh::BlobRunResult;

// Encodes `input_path` (up to `max_lines`), round-trips the streams through
// a blob and a second codec object, and writes the size report to `out`.
// `decoder` replaces the second codec when given.
RunResult run(const std::string& input_path, int64_t preset = 9, std::optional<int64_t> max_lines = std::nullopt,
              std::ostream& out = std::cout, Codec* decoder = nullptr);

// The command: codec_json3 [input] [preset=9] [max_lines=0 (no limit)].
// Exit status 0 after a lossless round trip, 2 when it was not lossless,
// 1 after an error (reported on `err`).
int command_main(int argc, char** argv, std::ostream& out, std::ostream& err, Codec* decoder = nullptr);

// What the shredders' size reports print after their own header lines: the
// stream table ("Streams (raw -> lzma):"), the blob and plain-xz totals with
// their shares of the `n` original bytes, the winner line naming `label`, and
// the losslessness line with the first difference when it failed.
std::string report_tail(std::string_view label, const ssh::StreamPairSizes& sizes, uint64_t n, uint64_t blob,
                        uint64_t lzma_size, int64_t preset, bool lossless, const std::string& original,
                        const std::string& decoded);

// The input the command reads when it is given none.
inline constexpr const char* kDefaultInput = "2024-01-01-12.json/2024-01-01-12.json";

}  // namespace qv7::json3
