/*
 * Checks the log codec mainly by decoding what was just encoded and comparing bytes. A line is
 * stored either as a template id plus the digit-bearing tokens cut out of it, or whole in the
 * verbatim stream, and one flag per line tells which. Some tests also pin exact stream bytes, so a
 * format change that still round-trips fails here. The rest cover sample logs, chunked use of one
 * codec pair, odd bytes, line limits and errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv7/common/lines.h"
#include "qv7/common/files.h"
#include "qv7/log/log_codec.h"
#include "qv7/log/templates.h"

namespace qv7::log {
namespace {

const char* const kSamples[] = {"Apache_2k.log", "HDFS_2k.log", "Linux_2k.log"};

std::string sample_path(const char* name) { return std::string(QV7_TEST_DATA_DIR) + "/" + name; }

// Builds the expected bytes of lines [from, to): line feeds go between lines, and after the last
// one only if `trailing_nl` is set.
std::string join(const std::vector<std::string_view>& lines, size_t from, size_t to, bool trailing_nl) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  if (trailing_nl) out.push_back('\n');
  return out;
}

// Encodes `data` as a file and checks that a fresh codec rebuilds it.
EncodeResult round_trip(const std::string& data, std::optional<int64_t> max_lines = std::nullopt) {
  TempFile f(".log");
  f.write(data);
  f.close();
  EncodeResult r = LosslessLog().encode(f.path(), max_lines);
  // Compared with `r.original` rather than `data`, because `max_lines` may cut the input. It has
  // to be EXPECT: gtest's ASSERT macros do not compile in a function that returns a value.
  EXPECT_EQ(LosslessLog().decode(r.streams), r.original);
  return r;
}

std::vector<std::string> names(const StreamMap& m) {
  std::vector<std::string> out;
  for (const auto& kv : m) out.push_back(kv.first);
  return out;
}

TEST(LogCodec, SampleFilesWholeFile) {
  for (const char* name : kSamples) {
    SCOPED_TRACE(name);
    std::string data = read_file(sample_path(name));
    EncodeResult r = LosslessLog().encode(sample_path(name));
    EXPECT_EQ(r.original, data);
    EXPECT_EQ(names(r.streams),
              (std::vector<std::string>{"meta", "templates", "flags", "tids", "vars", "verbatim"}));
    EXPECT_EQ(LosslessLog().decode(r.streams), data);
    EXPECT_EQ(r.stats["lines"], r.stats["templated"].get<int64_t>() + r.stats["verbatim"].get<int64_t>());
    EXPECT_EQ(r.stats["verbatim"], 0);
    EXPECT_LT(r.stats["templates"].get<int64_t>(), r.stats["lines"].get<int64_t>());
  }
}

TEST(LogCodec, SampleFilesChunkByChunk) {
  for (const char* name : kSamples) {
    std::string data = read_file(sample_path(name));
    bool trailing_nl = false;
    std::vector<std::string_view> lines = split_lines(data, trailing_nl);
    for (size_t chunk : {1, 7, 250}) {
      SCOPED_TRACE(std::string(name) + " chunk " + std::to_string(chunk));
      // One encoder and one decoder serve all chunks in order, so state kept from an earlier chunk
      // must not spoil a later one.
      LosslessLog encoder, decoder;
      std::string rebuilt;
      for (size_t from = 0; from < lines.size(); from += chunk) {
        size_t to = std::min(lines.size(), from + chunk);
        bool nl = to < lines.size() || trailing_nl;
        std::vector<std::string_view> part(lines.begin() + from, lines.begin() + to);
        LinesResult r = encoder.encode_lines(part, nl);
        std::string got = decoder.decode(r.streams);
        ASSERT_EQ(got, join(lines, from, to, nl));
        rebuilt += got;
      }
      EXPECT_EQ(rebuilt, data);
    }
  }
}

TEST(LogCodec, StreamBytes) {
  struct Case {
    std::string input;
    StreamMap streams;
    std::vector<int> stats;  // lines, templated, verbatim, templates
  };
  const std::string M(1, MARK);
  // An empty file counts as one empty line with template id 0. In the third case `tids` holds two
  // ids for three lines, because a verbatim line has none. With CRLF the CR stays in the template,
  // so "a 1" and "a 2" share id 0 and the ids run 0, 1, 0. Explicit lengths keep zero bytes that
  // would end a plain literal.
  const std::vector<Case> cases = {
      {"", {{"meta", std::string("\x01\x00", 2)}, {"templates", ""}, {"flags", "\x01"},
            {"tids", std::string(1, '\0')}, {"vars", ""}, {"verbatim", ""}}, {1, 1, 0, 1}},
      {"\n", {{"meta", "\x01\x01"}, {"templates", ""}, {"flags", "\x01"},
              {"tids", std::string(1, '\0')}, {"vars", ""}, {"verbatim", ""}}, {1, 1, 0, 1}},
      {"user 42 logged in from 10.0.0.7\nuser 7 logged in from 10.0.0.9\n" + std::string("nul\0here\n", 9),
       {{"meta", "\x03\x01"}, {"templates", "user " + M + " logged in from " + M}, {"flags", std::string("\x01\x01\x00", 3)},
        {"tids", std::string(2, '\0')}, {"vars", "42\n10.0.0.7\n7\n10.0.0.9"}, {"verbatim", std::string("nul\0here", 8)}},
       {3, 2, 1, 1}},
      {"a 1\r\nb\r\na 2\r\n",
       {{"meta", "\x03\x01"}, {"templates", "a " + M + "\r\nb\r"}, {"flags", "\x01\x01\x01"},
        {"tids", std::string("\x00\x01\x00", 3)}, {"vars", "1\n2"}, {"verbatim", ""}},
       {3, 3, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EncodeResult r = round_trip(c.input);
    EXPECT_EQ(r.original, c.input);
    EXPECT_EQ(r.streams, c.streams);
    EXPECT_EQ(r.stats.dump(), Json({{"lines", c.stats[0]}, {"templated", c.stats[1]}, {"verbatim", c.stats[2]},
                                    {"templates", c.stats[3]}}).dump());
  }
}

// Zero lines are not the single empty line of an empty file: the count is 0 and there is no flag
// or id.
TEST(LogCodec, NoLines) {
  for (bool nl : {false, true}) {
    LinesResult r = LosslessLog().encode_lines({}, nl);
    EXPECT_EQ(r.streams.at("meta"), std::string(nl ? "\x00\x01" : "\x00\x00", 2));
    for (const char* s : {"templates", "flags", "tids", "vars", "verbatim"}) EXPECT_EQ(r.streams.at(s), "") << s;
    EXPECT_EQ(LosslessLog().decode(r.streams), nl ? "\n" : "");
  }
}

TEST(LogCodec, EdgeFilesRoundTrip) {
  std::string big_plain(1 << 20, 'x');
  std::string big_tokens;
  while (big_tokens.size() < (1u << 20)) big_tokens += "k=" + std::to_string(big_tokens.size()) + " \xa0";
  struct Case {
    const char* what;
    std::string data;
    int verbatim;
  };
  // A line with a NUL goes to verbatim even when the NUL sits inside a token. Literals are split
  // after some hex escapes because an escape swallows every hex digit that follows it.
  const std::vector<Case> cases = {
      {"one line without newline", "abc 123", 0},
      {"blank lines", "\n\n\n", 0},
      {"whitespace only", " \t \n\x0b\x0c\n", 0},
      {"CRLF", "a 1\r\nb 2\r\n\r\n", 0},
      {"lone CR", "a 1\rb 2\r\rc\n\r", 0},
      {"NUL in plain word", std::string("ab\0c 5\nok 6\n", 12), 1},
      {"NUL in a token", std::string("x1\0 z\n", 6), 1},
      {"NUL alone", std::string("\0", 1), 1},
      {"A0 and 85 separators", "a\xa0" "1\x85" "b 2\xa0\n\x85\xa0\x85\n", 0},
      {"superscript digits", "x\xb2 y\xb3 z\xb9\n\xb2\xb3\xb9\n\xbc\xbd\xbe 1\n", 0},
      {"high bytes", "\x80\xff\xfe 9\xc3\xa9\n", 0},
      {"1 MB line without digits", big_plain + "\n" + big_plain, 0},
      {"1 MB line of tokens", big_tokens + "\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EncodeResult r = round_trip(c.data);
    EXPECT_EQ(r.original, c.data);
    EXPECT_EQ(r.stats["verbatim"], c.verbatim);
  }
}

TEST(LogCodec, ManyTemplatesNeedMultiByteIds) {
  std::string data;
  // Run length (1 to 26) and letter (a to l) together differ for each i, and the word has no
  // digit, so it stays in the template text and makes 300 distinct ones.
  for (int i = 0; i < 300; ++i) data += "event" + std::string(i % 26 + 1, 'a' + i / 26) + " 1\n";
  EncodeResult r = round_trip(data);
  EXPECT_EQ(r.stats["templates"], 300);
  const std::string& tids = r.streams.at("tids");
  EXPECT_EQ(tids.size(), 128 + 2 * 172u);  // ids from 128 take two bytes
  EXPECT_EQ(tids.substr(128, 2), "\x80\x01");
}

TEST(LogCodec, MaxLines) {
  struct Case {
    std::string data;
    int64_t max_lines;
    std::string original;
    std::string meta;
  };
  // A negative limit counts back from the end: -1 drops the last line, and going past the start
  // leaves none. The final line feed follows the whole file, not the cut, so three terminated
  // lines cut to 0 still give "\n". INT64_MIN is included because its negation does not fit
  // int64_t.
  const std::vector<Case> cases = {
      {"a\nb\nc\n", 0, "\n", std::string("\x00\x01", 2)},
      {"a\nb\nc", 2, "a\nb", std::string("\x02\x00", 2)},
      {"a\nb\nc\n", 2, "a\nb\n", "\x02\x01"},
      {"a\nb\nc", 3, "a\nb\nc", std::string("\x03\x00", 2)},
      {"a\nb\nc", 99, "a\nb\nc", std::string("\x03\x00", 2)},
      {"a\nb\nc", -1, "a\nb", std::string("\x02\x00", 2)},
      {"a\nb\nc\n", -3, "\n", std::string("\x00\x01", 2)},
      {"a\nb\nc", -5, "", std::string("\x00\x00", 2)},
      {"a\nb\nc", INT64_MIN, "", std::string("\x00\x00", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data + " / " + std::to_string(c.max_lines));
    EncodeResult r = round_trip(c.data, c.max_lines);
    EXPECT_EQ(r.original, c.original);
    EXPECT_EQ(r.streams.at("meta"), c.meta);
  }
}

TEST(LogCodec, Errors) {
  EXPECT_THROW(LosslessLog().encode(std::string(QV7_TEST_DATA_DIR) + "/no-such-file.log"), IOError);
  // Line feeds separate the entries of the template and verbatim streams, so one inside a line
  // would split it in two.
  EXPECT_THROW(LosslessLog().encode_lines({"a\nb"}, false), ValueError);
}

}  // namespace
}  // namespace qv7::log
