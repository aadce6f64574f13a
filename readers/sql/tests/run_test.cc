// The runner and the command lines: predicate maps by column type, the
// scan through the range reader, the printed rows and summary, and the
// print and extract modes of `qv7 sql`.
#include <cmath>
#include <gtest/gtest.h>

#include <filesystem>


#include "fixtures.h"
#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"
#include "qv7/reader/qv7reader.h"
#include "qv7/sql/sql.h"
#include "test_util.h"

namespace qv7::sql {
namespace {

using qtabular::PredValue;
using test::TempDir;

// id (int), price (dec), name (text); no header line.
std::string typed_table(int n) {
  // Row i is a fixed function of i, so tests can work out expected cells by hand: row 123 is
  // "123,26.35,n4", from 123 % 97 = 26, 123 % 10 = 3 and 123 % 7 = 4.
  std::string t;
  for (int i = 0; i < n; ++i)
    t += std::to_string(i) + "," + std::to_string(i % 97) + "." + std::to_string(i % 10) + "5,n" +
         std::to_string(i % 7) + "\n";
  return t;
}

// Flattens a predicate into one string with a kind letter before each value, so a bound stored as
// integer 5 ("i5") cannot pass for the text 5 ("s5").
std::string spec_text(const qtabular::PredSpec& s) {
  std::string out;
  for (const auto& v : s) {
    if (!out.empty()) out += " ";
    switch (v.kind) {
      case PredValue::kInt: out += "i" + v.i.str(); break;
      // std::to_string keeps six decimals, so a bound one representable step above 5.0 still
      // prints as 5.000000. Strictness on decimals is therefore checked on the raw doubles further
      // down.
      case PredValue::kFloat: out += "f" + std::to_string(v.f); break;
      case PredValue::kText: out += "s" + v.s; break;
      default: out += "none";
    }
  }
  return out;
}

TEST(BuildWhere, BoundsFollowTheColumnType) {
  TempDir d;
  const std::string path = test::make_container(d.path(), "t", typed_table(200));
  reader::RangeReader r(path);
  ASSERT_EQ(r.coltype(0), qtabular::T_INT);
  ASSERT_EQ(r.coltype(1), qtabular::T_DEC);
  ASSERT_EQ(r.coltype(2), qtabular::T_TEXT);
  // Strict integer bounds move by one (> 5 becomes 6), and an open end becomes plus or minus 2^62.
  // Bounds are neither reordered nor clamped: BETWEEN 9 AND 1 stays 9, 1, and a lower bound beyond
  // 64 bits stays above the upper one. An equality replaces a range on the same column and keeps
  // its literal as text, while a range on the text column still gets integer bounds.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0 > 5", "i6 i4611686018427387904"},
      {"0 < 5", "i-4611686018427387904 i4"},
      {"c0 >= '7'", "i7 i4611686018427387904"},
      {"0 BETWEEN 9 AND 1", "i9 i1"},
      {"0 > 5 AND 0 < 6", "i6 i5"},
      {"0 > -1", "i0 i4611686018427387904"},
      {"0 < -7", "i-4611686018427387904 i-8"},
      {"0 > 99999999999999999999999", "i100000000000000000000000 i4611686018427387904"},
      {"0 = 5 AND 0 > 3", "s= s5"},
      {"1 > 5", "f5.000000 f" + std::to_string(1e300)},
      {"1 <= 2.5e0 AND 1 >= 1", ""},  // leftover: exponent
      {"2 = 'x'", "s= sx"},
      {"2 >= 5", "i5 i4611686018427387904"},
  };
  for (const auto& [cond, want] : cases) {
    Compiled c;
    try {
      c = compile_sql("SELECT * WHERE " + cond);
    } catch (const ValueError&) {
      // A ValueError while compiling is accepted just for the case whose expected text is empty;
      // for any other it fails the test and names the condition.
      EXPECT_EQ(want, "") << cond;
      continue;
    }
    const auto w = _build_where(r, c.where);
    // Two conditions on one column must merge into a single map entry, as "0 > 5 AND 0 < 6" does.
    ASSERT_EQ(w.size(), 1u) << cond;
    EXPECT_EQ(spec_text(w[0].second), want) << cond;
  }
  // The open decimal ends are finite; strict decimal bounds exclude the
  // literal itself.
  const auto w = _build_where(r, compile_sql("SELECT * WHERE 1 < 3").where);
  EXPECT_EQ(w[0].second[0].f, -1e300);
  // The largest double below 3.0: an inclusive upper bound there admits everything under 3 but not
  // 3 itself.
  EXPECT_EQ(w[0].second[1].f, std::nextafter(3.0, 0.0));
  const auto ge = _build_where(r, compile_sql("SELECT * WHERE 1 >= 3 AND 1 <= 4").where);
  EXPECT_EQ(ge[0].second[0].f, 3.0);
  EXPECT_EQ(ge[0].second[1].f, 4.0);
  const auto gt = _build_where(r, compile_sql("SELECT * WHERE 1 > 3").where);
  EXPECT_EQ(gt[0].second[0].f, std::nextafter(3.0, 4.0));
}

TEST(BuildWhere, UnconvertibleBoundsAndUnknownColumnsFail) {
  TempDir d;
  reader::RangeReader r(test::make_container(d.path(), "t", typed_table(50)));
  // A refusal may come from compile_sql or from _build_where, and both raise ValueError. The text
  // column takes 'x' in an equality, but not as a range bound, which has to convert to an integer.
  for (const char* cond : {"0 >= 4.5", "2 >= 'x'", "1 < abc", "0 BETWEEN 1 AND 2x"}) {
    Compiled c;
    try {
      c = compile_sql(std::string("SELECT * WHERE ") + cond);
    } catch (const ValueError&) {
      continue;  // "2x" is two tokens
    }
    EXPECT_THROW(_build_where(r, c.where), ValueError) << cond;
  }
  try {
    // The table has no header line, so the name price resolves to nothing and gives KeyError. A
    // position past the three columns gives IndexError instead.
    _build_where(r, compile_sql("SELECT * WHERE price = 1").where);
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "unknown column/field 'price'");
  }
  EXPECT_THROW(_build_where(r, compile_sql("SELECT * WHERE 7 = 1").where), IndexError);
}

