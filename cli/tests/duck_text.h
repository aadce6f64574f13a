// DuckDB as a test oracle: an in-memory database whose answers come back as
// text. Only for test targets that link DuckDB.
#pragma once

#include <duckdb.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qv7::test {

class DuckText {
 public:
  using Rows = std::vector<std::vector<std::string>>;

  DuckText() {
    if (duckdb_open(nullptr, &db_) != DuckDBSuccess) throw std::runtime_error("duckdb_open");
    if (duckdb_connect(db_, &con_) != DuckDBSuccess) {
      duckdb_close(&db_);
      throw std::runtime_error("duckdb_connect");
    }
  }
  ~DuckText() {
    duckdb_disconnect(&con_);
    duckdb_close(&db_);
  }
  DuckText(const DuckText&) = delete;
  DuckText& operator=(const DuckText&) = delete;

  // Every value as text ("" for NULL); a failing statement throws with
  // DuckDB's message and the statement.
  Rows query(const std::string& sql) {
    duckdb_result res;
    if (duckdb_query(con_, sql.c_str(), &res) != DuckDBSuccess) {
      std::string msg = duckdb_result_error(&res);
      duckdb_destroy_result(&res);
      throw std::runtime_error(msg + " in " + sql);
    }
    Rows out;
    const idx_t cols = duckdb_column_count(&res), rows = duckdb_row_count(&res);
    for (idx_t r = 0; r < rows; ++r) {
      std::vector<std::string> row;
      for (idx_t c = 0; c < cols; ++c) {
        char* v = duckdb_value_varchar(&res, c, r);
        row.emplace_back(v ? v : "");
        duckdb_free(v);
      }
      out.push_back(std::move(row));
    }
    duckdb_destroy_result(&res);
    return out;
  }

 private:
  duckdb_database db_ = nullptr;
  duckdb_connection con_ = nullptr;
};

}  // namespace qv7::test
