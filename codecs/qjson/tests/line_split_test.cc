/*
 * Checks how a JSON line is cut into values and the text between them. A table of lines, many of
 * them malformed, fixes the byte spans, the split pieces and the column names, while smaller tests
 * fix the segment layout, the bracket matcher and the handling of very long input. For the table's
 * lines and a long run of quotes, the pieces must also join back to the exact line.
 */
#include <gtest/gtest.h>

#include "qv7/qjson/queryable_json.h"

using namespace qv7::qjson;

namespace {

// Spans are half-open byte offsets: in {"a": 1 the digit sits at 6, giving {6, 7}. A path is the
// bare key without its parents, or the value's position, such as [1], when no key directly
// precedes it.
struct Case {
  std::string line;
  std::vector<std::pair<size_t, size_t>> spans;
  std::vector<std::string> paths;
};

}  // namespace

TEST(LineSplit, SpansValuesAndPaths) {
  const std::vector<Case> cases = {
      {R"({"a": 1, "b": "x", "c": true, "d": null, "e": false})",
       {{6, 7}, {14, 17}, {24, 28}, {35, 39}, {46, 51}},
       {"a", "b", "c", "d", "e"}},
      {R"({"id":42,"tags":["a","b"],"ok":true})", {{6, 8}, {16, 25}, {31, 35}}, {"id", "tags", "ok"}},
      {R"({"user": {"name": "Ann", "age": 30}})", {{18, 23}, {32, 34}}, {"name", "age"}},
      {R"({"s": "say \"hi\"", "n": -1.5e+3})", {{6, 18}, {25, 32}}, {"s", "n"}},
      {R"({"a" : "b" : 1})", {{13, 14}}, {"b"}},
      {R"("hello")", {{0, 7}}, {"[0]"}},
      {"42", {{0, 2}}, {"[0]"}},
      {R"([1, [2, 3], {"a": "]"}])", {{0, 23}}, {"[0]"}},
      {"[}", {{0, 2}}, {"[0]"}},
      {R"({"a": [1, 2})", {{6, 12}}, {"a"}},
      {R"({"a": "abc)", {{6, 10}}, {"a"}},
      {R"({"a": "ab\)", {{6, 10}}, {"a"}},
      {R"({"a": "ab\")", {{6, 11}}, {"a"}},
      {R"({"a": -})", {{6, 7}}, {"a"}},
      {R"({"a": 1e})", {{6, 8}}, {"a"}},
      {R"({"a": 1.2.3-4})", {{6, 13}}, {"a"}},
      {R"({"a": +1})", {{7, 8}}, {"[0]"}},
      {R"({"a": .5})", {{7, 8}}, {"[0]"}},
      {R"({"a": truex})", {{6, 10}}, {"a"}},
      {R"({"a": nullable})", {{6, 10}}, {"a"}},
      {"untrue", {{2, 6}}, {"[0]"}},
      {R"({"a": NaN, "b": -Infinity})", {{16, 17}}, {"b"}},
      {"abc123def", {{3, 6}}, {"[0]"}},
      {"not json at all", {}, {}},
      {R"({"a\"b": 1})", {{9, 10}}, {"a\\\"b"}},
      {R"({"a":\"b": 1})", {{11, 12}}, {":\\\"b"}},
      {"{\"k\"\t: 1}", {{7, 8}}, {"k"}},
      {"{\"k\"\r: 1}", {{1, 4}, {7, 8}}, {"[0]", "[1]"}},
      {"{\"a\": \xB9\xB2}", {{6, 8}}, {"a"}},
      {"{\"a\": \xBC}", {}, {}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Span> spans = scan_value_spans(c.line);
    ASSERT_EQ(spans.size(), c.spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].start, c.spans[i].first);
      EXPECT_EQ(spans[i].end, c.spans[i].second);
    }
    SplitLine sl = split_line(c.line);
    // n values leave n + 1 segments, so the loop below can pair them and the tail is added after
    // it.
    ASSERT_EQ(sl.segments.size(), sl.values.size() + 1);
    std::string joined;
    for (size_t i = 0; i < sl.values.size(); ++i) {
      joined += sl.segments[i];
      joined += sl.values[i];
      EXPECT_EQ(sl.values[i], c.line.substr(c.spans[i].first, c.spans[i].second - c.spans[i].first));
      // The key is read from the segment before the value; i matters only where the name falls
      // back to a position.
      EXPECT_EQ(column_path(sl.segments[i], i), c.paths[i]);
    }
    joined += sl.segments.back();
    EXPECT_EQ(joined, c.line);
  }
}

TEST(LineSplit, FirstRowSegmentsAndOneValueLines) {
  SplitLine sl = split_line(R"({"a": 1, "b": "x", "c": true, "d": null, "e": false})");
  const std::vector<std::string_view> want = {R"({"a": )", R"(, "b": )", R"(, "c": )", R"(, "d": )", R"(, "e": )",
                                              "}"};
  EXPECT_EQ(sl.segments, want);
  sl = split_line("42");
  // A value that fills the whole line still has a segment on both sides, both empty.
  EXPECT_EQ(sl.segments, (std::vector<std::string_view>{"", ""}));
  sl = split_line("");
  EXPECT_EQ(sl.segments, (std::vector<std::string_view>{""}));
  EXPECT_TRUE(sl.values.empty());
}

TEST(LineSplit, BalancedEndCountsBracketsOutsideStrings) {
  EXPECT_EQ(_balanced_end("[1}", 0), 3u);
  // Depth is 1 at the first [, 2 at the inner one, 1 at } and 0 at the ] at offset 8, so the end
  // is 9. The quoted ] does not count, and } closes a [ just as ] does.
  EXPECT_EQ(_balanced_end(R"(["]", [}], 2] tail)", 0), 9u);
  EXPECT_EQ(_balanced_end("[[1]", 0), 4u);          // unclosed: runs to the end
  EXPECT_EQ(_balanced_end(R"(["a\)", 0), 4u);        // ends on a backslash inside a string
  EXPECT_EQ(_balanced_end("x[1]", 1), 4u);
}

TEST(LineSplit, LongLinesAreLinear) {
  // Deep brackets, long strings and long numbers: one pass each.
  std::string deep(200000, '[');
  EXPECT_EQ(scan_value_spans(deep).size(), 1u);
  std::string quotes = "{" + std::string(100000, '"');
  SplitLine sl = split_line(quotes);
  std::string joined;
  for (size_t i = 0; i < sl.values.size(); ++i) joined += std::string(sl.segments[i]) + std::string(sl.values[i]);
  EXPECT_EQ(joined + std::string(sl.segments.back()), quotes);
  std::string keys;
  // The escaped quote inside each key must not end it, and the expected name keeps its backslash.
  for (int i = 0; i < 20000; ++i) keys += "\"k\\\"\":";
  EXPECT_EQ(column_path(keys, 0), "k\\\"");
}
