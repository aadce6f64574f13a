// Pushdown query over a queryable container and extraction of rows into a
// new verified, queryable container.
//
// query turns the command line's filter texts into a predicate map, lets
// the in-memory reader skip row groups by their zone maps and decompress
// only the blocks of the predicate and projected columns, and either prints
// the matching rows or writes them into a new container. It ends with the
// "# matched ..." summary on standard error. The reader library is loaded
// on first use; it installs itself through set_query_reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv7/container/constants.h"
#include "qv7/qtabular/queryable_columnar.h"

namespace qv7 {

// What query needs of a reader.
class QueryReader {
 public:
  virtual ~QueryReader() = default;
  // A decimal index (unchecked) or a column name; KeyError with the
  // reader's message when nothing matches.
  virtual int64_t resolve(const std::string& col) const = 0;
  virtual qtabular::QueryResult scan(const qtabular::Predicates& where,
                                     const std::optional<std::vector<int64_t>>& select) const = 0;
  virtual std::optional<std::vector<std::string>> column_names() const = 0;
};
// Opens a reader; NotQueryable for a file that is no queryable container.
using QueryReaderOpener = std::unique_ptr<QueryReader> (*)(const std::string& path);
void set_query_reader(QueryReaderOpener opener);

struct QueryOptions {
  std::optional<std::vector<std::string>> where;  // "COL:LO:HI", inclusive
  std::optional<std::vector<std::string>> eq;     // "COL:VALUE"
  std::optional<std::string> select;              // "C0,C1,..."
  int64_t limit = 50;                             // rows printed (the scan is not limited)
  std::optional<std::string> extract;             // write the rows here instead of printing
  int backend = B_XZ;                             // of the new container
};

// Runs the query and returns the rows and the reader's stats. A file that
// is not queryable, and a column that does not resolve: "error: <message>"
// on standard error and ExitRequest{2}, nothing on standard output. A range
// item without exactly three parts or an equality item without ":":
// ValueError before anything is printed. Scan and extraction errors pass.
qtabular::QueryResult query(const std::string& input_path, const QueryOptions& options = {});

// A cell of a row handed to _extract_rows; nullopt is an absent cell.
using Cell = std::optional<std::string>;

// Writes `header` and `rows` as CSV (fields with ",", a double quote, CR or
// LF enclosed in double quotes, inner quotes doubled; records end in LF;
// cells are written as the bytes they are) to a private temporary file and
// compresses it with "qcolumnar", quote-aware and keeping the queryable
// encoding, into `out_path`; the compression prints its report. The
// temporary file is removed on every way out. A refused compression is
// ExitRequest{2}.
void _extract_rows(const std::string& out_path, const std::vector<std::string>& header,
                   const std::vector<std::vector<std::string>>& rows, int backend = B_XZ, int preset = 9);
void _extract_rows(const std::string& out_path, const std::vector<std::string>& header,
                   const std::vector<std::vector<Cell>>& rows, int backend = B_XZ, int preset = 9);

// One CSV record as _extract_rows writes it, its line end included.
std::string csv_record(const std::vector<Cell>& cells);

}  // namespace qv7
