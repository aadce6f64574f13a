/*
 * Checks the SQL layer from its smallest helpers up to whole queries. The early tests call the
 * tokenizer, literal conversion, parser, bound merging and cell filter directly, comparing values
 * or the exact SqlError text. The CloudSqlRun fixture then stores a small CSV in a CloudStore
 * under a temporary directory and sends statements through run_sql, so that rows, labels, JSON,
 * counters and errors are seen as a caller gets them. Where DuckDB is built in, random statements
 * go to both engines and the rows must agree. The object's header row counts as an ordinary row
 * here, so many expected results depend on whether a condition lets it through.
 */
#include "qv7/cloud/sql.h"

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "qv7/cloud/store.h"
#include "qv7/reader/qv7reader.h"
#include "test_util.h"

namespace qv7::cloud {
namespace {

namespace fs = std::filesystem;
using qtabular::PredValue;
using K = TokenKind;

// Gives the SqlError text raised by f, or a marker that matches no expected message, so that a
// missing throw shows up as a plain EXPECT_EQ difference. An exception of another type is not
// caught here and fails the test by itself.
std::string sql_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const SqlError& e) {
    return e.what();
  }
  return "<no SqlError>";
}

// ---- Tokens --------------------------------------------------------------------

TEST(CloudSqlTokens, PatternsTriedInOrder) {
  // Expected tokens carry the raw source text: quotes stay on strings and identifiers, and a
  // doubled quote stays doubled until _literal works on it. Number forms are narrow, so "1e5" is
  // the number 1 followed by the identifier e5, and "==" is two separate "=" operators. A path
  // such as data/sales-q1.csv is one identifier, which lets object names go unquoted in FROM.
  struct Case {
    std::string sql;
    std::vector<Token> tokens;
  } cases[] = {
      {"a>=5", {{K::kIdent, "a"}, {K::kOp, ">="}, {K::kNum, "5"}}},
      {"SELECT*FROM t", {{K::kIdent, "SELECT"}, {K::kPunc, "*"}, {K::kIdent, "FROM"}, {K::kIdent, "t"}}},
      {"x<>-3.25", {{K::kIdent, "x"}, {K::kOp, "<>"}, {K::kNum, "-3.25"}}},
      {"==", {{K::kOp, "="}, {K::kOp, "="}}},
      {"'it''s' ''", {{K::kStr, "'it''s'"}, {K::kStr, "''"}}},
      {"''''", {{K::kStr, "''''"}}},
      {"'a\nb'", {{K::kStr, "'a\nb'"}}},
      {"1e5", {{K::kNum, "1"}, {K::kIdent, "e5"}}},
      {"data/sales-q1.csv", {{K::kIdent, "data/sales-q1.csv"}}},
      {"\"a b\" `c\"d`", {{K::kIdent, "\"a b\""}, {K::kIdent, "`c\"d`"}}},
      {"f(*),", {{K::kIdent, "f"}, {K::kPunc, "("}, {K::kPunc, "*"}, {K::kPunc, ")"}, {K::kPunc, ","}}},
      {"\t\u3000x\u2028", {{K::kIdent, "x"}}},
      {"\u0661\u0662", {{K::kNum, "\u0661\u0662"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(_tokenize(c.sql), c.tokens) << c.sql;
  // The position in a message is where matching stopped. In "'''" the first two quotes form an
  // empty string, so the third, at 2, is the one refused. In "1." the digit is consumed first and
  // the dot fails at 1. A minus sign belongs to a number only when a digit follows directly, hence
  // the failure of "- 3".
  struct Bad {
    std::string sql, message;
  } bad[] = {
      {"a ; b", "unexpected character at 2: ';'"},
      {"x = - 3", "unexpected character at 4: '-'"},
      {"1.", "unexpected character at 1: '.'"},
      {"'open", "unexpected character at 0: \"'\""},
      {"'''", "unexpected character at 2: \"'\""},
      {"\"\"", "unexpected character at 0: '\"'"},
      {"é", "unexpected character at 0: 'é'"},
      {"a @", "unexpected character at 2: '@'"},
      {"x\x01", "unexpected character at 1: '\\x01'"},
  };
  for (const auto& b : bad) EXPECT_EQ(sql_error([&] { _tokenize(b.sql); }), b.message) << b.sql;
}

TEST(CloudSqlTokens, Literals) {
  // Six quotes: the outer pair delimits the string, and the four left inside are two doubled
  // quotes, giving a value of two quote characters.
  EXPECT_EQ(_literal({K::kStr, "''''''"}), Literal(std::string("''")));
  EXPECT_EQ(_literal({K::kStr, "''"}), Literal(std::string()));
  EXPECT_EQ(_literal({K::kNum, "007"}), Literal(int64_t{7}));
  // Without a fraction the result is an integer, so "-0" is plain 0 and leading zeros as in "007"
  // are dropped.
  EXPECT_EQ(_literal({K::kNum, "-0"}), Literal(int64_t{0}));
  EXPECT_EQ(_literal({K::kNum, "1.50"}), Literal(1.5));
  EXPECT_EQ(_literal({K::kNum, "\u0661\u0662"}), Literal(int64_t{12}));
  // The lowest 64-bit value must be accepted with its sign, since its magnitude alone would not
  // fit. One past the highest value is an error and does not turn into a double.
  EXPECT_EQ(_literal({K::kNum, "-9223372036854775808"}), Literal(INT64_MIN));
  EXPECT_EQ(sql_error([] { _literal({K::kNum, "9223372036854775808"}); }),
            "integer literal out of range: '9223372036854775808'");
  EXPECT_EQ(sql_error([] { _literal({K::kIdent, "NULL"}); }), "expected a literal, got 'NULL'");
  // A default-constructed token reads as None, the same text the parser cases below expect when a
  // statement ends where a literal is due.
  EXPECT_EQ(sql_error([] { _literal({}); }), "expected a literal, got None");
  EXPECT_EQ(_unquote_ident("\"x\""), "x");
  EXPECT_EQ(_unquote_ident("`x`"), "x");
  EXPECT_EQ(_unquote_ident("x"), "x");
}

// ---- Parser --------------------------------------------------------------------

TEST(CloudSqlParse, AcceptedStatements) {
  // Keywords match in lower case too, and trailing semicolons are dropped. BETWEEN leaves no trace
  // in the result: "z between -3 and 7" becomes the two conditions z >= -3 and z <= 7, so later
  // stages need no range operator.
  SqlQuery q = parse_sql("  select a, \"B c\" from data/sales-q1.csv WHERE x >= 1.5 AND z between -3 and 7 limit 10;;");
  EXPECT_EQ(q.object, "data/sales-q1.csv");
  EXPECT_EQ(q.select_list, (std::vector<std::string>{"a", "B c"}));
  EXPECT_EQ(q.conditions, (std::vector<Condition>{{"x", ">=", 1.5}, {"z", ">=", int64_t{-3}}, {"z", "<=", int64_t{7}}}));
  EXPECT_EQ(q.limit, 10);

  q = parse_sql("SELECT * FROM \"my key\"");
  // A star is recorded as an absent list, not an empty one; run_sql turns it into the object's
  // full set of columns.
  EXPECT_EQ(q.select_list, std::nullopt);
  EXPECT_EQ(q.object, "my key");
  EXPECT_TRUE(q.conditions.empty());
  EXPECT_EQ(q.limit, std::nullopt);

  // Keywords are recognised by position, not reserved. Where a name is due, "from", "limit" and
  // "and" are taken as columns, and the FROM that follows the list is the keyword because no comma
  // comes before it.
  q = parse_sql("SELECT \"select\", from, limit FROM `T` WHERE and = 'it''s' AND b BETWEEN 'a' AND 'b' AND c<-2 ;;");
  EXPECT_EQ(q.select_list, (std::vector<std::string>{"select", "from", "limit"}));
  EXPECT_EQ(q.object, "T");
  EXPECT_EQ(q.conditions, (std::vector<Condition>{{"and", "=", std::string("it's")},
                                                  {"b", ">=", std::string("a")},
                                                  {"b", "<=", std::string("b")},
                                                  {"c", "<", int64_t{-2}}}));

  // The parser keeps zero and negative limits as given; what they mean is settled when the query
  // runs.
  EXPECT_EQ(parse_sql("SELECT a FROM t LIMIT 0").limit, 0);
  EXPECT_EQ(parse_sql("SELECT a FROM t LIMIT -5").limit, -5);
  // A limit too large for 64 bits is clamped to the maximum, unlike a literal in WHERE, which is
  // refused as out of range.
  EXPECT_EQ(parse_sql("SELECT a FROM t LIMIT 99999999999999999999999").limit, INT64_MAX);
  // Repeated conditions are kept as written; merging them is left to the pushdown step.
  EXPECT_EQ(parse_sql("SELECT a FROM t WHERE a = 9 AND a = 9").conditions.size(), 2u);
}

TEST(CloudSqlParse, RefusedStatements) {
  // Several messages follow from names being read by position. In "SELECT a, FROM t" the word FROM
  // is taken as the second column, so the parser then misses FROM at t. In "AND LIMIT 5" LIMIT is
  // the column and 5 is not an operator. Offsets count from the first non-blank character, which
  // puts the @ of "  SELECT @" at 7. Only the last run of semicolons is stripped, so in "t; ;" the
  // earlier one at 15 remains.
  struct Case {
    const char* sql;
    std::string message;
  } cases[] = {
      {"", "query must start with SELECT"},
      {" ;;; ", "query must start with SELECT"},
      {"\"select\" a FROM t", "query must start with SELECT"},
      {"SELECT a FROM t; ;", "unexpected character at 15: ';'"},
      {"  SELECT @", "unexpected character at 7: '@'"},
      {"SELECT a, * FROM t", "expected a column name in the SELECT list"},
      {"SELECT 1 FROM t", "expected a column name in the SELECT list"},
      {"SELECT", "expected a column name in the SELECT list"},
      {"SELECT *, a FROM t", "expected FROM"},
      {"SELECT count(*) FROM t", "expected FROM"},
      {"SELECT a, FROM t", "expected FROM"},
      {"SELECT a FROM 5", "expected an object name after FROM"},
      {"SELECT a FROM 'k'", "expected an object name after FROM"},
      {"SELECT a FROM", "expected an object name after FROM"},
      {"SELECT a FROM t WHERE", "expected a column name in WHERE"},
      {"SELECT a FROM t WHERE a = 1 AND", "expected a column name in WHERE"},
      {"SELECT a FROM t WHERE 1 = a", "expected a column name in WHERE"},
      {"SELECT a FROM t WHERE a = 1 AND LIMIT 5", "expected an operator after 'LIMIT'"},
      {"SELECT a FROM t WHERE a NOT BETWEEN 1 AND 2", "expected an operator after 'a'"},
      {"SELECT a FROM t WHERE \"it's\" IS 1", "expected an operator after \"it's\""},
      {"SELECT a FROM t WHERE a = 1 OR b = 2", "unexpected trailing tokens near 'OR'"},
      {"SELECT a FROM t WHERE a <> 1", "the <> / != operator is not supported in v1"},
      {"SELECT a FROM t WHERE a != x", "the <> / != operator is not supported in v1"},
      {"SELECT a FROM t WHERE a == 1", "expected a literal, got '='"},
      {"SELECT a FROM t WHERE a = b", "expected a literal, got 'b'"},
      {"SELECT a FROM t WHERE a = NULL", "expected a literal, got 'NULL'"},
      {"SELECT a FROM t WHERE a =", "expected a literal, got None"},
      {"SELECT a FROM t WHERE a BETWEEN 1 OR 2", "BETWEEN requires AND"},
      {"SELECT a FROM t WHERE a BETWEEN x 2", "expected a literal, got 'x'"},
      {"SELECT a FROM t WHERE a BETWEEN 1 AND", "expected a literal, got None"},
      {"SELECT a FROM t WHERE a = 1e5", "unexpected trailing tokens near 'e5'"},
      {"SELECT a FROM t LIMIT 1.5", "LIMIT requires an integer"},
      {"SELECT a FROM t LIMIT '3'", "LIMIT requires an integer"},
      {"SELECT a FROM t LIMIT", "LIMIT requires an integer"},
      {"SELECT a FROM t LIMIT 1 WHERE a = 1", "unexpected trailing tokens near 'WHERE'"},
      {"SELECT a FROM t LIMIT 1 2", "unexpected trailing tokens near '2'"},
      {"SELECT a FROM t ORDER BY a", "unexpected trailing tokens near 'ORDER'"},
      {"SELECT caf\u00e9 FROM t", "unexpected character at 10: '\u00e9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(sql_error([&] { parse_sql(c.sql); }), c.message) << c.sql;
  // The accented name refused without quotes in the last case above is accepted inside them, and
  // the quotes are removed.
  EXPECT_EQ(parse_sql("SELECT \"caf\u00e9\" FROM t").select_list, std::vector<std::string>{"caf\u00e9"});
}

// ---- Pushdown and exact filter -------------------------------------------------






std::string show(const qtabular::Predicates& p) {
  // Writes each column as its number and its predicate values in order, so that one string
  // comparison covers a whole set. A lower bound of 5 on column 0 with no upper bound reads
  // "0:(5,open,) ", while an equality reads "0:('=',5,) ". Columns appear in the container's own
  // order, which makes that order part of what is tested.
  std::string out;
  for (const auto& [col, spec] : p) {
    out += std::to_string(col) + ":(";
    for (const auto& v : spec) {
      // Text is quoted and floats use their Python form so that 5, 5.0 and '5' stay distinct in
      // the output; a bound of the wrong kind would otherwise go unnoticed.
      switch (v.kind) {
        case PredValue::kNone: out += "open"; break;
        case PredValue::kInt: out += v.i.str(); break;
        case PredValue::kFloat: out += py_float_repr(v.f); break;
        case PredValue::kText: out += "'" + v.s + "'"; break;
      }
      out += ",";
    }
    out += ") ";
  }
  return out;
}

TEST(CloudSqlPushdown, BoundsMerge) {
  // Two spellings, "a" and "0", lead to column 0, which lets a case check that bounds merge by
  // resolved column and not by the name as written.
  Resolver resolve = [](const std::string& c) -> int64_t {
    if (c == "a" || c == "0") return 0;
    if (c == "b") return 1;
    if (c == "name") return 2;
    throw SqlError("unknown column " + repr_str(c));
  };
  auto compile = [&](const std::string& where) {
    return show(_compile_pushdown(parse_sql("SELECT * FROM t WHERE " + where).conditions, resolve));
  };
  // Numeric bounds tighten: the larger lower and smaller upper win, so "a = 5 AND a = 7" gives the
  // empty range 7 to 5. A tie keeps the earlier literal. When either bound is text the later one
  // simply replaces it, as 'a' replaces 'b'. Equal ends collapse into an equality. Strictness is
  // dropped, since > and >= yield the same bound, so the range may admit rows that only the exact
  // filter removes.
  struct Case {
    const char* where;
    const char* shown;
  } cases[] = {
      {"a > 5", "0:(5,open,) "},
      {"a >= 5 AND a < 9", "0:(5,9,) "},
      {"a = 5", "0:('=',5,) "},
      {"a BETWEEN 3 AND 3", "0:('=',3,) "},
      {"a BETWEEN 9 AND 1", "0:(9,1,) "},
      {"a = 5 AND a = 7", "0:(7,5,) "},
      {"a > 5 AND a > 2", "0:(5,open,) "},
      {"a < 5 AND a <= 5.0", "0:(open,5,) "},
      {"a = 5 AND a = 5.0", "0:('=',5,) "},
      {"a > 5 AND a > 'k'", "0:('k',open,) "},
      {"a > 'k' AND a > 5", "0:(5,open,) "},
      {"name >= 'b' AND name >= 'a'", "2:('a',open,) "},
      {"a = 'x'", "0:('=','x',) "},
      {"a = 'x' AND a = 'y'", "0:('=','y',) "},
      {"a = 5 AND a = '5'", "0:('=','5',) "},
      {"b > 1 AND a < 2 AND b < 3", "1:(1,3,) 0:(open,2,) "},
      {"a > 1 AND \"0\" < 4", "0:(1,4,) "},
      {"a > 2.5 AND a > 2", "0:(2.5,open,) "},
  };
  for (const auto& c : cases) EXPECT_EQ(compile(c.where), c.shown) << c.where;
  // The resolver's own error must come through unchanged, even though an earlier condition had
  // already resolved.
  EXPECT_EQ(sql_error([&] { compile("a = 1 AND zz = 2"); }), "unknown column 'zz'");
}

TEST(CloudSqlPushdown, ExactFilter) {
  // The literal's type picks the comparison. Against the number 9 the cell "10" is read as a
  // number and is not less; against the text '9' it is, because '1' sorts before '9'. A cell that
  // does not read as a number fails the numeric conditions tried here, and so does nan. CSV
  // quoting is undone first, but a lone opening quote stays part of the text.
  struct Case {
    const char* cell;
    const char* op;
    Literal val;
    bool ok;
  } cases[] = {
      {"\"12\"", ">", int64_t{5}, true},
      {"abc", "=", int64_t{5}, false},
      {"abc", "<", int64_t{5}, false},
      {" 7 ", "=", int64_t{7}, true},
      {"\xa0" "7", "=", int64_t{7}, true},
      {"nan", "=", int64_t{1}, false},
      {"nan", "<", int64_t{1}, false},
      {"NaN", ">=", 0.0, false},
      {"-inf", "<", int64_t{-100}, true},
      {"1_000", ">", int64_t{999}, true},
      {"1e3", "=", int64_t{1000}, true},
      {"0x10", "=", int64_t{16}, false},
      {"10", "<", std::string("9"), true},
      {"10", "<", int64_t{9}, false},
      {"", "=", std::string(""), true},
      {"", "=", int64_t{0}, false},
      {"5", "=", 5.0, true},
      {"5", ">=", int64_t{5}, true},
      {"5", ">", int64_t{5}, false},
      {"5", "<=", int64_t{5}, true},
      {"ab", "<", std::string("abc"), true},
      {"\"a\"\"b\"", "=", std::string("a\"b"), true},
      {"\"\"\"\"\"\"", "=", std::string("\"\""), true},
      {"\"x", "=", std::string("\"x"), true},
      {"b", ">", std::string("a"), true},
      {"5", "<>", int64_t{1}, false},
  };
  // The last case passes an operator the filter does not handle, and the answer is false rather
  // than an error; the parser already refuses <> before a query gets that far.
  for (const auto& c : cases) EXPECT_EQ(_exact_ok(c.cell, c.op, c.val), c.ok) << c.cell << " " << c.op;
}

// ---- Execution -----------------------------------------------------------------

class CloudSqlRun : public ::testing::Test {
 protected:
  // The rows are chosen for their edges: the header holds "name" twice, row 2 has an escaped
  // quote, row 3 has a price that is no number, and 100.5 lies between whole-number prices.
  void SetUp() override {
    store_ = std::make_unique<CloudStore>(dir_ / "root");
    store_->put("sales/t.csv",
                "id,name,price,name\n"
                "1,ann,50,x\n"
                "2,\"b\"\"ob\",150,y\n"
                "3,cy,abc,z\n"
                "4,dee,101,w\n"
                "5,eve,100.5,v\n"
                "6,fay,300,u\n",
                "text/csv");
    // A fatal failure here keeps the test body from running. Otherwise each query would report the
    // object as not queryable and hide the real cause.
    ASSERT_NE(store_->reader_for("sales/t.csv").first, nullptr);
  }
  SqlResult run(const std::string& sql) { return run_sql(*store_, sql); }
  // Looks the name up with at(), so a misspelt counter throws instead of reading as zero.
  int64_t counter(const char* k) { return store_->stats_snapshot().at(k); }

  // Declared before the store, so it is destroyed after it: members go in reverse order and the
  // store never outlives its directory object.
  test::TempDir dir_;
  std::unique_ptr<CloudStore> store_;
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(CloudSqlRun, ProjectionFilterAndLabels) {
  // The comparison is numeric, so the header cell "price" and the cell "abc" cannot pass, and 50
  // is too small. Row 2's name comes back with its CSV quoting undone.
  SqlResult r = run("SELECT * FROM sales/t.csv WHERE price > 100");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"id", "name", "price", "name"}));
  EXPECT_EQ(r.rows, (Rows{{"2", "b\"ob", "150", "y"}, {"4", "dee", "101", "w"}, {"5", "eve", "100.5", "v"},
                          {"6", "fay", "300", "u"}}));
  EXPECT_EQ(r.object, "sales/t.csv");
  EXPECT_TRUE(r.stats.contains("bytes_read"));
  EXPECT_TRUE(r.stats.contains("total_block_bytes"));
  // A name given twice is projected twice; a name the header holds twice is
  // its last column; a quoted number is a column number unless a column has
  // that name.
  r = run("SELECT price, price, name, \"0\" FROM \"sales/t.csv\" WHERE id BETWEEN 2 AND 3");
  // A column picked by number is labelled with its header name, so "0" comes back as id.
  EXPECT_EQ(r.columns, (std::vector<std::string>{"price", "price", "name", "id"}));
  EXPECT_EQ(r.rows, (Rows{{"150", "150", "y", "2"}, {"abc", "abc", "z", "3"}}));
  // A text literal compares as text (the header row takes part like any
  // other row of the object).
  r = run("SELECT id FROM sales/t.csv WHERE price < '2'");
  // As text, 150, 101 and 100.5 begin with '1' and sort before '2', while 50, 300, abc and the
  // header's price do not.
  EXPECT_EQ(r.rows, (Rows{{"2"}, {"4"}, {"5"}}));
  // Neither kind of literal is narrowed by the column's stored type.
  EXPECT_EQ(run("SELECT name FROM sales/t.csv WHERE id = '3'").rows, (Rows{{"z"}}));
  // 150 equals the upper bound and must be left out. The merged range does not record that the
  // bound is strict, so this relies on the exact filter.
  EXPECT_EQ(run("SELECT id FROM sales/t.csv WHERE price >= 100.5 AND price < 150").rows, (Rows{{"4"}, {"5"}}));
  r = run("SELECT id FROM sales/t.csv WHERE name <= 'name'");
  // The bare name means the last column, holding x, y, z, w, v and u. Those sort after 'name', so
  // only the header cell, which is equal to it, qualifies.
  EXPECT_EQ(r.rows, (Rows{{"id"}}));
  r = run("SELECT id FROM sales/t.csv WHERE name >= 'w'");
  EXPECT_EQ(r.rows, (Rows{{"1"}, {"2"}, {"3"}, {"4"}}));
  Json j = run("SELECT name, id FROM sales/t.csv WHERE id = 2").to_json();
  // Collects the keys in iteration order, because the order of the fields in the response is fixed
  // as well as their presence.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"columns", "rows", "row_count", "object", "stats"}));
  EXPECT_EQ(json_dumps(j["columns"]), "[\"name\", \"id\"]");
  EXPECT_EQ(json_dumps(j["rows"]), "[[\"y\", \"2\"]]");
  EXPECT_EQ(j["row_count"], 1);
}

TEST_F(CloudSqlRun, RowCapAndCounters) {
  SqlResult r = run("SELECT id FROM sales/t.csv WHERE id >= 1 LIMIT 2");
  EXPECT_EQ(r.rows, (Rows{{"1"}, {"2"}}));
  EXPECT_EQ(r.row_count(), 2);
  // With one query run so far, the running totals must equal that query's own statistics, which
  // ties the counters to the values returned in the result.
  EXPECT_EQ(counter("sql"), 1);
  EXPECT_EQ(counter("sql_rows"), 2);
  EXPECT_EQ(counter("sql_bytes_read"), r.stats["bytes_read"].get<int64_t>());
  EXPECT_EQ(counter("sql_block_bytes"), r.stats["total_block_bytes"].get<int64_t>());
  // Queries that return nothing still count as queries: sql goes from 1 to 4 while sql_rows stays
  // at 2. A negative limit behaves like zero.
  for (const char* s : {"SELECT id FROM sales/t.csv LIMIT 0", "SELECT id FROM sales/t.csv LIMIT -1",
                        "SELECT id FROM sales/t.csv WHERE id > 100"})
    EXPECT_EQ(run(s).row_count(), 0) << s;
  EXPECT_EQ(counter("sql"), 4);
  EXPECT_EQ(counter("sql_rows"), 2);
  // Seven is the six data rows plus the header, which no condition excludes here. The huge limit
  // was clamped by the parser.
  EXPECT_EQ(run("SELECT id FROM sales/t.csv LIMIT 99999999999999999999").row_count(), 7);
}

TEST_F(CloudSqlRun, RefusedQueriesChangeNoCounter) {
  // Gives an object that exists but has no reader; it must be reported in the same words as one
  // that is absent.
  store_->put("plain.log", std::string(200, 'x') + "\n");
  // Columns in WHERE are resolved before the select list, so the first case names x although y is
  // unknown too. The four columns are numbered 0 to 3, which makes "4" the first number out of
  // range. The last case fails in the parser, before the store is consulted.
  struct Case {
    const char* sql;
    std::string message;
  } cases[] = {
      {"SELECT y FROM sales/t.csv WHERE x = 1", "unknown column 'x'"},
      {"SELECT y FROM sales/t.csv", "unknown column 'y'"},
      {"SELECT \"4\" FROM sales/t.csv", "unknown column '4'"},
      {"SELECT \"-1\" FROM sales/t.csv", "unknown column '-1'"},
      {"SELECT id FROM nothing", "object 'nothing' not found or not queryable"},
      {"SELECT id FROM plain.log", "object 'plain.log' not found or not queryable"},
      {"SELECT id FROM sales/t.csv WHERE", "expected a column name in WHERE"},
  };
  for (const auto& c : cases) EXPECT_EQ(sql_error([&] { run(c.sql); }), c.message) << c.sql;
  // A bad key surfaces as ValueError rather than as a query error, so sql_error would not catch
  // it. The explicit failure after the call is needed because a call that returned normally would
  // otherwise pass.
  try {
    run("SELECT id FROM \"../x\"");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid key");
  }
  // Looks only at counters whose name starts with "sql", since the two puts have moved others.
  for (const auto& [k, v] : store_->stats_snapshot())
    if (std::string(k).rfind("sql", 0) == 0) {
      EXPECT_EQ(v, 0) << k;
    }
}

TEST_F(CloudSqlRun, ObjectWithoutColumnNames) {
  // The container is moved straight into the root, without a put, so it has no sidecar. With no
  // row groups there is no header to take names from: columns can be picked by number and are
  // labelled c1 and c0, while a lookup by name fails.
  fs::rename(test::columnar_without_groups(dir_.path()), dir_ / "root/bare.qv7");
  SqlResult r = run("SELECT \"1\", \"0\" FROM bare");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"c1", "c0"}));
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(sql_error([&] { run("SELECT id FROM bare"); }), "unknown column 'id'");
}

TEST_F(CloudSqlRun, TextsOutsideAsciiAreBytes) {
  // Row 7 is row 1's city in decomposed form; rows 8 and 9 hold one code
  // point beyond U+FFFF and one just below it.
  store_->put("geo.csv",
              "id,\xe9\x83\xbd\xe5\xb8\x82,Gr\xc3\xb6\xc3\x9f" "e\n"
              "1,Z\xc3\xbcrich,3\n"
              "2,\xe6\x9d\xb1\xe4\xba\xac,5\n"
              "3,Zurich,7\n"
              "4,\xc3\x96lfeld,2\n"
              "5,\xe6\x9d\xb1\xe4\xba\xac,9\n"
              "6,Zwickau,4\n"
              "7,Zu\xcc\x88rich,1\n"
              "8,\xf0\x9f\x98\x80,6\n"
              "9,\xef\xbc\xa1,8\n",
              "text/csv");
  ASSERT_NE(store_->reader_for("geo.csv").first, nullptr);
  // Some literals are split before a letter such as e because a hex escape takes as many hex
  // digits as follow it. Comparing UTF-8 bytes gives code-point order: the bytes of U+1F600 start
  // with F0 and sort after U+FF21, which starts with EF. UTF-16 units would reverse that pair.
  // Nothing is normalised either, so the composed and decomposed spellings of the city match
  // different rows.
  struct Case {
    const char* where;
    Rows ids;
  } cases[] = {
      {"\"\xe9\x83\xbd\xe5\xb8\x82\" = '\xe6\x9d\xb1\xe4\xba\xac'", {{"2"}, {"5"}}},
      {"\"\xe9\x83\xbd\xe5\xb8\x82\" = 'Z\xc3\xbcrich'", {{"1"}}},
      {"\"\xe9\x83\xbd\xe5\xb8\x82\" = 'Zu\xcc\x88rich'", {{"7"}}},
      {"\"\xe9\x83\xbd\xe5\xb8\x82\" = '\xe6\x9d\xb1'", {}},
      // Code-point order: U+00FC and U+00D6 sort after every ASCII letter,
      // U+1F600 after U+FF21.
      {"\"\xe9\x83\xbd\xe5\xb8\x82\" >= 'Zx' AND \"\xe9\x83\xbd\xe5\xb8\x82\" < '\xe6\x9d\xb1'", {{"1"}, {"4"}}},
      {"\"\xe9\x83\xbd\xe5\xb8\x82\" < 'Zx'", {{"3"}, {"6"}, {"7"}}},
      {"\"\xe9\x83\xbd\xe5\xb8\x82\" > '\xef\xbc\xa1'", {{"8"}}},
      {"\"\xe9\x83\xbd\xe5\xb8\x82\" BETWEEN '\xe6\x9d\xb1' AND '\xe6\x9d\xb1\xe4\xba\xac'", {{"2"}, {"5"}}},
      // The header row takes part: its name sorts after U+6771.
      {"\"\xe9\x83\xbd\xe5\xb8\x82\" > '\xe6\x9d\xb1\xe4\xba\xac' AND \"\xe9\x83\xbd\xe5\xb8\x82\" < '\xef\xbc\xa1'",
       {{"id"}}},
      {"\"Gr\xc3\xb6\xc3\x9f" "e\" >= 8", {{"5"}, {"9"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(std::string("SELECT id FROM geo.csv WHERE ") + c.where).rows, c.ids) << c.where;

  SqlResult r = run("SELECT \"\xe9\x83\xbd\xe5\xb8\x82\", \"Gr\xc3\xb6\xc3\x9f" "e\" FROM geo.csv WHERE id <= 2");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"\xe9\x83\xbd\xe5\xb8\x82", "Gr\xc3\xb6\xc3\x9f" "e"}));
  // The numeric condition on id keeps the header row out, as its cell "id" is no number.
  EXPECT_EQ(r.rows, (Rows{{"Z\xc3\xbcrich", "3"}, {"\xe6\x9d\xb1\xe4\xba\xac", "5"}}));
  Json j = r.to_json();
  EXPECT_EQ(j["columns"], Json::array({"\xe9\x83\xbd\xe5\xb8\x82", "Gr\xc3\xb6\xc3\x9f" "e"}));
  EXPECT_EQ(j["rows"], Json::array({Json::array({"Z\xc3\xbcrich", "3"}), Json::array({"\xe6\x9d\xb1\xe4\xba\xac", "5"})}));
  EXPECT_EQ(json_dumps(j["rows"][1][0]), "\"\\u6771\\u4eac\"");
  EXPECT_EQ(json_dumps(run("SELECT \"\xe9\x83\xbd\xe5\xb8\x82\" FROM geo.csv WHERE id = 8").to_json()["rows"]),
            "[[\"\\ud83d\\ude00\"]]");
}

TEST_F(CloudSqlRun, DamagedBlockIsAQueryError) {
  // Two row groups, so that the names come from the first and the damage
  // lies in the second.
  std::string csv = "id,name,qty\n";
  // The names follow from the row number, so a result can be worked out by hand: row 1 holds 7919
  // % 1009 = 856 and row 2 holds 15838 % 1009 = 703, the values the last query expects.
  for (int i = 0; i < 20000; ++i)
    csv += std::to_string(i) + ",n" + std::to_string(i * 7919 % 1009) + "," + std::to_string(i * 31 % 1000) + "\n";
  store_->put("big.csv", csv, "text/csv");
  const std::string path = dir_ / "root/big.csv.qv7";
  std::string bytes = test::slurp(path);
  const uint64_t size = bytes.size();
  uint64_t at;
  {
    // The inner scope ends the reader's life before the file is rewritten.
    reader::QV7Reader r(path);
    ASSERT_EQ(r.meta().nrg, 2u);
    const std::string& blocks = r.streams().at("blocks");
    // Finds where the blocks stream starts in the file by searching for its bytes. Entry offsets
    // are relative to that stream, so this base is needed to turn them into file positions.
    const size_t base = bytes.find(blocks);
    ASSERT_NE(base, std::string::npos);  // stored as it is
    // Entries run group by group with one per column. With three columns, index 4 is the second
    // group's column 1.
    const reader::BlockEntry& e = r.entries()[r.meta().ncols + 1];  // "name", second group
    // The expected message names the decompressor's error, so the block has to be stored with that
    // compression; a different choice by the encoder should stop the test here.
    ASSERT_EQ(static_cast<uint8_t>(blocks[e.off]), qtabular::B_BLK_XZ);
    // Aims at the middle of the compressed bytes, well away from the neighbouring blocks.
    at = base + e.off + e.clen / 2;
  }
  // Flipping one bit leaves the length alone, so the offsets and the rest of the container stay
  // valid and the damage is met only when the block is decoded.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
  test::spit(path, bytes);
  ASSERT_EQ(fs::file_size(path), size);

  EXPECT_EQ(sql_error([&] { run("SELECT name FROM big.csv"); }),
            "query error: ValueError: corrupt qcolumnar block (LZMAError)");
  // The damaged column is only filtered on here, not returned, so the filter's read of a block
  // must report the error in the same way as the projection's.
  EXPECT_EQ(sql_error([&] { run("SELECT id FROM big.csv WHERE name = 'n5'"); }),
            "query error: ValueError: corrupt qcolumnar block (LZMAError)");
  // Both failures happened partway through a scan, and neither may be counted as a query.
  EXPECT_EQ(counter("sql"), 0);
  // A scan the zone maps keep inside the first group does not read it.
  EXPECT_EQ(run("SELECT name FROM big.csv WHERE id BETWEEN 1 AND 2").rows, (Rows{{"n856"}, {"n703"}}));
}

// ---- Against DuckDB ------------------------------------------------------------

#ifdef QV7_HAVE_DUCKDB
}  // namespace
}  // namespace qv7::cloud
#include "duck_text.h"
namespace qv7::cloud {
namespace {

using Duck = test::DuckText;

// Random statements answered by run_sql over the stored object and by DuckDB
// over the source CSV, read as text: a numeric literal compares the cell read
// as a number, a text literal compares text.
TEST(CloudSqlOracle, RandomStatementsAgreeWithDuckDb) {
  test::TempDir d;
  // The seed is fixed, so a failing statement turns up again on the next run.
  std::mt19937 rng(31);
  // "10" and "9" are mixed in with the words because their order as text is the reverse of their
  // order as numbers.
  static const char* kNames[] = {"ann", "bob", "cy", "dee", "eve", "fay", "10", "9"};
  std::string csv = "id,qty,price,name,code\n";
  const int n = 6000;
  for (int i = 0; i < n; ++i) {
    // About one quantity in seventeen is empty. Such a cell must fail numeric conditions and still
    // compare as empty text.
    std::string qty = rng() % 17 == 0 ? "" : std::to_string(int(rng() % 2001) - 1000);
    // One code in five is written with CSV quotes, so the same value occurs in both forms and has
    // to compare equal.
    csv += std::to_string(i) + "," + qty + "," + std::to_string(rng() % 5000) + "." + std::to_string(rng() % 100) +
           "," + kNames[rng() % 8] + "," + (rng() % 5 == 0 ? "\"k" + std::to_string(rng() % 40) + "\"" : "k" + std::to_string(rng() % 40)) + "\n";
  }
  test::spit(d / "t.csv", csv);
  CloudStore store(d / "root");
  // Small row groups, so that the zone maps rule out whole groups.
  fs::rename(test::make_container(d.path(), "t", csv, "qcolumnar", 400), d / "root/t.qv7");
  // cols and numeric are parallel by column index, and the literal 2, 3 and 4 used below are
  // positions in them; a change in column order has to be made in the CSV, both lists and those
  // tests.
  const std::vector<std::string> cols = {"id", "qty", "price", "name", "code"};
  const std::vector<bool> numeric = {true, true, true, false, false};
  Duck duck;
  // Reading everything as text keeps DuckDB from inferring column types, which would change how
  // text literals compare.
  const std::string src = "read_csv('" + (d / "t.csv") + "', header=true, all_varchar=true)";
  // Draws from 0 to k - 1, so k must not be zero.
  auto pick = [&](size_t k) { return size_t(rng() % k); };
  auto literal_for = [&](size_t c) -> std::pair<std::string, std::string> {  // ours, DuckDB's
    // Four times in five a numeric column gets a numeric literal, otherwise a text one, so
    // comparing numbers as text is covered too. For id and qty the values run from -1000 to 6999,
    // past both ends of the ids, so some conditions match everything or nothing.
    if (numeric[c] && pick(5)) {
      std::string v = c == 2 ? std::to_string(pick(5000)) + "." + std::to_string(pick(100))
                             : std::to_string(int(pick(n + 2000)) - 1000);
      return {v, v};
    }
    std::string v = c == 3 ? kNames[pick(8)] : c == 4 ? "k" + std::to_string(pick(40)) : std::to_string(pick(n));
    return {"'" + v + "'", "'" + v + "'"};
  };
  for (int k = 0; k < 150; ++k) {
    std::vector<size_t> sel;
    for (size_t i = 0, m = 1 + pick(3); i < m; ++i) sel.push_back(pick(cols.size()));
    std::string ours = "SELECT ", duck_sql = "SELECT ";
    for (size_t i = 0; i < sel.size(); ++i) {
      ours += (i ? ", " : "") + cols[sel[i]];
      // DuckDB reads an empty field as NULL while run_sql returns an empty string; coalesce makes
      // the two comparable.
      duck_sql += std::string(i ? ", " : "") + "coalesce(" + cols[sel[i]] + ", '')";
    }
    ours += " FROM t";
    duck_sql += " FROM " + src;
    std::vector<std::string> conds, duck_conds;
    for (size_t i = 0, m = pick(4); i < m; ++i) {
      const size_t c = pick(cols.size());
      auto [lit, dlit] = literal_for(c);
      const bool num_lit = lit[0] != '\'';
      // TRY_CAST gives NULL for a cell that is no number, and a comparison with NULL drops the
      // row, which matches the exact filter's refusal of such cells. Text conditions need coalesce
      // instead, so that empty cells take part.
      const std::string cell = num_lit ? "TRY_CAST(" + cols[c] + " AS DOUBLE)" : "coalesce(" + cols[c] + ", '')";
      static const char* kOps[] = {"=", "<", ">", "<=", ">=", "BETWEEN"};
      const std::string op = kOps[pick(6)];
      if (op == "BETWEEN") {
        auto [lit2, dlit2] = literal_for(c);
        // Both ends must be of one kind, because the DuckDB side compares a single expression that
        // is either a number or text. A mixed pair is skipped, leaving the statement with one
        // condition fewer.
        if ((lit2[0] != '\'') != num_lit) continue;
        conds.push_back(cols[c] + " BETWEEN " + lit + " AND " + lit2);
        duck_conds.push_back(cell + " BETWEEN " + dlit + " AND " + dlit2);
      } else {
        conds.push_back(cols[c] + " " + op + " " + lit);
        duck_conds.push_back(cell + " " + op + " " + dlit);
      }
    }
    // A numeric condition on id keeps the header row out of both answers.
    conds.push_back("id >= 0");
    duck_conds.push_back("TRY_CAST(id AS DOUBLE) >= 0");
    for (size_t i = 0; i < conds.size(); ++i) {
      ours += (i ? " AND " : " WHERE ") + conds[i];
      duck_sql += (i ? " AND " : " WHERE ") + duck_conds[i];
    }
    const bool limited = pick(3) == 0;
    // Limits run from 0 to 49, so an empty answer from LIMIT 0 can come up as well. The value is
    // drawn even when it goes unused.
    const int64_t limit = int64_t(pick(50));
    if (limited) ours += " LIMIT " + std::to_string(limit);
    // run_sql answers in stored order, which is id order here. DuckDB promises no order without
    // this clause, and under a LIMIT it could even choose other rows.
    duck_sql += " ORDER BY TRY_CAST(id AS BIGINT)";
    if (limited) duck_sql += " LIMIT " + std::to_string(limit);
    SqlResult got = run_sql(store, ours);
    // Stops at the first disagreement and prints both statements, enough to replay it by hand.
    ASSERT_EQ(got.rows, duck.query(duck_sql)) << ours << "\n" << duck_sql;
  }
  EXPECT_EQ(store.stats_snapshot().at("sql"), 150);
  // Compares totals over the whole run: fewer bytes read than the blocks hold shows that some
  // blocks were skipped, which equal rows alone would not reveal.
  EXPECT_LT(store.stats_snapshot().at("sql_bytes_read"), store.stats_snapshot().at("sql_block_bytes"));
}
#endif

}  // namespace
}  // namespace qv7::cloud
