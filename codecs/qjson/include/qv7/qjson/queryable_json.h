// The queryable NDJSON codec (domain "qjson", codec id 8).
//
// No JSON is parsed. Every line is cut by position into literal segments
// and value texts (split_line); the lines whose segment list equals the
// file's most common one (the modal template) keep their values as typed
// columns in row groups, one independently compressed block per (row group,
// column); every other line is stored whole. The streams, in this order:
//   "meta"       varint nlines, trailing byte (1: the input ends with "\n"),
//                varints ncols, rg, n_struct, nrg, then ncols type bytes;
//   "template"   varint nseg, then per segment varint length + bytes;
//   "paths"      varint ncols, then per column varint length + the last
//                object key before the value ("[c]" when there is none);
//   "row_modes"  one byte per line: 1 structured, 0 verbatim;
//   "verbatim"   the other lines joined with "\n";
//   "index"      per block (row group major, column minor): varint clen and,
//                for integer columns two zigzag varints, for decimal
//                columns two little-endian binary64 (the zone map);
//   "blocks"     the tagged blocks back to back, kept unchanged by the
//                container (stored_streams).
// "index" and "blocks" are laid out as in the queryable columnar codec, and
// the block, typing, zone-map and predicate helpers are that codec's.
//
// Text is bytes (one Latin-1 character each); lines are cut at "\n" only, a
// carriage return stays in its line.
//
// Integer columns never hold a value beyond the int64 range: a column with
// such a cell is typed decimal, so its index stays readable. The object is
// read-only once configured; several threads may use it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/codec.h"
#include "qv7/qtabular/queryable_columnar.h"

namespace qv7::qjson {

using qtabular::BlockEntry;
using qtabular::Meta;  // `delim` stays empty: the qjson meta record has none
using qtabular::Predicates;
using qtabular::QueryResult;
using qtabular::ReadBlock;

// ---- Line model -------------------------------------------------------------

struct Span {
  size_t start, end;
};

// Segments and values alternate: seg0 val0 seg1 ... val(m-1) seg(m); their
// concatenation is the line. Views into the line passed in.
struct SplitLine {
  std::vector<std::string_view> segments;
  std::vector<std::string_view> values;
};

// Value spans left to right: strings that are no object key, numbers (a run
// of "0-9 B2 B3 B9 +-.eE" that starts with "-" or a digit), the literals
// true/false/null, whole arrays. Objects are stepped into. Never fails.
std::vector<Span> scan_value_spans(std::string_view s);
// Position just past the bracket that closes the one at `i` (either kind
// closes either), or s.size() when none does.
size_t _balanced_end(std::string_view s, size_t i);
SplitLine split_line(std::string_view s);
// The name of value column c: the key that closes segment c (escapes kept
// as written), or "[c]".
std::string column_path(std::string_view segment, uint64_t c);

// ---- The codec object ---------------------------------------------------------

class QueryableJSON : public Codec {
 public:
  static constexpr uint32_t block_preset = 6;
  static constexpr int64_t default_row_group = 16384;

  explicit QueryableJSON(std::optional<int64_t> row_group = std::nullopt);

  int64_t row_group;
  std::string block_backend = "auto";
  // Most bytes one decode or query call decompresses, and most bytes of
  // structured lines one decode rebuilds (ValueError beyond).
  uint64_t decode_budget = qtabular::DEFAULT_DECODE_BUDGET;

  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  // The whole file in memory; the blocks of all row groups on the encode
  // pool. A row group of 0 or none takes the object's.
  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines,
                      std::optional<int64_t> row_group_override) const;
  std::string decode(const StreamMap& streams) override;
  std::string decode_streams(const StreamMap& streams) const;

  bool has_encode_streaming() const override { return true; }
  // Three passes over the file with one row group of cells in memory;
  // columns are typed over every cell, the first included. `original` stays
  // empty (the caller rereads the file).
  EncodeResult encode_streaming(const std::string& input_path, std::optional<int64_t> row_group) override;
  EncodeResult encode_streaming_const(const std::string& input_path, std::optional<int64_t> row_group) const;
  std::vector<std::string> stored_streams() const override { return {"blocks"}; }
  void set_block_backend(const std::string& backend) override { block_backend = backend; }

  // Parsers of the stream set, for the decoder, the query and the readers.
  // Varint errors are ValueError "truncated varint" / "varint too long";
  // counts beyond 64 bits saturate. _parse_meta: IndexError when the trailing
  // byte is missing; a type table cut short is taken as it is.
  static Meta _parse_meta(std::string_view meta);
  // A segment or path that runs past its stream's end is cut there.
  static std::vector<std::string> _parse_template(std::string_view tmpl);
  static std::vector<std::string> _parse_paths(std::string_view paths);
  // nrg x ncols entries (none when ncols is 0, whatever nrg says), off the
  // running sum of clen. ValueError "qjson index: decimal zone map
  // truncated"; IndexError for an entry of a column without a type byte.
  std::vector<BlockEntry> _parse_index(std::string_view index, const Meta& m) const;
  // The column paths; empty without a "paths" stream.
  std::vector<std::string> field_names(const StreamMap& streams) const;

  // Predicate and projection pushdown over the structured lines. Reads
  // "meta" and "index" (KeyError when missing) and "blocks" (absent counts
  // as empty). Predicates are normalised by the columnar codec's rules; a
  // row group whose zone map excludes a range is skipped; the needed blocks
  // are fetched in ascending (group, column) order, from `read_block` when
  // given (called on this thread only), else from "blocks". Rows hold the
  // raw cells in projection order. Projection or predicate columns outside
  // 0..ncols-1: IndexError before anything is fetched. `prune` false scans
  // every group (the same rows; for tests and measurements).
  QueryResult query(const StreamMap& streams, const Predicates* predicates = nullptr,
                    const std::optional<std::vector<int64_t>>& projection = std::nullopt,
                    const ReadBlock& read_block = {}, bool prune = true) const;
};

}  // namespace qv7::qjson
