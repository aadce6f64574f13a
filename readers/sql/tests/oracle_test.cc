// The same SELECT ... WHERE statements answered by `run_sql` on a container
// and by DuckDB on the source CSV give the same rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "duck_text.h"
#include "fixtures.h"
#include "qv7/reader/qv7reader.h"
#include "qv7/sql/sql.h"
#include "test_util.h"

namespace qv7::sql {
namespace {

using Rows = std::vector<std::vector<std::string>>;

using Duck = test::DuckText;

// One column of the table under test. Its position in the vector is its index in both the
// container and the CSV, so a plain int can select it in either.
struct Column {
  std::string name;
  uint8_t type;
};

// The same statement in DuckDB's SQL over the CSV read as text, compared by
// the container's column types.
std::string duck_sql(const std::string& csv, const std::vector<Column>& cols, const std::vector<int>& select,
                     const std::vector<std::string>& conds_duck) {
  // Column names go in double quotes, so DuckDB takes them as identifiers whatever characters or
  // keywords they contain.
  std::string s = "SELECT ";
  for (size_t i = 0; i < select.size(); ++i) s += (i ? ", " : "") + ("\"" + cols[select[i]].name + "\"");
  // Reading all columns as text keeps the cells as spelled in the file, so that results can be
  // compared as strings. Turning quoting off makes a quote character ordinary cell content.
  s += " FROM read_csv('" + csv + "', header=true, all_varchar=true, quote='', escape='')";
  for (size_t i = 0; i < conds_duck.size(); ++i) s += (i ? " AND " : " WHERE ") + conds_duck[i];
  return s;
}

// TRY_CAST gives NULL for a cell that does not convert. A comparison with NULL is not true, so the
// row drops out instead of the whole query failing.
std::string cast(const Column& c) {
  return c.type == qtabular::T_DEC ? "TRY_CAST(\"" + c.name + "\" AS DOUBLE)"
                                   : "TRY_CAST(\"" + c.name + "\" AS HUGEINT)";
}

// Random statements over the table's columns: ranges on numeric columns,
// equalities on any column with values taken from the table.
void compare_random(const std::string& csv_path, const std::string& qv7_path, int statements, uint32_t seed) {
  reader::RangeReader r(qv7_path);
  // Dereferenced without a check, so the container has to carry column names.
  const auto names = *r.column_names();
  std::vector<Column> cols;
  for (size_t i = 0; i < names.size(); ++i) cols.push_back({names[i], r.coltype(int64_t(i))});
  Duck duck;
  // Selects all columns in order with no conditions. The result is the pool from which the values
  // in the conditions are drawn, so they occur in the table.
  const Rows all = duck.query(duck_sql(csv_path, cols, [&] {
    std::vector<int> v(cols.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = int(i);
    return v;
  }(), {}));
  ASSERT_FALSE(all.empty());
  // A fixed seed repeats the same statements on each run, so a failure can be reproduced.
  std::mt19937 rng(seed);
  // An index below n; n must not be zero, which is why an empty table is ruled out above.
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  for (int k = 0; k < statements; ++k) {
    std::vector<int> select;
    // One to three columns, drawn independently, so the same one may appear twice.
    const size_t nsel = 1 + pick(3);
    for (size_t i = 0; i < nsel; ++i) select.push_back(int(pick(cols.size())));
    std::string stmt = "SELECT ";
    for (size_t i = 0; i < select.size(); ++i) stmt += (i ? ", " : "") + cols[select[i]].name;
    std::vector<std::string> duck_conds;
    // Zero to two attempts; a statement can end up with fewer conditions because the skips below
    // do not draw again.
    const size_t nconds = pick(3);
    std::vector<size_t> used;
    for (size_t i = 0; i < nconds; ++i) {
      const size_t c = pick(cols.size());
      // At most one condition per column, as compile_sql would fold a second one into the same
      // record.
      if (std::find(used.begin(), used.end(), c) != used.end()) continue;
      used.push_back(c);
      const Column& col = cols[c];
      const std::string v = all[pick(all.size())][c];
      std::string cond;
      // An empty cell gives no number to compare with, so it is skipped for numeric columns. For
      // text columns it remains a valid equality with ''.
      if (col.type == qtabular::T_TEXT || v.empty()) {
        if (col.type != qtabular::T_TEXT) continue;
        cond = col.name + " = '" + v + "'";
        duck_conds.push_back("coalesce(\"" + col.name + "\", '') = '" + v + "'");  // an empty cell reads as NULL
      } else {
        const std::string v2 = all[pick(all.size())][c];
        if (v2.empty()) continue;
        static const char* kOps[] = {">=", "<=", ">", "<", "BETWEEN", "="};
        // "=" stands last in kOps, so drawing from 5 instead of 6 leaves it out for numeric
        // columns that are not T_INT.
        const std::string op = kOps[pick(col.type == qtabular::T_INT ? 6 : 5)];
        if (op == "BETWEEN") {
          // The two values come in no particular order, so a range such as 9 to 3 can occur; it
          // should match nothing on either side.
          cond = col.name + " BETWEEN " + v + " AND " + v2;
          duck_conds.push_back(cast(col) + " BETWEEN " + v + " AND " + v2);
        } else if (op == "=") {
          cond = col.name + " = " + v;
          duck_conds.push_back(cast(col) + " = " + v);
        } else {
          cond = col.name + " " + op + " " + v;
          duck_conds.push_back(cast(col) + " " + op + " " + v);
        }
      }
      // The DuckDB condition has already been added, so a size of 1 marks the first one actually
      // used, even if earlier attempts were skipped.
      stmt += (duck_conds.size() == 1 ? " WHERE " : " AND ") + cond;
    }
    SqlResult got = run_sql(qv7_path, stmt);
    Rows mine = got.rows;
    // The header line is the container's first row; DuckDB reads it as names.
    std::vector<std::string> header_cells;
    // Built from the selected columns in their order, repeats included, to look like the header
    // row as projected by the scan.
    for (int s : select) header_cells.push_back(names[size_t(s)]);
    if (!mine.empty() && mine[0] == header_cells) mine.erase(mine.begin());
    Rows want = duck.query(duck_sql(csv_path, cols, select, duck_conds));
    // Neither side promises a row order here, so both are sorted; duplicates still count.
    std::sort(mine.begin(), mine.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(mine, want) << stmt;
  }
}

TEST(SqlOracle, GeneratedTable) {
  test::TempDir d;
  std::string csv = "id,qty,price,name,code\n";
  std::mt19937 rng(7);
  static const char* kNames[] = {"ann", "bob", "cy", "dee", "eve", "fay"};
  // Ids are multiples of 3, quantities run from -1000 to 1000, and the cents from 10 to 99, so
  // prices have two decimals. Names and codes repeat often, so equalities on them match many rows.
  for (int i = 0; i < 6000; ++i) {
    csv += std::to_string(i * 3) + "," + std::to_string(int(rng() % 2001) - 1000) + "," +
           std::to_string(rng() % 5000) + "." + std::to_string(10 + rng() % 90) + "," + kNames[rng() % 6] + ",k" +
           std::to_string(rng() % 40) + "\n";
  }
  const std::string path = test::make_container(d.path(), "g", csv, "qcolumnar", 500);
  // DuckDB reads from a file, so the very text the container was made from is written out.
  test::spit(d / "g.csv", csv);
  compare_random(d / "g.csv", path, 80, 11);
}

// Through the program: `qv7 sql --extract` writes the rows DuckDB finds,
// under the selected columns' names.
TEST(SqlOracle, ExtractedContainersHoldDuckDbsRows) {
  test::TempDir d;
  const std::string csv_path = std::string(QV7_TEST_DATA_DIR) + "/covid_reference_cut.csv";
  const std::string path = test::make_container(d.path(), "c", test::slurp(csv_path), "qcolumnar", 50);
  const std::string src = "read_csv('" + csv_path + "', header=true, all_varchar=true)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT UID, Country_Region WHERE UID BETWEEN 100 AND 400",
       "SELECT UID, Country_Region FROM " + src + " WHERE TRY_CAST(UID AS BIGINT) BETWEEN 100 AND 400"},
      {"SELECT * WHERE UID >= 300 AND UID < 500",
       "SELECT * FROM " + src + " WHERE TRY_CAST(UID AS BIGINT) >= 300 AND TRY_CAST(UID AS BIGINT) < 500"},
      {"SELECT Combined_Key, Population WHERE iso2 = 'US' AND code3 > 500",
       "SELECT Combined_Key, Population FROM " + src + " WHERE iso2 = 'US' AND TRY_CAST(code3 AS BIGINT) > 500"},
  };
  Duck duck;
  for (const auto& [stmt, dsql] : cases) {
    const std::string out = d / "x.qv7";
    // Clears the previous case's output, so each round checks a container written by its own run.
    // On the first round there is nothing to remove and the result is ignored.
    std::remove(out.c_str());
    auto r = test::run_qv7({"sql", path, stmt, "--extract", out});
    ASSERT_EQ(r.status, 0) << stmt << r.err;
    Rows got = reader::QV7Reader(out).scan().rows;
    Rows want = duck.query(dsql);
    // Guards against a case in which both sides agree merely because nothing matched.
    ASSERT_FALSE(want.empty()) << dsql;
    ASSERT_FALSE(got.empty());
    // DESCRIBE lists the names of the query's result columns, which gives the expected header for
    // "*" as well as for a named list.
    const Rows header = duck.query("SELECT column_name FROM (DESCRIBE " + dsql + ")");
    std::vector<std::string> names;
    for (const auto& h : header) names.push_back(h[0]);
    EXPECT_EQ(got[0], names) << stmt;
    // The header has to go before sorting, or it would be mixed in among the data rows.
    got.erase(got.begin());
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << stmt;
  }
}

TEST(SqlOracle, RealSampleTable) {
  test::TempDir d;
  const std::string csv = test::slurp(std::string(QV7_TEST_DATA_DIR) + "/covid_reference_cut.csv");
  const std::string path = test::make_container(d.path(), "c", csv, "qcolumnar", 50);
  // DuckDB reads the same sample file whose text went into the container, so both sides start from
  // identical data.
  compare_random(std::string(QV7_TEST_DATA_DIR) + "/covid_reference_cut.csv", path, 150, 5);
}

}  // namespace
}  // namespace qv7::sql
