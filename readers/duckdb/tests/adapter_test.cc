// The Arrow/DuckDB adapter: typed columns with pushdown, names and type
// overrides, registration on a connection, and the demonstration command.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "qv7/common/errors.h"
#include "qv7/duckdb/duckdb_adapter.h"
#include "test_util.h"

namespace qv7::duck {
namespace {

using test::TempDir;

// id (int), price (dec), name (text), no header line.
std::string typed_table(int n) {
  // Row 51 reads "51,1.25,g3", since 51 % 50 is 1 and 51 % 4 is 3. The tests compute their
  // expected values from this pattern.
  std::string t;
  for (int i = 0; i < n; ++i)
    t += std::to_string(i) + "," + std::to_string(i % 50) + ".25,g" + std::to_string(i % 4) + "\n";
  return t;
}

std::vector<std::string> names_of(const ArrowTable& t) {
  std::vector<std::string> out;
  for (const auto& c : t.columns) out.push_back(c.name);
  return out;
}

TEST(ReadQv7, TypedColumnsWithPushdown) {
  TempDir d;
  const std::string path = test::make_container(d.path(), "t", typed_table(4000), "qcolumnar", 500);
  // Without names or a projection, the columns come in container order under default names, typed
  // from the container's schema.
  ReadResult all = read_qv7(path);
  ASSERT_EQ(names_of(all.table), (std::vector<std::string>{"c0", "c1", "c2"}));
  EXPECT_EQ(all.table.num_rows(), 4000);
  EXPECT_EQ(all.table.columns[0].type, ArrowColumn::kInt64);
  EXPECT_EQ(all.table.columns[1].type, ArrowColumn::kFloat64);
  EXPECT_EQ(all.table.columns[2].type, ArrowColumn::kUtf8);
  EXPECT_EQ(all.table.columns[0].i64[3999], 3999);
  EXPECT_EQ(all.table.columns[1].f64[51], 1.25);

  // Two integers form a range with both ends included. With 500 rows per group, ids 1000 and 1001
  // both lie in the third group, so one of the eight groups is scanned.
  Where w{{"c0", {qtabular::PredValue::integer(int64_t{1000}), qtabular::PredValue::integer(int64_t{1001})}}};
  // Text and integer designations can be mixed, and the output follows the order of the request.
  ReadResult some = read_qv7(path, Designations{"c2", 0}, w);
  EXPECT_EQ(names_of(some.table), (std::vector<std::string>{"c2", "c0"}));
  ASSERT_EQ(some.table.num_rows(), 2);
  const auto& text = some.table.columns[0];
  // Slices the first cell out of the shared text: id 1000 gives 1000 % 4 = 0, hence "g0".
  EXPECT_EQ(text.data.substr(size_t(text.offsets[0]), size_t(text.offsets[1] - text.offsets[0])), "g0");
  EXPECT_EQ(some.table.columns[1].i64, (std::vector<int64_t>{1000, 1001}));
  EXPECT_EQ(some.stats.groups_scanned, 1u);
  EXPECT_EQ(some.stats.total_groups, 8u);

  // Nothing matches: every column, typed, no rows. An empty projection: no columns.
  Where none{{0, {qtabular::PredValue::text("="), qtabular::PredValue::text("-5")}}};
  // Ids start at 0, so none equals -5. The column types must survive because they come from the
  // schema and not from the rows.
  ReadResult empty = read_qv7(path, std::nullopt, none);
  EXPECT_EQ(empty.table.columns.size(), 3u);
  EXPECT_EQ(empty.table.num_rows(), 0);
  EXPECT_EQ(empty.table.columns[1].type, ArrowColumn::kFloat64);
  EXPECT_TRUE(read_qv7(path, Designations{}).table.columns.empty());
  // The same column twice: one column at its first position.
  EXPECT_EQ(names_of(read_qv7(path, Designations{"c1", 0, 1}, none).table), (std::vector<std::string>{"c1", "c0"}));
}

TEST(ReadQv7, NamesOverridesAndRefusals) {
  TempDir d;
  const std::string path = test::make_container(d.path(), "t", typed_table(100));
  const Names names{"id", "price", "grp"};
  // The override for price has no effect, as that column is not projected. The one for id turns an
  // integer column into text.
  ReadResult r = read_qv7(path, Designations{"grp", "id"}, std::nullopt, names,
                          TypeOverrides{{"id", "string"}, {"grp", ""}, {"price", "int"}});
  EXPECT_EQ(names_of(r.table), (std::vector<std::string>{"grp", "id"}));
  EXPECT_EQ(r.table.columns[0].type, ArrowColumn::kUtf8);  // empty override: container type
  EXPECT_EQ(r.table.columns[1].type, ArrowColumn::kUtf8);
  EXPECT_EQ(read_qv7(path, Designations{0}, std::nullopt, std::nullopt, TypeOverrides{{"c0", "float"}})
                .table.columns[0]
                .type,
            ArrowColumn::kFloat64);
  // Type words are case-sensitive, so "DOUBLE" is not recognised and falls back to text.
  EXPECT_EQ(read_qv7(path, Designations{0}, std::nullopt, std::nullopt, TypeOverrides{{"c0", "DOUBLE"}})
                .table.columns[0]
                .type,
            ArrowColumn::kUtf8);
  // A fraction in an int64 column; a digit text is a name, not an index;
  // given names hide the default ones; negative indexes are refused.
  EXPECT_THROW(read_qv7(path, Designations{1}, std::nullopt, std::nullopt, TypeOverrides{{"c1", "int"}}),
               ValueError);
  EXPECT_THROW(read_qv7(path, Designations{"2"}), ValueError);
  EXPECT_THROW(read_qv7(path, Designations{"c0"}, std::nullopt, names), ValueError);
  EXPECT_THROW(read_qv7(path, Designations{-1}), ValueError);
  // Filter columns go through the same resolution as projected ones, so a negative index is
  // refused there too.
  EXPECT_THROW(read_qv7(path, std::nullopt, Where{{-1, {qtabular::PredValue::text("="), qtabular::PredValue::text("1")}}}),
               ValueError);
  // Index 7 is not negative, so the resolver lets it through and the refusal is an IndexError, not
  // a ValueError.
  EXPECT_THROW(read_qv7(path, Designations{7}), IndexError);
  // With no projection all three columns are wanted, and the second has no name.
  EXPECT_THROW(read_qv7(path, std::nullopt, std::nullopt, Names{"a"}), IndexError);

  const auto s = schema_of(path, names);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1].name, "price");
  EXPECT_EQ(s[1].qv7_type, "dec");
  EXPECT_EQ(s[1].duckdb_type, "DOUBLE");
  EXPECT_EQ(s[2].duckdb_type, "VARCHAR");
  // A plain CSV is not a container, and opening it must fail with its own error type.
  test::spit(d / "x.csv", "a\n");
  EXPECT_THROW(read_qv7(d / "x.csv"), NotQueryable);
}

