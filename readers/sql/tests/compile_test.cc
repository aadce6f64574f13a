// The statement compiler: tokens, literals, the parse and its refusals.
#include <gtest/gtest.h>

#include "qv7/common/errors.h"
#include "qv7/sql/sql.h"

namespace qv7::sql {
namespace {

using Tokens = std::vector<std::string>;

// The rows pin down the order in which token_at tries its alternatives. "a>=-5" needs ">=" before
// ">" and a minus sign that belongs to the number, while "x<>1" shows that "<>" is no operator of
// its own and falls into two tokens.
TEST(Tokenize, SplitsByOrderedAlternatives) {
  const std::vector<std::pair<std::string, Tokens>> cases = {
      {"a>=-5", {"a", ">=", "-5"}},
      {"t.price<=3.25", {"t.price", "<=", "3.25"}},
      {"x<>1", {"x", "<", ">", "1"}},
      {"  'my col' = \"it's\"  ", {"'my col'", "=", "\"it's\""}},
      {"'a\nb'", {"'a\nb'"}},
      {"_x1 = \xd9\xa3", {"_x1", "=", "\xd9\xa3"}},  // ARABIC-INDIC DIGIT THREE is a digit
      {"n\xc3\xa9" "e", {"n\xc3\xa9" "e"}},                // word characters of any script after an ASCII start
      {"\xe2\x80\x83SELECT\t*\n", {"SELECT", "*"}},  // Unicode white space
      {"", {}},
      {"   ", {}},
  };
  // The input is streamed into the failure message, which tells the rows of the table apart.
  for (const auto& [in, want] : cases) EXPECT_EQ(_tokenize(in), want) << in;
}

// The quoted piece begins where the last good token ended, so it usually opens with the space
// before the offending character. In the long case the 24 characters are one space, one
// parenthesis and 22 letters. The message for the open literal is in double quotes because the
// piece itself holds a single quote.
TEST(Tokenize, UntokenisableTextIsAParseErrorQuotingWhatFollows) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * WHERE a = 1;", "parse error near ';'"},
      {"SELECT * WHERE a != 1", "parse error near ' != 1'"},
      {"SELECT * WHERE x > +5", "parse error near ' +5'"},
      {"x = .5", "parse error near ' .5'"},
      {"x = 1.", "parse error near '.'"},
      {"x = 'open", "parse error near \" 'open\""},
      {"a (bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "parse error near ' (bbbbbbbbbbbbbbbbbbbbbb'"},
      {"\xc3\xa9t\xc3\xa9", "parse error near '\xc3\xa9t\xc3\xa9'"},  // cut by characters, not bytes
  };
  for (const auto& [in, msg] : cases) {
    try {
      // Has to throw; a normal return reaches ADD_FAILURE, so an input that suddenly tokenises
      // cannot pass unnoticed.
      _tokenize(in);
      ADD_FAILURE() << in;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), msg) << in;
    }
  }
}

// The kind depends on the first character alone. A bare word such as abc is therefore "num" here,
// and no conversion is tried at this stage.
TEST(Litval, QuotedIsTextEverythingElseStaysNumberText) {
  EXPECT_EQ(_litval("'abc'"), (Literal{"str", "abc"}));
  EXPECT_EQ(_litval("\"x\""), (Literal{"str", "x"}));
  EXPECT_EQ(_litval("''"), (Literal{"str", ""}));
  EXPECT_EQ(_litval("42000"), (Literal{"num", "42000"}));
  EXPECT_EQ(_litval("abc"), (Literal{"num", "abc"}));
}

Literal num(const std::string& t) { return {"num", t}; }
Literal str(const std::string& t) { return {"str", t}; }

