// The JSON reader and the compact writer: written forms, reading rules and
// which lines come back unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qv7/common/errors.h"
#include "qv7/json3/json_text.h"

namespace qv7::json3 {
namespace {

// cdump gives no text when a string holds a character above U+00FF, and the marker makes that
// visible in a comparison. Refused input throws in parse_json before this point.
std::string dump_of(std::string_view text) {
  Value v = parse_json(text);
  std::optional<std::string> s = cdump(v);
  return s ? *s : std::string("<wide>");
}

TEST(FloatText, PythonReprForms) {
  struct Case {
    double v;
    const char* text;
  };
  // The shortest digits that read back as the same double are used. Near 562949953421312 doubles
  // lie 0.125 apart, so for .25 both .2 and .3 would do and are equally close; the even digit 2
  // wins, and for .75 it is 8. Fixed notation reaches from 0.0001 up to below 1e16, and exponents
  // have at least two digits.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {562949953421312.25, "562949953421312.2"},
      {562949953421312.75, "562949953421312.8"},
      {1234567890123456.8, "1234567890123456.8"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {1.5e300, "1.5e+300"},
      {-2.5e-7, "-2.5e-07"},
      {HUGE_VAL, "Infinity"},
      {-HUGE_VAL, "-Infinity"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.v), c.text) << c.text;
}

TEST(Cdump, EscapesOnlyWhatJsonRequires) {
  std::string s = "\"\\\t";
  // The NUL is added on its own because a plain literal would end at it when converted to a
  // string.
  s += '\0';
  s += "\x7f\xe9/\x1f\b\f\n\r";
  std::string out;
  cdump_string(s, out);
  // The byte 7f, the byte e9 and the slash stay as they are. Control characters without a short
  // escape get four lower-case hex digits.
  EXPECT_EQ(out, "\"\\\"\\\\\\t\\u0000\x7f\xe9/\\u001f\\b\\f\\n\\r\"");
}

TEST(Cdump, StructuresKeepOrderAndNoWhiteSpace) {
  EXPECT_EQ(dump_of(R"({ "a" : [ 1 , { "b" : null } ] , "c" : true })"), R"({"a":[1,{"b":null}],"c":true})");
  EXPECT_EQ(dump_of(R"({"z":1,"a":2})"), R"({"z":1,"a":2})");
  EXPECT_EQ(dump_of("{}"), "{}");
  EXPECT_EQ(dump_of("[]"), "[]");
  EXPECT_EQ(dump_of("12345678901234567890123"), "12345678901234567890123");
  // An integer minus zero loses its sign while the float below keeps it, so a line containing -0
  // does not come back unchanged from the writer.
  EXPECT_EQ(dump_of("-0"), "0");
  EXPECT_EQ(dump_of("-0.0"), "-0.0");
}

TEST(Reader, ReadingRules) {
  struct Case {
    const char* text;
    const char* dump;  // nullptr: refused
  };
  // The integer 9007199254740993 keeps its digits, but with .0 it becomes a double and rounds to
  // 9007199254740992.0. Exponents out of range give Infinity or 0.0 and are not refused. Raw bytes
  // such as ff and 80 count as characters below U+0100, so they are not wide.
  const Case cases[] = {
      {" \t\r\n{\"a\":1}\r\n ", "{\"a\":1}"},
      {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},  // first position, last value
      {"9007199254740993", "9007199254740993"},
      {"9007199254740993.0", "9007199254740992.0"},
      {"1E5", "100000.0"},
      {"1e400", "Infinity"},
      {"-1e400", "-Infinity"},
      {"1e-400", "0.0"},
      {"NaN", "NaN"},
      {"-Infinity", "-Infinity"},
      {"\"\\/\\u0041\\u00e9\\u001F\"", "\"/A\xe9\\u001f\""},
      {"\"\\ud83d\\ude00\"", "<wide>"},  // one character above U+00FF
      {"\"\\ud800\"", "<wide>"},         // a lone surrogate is kept
      {"{\"\\u0100\":1}", "<wide>"},
      {"\"\xff\x80\"", "\"\xff\x80\""},
      {"", nullptr},
      {"{\"a\":1} x", nullptr},
      {"{\"a\":1,}", nullptr},
      {"[1,]", nullptr},
      {"01", nullptr},
      {"1.", nullptr},
      {".5", nullptr},
      {"+1", nullptr},
      {"-", nullptr},
      {"1e", nullptr},
      {"-NaN", nullptr},
      {"nan", nullptr},
      {"\"a\tb\"", nullptr},  // raw control character
      {"\"\\x\"", nullptr},
      {"\"\\u12g4\"", nullptr},
      {"\"open", nullptr},
      {"{a:1}", nullptr},
      {"{\"a\" 1}", nullptr},
      {"\xa0{}", nullptr},  // only the four JSON white-space characters
      {"[1 2]", nullptr},
  };
  for (const Case& c : cases) {
    Value v;
    std::string why;
    const bool ok = read_json(c.text, v, &why);
    if (!c.dump) {
      EXPECT_FALSE(ok) << c.text;
      // A refusal must give a reason through the optional third argument, and parse_json must turn
      // the same refusal into an exception.
      EXPECT_FALSE(why.empty()) << c.text;
      EXPECT_THROW(parse_json(c.text), ValueError) << c.text;
      continue;
    }
    ASSERT_TRUE(ok) << c.text << ": " << why;
    std::optional<std::string> s = cdump(v);
    EXPECT_EQ(s ? *s : std::string("<wide>"), c.dump) << c.text;
  }
}

TEST(Reader, IntegerKindAndTextAreExact) {
  Value v = parse_json("{\"n\":-98765432109876543210987654321,\"f\":2.5}");
  ASSERT_EQ(v.members.size(), 2u);
  EXPECT_EQ(v.members[0].value.kind, Value::kInt);
  // An integer is kept as its written digits, so numbers beyond 64 bits lose nothing. The float is
  // held as a double, and 2.5 is exact in binary, so plain equality works.
  EXPECT_EQ(v.members[0].value.text, "-98765432109876543210987654321");
  EXPECT_EQ(v.members[1].value.kind, Value::kFloat);
  EXPECT_EQ(v.members[1].value.num, 2.5);
}

TEST(Reader, ManyMembersStillFindRepeatedKeys) {
  // Past the small-object scan the reader switches to a set of keys.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The loop leaves a comma at the end, so these two members can follow directly. 42 members are
  // written and 40 remain: k3 stays at position 3 with its new value, and k39 becomes 0.
  text += "\"k3\":\"again\",\"k39\":0}";
  Value v = parse_json(text);
  ASSERT_EQ(v.members.size(), 40u);
  EXPECT_EQ(v.members[3].key, "k3");
  EXPECT_EQ(v.members[3].value.text, "again");
  EXPECT_EQ(v.members[39].value.text, "0");
}

TEST(Reader, NestingIsCappedNotAStackOverflow) {
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The limit itself is accepted and one level more is refused, which pins the exact boundary.
  EXPECT_EQ(dump_of(nested(kMaxJsonDepth)), nested(kMaxJsonDepth));
  Value v;
  std::string why;
  EXPECT_FALSE(read_json(nested(kMaxJsonDepth + 1), v, &why));
  EXPECT_NE(why.find("deep"), std::string::npos);
  // Far deeper than any stack would hold, open or closed.
  EXPECT_FALSE(read_json(std::string(2'000'000, '['), v));
  // Properly closed brackets do not help: the depth alone is enough to refuse the text, and it
  // must happen without a crash.
  EXPECT_FALSE(read_json(nested(500'000), v));
  std::string objs;
  for (int i = 0; i < 200'000; ++i) objs += "{\"a\":";
  EXPECT_FALSE(read_json(objs, v));
}

TEST(JsonString, ReadsOneTokenFromAPosition) {
  std::string out;
  bool wide = false;
  const std::string text = "x\"a\\\"b\"rest";
  // The token covers positions 1 to 6, and the result 7 is the position just behind its closing
  // quote.
  EXPECT_EQ(read_json_string(text, 1, out, wide), 7u);
  EXPECT_EQ(out, "a\"b");
  EXPECT_FALSE(wide);
  out.clear();
  // The result counts input bytes: two quotes, one raw byte and a six-character escape make 9.
  EXPECT_EQ(read_json_string("\"\xe9\\u0100\"", 0, out, wide), 9u);
  EXPECT_TRUE(wide);
  // One wide character changes the form of the whole string, so the earlier e9 is also given as
  // two bytes, c3 a9.
  EXPECT_EQ(out, "\xc3\xa9\xc4\x80");  // the whole string as UTF-8
  EXPECT_EQ(read_json_string("\"abc", 0, out, wide), std::string_view::npos);
}

}  // namespace
}  // namespace qv7::json3