// An in-memory database and one connection for the length of a test. rows() flattens each result
// row into one string, with "|" between cells and NULL spelled out, so that two queries can be
// compared with a plain equality. A failing query throws with the engine's message.
class Duck {
 public:
  Duck() {
    duckdb_open(nullptr, &db);
    duckdb_connect(db, &con);
  }
  ~Duck() {
    // The connection has to be closed before the database it belongs to.
    duckdb_disconnect(&con);
    duckdb_close(&db);
  }
  std::vector<std::string> rows(const std::string& sql) {
    duckdb_result res;
    if (duckdb_query(con, sql.c_str(), &res) != DuckDBSuccess) {
      // Copied into a string first, since destroying the result frees the message.
      std::string m = duckdb_result_error(&res);
      duckdb_destroy_result(&res);
      throw std::runtime_error(m);
    }
    std::vector<std::string> out;
    for (idx_t r = 0; r < duckdb_row_count(&res); ++r) {
      std::string line;
      for (idx_t c = 0; c < duckdb_column_count(&res); ++c) {
        char* v = duckdb_value_varchar(&res, c, r);
        line += (c ? "|" : "") + std::string(v ? v : "NULL");
        duckdb_free(v);
      }
      out.push_back(line);
    }
    duckdb_destroy_result(&res);
    return out;
  }
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
};