// Whole records are compared, and an unset flag differs from one set to false. That is why price
// carries lo_excl = false, which ">=" writes, while x, which comes from BETWEEN, leaves both flags
// unset.
TEST(CompileSql, SelectListsAndConditions) {
  Condition price;
  price.lo = num("10");
  price.lo_excl = false;
  Condition x;
  x.lo = num("1");
  x.hi = num("5");
  Condition name;
  name.eq = str("abc");
  Condition a;
  a.eq = num("1");
  Condition merged;  // a > 3 AND a BETWEEN 1 AND 9: BETWEEN leaves the strictness alone
  merged.lo = num("1");
  merged.lo_excl = true;
  merged.hi = num("9");
  // Three conditions fold into one record: "a > 7" replaces both the 5 and its non-strict flag,
  // then "a < 9" fills the upper side.
  Condition both;  // a >= 5 AND a > 7 AND a < 9
  both.lo = num("7");
  both.lo_excl = true;
  both.hi = num("9");
  both.hi_excl = true;
  Condition quoted_col;
  quoted_col.eq = num("1");
  // The compiler stores an equality and a bound on the same column side by side in one record.
  Condition eq_and_lo;
  eq_and_lo.eq = num("5");
  eq_and_lo.lo = num("3");
  eq_and_lo.lo_excl = true;

  using Sel = std::optional<Tokens>;
  // A select of nullopt stands for "*", whereas an empty Tokens{} is a list that named no columns,
  // as in a bare "SELECT".
  struct Case {
    std::string q;
    Sel select;
    ConditionMap where;
  };
  // Besides the usual forms, these fix what the parser tolerates: no select list, nothing after
  // WHERE, a closing AND, and missing or doubled commas between columns. Quoted column names keep
  // their quotes in the map's key.
  const std::vector<Case> cases = {
      {"select * where price >= 10", std::nullopt, {{"price", price}}},
      {"SELECT", Tokens{}, {}},
      {"SELECT WHERE a = 1", Tokens{}, {{"a", a}}},
      {"SELECT * WHERE", std::nullopt, {}},
      {"SELECT * WHERE a = 1 AND", std::nullopt, {{"a", a}}},
      {"SELECT a b,, c", Tokens{"a", "b", "c"}, {}},
      {"SELECT a, a", Tokens{"a", "a"}, {}},
      {"select a, b where x between 1 and 5 and name = 'abc'", Tokens{"a", "b"}, {{"x", x}, {"name", name}}},
      {"SELECT * WHERE a > 3 AND a BETWEEN 1 AND 9", std::nullopt, {{"a", merged}}},
      {"SELECT * WHERE a >= 5 AND a > 7 AND a < 9", std::nullopt, {{"a", both}}},
      {"SELECT * WHERE 'my col' = 1", std::nullopt, {{"'my col'", quoted_col}}},
      {"SELECT * WHERE a = 5 AND a > 3", std::nullopt, {{"a", eq_and_lo}}},
      {"SELECT * WHERE name = \"abc\"", std::nullopt, {{"name", name}}},
  };
  for (const auto& c : cases) {
    const Compiled got = compile_sql(c.q);
    EXPECT_EQ(got.select, c.select) << c.q;
    EXPECT_EQ(got.where, c.where) << c.q;
  }
  // Column tokens keep their case and are told apart by it.
  EXPECT_EQ(compile_sql("SELECT * WHERE A = 1 AND a = 2").where.size(), 2u);
  // An unquoted word after "=" is accepted as a literal of kind "num" holding the word itself.
  EXPECT_EQ(compile_sql("SELECT * WHERE name = abc").where[0].second.eq, num("abc"));
}

TEST(CompileSql, MalformedStatementsAreRefused) {
  struct Case {
    std::string q;
    std::string kind;  // "value" or "index"
    std::string msg;   // for invalid-value errors
  };
  // "index" rows end in the middle of a condition, where the checked token access throws. In "a <>
  // 1" the ">" is taken as the value of "<", so the 1 is left over as the unexpected token; in
  // "1.5e3" the number ends at 1.5 and "e3" is left over.
  const std::vector<Case> cases = {
      {"", "value", "query must start with SELECT"},
      {"  \t", "value", "query must start with SELECT"},
      {"UPDATE t", "value", "query must start with SELECT"},
      {"SELECT * WHERE a LIKE 'x'", "value", "unsupported operator 'LIKE'"},
      {"SELECT * WHERE a stra\xc3\x9f" "e 1", "value", "unsupported operator 'STRASSE'"},
      {"SELECT * WHERE a BETWEEN 1 5", "value", "BETWEEN expects AND"},
      {"SELECT * WHERE a = 1;", "value", "parse error near ';'"},
      {"SELECT * WHERE a BETWEEN 1", "index", ""},
      {"SELECT * WHERE a BETWEEN 1 AND", "index", ""},
      {"SELECT * WHERE a >=", "index", ""},
      {"SELECT * WHERE a", "index", ""},
      // Tokens the grammar does not take are refused rather than dropped.
      {"SELECT * WHERE a = 1 OR b = 2", "value", "unexpected token 'OR'"},
      {"SELECT * FROM t WHERE a = 1", "value", "unexpected token 'FROM'"},
      {"SELECT *, a WHERE x = 1", "value", "unexpected token ','"},
      {"SELECT * WHERE x = 1.5e3", "value", "unexpected token 'e3'"},
      {"SELECT * WHERE name = 'it''s'", "value", "unexpected token \"'s'\""},
      {"SELECT * WHERE a <> 1", "value", "unexpected token '1'"},
      {"SELECT * WHERE a = 1 b = 2", "value", "unexpected token 'b'"},
  };
  for (const auto& c : cases) {
    // Any other exception type escapes both handlers and fails the test.
    try {
      compile_sql(c.q);
      ADD_FAILURE() << "accepted: " << c.q;
    } catch (const IndexError&) {
      EXPECT_EQ(c.kind, "index") << c.q;
    } catch (const ValueError& e) {
      EXPECT_EQ(c.kind, "value") << c.q;
      const std::string what = e.what();
      // "unexpected token" messages end in a hint about the supported grammar, so the table holds
      // just their beginning. All other messages must match in full, which the check below adds.
      EXPECT_EQ(what.substr(0, c.msg.size()), c.msg) << c.q;
      if (c.msg.rfind("unexpected", 0) != 0) {
        EXPECT_EQ(what, c.msg) << c.q;
      }
    }
  }
}

}  // namespace
}  // namespace qv7::sql
