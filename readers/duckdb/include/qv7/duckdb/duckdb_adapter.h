// A queryable container as an Arrow table and as a DuckDB table.
//
// read_qv7 opens the container with the in-memory reader, pushes the
// projection and the filter into its scan (only row groups that survive the
// zone maps are decoded) and builds one typed Arrow column per output
// column: int64 for "int", float64 for "dec" (or "double"/"float"
// overrides), utf8 otherwise. attach_qv7 makes that table queryable on a
// DuckDB connection under a name. The table is materialised whole.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv7/common/pyfmt.h"
#include "qv7/duckdb/arrow.h"
#include "qv7/reader/qv7reader.h"

namespace qv7::duck {

using Names = std::vector<std::string>;
using Designations = std::vector<reader::ColumnRef>;
using Where = std::vector<std::pair<reader::ColumnRef, qtabular::PredSpec>>;
using TypeOverrides = std::vector<std::pair<std::string, std::string>>;  // name -> "int" | "double" | "float" | ...

struct ReadResult {
  ArrowTable table;
  qtabular::QueryStats stats;
};

// A text yields the position of its first occurrence in `names` (ValueError
// when absent); an integer is used as it is, but a negative one is refused
// (ValueError), so it never selects a column counted from the end.
int64_t _resolve(const reader::ColumnRef& col, const Names& names);

ReadResult read_qv7(const std::string& path, const std::optional<Designations>& columns = std::nullopt,
                    const std::optional<Where>& where = std::nullopt, const std::optional<Names>& names = std::nullopt,
                    const std::optional<TypeOverrides>& types = std::nullopt);

// name, qv7_type, duckdb_type per column.
struct SchemaEntry {
  std::string name, qv7_type, duckdb_type;
};
std::vector<SchemaEntry> schema_of(const std::string& path, const std::optional<Names>& names = std::nullopt);
Json schema_json(const std::vector<SchemaEntry>& s);

}  // namespace qv7::duck

#ifdef QV7_DUCKDB_ENGINE
#include <duckdb.h>
namespace qv7::duck {
// Registers the table read_qv7 builds as the table `name` on `con`
// (replacing one of that name) and returns the scan stats. The name is
// always used as a quoted identifier.
qtabular::QueryStats attach_qv7(duckdb_connection con, const std::string& name, const std::string& path,
                                const std::optional<Designations>& columns = std::nullopt,
                                const std::optional<Where>& where = std::nullopt,
                                const std::optional<Names>& names = std::nullopt,
                                const std::optional<TypeOverrides>& types = std::nullopt);
// The demonstration command `qv7_duckdb <file.qv7> [SQL]`.
int demo_main(const std::vector<std::string>& argv);
}  // namespace qv7::duck
#endif
