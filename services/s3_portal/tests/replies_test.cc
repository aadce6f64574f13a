// S3 error documents and RFC 4180 cell decoding.
#include <gtest/gtest.h>

#include "qv7/s3_portal/select.h"
#include "qv7/s3_portal/xml_error.h"

namespace qv7::s3_portal {
namespace {

// Ampersands and angle brackets are escaped in code and message alike, while quotes stay. Text
// that already looks like an entity is escaped once more.
TEST(XmlError, DocumentsAndEscaping) {
  struct Case {
    const char* code;
    const char* message;
    const char* body;
    // Counted in bytes: the frame takes 86, so NoSuchKey with 9 and the message with 5, its last
    // letter taking two, make 100. A 0 skips the check.
    size_t size;
  } cases[] = {
      {"MethodNotAllowed", "this gateway is a read-only cold tier",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>MethodNotAllowed</Code><Message>this gateway is a "
       "read-only cold tier</Message></Error>",
       139},
      {"AccessDenied", "ticker is loopback-only",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>ticker is "
       "loopback-only</Message></Error>",
       121},
      {"NoSuchKey", "caf\xc3\xa9",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code><Message>caf\xc3\xa9</Message></Error>",
       100},
      {"A<&>", "x &amp; \"q\" 'a' <b>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>A&lt;&amp;&gt;</Code><Message>x &amp;amp; \"q\" 'a' "
       "&lt;b&gt;</Message></Error>",
       0},
      {"", "", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code></Code><Message></Message></Error>", 86},
  };
  for (const auto& c : cases) {
    const std::string doc = _xml_error(c.code, c.message);
    EXPECT_EQ(doc, c.body) << c.code;
    if (c.size) {
      EXPECT_EQ(doc.size(), c.size) << c.code;
    }
  }
}

// Quotes are taken off only when the field both starts and ends with one and has at least two
// characters, so a lone or unclosed quote stays. Inside, each pair becomes one and a single quote
// is kept: five quotes leave three, which turn into two. Doubled quotes in an unquoted field are
// left alone.
TEST(CsvCell, DecodesQuotedFields) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\"S1\"", "S1"},         {"\"a\"\"b\"", "a\"b"}, {"\"a\"b\"", "a\"b"}, {"\"\"", ""},
      {"\"\"\"\"\"\"", "\"\""}, {"\"", "\""},           {"\"abc", "\"abc"},   {"a\"\"b", "a\"\"b"},
      {"", ""},                 {"plain", "plain"},     {"\"a,b\nc\"", "a,b\nc"}, {"\"\"\"\"\"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(_csv_cell(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv7::s3_portal
