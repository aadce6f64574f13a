// A private in-memory DuckDB database: the Parquet reader and writer of the
// lakehouse adapters. Extensions are neither installed nor loaded on
// demand, and every file name reaches DuckDB as a bound parameter or as a
// quoted literal of a path this layer chose.
#pragma once

#include <string>
#include <vector>

#include "qv7/parquet_bridge/table.h"

struct _duckdb_database;
struct _duckdb_connection;

namespace qv7::parquet_bridge {

class Duck {
 public:
  Duck();
  ~Duck();
  Duck(const Duck&) = delete;
  Duck& operator=(const Duck&) = delete;

  // Runs statements; ValueError with DuckDB's message on failure.
  void exec(const std::string& sql);
  // Runs one query with text parameters ($1, $2, ...) and returns its
  // result as a Table. ValueError for a column type the table layer cannot
  // carry exactly.
  Table query(const std::string& sql, const std::vector<std::string>& params = {});
  // Creates table `name` with the columns of `t` and appends its rows.
  void load(const Table& t, const std::string& name);

 private:
  _duckdb_database* db_ = nullptr;
  _duckdb_connection* con_ = nullptr;
};

// "name" as a quoted SQL identifier; 'text' as a quoted SQL literal.
std::string sql_ident(const std::string& name);
std::string sql_literal(const std::string& text);

}  // namespace qv7::parquet_bridge
