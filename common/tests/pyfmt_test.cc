/*
 * Pins the Python-compatible formatting helpers to exact expected text: byte and string reprs,
 * number grouping and padding, float repr, and JSON written both as a Python repr and as
 * json.dumps output. Each test compares complete strings, so a change of one space or quote fails.
 */
#include "qv7/common/pyfmt.h"

#include <gtest/gtest.h>

namespace qv7 {
namespace {

TEST(PyFmt, ReprBytesChoosesQuoteAndEscapes) {
  // Inputs built with an explicit length may hold NUL bytes, which a plain literal would cut
  // short. Double quotes are chosen only when the text has a single quote and no double quote.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "b''"},
      {std::string("PK\x03\x04", 4), "b'PK\\x03\\x04'"},
      {"it's", "b\"it's\""},
      {"both ' and \"", "b'both \\' and \"'"},
      {"a\\b\t\n\r", "b'a\\\\b\\t\\n\\r'"},
      {std::string("\x7f\x80\xff\x00", 4), "b'\\x7f\\x80\\xff\\x00'"},
  };
  for (auto& c : cases) EXPECT_EQ(repr_bytes(c.in), c.want) << c.want;
}

TEST(PyFmt, ReprStr) {
  EXPECT_EQ(repr_str("abc"), "'abc'");
  EXPECT_EQ(repr_str("it's"), "\"it's\"");
  EXPECT_EQ(repr_str("\xc3\xa9"), "'\xc3\xa9'");     // é printable
  EXPECT_EQ(repr_str("\xc2\xa0"), "'\\xa0'");         // NBSP is not
  EXPECT_EQ(repr_str("\xe2\x80\xa8"), "'\\u2028'");
  EXPECT_EQ(repr_str(std::string("\x00", 1)), "'\\x00'");
}

TEST(PyFmt, GroupedAndFixed) {
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1000), "1,000");
  EXPECT_EQ(grouped(1200005), "1,200,005");
  EXPECT_EQ(grouped(-1234), "-1,234");
  EXPECT_EQ(pad_left(grouped(1200005), 12), "   1,200,005");
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  // Padding never truncates: text already wider than the field comes back whole.
  EXPECT_EQ(pad_right("abcdef", 4), "abcdef");
  // 0.125 is exactly representable, so this is a true tie between 0.12 and 0.13.
  EXPECT_EQ(fixed(0.125, 2), "0.12");  // ties to even on the exact double
  EXPECT_EQ(fixed(11.11111, 1), "11.1");
  EXPECT_EQ(pad_left(fixed(25.0, 2), 7), "  25.00");
  // 2^70 - 1 does not fit in 64 bits, so a narrower conversion would show here.
  EXPECT_EQ(u128_to_string((static_cast<unsigned __int128>(1) << 70) - 1), "1180591620717411303423");
}

TEST(PyFmt, FloatRepr) {
  // The cases straddle both switches to exponent form: 1e15 against 1e16, and 0.0001 against
  // 1e-05.
  struct Case {
    double v;
    const char* want;
  } cases[] = {{2.0, "2.0"},   {0.1, "0.1"},     {1e16, "1e+16"}, {1e15, "1000000000000000.0"},
               {1e-5, "1e-05"}, {0.0001, "0.0001"}, {-1.5, "-1.5"}, {123456789.125, "123456789.125"},
               {1.0 / 3, "0.3333333333333333"}, {0.0, "0.0"}};
  for (auto& c : cases) EXPECT_EQ(py_float_repr(c.v), c.want);
}

TEST(PyFmt, PyReprOfStats) {
  Json j = Json::object();
  j["lines"] = 3;
  j["templated"] = 2;
  j["ok"] = true;
  j["name"] = "a'b";
  j["none"] = nullptr;
  j["list"] = Json::array({1, 2.5});
  EXPECT_EQ(py_repr(j), "{'lines': 3, 'templated': 2, 'ok': True, 'name': \"a'b\", 'none': None, 'list': [1, 2.5]}");
}

TEST(PyFmt, JsonDumpsMatchesPython) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = Json::array({"\xc3\xa9", 1.0, nullptr});
  // Without sort_keys the insertion order stays, "b" before "a".
  EXPECT_EQ(json_dumps(j), "{\"b\": 1, \"a\": [\"\\u00e9\", 1.0, null]}");
  JsonDumpOptions o;
  o.sort_keys = true;
  o.indent = 2;
  EXPECT_EQ(json_dumps(j, o), "{\n  \"a\": [\n    \"\\u00e9\",\n    1.0,\n    null\n  ],\n  \"b\": 1\n}");
  // Resets sort_keys and indent before the next option is tried.
  o = {};
  o.ensure_ascii = false;
  // The accented letter now passes through as raw UTF-8, while the line feed is still escaped.
  EXPECT_EQ(json_dumps(Json("\xc3\xa9\n"), o), "\"\xc3\xa9\\n\"");
}

}  // namespace
}  // namespace qv7
