/*
 * Pins the text rules of the queryable columnar codec: where a line is cut into cells, how a cell
 * loses its quotes, which texts read as integers or floats, and which type a column gets. The
 * larger tests walk tables of inputs and expected results. Rejected spellings matter as much as
 * accepted ones, because the readers differ in what they take: 007 is not a canonical integer, yet
 * it reads as the integer 7 and makes a column decimal.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "qv7/qtabular/queryable_columnar.h"

using namespace qv7::qtabular;
using Cells = std::vector<std::string>;

namespace {

Cells strs(const std::vector<std::string_view>& v) { return Cells(v.begin(), v.end()); }

// Puts the delimiter only between pieces, so empty pieces at the ends survive: "", "a", "" with
// "," gives ",a,".
std::string join(const std::vector<std::string_view>& v, std::string_view d) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += d;
    s += v[i];
  }
  return s;
}

}  // namespace

TEST(Split, PlainAndQuoteAwareCutWhereExpectedAndJoinBack) {
  struct Case {
    std::string line, delim;
    Cells plain, quoted;
  };
  // A quote protects delimiters only when it opens the cell, so ab"c,d"e is still cut. A doubled
  // quote does not close the cell, and a cell left open takes the rest of the line. Cuts are made
  // leftmost first: a|||b at "||" leaves "|b".
  const Case cases[] = {
      {"", ",", {""}, {""}},
      {",a,", ",", {"", "a", ""}, {"", "a", ""}},
      {"a,,b", ",", {"a", "", "b"}, {"a", "", "b"}},
      {"a,\"b,c\",d", ",", {"a", "\"b", "c\"", "d"}, {"a", "\"b,c\"", "d"}},
      {"\"a\"\"b\",c", ",", {"\"a\"\"b\"", "c"}, {"\"a\"\"b\"", "c"}},
      {"\"\",x", ",", {"\"\"", "x"}, {"\"\"", "x"}},
      {"\"ab\"cd,e", ",", {"\"ab\"cd", "e"}, {"\"ab\"cd", "e"}},
      {"ab\"c,d\"e", ",", {"ab\"c", "d\"e"}, {"ab\"c", "d\"e"}},
      {"\"abc,def", ",", {"\"abc", "def"}, {"\"abc,def"}},
      {"\"\"\",x", ",", {"\"\"\"", "x"}, {"\"\"\",x"}},
      {"a,\"b", ",", {"a", "\"b"}, {"a", "\"b"}},
      {"a|||b", "||", {"a", "|b"}, {"a", "|b"}},
      {"\"x||y\"||z", "||", {"\"x", "y\"", "z"}, {"\"x||y\"", "z"}},
      {"\",x", "\",", {"", "x"}, {"\",x"}},
      {"a\r", ",", {"a\r"}, {"a\r"}},
      {"\"a\rb\nc\",\xff", ",", {"\"a\rb\nc\"", "\xff"}, {"\"a\rb\nc\"", "\xff"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strs(split_plain(c.line, c.delim)), c.plain) << c.line;
    EXPECT_EQ(strs(_split_quote_aware(c.line, c.delim)), c.quoted) << c.line;
    // Joining back must give the line byte for byte, which holds only if the splitters keep the
    // quotes and drop nothing.
    EXPECT_EQ(join(split_plain(c.line, c.delim), c.delim), c.line);
    EXPECT_EQ(join(_split_quote_aware(c.line, c.delim), c.delim), c.line);
  }
  EXPECT_THROW(split_plain("a", ""), qv7::ValueError);
  EXPECT_THROW(_split_quote_aware("", ""), qv7::ValueError);
}

TEST(CellText, UnquoteAndCanonicalIntegers) {
  // Only one outer pair comes off, and it needs two separate quote characters, so a lone quote
  // stays. Doubled quotes inside are not collapsed.
  EXPECT_EQ(_unquote("\"5\""), "5");
  EXPECT_EQ(_unquote("\"\""), "");
  EXPECT_EQ(_unquote("\""), "\"");
  EXPECT_EQ(_unquote("\"a"), "\"a");
  EXPECT_EQ(_unquote("\"\"\""), "\"");
  EXPECT_EQ(_unquote("\"a\"\"b\""), "a\"\"b");
  for (const char* t : {"0", "-0", "5", "-17", "123456789012345678901234567890"})
    EXPECT_TRUE(_is_canonical_int(t)) << t;
  for (const char* t : {"", "-", "--5", "--0", "+5", " 5", "5\r", "007", "-007", "00", "1.0", "1_0", "\xb2", "1\xb2"})
    EXPECT_FALSE(_is_canonical_int(t)) << t;
}

TEST(CellText, IntegerReadingIsExactAtAnySize) {
  struct Case {
    const char* text;
    const char* value;  // nullptr: no reading
  };
  const Case cases[] = {{"007", "7"},   {"-0", "0"},   {"1_000", "1000"}, {" +5 ", "5"}, {"\xa0-12\x85", "-12"},
                        {"9223372036854775808", "9223372036854775808"},
                        {"-123456789012345678901234", "-123456789012345678901234"},
                        {"", nullptr},  {"id", nullptr}, {"\"7\"", nullptr}, {"5.0", nullptr}, {"5e3", nullptr},
                        {"--5", nullptr}, {"1__0", nullptr}, {"_1", nullptr}, {"\xb2", nullptr}, {"5\x1c", nullptr}};
  for (const auto& c : cases) {
    auto r = int_reading(c.text);
    bool has = false;
    // Two results are told apart here: `has` says the text is an integer, while an empty `small`
    // with `has` set means it does not fit 64 bits, as for 9223372036854775808, one above
    // INT64_MAX.
    auto small = int_reading64(c.text, has);
    if (!c.value) {
      EXPECT_FALSE(r) << c.text;
      EXPECT_FALSE(has) << c.text;
      continue;
    }
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->str(), c.value);
    EXPECT_TRUE(has);
    EXPECT_EQ(small.has_value(), r->fits64()) << c.text;
    if (small) {
      EXPECT_EQ(std::to_string(*small), c.value);
    }
  }
  // INT64_MIN has no positive counterpart in 64 bits, so its magnitude cannot be had by plain
  // signed negation.
  EXPECT_EQ(BigInt::of(INT64_MIN).str(), "-9223372036854775808");
  EXPECT_TRUE(BigInt::of(INT64_MIN).fits64());
  EXPECT_EQ(int_reading("99999999999999999999")->clamp64(), INT64_MAX);
  EXPECT_EQ(int_reading("-99999999999999999999")->clamp64(), INT64_MIN);
  // The longer number has the larger magnitude, which makes it the smaller value when both are
  // negative.
  EXPECT_LT(compare(*int_reading("-100000000000000000000"), *int_reading("-99999999999999999999")), 0);
  EXPECT_GT(compare(*int_reading("100000000000000000000"), *int_reading("99999999999999999999")), 0);
}

TEST(CellText, NumberTextFollowsTheFloatGrammar) {
  struct Ok {
    const char* text;
    double value;
  };
  const double inf = INFINITY;
  // Values out of range are accepted, not refused: 1e400 becomes infinity and 1e-400 becomes zero.
  const Ok ok[] = {{"5", 5},       {" 5 ", 5},   {"+5", 5},         {"5.", 5},     {"0005", 5},   {"5\r", 5},
                   {"\t5\n", 5},   {"5\xa0", 5}, {"\x85" "5", 5},   {"\"5\"", 5},  {"\" 5 \"", 5}, {".5", 0.5},
                   {"-.5e-3", -0.0005}, {"5E3", 5000}, {"1_000.000_1", 1000.0001}, {"inf", inf}, {"+iNf", inf},
                   {"1e400", inf}, {"-Infinity", -inf}, {"1e-400", 0.0}};
  for (const auto& c : ok) {
    auto v = try_as_float(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // NaN equals nothing, itself included, and -0.0 equals 0.0, so these cases need isnan and
  // signbit instead of the table's equality check.
  EXPECT_TRUE(std::isnan(_as_float("nan")));
  EXPECT_TRUE(std::isnan(_as_float("NaN")));
  EXPECT_TRUE(std::signbit(_as_float("-0.0")));
  // An underscore must stand between two digits. Quotes come off only when they are the outermost
  // characters, so a space before the opening quote is refused while spaces inside the quotes are
  // fine.
  for (const char* t : {"", " ", ".", "1e", "e5", "1__0", "_1", "1_", "1_.5", "1._5", "1e_5", "1_e5", "1e-_5",
                        "n_an", "infinit", "0x10", "5 5", "--5", "+-5", "1.5.5", "5\x1c", "\x1c" "5", "\"\"5\"\"",
                        " \"5\"", "nan(1)", "\xb2"}) {
    EXPECT_FALSE(try_as_float(t)) << t;
    EXPECT_THROW(_as_float(t), qv7::ValueError) << t;
  }
  // The explicit length keeps the NUL byte in the text; a plain literal would end at it and read
  // as 5.
  EXPECT_FALSE(try_as_float(std::string("5\0", 2)));
  // Predicate texts keep their quotes.
  EXPECT_FALSE(parse_number_text("\"5\""));
}

TEST(CellText, ColumnTypeIgnoresTheFirstCell) {
  struct Case {
    std::vector<std::string_view> vals;
    uint8_t type;
  };
  // The first cell is skipped only when others follow: a lone 7 still makes an integer column,
  // while 1.5 above 2 and 3 does not make it decimal. One later cell that is no number, even an
  // empty one, makes the column text.
  const Case cases[] = {{{}, T_TEXT},
                        {{"7"}, T_INT},
                        {{"x"}, T_TEXT},
                        {{"1.5"}, T_DEC},
                        {{"id", "1", "2"}, T_INT},
                        {{"1.5", "2", "3"}, T_INT},
                        {{"temp", "1.5", "2"}, T_DEC},
                        {{"h", "1", ""}, T_TEXT},
                        {{"h", "007"}, T_DEC},
                        {{"h", "\"12\""}, T_DEC},
                        {{"h", "nan"}, T_DEC},
                        {{"h", "5\r"}, T_DEC},
                        {{"h", "--5"}, T_TEXT},
                        {{"h", "\xb2"}, T_TEXT},
                        {{"h", "1234567890123456789012"}, T_INT}};
  for (const auto& c : cases) EXPECT_EQ(_col_type(c.vals), c.type) << c.vals.size();
}