TEST(RunSql, AnswersFromTheBlocksItNeeds) {
  TempDir d;
  // 20000 rows in groups of 1000 make 20 groups. Ids 1500 to 1502 all lie in the second, so the id
  // ranges must rule out the other 19.
  const std::string path = test::make_container(d.path(), "t", typed_table(20000), "qcolumnar", 1000);
  // Mixes the c2 and plain 0 spellings and reverses the file's order, so the rows also prove that
  // cells follow the select list.
  SqlResult r = run_sql(path, "SELECT c2, 0 WHERE 0 BETWEEN 1500 AND 1502");
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0], (reader::Row{"n2", "1500"}));
  EXPECT_EQ(r.rows[2], (reader::Row{"n4", "1502"}));
  EXPECT_EQ(r.stats.matched, 3u);
  EXPECT_EQ(r.stats.groups_scanned, 1u);
  EXPECT_EQ(r.stats.total_groups, 20u);
  // Fewer bytes read than a fifth of the file: skipped groups must save real I/O, not just be left
  // out of the result.
  EXPECT_LT(r.stats.file_bytes_read * 5, int64_t(r.stats.file_size));
  // The reader stays usable after the call.
  EXPECT_EQ(r.reader->scan().rows.size(), 20000u);
  // SELECT without columns: matching rows without cells.
  SqlResult e = run_sql(path, "SELECT WHERE 0 < 2");
  EXPECT_EQ(e.rows, (std::vector<reader::Row>{{}, {}}));
  // An unknown select column is the reader's KeyError.
  EXPECT_THROW(run_sql(path, "SELECT nope WHERE 0 < 2"), KeyError);
}

