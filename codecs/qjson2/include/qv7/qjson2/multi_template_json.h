// The multi-template queryable NDJSON codec (domain "qjson2", codec id 11).
//
// The lines of an NDJSON file are grouped by their template (the literal
// segments that split_line leaves around the values). The most frequent
// templates, at most MAX_TEMPLATES of them and each shared by at least
// MIN_ROWS lines, are kept: the lines of each one form an independent
// queryable NDJSON encoding (QueryableJSON) whose streams are stored under
// the template prefix "t<i>:" (t0:meta ... t0:blocks, then t1:..., in
// template order). Every other line is stored whole. After the template
// streams come
//   "meta"      varint nlines, one byte trailing (1: the input ends with
//               "\n"), varint k (templates kept);
//   "line_map"  one varint per line: 0 a verbatim line, i + 1 a line of
//               template i;
//   "verbatim"  the other lines joined with "\n".
// Templates are numbered by descending line count, equal counts in the
// order of their first line. The t<i>:blocks streams are stored unchanged
// by the container (stored_streams).
//
// Text is bytes (one Latin-1 character each); lines are cut at "\n" only.
// The template of the empty line is written to its encoding as n - 1 line
// feeds, which that encoding records as n - 1 lines and a final newline:
// a template's line count comes from "line_map", never from t<i>:meta.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv7/common/codec.h"
#include "qv7/qjson/queryable_json.h"

namespace qv7::qjson2 {

using qjson::Predicates;
using qjson::QueryResult;

// Most templates kept, and the fewest lines a kept template has.
inline constexpr int64_t MAX_TEMPLATES = 32;
inline constexpr int64_t MIN_ROWS = 8;

// The top-level "meta" record. Counts beyond 64 bits saturate.
struct MetaRecord {
  uint64_t nlines = 0;
  uint8_t trailing = 0;  // nonzero: the input ended with "\n"
  uint64_t k = 0;
};

// One kept template as `templates` lists it.
struct TemplateSummary {
  int64_t template_index = 0;
  std::vector<std::string> field_names;  // column c of a query is element c
  uint64_t rows = 0;                     // lines held in row groups (n_struct)
  bool operator==(const TemplateSummary&) const = default;
};

class MultiTemplateJSON : public Codec {
 public:
  // Rows per row group of the template encodings; none or 0 takes the
  // queryable NDJSON codec's default.
  explicit MultiTemplateJSON(std::optional<int64_t> row_group = std::nullopt);

  std::optional<int64_t> row_group;
  std::string block_backend = "auto";
  // Most bytes one decode rebuilds from all template encodings together,
  // and most bytes one query decompresses (ValueError beyond).
  uint64_t decode_budget = qtabular::DEFAULT_DECODE_BUDGET;

  // The whole file in memory; each kept template is written to a private
  // temporary file ("*.qj2", removed on every way out) that one
  // QueryableJSON encodes. A non-zero `row_group` here wins over the
  // object's. Stats: "rows", "templates", "verbatim", "structured",
  // "coverage" (structured / rows to three decimals, halves to even; 1.0
  // without lines).
  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines,
                      std::optional<int64_t> row_group_override);

  // KeyError "meta" without the stream; ValueError "truncated varint" /
  // "varint too long"; IndexError when the trailing byte is missing.
  static MetaRecord _split_meta(const StreamMap& streams);
  // The streams named "t<i>:<name>", as <name>, in stream-set order. The
  // prefix ends in ":", so template 1 never takes template 10's streams.
  static StreamMap _sub_streams(const StreamMap& streams, int64_t i);

  // Templates 0..k-1 decoded in order (the lowest failing one reports its
  // error), then the lines interleaved by "line_map". A line map entry
  // above k, or one asking for a line its list no longer has: IndexError.
  std::string decode(const StreamMap& streams) override;
  std::string decode_streams(const StreamMap& streams) const;

  // Reads only "meta" and each template's meta and paths.
  std::vector<TemplateSummary> templates(const StreamMap& streams) const;
  // QueryableJSON::query over template `template_index`'s streams; an index
  // without streams fails there with KeyError "meta". The template's blocks
  // are read in place, never copied.
  QueryResult query(const StreamMap& streams, int64_t template_index, const Predicates* predicates = nullptr,
                    const std::optional<std::vector<int64_t>>& projection = std::nullopt) const;

  // The t<i>:blocks names of the last successful encode.
  std::vector<std::string> stored_streams() const override { return stored_; }
  void set_block_backend(const std::string& backend) override { block_backend = backend; }

 private:
  std::vector<std::string> stored_;
};

// "t<i>:"
std::string template_prefix(int64_t i);

}  // namespace qv7::qjson2
