// The in-memory reader of queryable containers (codec ids 7 "qcolumnar" and
// 8 "qjson").
//
// QV7Reader maps the file read-only at construction, decodes every stream
// of its stream set but a stored "blocks" and parses "meta" and "index" with
// the container's codec class. Blocks are read from the file by position
// and decompressed one by one, only for the row groups and columns a scan
// keeps, so a selective scan touches little more of the file than its
// directory. A file that cannot be mapped (a pipe, an empty file) is read
// whole instead. A reader never changes after its constructor, so several
// threads may use one at once.
//
// Texts of the container (cells, column names) are bytes, one Latin-1
// character each. Messages show them in their quoted form.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qv7/common/codec.h"
#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"
#include "qv7/qjson/queryable_json.h"
#include "qv7/qtabular/queryable_columnar.h"

namespace qv7::reader {

using qv7::NotQueryable;
using qtabular::BlockEntry;
using qtabular::Meta;
using qtabular::PredSpec;
using qtabular::PredValue;
using qtabular::Predicates;
using qtabular::QueryResult;
using qtabular::QueryStats;
using qtabular::T_DEC;
using qtabular::T_INT;
using qtabular::T_TEXT;

// A row: the projected columns' cell texts, in projection order.
using Row = std::vector<std::string>;

// A column reference: an integer index or a text (an integer-like text, a
// column name or, for the range reader, the column-number form "c<N>").
struct ColumnRef {
  std::variant<int64_t, std::string> v;
  ColumnRef(int64_t i) : v(i) {}              // NOLINT(google-explicit-constructor)
  ColumnRef(int i) : v(int64_t{i}) {}          // NOLINT(google-explicit-constructor)
  ColumnRef(std::string s) : v(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  ColumnRef(const char* s) : v(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  bool is_int() const { return std::holds_alternative<int64_t>(v); }
  // The quoted form: 3 or 'price'.
  std::string quoted() const;
};

// A predicate map keyed by column references, in the caller's order.
using RefPredicates = std::vector<std::pair<ColumnRef, PredSpec>>;

// The integer form of a reference when it has one: the integer itself, or
// a text that is decimal digits after any number of leading "-" (ValueError
// "invalid literal for int() with base 10: ..." for two or more "-").
// nullopt for every other text.
std::optional<int64_t> integer_reference(const ColumnRef& col);

// A container text (bytes) as UTF-8 for maps and messages: kept when it is
// valid UTF-8, else read as Latin-1.
std::string display_text(std::string_view bytes);

// The error for a file that is no queryable container, as the in-memory
// reader words it.
std::string not_queryable_message(const std::string& path);

// Codec-class helpers the readers share: which codec a kind names, and the
// parsers and query of that codec.
struct CodecOps {
  bool qjson = false;
  qtabular::QueryableColumnar columnar;
  qjson::QueryableJSON json;
  Meta parse_meta(std::string_view meta) const;
  std::vector<BlockEntry> parse_index(std::string_view index, const Meta& m) const;
  std::vector<std::string> field_names(const StreamMap& streams) const;
  QueryResult query(const StreamMap& streams, const Predicates* where,
                    const std::optional<std::vector<int64_t>>& select, const qtabular::ReadBlock& read_block) const;
};

class QV7Reader {
 public:
  // Reads and decodes the container at `path`. NotQueryable for a file that
  // is not a structured container of codec 7 or 8; IOError when it cannot
  // be read; the stream set's and the codec parsers' errors otherwise.
  explicit QV7Reader(const std::string& path);

  std::string path;
  std::string kind;  // "qcolumnar" or "qjson"

  // Ordered: kind, rows, structured, columns, coltypes, row_groups,
  // row_group, compressed_block_bytes, then fields (qjson) or delimiter
  // (qcolumnar). KeyError "blocks" without a blocks stream.
  Json schema() const;
  // The column paths of a qjson container; nullopt for qcolumnar.
  std::optional<std::vector<std::string>> fields() const;
  // qjson: the paths. qcolumnar: the first cell of each column's row-group-0
  // block; nullopt without row groups or without columns.
  std::optional<std::vector<std::string>> column_names() const;
  // An integer, an integer-like text (unchecked, negative values included)
  // or the first column of that name; KeyError "unknown column/field ...".
  int64_t resolve(const ColumnRef& col) const;
  // The codec's pushdown query over the blocks in memory. Column indexes
  // outside 0..ncols-1 are IndexError before any block is decompressed.
  QueryResult scan(const Predicates* where = nullptr,
                   const std::optional<std::vector<int64_t>>& select = std::nullopt) const;

  // Column statistics from the zone maps alone (integer columns only).
  // IndexError for an index outside 0..ncols-1.
  std::optional<std::pair<int64_t, int64_t>> column_bounds(int64_t col) const;
  bool is_monotonic(int64_t col) const;
  struct TimeRangeResult {
    std::vector<Row> rows;
    QueryStats stats;
    bool monotonic = false;
    Json stats_json() const;  // the scan's keys, then "monotonic"
  };
  TimeRangeResult time_range(int64_t col, const PredValue& lo, const PredValue& hi,
                             const std::optional<std::vector<int64_t>>& select = std::nullopt) const;

  // Every stream decoded, "blocks" included (built on first use).
  const StreamMap& streams() const;
  const Meta& meta() const { return _meta; }
  const std::vector<BlockEntry>& entries() const { return _entries; }

 private:
  size_t checked_col(int64_t col) const;
  // `number` is the block's place in the index (for cells with line feeds).
  bool block_has_int_cell(const BlockEntry& e, uint64_t number) const;
  // The bytes of block `e` (as qtabular::block_bytes cuts them).
  std::string block(const BlockEntry& e) const;
  uint64_t blocks_size() const;  // KeyError "blocks" without the stream

  struct Source;    // the file: mapped, or read whole
  struct AllStreams;
  static std::shared_ptr<Source> open_source(const std::string& path);
  std::shared_ptr<const Source> _src;
  std::shared_ptr<AllStreams> _all;
  // Where a stored "blocks" payload lies in the file; unset when the
  // stream is absent or compressed as a whole (then it is in _streams).
  std::optional<std::pair<uint64_t, uint64_t>> _blocks;  // offset, length
  StreamMap _streams;
  CodecOps _codec;
  Meta _meta;
  std::vector<BlockEntry> _entries;
};

// The name of each column from its row-group-0 block (`read(entry)` gives
// the block bytes): its first cell, whole even when it holds line feeds
// (`streams` gives the list of such cells).
std::vector<std::string> header_names(const Meta& m, const std::vector<BlockEntry>& entries,
                                      const std::function<std::string(const BlockEntry&)>& read,
                                      const StreamMap& streams);

// The schema map of `qv7reader <path>` and of `qv7 info`.
Json schema_of(const std::string& path);

// The command `qv7reader <path>`; returns the exit status.
int reader_main(int argc, const char* const* argv);

}  // namespace qv7::reader
