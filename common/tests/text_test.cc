/*
 * Tests the text conversions, then the Python-style number parsing built for the same inputs a
 * user might type. The parsers report bad text by an empty result, while int_arg throws and
 * separates malformed text from overflow.
 */
#include "qv7/common/text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"

namespace qv7 {
namespace {

TEST(Text, Latin1RoundTrip) {
  // All 256 byte values, NUL included, must survive the trip through UTF-8.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(utf8_to_latin1(latin1_to_utf8(all)), all);
  EXPECT_THROW(utf8_to_latin1("\xe2\x82\xac"), UnicodeEncodeError);  // euro sign
  EXPECT_THROW(utf8_to_latin1("\xff"), UnicodeError);
}

TEST(Text, StrictDecodingRefusesBadSequences) {
  // In order: an overlong slash, the surrogate U+D800, a value above U+10FFFF, a cut sequence and
  // a lone continuation byte.
  const char* bad[] = {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"};
  for (auto* b : bad) EXPECT_FALSE(utf8_valid(b)) << b;
  EXPECT_TRUE(utf8_valid("a\xc3\xa9\xf0\x9f\x98\x80"));
}

TEST(Text, ReplaceUsesMaximalSubparts) {
  // Python: b"\xe2\x82A\xff".decode("utf-8", "replace") == "\ufffdA\ufffd"
  EXPECT_EQ(utf8_replace("\xe2\x82" "A\xff"), "\xef\xbf\xbd" "A\xef\xbf\xbd");
  // Three bytes of a cut four-byte sequence form one subpart, hence one replacement character.
  EXPECT_EQ(utf8_replace("\xf0\x9f\x98"), "\xef\xbf\xbd");
  EXPECT_EQ(utf8_replace("\xc3\xa9"), "\xc3\xa9");
}

TEST(Text, PythonWhiteSpace) {
  EXPECT_TRUE(is_latin1_space(0x85));
  EXPECT_TRUE(is_latin1_space(0xA0));
  EXPECT_TRUE(is_latin1_space(0x1C));
  EXPECT_FALSE(is_latin1_space(0x00));
  EXPECT_TRUE(is_py_space(0x3000));
  // U+200B lies just past the 2000..200A range of spaces.
  EXPECT_FALSE(is_py_space(0x200B));
  EXPECT_EQ(py_strip_utf8("\xc2\xa0 a b\t\xe3\x80\x80"), "a b");
}

TEST(NumParse, PythonIntAndFloatGrammar) {
  EXPECT_EQ(parse_py_int(" 42\n"), 42);
  EXPECT_EQ(parse_py_int("-1_000"), -1000);
  EXPECT_FALSE(parse_py_int("1__0"));
  EXPECT_FALSE(parse_py_int("_1"));
  EXPECT_FALSE(parse_py_int("0x10"));
  EXPECT_FALSE(parse_py_int(""));
  // Overflow gives the same empty result as bad syntax here, unlike int_arg.
  EXPECT_FALSE(parse_py_int("99999999999999999999"));
  EXPECT_EQ(parse_py_float("1e3"), 1000.0);
  EXPECT_TRUE(std::isinf(*parse_py_float("-Infinity")));
  EXPECT_FALSE(parse_py_float("0x1p3"));
  EXPECT_FALSE(parse_py_float("abc"));
}

}  // namespace
}  // namespace qv7

#include "qv7/common/command.h"

namespace qv7 {
namespace {

TEST(IntArg, ValuesErrorsAndOverflow) {
  EXPECT_EQ(int_arg(" 6 "), 6);
  EXPECT_EQ(int_arg("-1_0"), -10);
  for (const char* bad : {"six", "1.5", "12a34", "1__0", ""}) {
    try {
      int_arg(bad);
      // A non-fatal failure lets the remaining bad inputs run.
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid literal for int() with base 10: '") + bad + "'");
    }
  }
  EXPECT_THROW(int_arg("99999999999999999999"), OverflowError);
  // One below the smallest 64-bit signed integer, with underscores that are themselves valid.
  EXPECT_THROW(int_arg("-9_223_372_036_854_775_809"), OverflowError);
}

}  // namespace
}  // namespace qv7