// Runs the same SQL over the attached table and over DuckDB's own reading of the CSV, so the
// expected figures need not be written out by hand.
TEST(AttachQv7, AggregatesMatchDuckDbOnTheCsv) {
  TempDir d;
  std::string csv = "id,qty,price,grp\n";
  // qty runs from -50 to 50, and the price fraction from 10 to 99, so it always has two digits.
  // Row 0 is "0,-50,0.10,g0".
  for (int i = 0; i < 5000; ++i)
    csv += std::to_string(i) + "," + std::to_string((i * 37) % 101 - 50) + "," + std::to_string((i * 13) % 997) +
           "." + std::to_string(10 + i % 90) + ",g" + std::to_string(i % 7) + "\n";
  test::spit(d / "s.csv", csv);
  // The container keeps the header line as its first row: filter it out
  // with a range on the id column.
  const std::string path = test::make_container(d.path(), "s", csv.substr(csv.find('\n') + 1), "qcolumnar", 1000);
  Duck duck;
  // The container was built from the text after the header line, so it holds 5000 data rows and
  // the column names must be supplied here.
  const Names names{"id", "qty", "price", "grp"};
  auto stats = attach_qv7(duck.con, "t", path, std::nullopt, std::nullopt, names);
  EXPECT_EQ(stats.matched, 5000u);
  // Sums of doubles can differ in the last bits with the order of addition; rounding keeps the two
  // results comparable.
  const std::string agg = " count(*), sum(qty), round(sum(price), 2), min(id), max(id) FROM ";
  const auto mine = duck.rows("SELECT grp," + agg + "t GROUP BY grp ORDER BY grp");
  const auto want = duck.rows("SELECT grp," + agg + "read_csv('" + d / "s.csv" + "') GROUP BY grp ORDER BY grp");
  // i % 7 gives the groups g0 to g6.
  ASSERT_EQ(mine.size(), 7u);
  EXPECT_EQ(mine, want);
  // The table answers again, and a filtered, projected registration
  // replaces it.
  EXPECT_EQ(duck.rows("SELECT count(*) FROM t"), (std::vector<std::string>{"5000"}));
  // Both ends are included, which matches BETWEEN 0 AND 10 in the comparison query.
  Where w{{"qty", {qtabular::PredValue::integer(int64_t{0}), qtabular::PredValue::integer(int64_t{10})}}};
  attach_qv7(duck.con, "t", path, Designations{"qty", "grp"}, w, names);
  EXPECT_EQ(duck.rows("SELECT grp, count(*), sum(qty) FROM t GROUP BY grp ORDER BY grp"),
            duck.rows("SELECT grp, count(*), sum(qty) FROM read_csv('" + d / "s.csv" +
                      "') WHERE qty BETWEEN 0 AND 10 GROUP BY grp ORDER BY grp"));
  // The name is an identifier, never SQL text.
  attach_qv7(duck.con, "x\"; DROP TABLE t; --", path, Designations{"id"}, std::nullopt, names);
  // The quote inside the name is doubled here as well, so this query names the very table that was
  // registered.
  EXPECT_EQ(duck.rows("SELECT count(*) FROM \"x\"\"; DROP TABLE t; --\""), (std::vector<std::string>{"5000"}));
  // Getting a row back shows that t still exists, so the DROP inside the name was not run.
  EXPECT_EQ(duck.rows("SELECT count(*) FROM t").size(), 1u);
}

// Runs the built program as a separate process, so exit status and both output streams are
// checked: 2 for missing arguments, 0 for success and 1 for a failed query.
TEST(DemoCommand, SchemaAndRows) {
  const std::string exe = std::string(QV7_BIN_DIR) + "/qv7_duckdb";
  auto usage = test::run(exe, {});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "usage: qv7_duckdb <file.qv7> [SQL]\n");
  TempDir d;
  const std::string path = test::make_container(d.path(), "t", typed_table(1000));
  auto count = test::run(exe, {path});
  EXPECT_EQ(count.status, 0) << count.err;
  EXPECT_EQ(count.out,
            "schema: [\n{\n\"name\": \"c0\",\n\"qv7_type\": \"int\",\n\"duckdb_type\": \"BIGINT\"\n},\n{\n\"name\": "
            "\"c1\",\n\"qv7_type\": \"dec\",\n\"duckdb_type\": \"DOUBLE\"\n},\n{\n\"name\": \"c2\",\n\"qv7_type\": "
            "\"text\",\n\"duckdb_type\": \"VARCHAR\"\n}\n]\n[(1000,)]\n");
  // c0 < 8 leaves ids 0 and 4 in g0, with highest price 4.25 and sum 4, and ids 1 and 5 in g1,
  // with 5.25 and 6. LIMIT 2 cuts off g2 and g3.
  auto q = test::run(exe, {path, "SELECT c2, max(c1), NULL, sum(c0) FROM t WHERE c0 < 8 GROUP BY c2 ORDER BY c2 LIMIT 2"});
  EXPECT_EQ(q.status, 0) << q.err;
  // The schema ends with a bracket on its own line; skipping those three characters leaves only
  // the row line.
  EXPECT_EQ(q.out.substr(q.out.find("\n]\n") + 3), "[('g0', 4.25, None, 4), ('g1', 5.25, None, 6)]\n");
  auto bad = test::run(exe, {path, "SELEC nothing"});
  EXPECT_EQ(bad.status, 1);
  // The exception's type name leads the message on standard error.
  EXPECT_EQ(bad.err.substr(0, 10), "SqlError: ");
}

}  // namespace
}  // namespace qv7::duck