TEST(RunSql, TheFileIsCheckedBeforeTheStatement) {
  TempDir d;
  // Both statements here are malformed too, so the kind of error shows which check ran first: a
  // ValueError would mean the statement was parsed before the file was looked at.
  EXPECT_THROW(run_sql(d / "missing.qv7", "DROP everything;"), IOError);
  test::spit(d / "x.csv", "a,b\n1,2\n");
  EXPECT_THROW(run_sql(d / "x.csv", "nonsense"), NotQueryable);
}

struct Captured {
  int status;
  std::string out, err;
};
// Runs the built qv7_sql binary as a separate process, so exit status and the split between stdout
// and stderr are tested as a shell would see them.
Captured run_program(const std::vector<std::string>& args) {
  auto r = test::run(std::string(QV7_BIN_DIR) + "/qv7_sql", args);
  return {r.status, r.out, r.err};
}

TEST(SqlMain, RowsSummaryAndUsage) {
  TempDir d;
  const std::string path = test::make_container(d.path(), "t", typed_table(3000), "qcolumnar", 500);
  // No operands and a path without a statement are both usage errors: status 2, with the help text
  // on stdout and nothing on stderr.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {path}}) {
    auto r = run_program(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.substr(0, 1), "\n");
    EXPECT_NE(r.out.find("SELECT aggId, price WHERE ts BETWEEN 1704067200000 AND 1704067201000 AND price >= 42000"),
              std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  // 50 rows: no total line; 51: the total line; a fourth operand is ignored.
  auto fifty = run_program({path, "SELECT 0 WHERE 0 < 50", "ignored"});
  EXPECT_EQ(fifty.status, 0);
  // Exactly 50 newlines also proves that the summary line stays out of stdout, where it would
  // corrupt piped rows.
  EXPECT_EQ(std::count(fifty.out.begin(), fifty.out.end(), '\n'), 50);
  EXPECT_EQ(fifty.out.find("..."), std::string::npos);
  // Ids 1000 to 2999 match, 2000 rows. With 500 rows per group the first two of six groups are
  // skipped, hence "groups 4/6" below.
  auto many = run_program({path, "SELECT 0, 2 WHERE 0 >= 1000"});
  EXPECT_EQ(many.status, 0);
  EXPECT_EQ(many.out.substr(0, 9), "1000,n6\n1");
  EXPECT_NE(many.out.find("\n... (2,000 rows total; showing 50)\n"), std::string::npos);
  const std::string size = grouped(int64_t(std::filesystem::file_size(path)));
  // The byte count after "read " depends on the encoding, so the fixed text around it is compared
  // and the number itself is not.
  EXPECT_EQ(many.err.substr(0, 36), "# matched 2,000 | groups 4/6 | read ") << many.err;
  EXPECT_NE(many.err.find("/" + size + " B ("), std::string::npos) << many.err;
  EXPECT_EQ(many.err.substr(many.err.size() - 12), "x less I/O)\n") << many.err;
  // Errors escape as their kind and message, status 1.
  auto bad = run_program({path, "SELECT * WHERE 0 = 1 OR 0 = 2"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.substr(0, 29), "ValueError: unexpected token ");
  auto unknown = run_program({path, "SELECT * WHERE price > 1"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "KeyError: unknown column/field 'price'\n");
}

TEST(QvSql, PrintAndExtractModes) {
  TempDir d;
  const std::string csv = "date,price,qty\n2024-01-01,10.5,3\n2024-01-02,9.25,4\n2024-01-03,12.75,5\n";
  const std::string path = test::make_container(d.path(), "h", csv);

  auto print = test::run_qv7({"sql", path, "SELECT * WHERE qty >= 4"});
  EXPECT_EQ(print.status, 0) << print.err;
  // Printed output holds matching rows without the header, unlike an extracted table, which
  // carries one as its first row.
  EXPECT_EQ(print.out, "2024-01-02,9.25,4\n2024-01-03,12.75,5\n");
  EXPECT_EQ(print.err.substr(0, 12), "# matched 2 ");

  struct Case {
    std::string query;
    std::string header;  // first line of the extracted table
    size_t rows;
  };
  // The header repeats the columns as the statement spells them, so "2, 0" gives "2,0" and not the
  // file's names. The line breaks and lower-case where check that finding the select list does not
  // depend on layout or case. With no matches, the one remaining row joins to an empty text.
  const std::vector<Case> cases = {
      {"SELECT * WHERE qty >= 4", "date,price,qty", 2},
      {"SELECT qty, orderno WHERE qty >= 4", "", 0},  // unknown column: error below
      {"SELECT 2, 0 WHERE qty > 4", "2,0", 1},
      {"SELECT price, qty WHERE qty < 4", "price,qty", 1},
      {"SELECT price,\nqty\nwhere qty < 4", "price,qty", 1},
      {"SELECT date WHERE qty > 9", "", 0},
  };
  for (const auto& c : cases) {
    const std::string out = d / "out.qv7";
    // Every case writes to the same path, so the previous result is removed first; otherwise the
    // check that a failed extract leaves no file could see an older one.
    std::remove(out.c_str());
    auto r = test::run_qv7({"sql", path, c.query, "--extract", out});
    if (c.query.find("orderno") != std::string::npos) {
      EXPECT_EQ(r.status, 1) << c.query;
      EXPECT_NE(r.err.find("unknown column/field 'orderno'"), std::string::npos);
      EXPECT_FALSE(test::exists(out));
      continue;
    }
    ASSERT_EQ(r.status, 0) << c.query << r.err;
    EXPECT_NE(r.out.find("extracted " + std::to_string(c.rows) + " matching rows -> " + out +
                         "  (a new verified, queryable .qv7)\n"),
              std::string::npos)
        << r.out;
    reader::QV7Reader back(out);
    const auto rows = back.scan().rows;
    // The header comes back from the scan as an ordinary row, hence one more than the number of
    // matches.
    ASSERT_EQ(rows.size(), c.rows + 1) << c.query;
    std::string first;
    for (size_t i = 0; i < rows[0].size(); ++i) first += (i ? "," : "") + rows[0][i];
    EXPECT_EQ(first, c.header) << c.query;
  }
  // A header named by the selected columns themselves, not cut at a keyword
  // inside a name.
  const std::string named = test::make_container(d.path(), "o", "a,orderno,x\n1,7,1\n2,8,2\n");
  auto r = test::run_qv7({"sql", named, "SELECT a, orderno WHERE x = 1", "--extract", d / "o2.qv7"});
  ASSERT_EQ(r.status, 0) << r.err;
  reader::QV7Reader back(d / "o2.qv7");
  EXPECT_EQ(back.scan().rows[0], (reader::Row{"a", "orderno"}));
  EXPECT_EQ(back.scan().rows[1], (reader::Row{"1", "7"}));

  // Not a queryable container: status 3 in both modes; a missing file: 1.
  test::spit(d / "plain.csv", "a,b\n1,2\n");
  // The first round has no extra arguments and prints; the second extracts. The refusal must be
  // the same in both and must leave no output file behind.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--extract", d / "n.qv7"}}) {
    std::vector<std::string> args{"sql", d / "plain.csv", "SELECT *"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto nq = test::run_qv7(args);
    EXPECT_EQ(nq.status, 3);
    // The message names the file without its directory, so the check does not depend on where the
    // temporary directory lies.
    EXPECT_EQ(nq.err.substr(0, 17), "error: plain.csv ");
    EXPECT_FALSE(test::exists(d / "n.qv7"));
  }
  EXPECT_EQ(test::run_qv7({"sql", d / "none.qv7", "SELECT *"}).status, 1);
  // --extract given the empty text: print mode.
  auto empty = test::run_qv7({"sql", path, "SELECT qty WHERE qty = 5", "--extract", ""});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "5\n");
}

}  // namespace
}  // namespace qv7::sql
