// Parquet tables to queryable columnar containers and back.
//
// to_qv7 reads a Parquet file whole (through DuckDB), optionally sorts it
// by clustering columns (stable, ascending, nulls last), renders it as the
// header-less CSV of table.h and compresses that text with "qcolumnar",
// quote-aware and kept queryable, through the verified pipeline. The column
// names and type words go into the schema sidecar `<container>.schema.json`
// so that from_qv7 can rebuild the typed table. The conversion is
// value-exact, not byte-exact: the container rebuilds the CSV text, never
// the Parquet bytes. A column type that the text forms cannot carry exactly
// refuses the conversion before anything is written. ORC sources are not
// available in this build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv7/common/pyfmt.h"
#include "qv7/parquet_bridge/table.h"

namespace qv7::parquet_bridge {

struct ConversionResult {
  int64_t rows = 0;
  int64_t cols = 0;
  uint64_t source_bytes = 0;
  uint64_t qv7 = 0;      // size of the container written
  double ratio = 0;      // source_bytes / qv7, 0 for an empty container
  std::string out;
  std::string schema_path;
};

struct ToOptions {
  std::optional<int64_t> row_group;                      // rows per row group (pipeline default)
  std::optional<std::vector<std::string>> cluster_by;    // sort keys, in order
};

// Converts `src` into the container `out` (default: the stem of `src`
// followed by ".qv7") and its sidecar. Prints the pipeline's report.
// ValueError "cluster_by columns not in table: [...]" before anything is
// created; ExitRequest{2} when the gate refuses. A failure after the
// container is written removes nothing but a sidecar that would no longer
// match it.
ConversionResult to_qv7(const std::string& src, const std::optional<std::string>& out = std::nullopt,
                        const ToOptions& options = {});

// The stem and extension rule of file names (".parquet" of data/t.parquet;
// none for dir.x/t, .orc, ..orc).
std::string path_extension(const std::string& path);
std::string path_stem(const std::string& path);

// Reads a Parquet file whole (".orc": not available in this build).
Table _read_table(const std::string& path);
// Writes `t` as a Parquet file with the writer's defaults. The file appears
// at `path` only when complete (written beside it, then renamed).
void write_parquet(const Table& t, const std::string& path);

// The sidecar of a container, parsed, or nullopt when there is none (or it
// holds null). ValueError for a sidecar that is not JSON.
std::optional<Json> load_schema(const std::string& qv7_path);
// The sidecar text for a table as written by to_qv7.
std::string sidecar_text(const Table& t, const std::optional<std::vector<std::string>>& cluster_by);
// A type word of a sidecar as a type, or nullopt when it names none that
// the table layer reads back exactly.
std::optional<DataType> _type_from_str(const std::string& s);

// CSV mode: restores the container's table as a standard CSV file at `out`
// (default: the container path followed by ".csv") and returns that path.
std::string from_qv7(const std::string& qv7_path, const std::optional<std::string>& out = std::nullopt);
// Table mode: the container's table, named and typed from its sidecar; with
// `out`, the CSV is kept there as well.
Table from_qv7_table(const std::string& qv7_path, const std::optional<std::string>& out = std::nullopt);

// The program: `to` and `from`; returns the exit status.
int main(const std::vector<std::string>& argv);
std::string usage_text(const std::string& prog);

}  // namespace qv7::parquet_bridge
