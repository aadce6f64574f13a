// The columnar codec's own benchmark: encode a table, pack the streams into
// a named-stream blob (varint count; per stream varint name length, UTF-8
// name, varint data length, the stream as one xz stream at `preset`), read
// it back, decode it with a fresh codec and compare with the original and
// with the whole original compressed by xz. The blob is no container; the
// pipeline never reads or writes it.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qv7/common/codec.h"
#include "qv7/common/ordered_map.h"
#include "qv7/ssh/blob.h"

namespace qv7::tabular {

using StreamSizes = ssh::StreamPairSizes;
using Serialized = ssh::MapBlob;

// LZMAError for a preset the xz library refuses.
Serialized serialize(const StreamMap& streams, int64_t preset = 9);

// A repeated name keeps its first position and its last data; bytes after
// the last stream are ignored. ValueError for a cut or overlong varint,
// UnicodeError for a name that is not UTF-8, LZMAError/EOFError for damaged
// xz data, XzOutputLimitError past `max_stream` bytes in one stream.
StreamMap deserialize(std::string_view blob, uint64_t max_stream = uint64_t{1} << 34);

using RunResult = ssh::BlobRunResult;

// Writes the one result line
//   <file>: orig=<n> QV-7=<n> LZMA=<n> (<ratio>x) lossless=<b> qa=<b> {stats}
// to `out` once everything has been computed. The second codec is a fresh
// ColumnarDelimited unless `decoder` names another one.
RunResult run(const std::string& input_path, const std::string& delimiter = ",", int64_t preset = 9,
              std::optional<int64_t> max_lines = std::nullopt, bool quote_aware = false,
              std::ostream& out = std::cout, Codec* decoder = nullptr);

// The command: codec_tabular <file> [delimiter] [max_lines|-] [1|q|quoted|true].
// The delimiter takes backslash escapes; "-" is no line limit. Returns 0
// after a lossless round trip, 2 when it was not lossless, 1 after an error
// (reported on `err`, nothing on `out`). Defined in codec_tabular_command.
int command_main(int argc, char** argv, std::ostream& out, std::ostream& err, Codec* decoder = nullptr);

}  // namespace qv7::tabular
