// The log codec's own benchmark: encode a file, pack the streams into a
// named-stream blob, unpack and decode them with a fresh codec, and compare
// sizes with the whole input compressed as one xz stream.
//
// Blob layout (no magic, no checksum beyond each xz stream's own):
//   varint stream count, then per stream: varint name length, UTF-8 name,
//   varint data length, data = the stream as one xz stream (CRC64).
// The blob is not a container; the pipeline never reads or writes it.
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

namespace qv7::log {

using StreamSizes = ssh::StreamPairSizes;
using Serialized = ssh::MapBlob;

// Packs `streams` in their order, each compressed at the xz `preset`
// (0 to 9, optionally with the extreme flag; LZMAError otherwise).
Serialized serialize(const StreamMap& streams, int64_t preset = 9);

// Reads a blob back in blob order; a repeated name keeps its first position
// and its last data. Bytes after the last stream are ignored. A truncated or
// overlong varint is a ValueError, a name that is not UTF-8 a UnicodeError,
// damaged xz data an LZMAError or EOFError. Each stream decodes to at most
// `max_stream` bytes (XzOutputLimitError beyond).
StreamMap deserialize(std::string_view blob, uint64_t max_stream = uint64_t{1} << 34);

using RunResult = ssh::BlobRunResult;

// Encodes `input_path` (up to `max_lines`, as LosslessLog::encode takes it),
// round-trips the streams through a blob and a second codec, and writes the
// size report to `out` once everything has been computed. The second codec
// is a fresh LosslessLog unless `decoder` names another one.
RunResult run(const std::string& input_path, int64_t preset = 9, std::optional<int64_t> max_lines = std::nullopt,
              std::ostream& out = std::cout, Codec* decoder = nullptr);

// The command: codec_log <input> [preset=9] [max_lines=0 (no limit)].
// Returns 0 when the round trip is lossless, 2 when it is not, and 1 after
// reporting an error on `err`. `decoder` is handed to run().
int command_main(int argc, char** argv, std::ostream& out, std::ostream& err, Codec* decoder = nullptr);

}  // namespace qv7::log
