// Many queryable containers scanned as one table.
//
// A catalog opens every file once with the range reader and keeps a small
// entry per file: its column names and types, line count, size and, for
// numeric columns, the bounds of its zone maps. A scan skips every file that
// cannot hold a matching row (a predicate on a column the file lacks, or a
// numeric predicate outside the file's bounds), scans the others with the
// range reader and returns their rows in catalog order. Files the range
// reader refuses as not queryable get no entry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qv7/reader/range_reader.h"

namespace qv7::reader {

// The smallest and largest zone-map value of one numeric column over all
// row groups of a file. An integer bound saturated at the int64 range is
// open on that side.
struct ColumnBound {
  bool is_int = true;
  int64_t imin = 0, imax = 0;
  double fmin = 0, fmax = 0;
};

struct CatalogEntry {
  std::string path;
  std::string kind;
  uint64_t ncols = 0;
  std::optional<std::vector<std::string>> names;
  std::vector<uint8_t> coltypes;
  uint64_t rows = 0;
  std::map<int64_t, ColumnBound> bounds;
  uint64_t size = 0;
};

struct CatalogStats {
  uint64_t files_total = 0, files_scanned = 0, files_skipped = 0;
  int64_t file_bytes_read = 0;
  uint64_t total_size = 0, matched = 0;
  Json to_json() const;
};

// A predicate literal as a number: an exact integer, a binary64, or none.
struct LiteralNumber {
  enum Kind { kNone, kInt, kFloat } kind = kNone;
  qtabular::BigInt i;
  double f = 0;
};
// A text loses a leading double quote and its last character, then reads
// as an integer (exactly) or as a number (inf, nan included); anything else
// is none. Never fails.
LiteralNumber _num(const PredValue& x);

class QV7Catalog {
 public:
  // A directory: its "*.qv7" files (names starting with "." left out),
  // sorted; the directory's name is never read as a pattern. Any other
  // text: the paths matching it as a pattern ("*", "?", "[...]" within one
  // component; hidden names only for components starting with "."), sorted;
  // a text without wildcards names the file when it exists.
  explicit QV7Catalog(const std::string& dir_or_pattern);
  explicit QV7Catalog(const char* dir_or_pattern) : QV7Catalog(std::string(dir_or_pattern)) {}
  // Paths in this order, duplicates kept; a missing path is an error.
  explicit QV7Catalog(const std::vector<std::string>& paths);

  std::vector<CatalogEntry> entries;

  struct ScanResult {
    std::vector<Row> rows;
    CatalogStats stats;
  };
  ScanResult scan(const RefPredicates* where = nullptr,
                  const std::optional<std::vector<ColumnRef>>& select = std::nullopt) const;
  // Empty without entries; else files, kind, columns, names, total_rows.
  Json schema() const;

  // The column of `col` in entry e: an integer (unchecked), an integer-like
  // text, a column name, or "c<N>" / "C<N>" below the column count, as the
  // range reader resolves; nullopt when the file has no such column.
  static std::optional<int64_t> _idx(const CatalogEntry& e, const ColumnRef& col);
  static bool _file_can_match(const CatalogEntry& e, const RefPredicates* where);

 private:
  void add_files(const std::vector<std::string>& paths);
};

// The paths a catalog text names (directory listing or pattern), sorted.
std::vector<std::string> catalog_paths(const std::string& dir_or_pattern);

}  // namespace qv7::reader
