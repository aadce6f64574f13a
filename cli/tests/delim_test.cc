#include "qv7/cli/delim.h"

#include <gtest/gtest.h>

#include "qv7/common/errors.h"

using namespace std::string_literals;

namespace qv7::cli {
namespace {

TEST(DelimTest, EscapesDecodeAsTyped) {
  struct Case {
    std::string typed;
    std::u32string want;
  };
  const Case cases[] = {
      {"\\t", U"\t"},
      {"\\x1f", U"\x1f"},
      {";", U";"},
      {"\\\\", U"\\"},
      {"\\q", U"\\q"},
      {"\xC2\xA7", U"\u00C2\u00A7"},  // each UTF-8 byte is one character
      {"\\101\\0", U"A\0"s},
      {"\\u20ac", U"\u20AC"},
      {"\\U0001F600", U"\U0001F600"},
      {"a\\\nb", U"ab"},
      {"\\'\\\"", U"'\""},
      {"\\a\\b\\f\\n\\r\\v", U"\a\b\f\n\r\v"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_delim(c.typed), c.want) << c.typed;
}

TEST(DelimTest, CharacterNames) {
#ifdef QV7_HAVE_ICU
  EXPECT_EQ(decode_delim("\\N{SECTION SIGN}"), U"\u00A7");
  EXPECT_EQ(decode_delim("\\N{latin small letter a}"), U"a");
#endif
  EXPECT_THROW(decode_delim("\\N{NO SUCH CHARACTER NAME}"), UnicodeError);
  // Alias names of control and space characters, in any case.
  EXPECT_EQ(decode_delim("\\N{TAB}"), U"\t");
  EXPECT_EQ(decode_delim("\\N{tab}\\N{LF}"), U"\t\n");
  EXPECT_EQ(decode_delim("\\N{NUL}"), U"\0"s);
  EXPECT_EQ(decode_delim("\\N{RECORD SEPARATOR}\\N{US}"), U"\x1e\x1f");
  EXPECT_EQ(decode_delim("\\N{NBSP}"), U"\u00A0");
}

TEST(DelimTest, MalformedEscapesAreErrors) {
  for (const char* bad : {"\\", "a\\", "\\x1", "\\xzz", "\\u12", "\\U0011FFFF", "\\N", "\\N{}", "\\N{SPACE"})
    EXPECT_THROW(decode_delim(bad), UnicodeError) << bad;
}

TEST(DelimTest, CodecBytes) {
  EXPECT_EQ(delim_bytes("\\t"), "\t");
  EXPECT_EQ(delim_bytes("\xC2\xA7"), "\xC2\xA7");
  EXPECT_EQ(delim_bytes("\\xa7"), "\xA7");
  // Nothing to split on: refused instead of handed to a codec.
  EXPECT_THROW(delim_bytes(""), ValueError);
  EXPECT_THROW(delim_bytes("\\\n"), ValueError);
  EXPECT_THROW(delim_bytes("\\u20ac"), ValueError);
}

}  // namespace
}  // namespace qv7::cli
