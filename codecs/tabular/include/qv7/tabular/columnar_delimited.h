// ColumnarDelimited: the delimited columnar codec (domain "columnar").
//
// Lines of a delimited table (any delimiter text; plain splitting or RFC 4180
// quote-aware parsing) become typed column streams. Text is bytes throughout:
// one byte of the input is one character of a field.
//
// Stream set, always these ten in this order:
//   "meta"        varint body rows, trailing-LF byte, header byte,
//                 varint delimiter length + delimiter, varint column count
//   "row_modes"   one byte per body line: 1 structured, 0 verbatim
//   "fieldcounts" one varint per structured row
//   "coltypes"    one type byte per column (T_TEXT .. T_SHUF)
//   "col_index"   one varint payload length per column
//   "values"      the column payloads back to back
//   "quotemodes"  one byte per column: 0 none quoted, 1 all, 2 mixed
//   "quotebits"   LSB-first bitmaps of the mixed columns
//   "verbatim"    the verbatim lines joined with LF
//   "header"      the header line, or empty
// Stats: rows, structured, verbatim, columns, int_cols, dec_cols,
// numexc_cols, derived_cols, dict_cols, text_cols.
//
// The typing only ever chooses a column encoding that its decoder reads back
// to the very same texts: a candidate whose deltas or minimum fall outside
// the ten-byte varint range, whose digit count or byte width does not fit a
// byte, or that would lose the sign of a negative zero is not taken, and the
// column falls back to exceptions or text.
//
// decode treats its streams as untrusted: work and memory are bounded by the
// stream sizes and by the output, which is capped at kMaxDecodedBytes
// (QV7Error beyond). Inconsistent streams raise KeyError (missing stream),
// ValueError ("truncated varint", "varint too long"), or IndexError.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv7/common/codec.h"

namespace qv7::tabular {

inline constexpr std::array<const char*, 10> kColumnarStreams = {
    "meta", "row_modes", "fieldcounts", "coltypes", "col_index", "values", "quotemodes", "quotebits", "verbatim",
    "header"};

inline constexpr int T_TEXT = 0;
inline constexpr int T_INT = 1;
inline constexpr int T_DEC = 2;
inline constexpr int T_NUMEXC = 3;
inline constexpr int T_DERIVED = 4;
inline constexpr int T_DICT = 5;
inline constexpr int T_SHUF = 6;

// The decode ceiling of the container backends: no decoded result is larger.
inline constexpr uint64_t kMaxDecodedBytes = uint64_t{1} << 34;

using int128 = __int128;

// "0" or an optional '-', a digit 1-9 and further digits.
bool int_re(std::string_view v);
// Optional '-', integer part "0" or 1-9 followed by digits, '.', 1+ digits.
bool dec_re(std::string_view v);
// Characters after the first '.'. REQUIRES: v holds a '.'.
size_t dec_digits(std::string_view v);
// A scaled integer as a decimal with d fraction digits (d >= 1).
std::string fmt_fixed(int128 n, unsigned d);

struct Field {
  std::string_view content;
  bool quoted;
};
// One RFC 4180 record for a one-character delimiter `delim` (a longer
// delimiter never matches a single character). `arena` keeps the contents
// that differ from the line (doubled quotes reduced); views point into the
// line or the arena. nullopt: not a standard record.
std::optional<std::vector<Field>> parse_csv_line(std::string_view line, std::string_view delim,
                                                 std::deque<std::string>& arena);

class ColumnarDelimited : public Codec {
 public:
  explicit ColumnarDelimited(std::string delimiter = ",", bool quote_aware = false)
      : delim(std::move(delimiter)), quote_aware(quote_aware) {}

  std::string delim;
  bool quote_aware;

  // Throws IOError when the file can't be read.
  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  bool has_encode_lines() const override { return true; }
  // Plain mode with an empty delimiter is a ValueError.
  LinesResult encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl) override;

  // Replaces `delim` with the stored delimiter.
  std::string decode(const StreamMap& streams) override;
  std::string decode(const StreamMap& streams, uint64_t max_output);

  // The line of a structured row joined with `delim`.
  std::string serialize_row(const std::vector<std::string_view>& contents, const std::vector<bool>& flags) const;

  // Column encoders (payload layouts in the .cc files). Those that can fail
  // on valid texts return nullopt when the decoder could not read the
  // payload back exactly.
  static std::optional<std::string> enc_int(const std::vector<std::string_view>& col);
  static std::optional<std::string> enc_dec(const std::vector<std::string_view>& col, size_t D);
  static std::optional<std::string> enc_numexc(const std::vector<std::string_view>& col, int subtype, size_t D);
  static std::optional<std::string> enc_shuf(const std::vector<std::string_view>& col);
  static std::string enc_dict(const std::vector<std::string_view>& col);
  static std::string enc_derived(size_t a, const std::vector<std::string_view>& mapvals);

  struct Derivation {
    size_t a;
    std::vector<std::string_view> mapvals;
  };
  // Column index -> derivation, ascending.
  static std::vector<std::pair<size_t, Derivation>> detect_derivations(
      const std::vector<std::vector<std::string_view>>& columns);
};

}  // namespace qv7::tabular
