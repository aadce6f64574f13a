// LosslessLog: the generic log codec (domain "log").
//
// Any line-oriented text is read as Latin-1 bytes and cut at line feeds only
// (a carriage return stays in its line). Each line becomes a template and
// its variable tokens (see templates.h); a line that holds a 0x00 byte is
// kept verbatim. The result is six streams, in this order:
//   "meta"      varint line count, then 0x01 if the input ended with a line
//               feed, else 0x00
//   "templates" distinct templates in id order (ids by first use), joined
//               with 0x0A
//   "flags"     one byte per line: 0x01 templated, 0x00 verbatim
//   "tids"      one varint template id per templated line
//   "vars"      every variable token of every templated line, joined with
//               0x0A; a line's token count is its template's MARK count
//   "verbatim"  the verbatim lines joined with 0x0A
// and the stats {"lines", "templated", "verbatim", "templates"}.
//
// The object holds no state: any instance decodes what another encoded, and
// every encode_lines call builds its own template vocabulary, so each
// chunk's streams decode alone.
//
// decode treats its streams as untrusted. Its work is linear in the stream
// sizes and the output; the output is capped (kMaxDecodedBytes by default)
// and counts are checked against the streams before anything is built.
// Inconsistent streams raise KeyError (a missing stream), ValueError
// (truncated or overlong varint), IndexError (a line count beyond "flags",
// a template id beyond the table, too few verbatim lines, no flag byte in
// "meta") or QV7Error (output beyond the cap). Too few variable tokens is
// not an error: a line that runs short ends at its first unfilled marker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/codec.h"

namespace qv7::log {

// The decode ceiling of the container backends: no decoded result is larger.
inline constexpr uint64_t kMaxDecodedBytes = uint64_t{1} << 34;

class LosslessLog : public Codec {
 public:
  LosslessLog() = default;

  // Reads the whole file. With `max_lines`, keeps the first max_lines lines
  // (a negative value drops that many from the end) and returns as
  // `original` the kept lines joined with line feeds, plus one line feed
  // when the file ended with one. Throws IOError when the file can't be read.
  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;

  bool has_encode_lines() const override { return true; }
  // REQUIRES: no line holds a line feed (ValueError otherwise).
  LinesResult encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl) override;

  std::string decode(const StreamMap& streams) override;
  // The same with an explicit output cap in bytes.
  std::string decode(const StreamMap& streams, uint64_t max_output);
};

}  // namespace qv7::log
