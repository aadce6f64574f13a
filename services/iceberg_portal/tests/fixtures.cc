/*
 * Makes Parquet samples, converts them to containers and compares tables by running SQL in DuckDB.
 * The helpers open their own database object per call, so they share no state between tests.
 * Without the bridge the same functions exist but throw, so a test has to ask have_parquet() first
 * and skip or choose another source.
 */
#include "fixtures.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#ifdef QV7_HAVE_PARQUET_BRIDGE
#include "qv7/parquet_bridge/bridge.h"
#include "qv7/parquet_bridge/duck.h"
namespace pb = qv7::parquet_bridge;
#endif

namespace qv7::iceberg::test {

#ifdef QV7_HAVE_PARQUET_BRIDGE
bool have_parquet() { return true; }

// The CASE order matters: row 15 takes the quoted text because 5 is tested before 3, and row 35 is
// null because 7 comes first. The seed shifts only the price: with seed 7, row 4 has 4 * 0.25 + 7
// = 8.0.
void write_parquet_sample(const std::string& path, int rows, int seed) {
  pb::Duck d;
  d.exec("COPY (SELECT i::BIGINT AS id, (i * 0.25 + " + std::to_string(seed) +
         ")::DOUBLE AS price, "
         "CASE WHEN i % 7 = 0 THEN NULL WHEN i % 5 = 0 THEN 'say \"hi\", ok' WHEN i % 3 = 0 THEN 'caf\u00e9 ' || i "
         "ELSE 'sym' || (i % 13) END AS name, "
         "DATE '2020-01-01' + (i % 400)::INTEGER AS day, (i % 4 = 0) AS flag "
         "FROM range(" + std::to_string(rows) + ") t(i)) TO " + pb::sql_literal(path) + " (FORMAT parquet)");
}

void tier_one(const std::string& parquet) {
  // The conversion reports on standard output; keep test logs short.
  std::fflush(stdout);
  // Descriptor 1 itself is swapped, so a copy is needed to put it back afterwards.
  const int saved = ::dup(1);
  std::FILE* null = std::fopen("/dev/null", "w");
  ::dup2(::fileno(null), 1);
  try {
    pb::to_qv7(parquet, parquet + ".qv7");
  } catch (...) {
    // Flushed while descriptor 1 still points at /dev/null; later, the buffered text would reach
    // the real output.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::fclose(null);
    throw;
  }
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(null);
}

long parquet_difference(const std::string& a, const std::string& b) {
  pb::Duck d;
  // The row number becomes a column, so equal rows in another order also differ. EXCEPT ALL keeps
  // duplicates, and one changed row counts twice, once in each direction.
  const std::string A = "read_parquet(" + pb::sql_literal(a) + ", file_row_number = true)";
  const std::string B = "read_parquet(" + pb::sql_literal(b) + ", file_row_number = true)";
  pb::Table t = d.query("SELECT (SELECT count(*) FROM (SELECT * FROM " + A + " EXCEPT ALL SELECT * FROM " + B +
                        ")) + (SELECT count(*) FROM (SELECT * FROM " + B + " EXCEPT ALL SELECT * FROM " + A +
                        ")) AS n");
  return std::stol(*t.columns[0].cells[0]);
}

long parquet_rows(const std::string& path) {
  pb::Duck d;
  pb::Table t = d.query("SELECT count(*) AS n FROM read_parquet(" + pb::sql_literal(path) + ")");
  return std::stol(*t.columns[0].cells[0]);
}
#else
bool have_parquet() { return false; }
void write_parquet_sample(const std::string&, int, int) { throw std::runtime_error("no DuckDB in this build"); }
void tier_one(const std::string&) { throw std::runtime_error("no DuckDB in this build"); }
long parquet_difference(const std::string&, const std::string&) { throw std::runtime_error("no DuckDB"); }
long parquet_rows(const std::string&) { throw std::runtime_error("no DuckDB"); }
#endif

}  // namespace qv7::iceberg::test
