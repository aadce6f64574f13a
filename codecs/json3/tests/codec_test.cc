// ShredDeriveJSON encoding: exact streams, the shredding test, the
// derivation rules and round trips on real and hand-written NDJSON.
#include <gtest/gtest.h>

#include "qv7/common/lines.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/json3/shred_derive_json.h"

namespace qv7::json3 {
namespace {

std::string data_path(const std::string& name) { return std::string(QV7_TEST_DATA_DIR) + "/" + name; }

// The lines are views into text, so text must stay alive until the call returns. split_lines also
// reports whether the text ended in a line feed, and that flag goes on to the encoder because the
// lines themselves no longer show it. The codec comes in by reference so that a test can run
// several encodings on one object.
LinesResult encode_text(ShredDeriveJSON& c, std::string_view text) {
  bool trailing = false;
  std::vector<std::string_view> lines = split_lines(text, trailing);
  return c.encode_lines(lines, trailing);
}

// Decoding happens on a new object, so the streams alone must carry what is needed; nothing the
// encoder still remembers can help.
std::string round_trip(std::string_view text) {
  ShredDeriveJSON enc;
  LinesResult r = encode_text(enc, text);
  return ShredDeriveJSON().decode(r.streams);
}

std::string h(std::string_view bytes) { return to_hex(bytes); }

const std::string API(kApiBase), AV(kAvatarBase), WEB(kWebBase);

TEST(Encode, WorkedExampleStreams) {
  ShredDeriveJSON c;
  LinesResult r = encode_text(c, "{\"a\":1,\"b\":[true,\"x\"]}\nok\n{\"a\":2}\n");
  std::vector<std::string> names;
  for (const auto& kv : r.streams) names.push_back(kv.first);
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "flags", "tape", "keyvocab", "rules", "value_index", "values",
                                             "verbatim"}));
  // Three lines, then 1 for the line feed at the end of the text.
  EXPECT_EQ(h(r.streams.at("meta")), "03 01");
  EXPECT_EQ(h(r.streams.at("flags")), "01 00 01");
  EXPECT_EQ(h(r.streams.at("tape")), "01 02 00 00 00 01 02 02 00 01 00 01 01 01 00 00 00");
  EXPECT_EQ(r.streams.at("keyvocab"), "\"a\"\n\"b\"");
  // Two columns of 3 and 8 bytes: 1 and 2 with a line feed between them, then true and "x" in the
  // same way. The NUL between the two blobs is in neither length, which is why values has 12 bytes
  // and not 11.
  EXPECT_EQ(h(r.streams.at("value_index")), "02 03 08");
  EXPECT_EQ(r.streams.at("values"), std::string("1\n2\0true\n\"x\"", 12));
  EXPECT_EQ(r.streams.at("verbatim"), "ok");
  EXPECT_EQ(r.stats.dump(), R"({"lines":3,"structured":2,"verbatim":1,"columns":2,"keys":2,"derived":0})");

  // The rules stream: the whole table, every source 0 when no source path
  // has a column.
  const std::string& rs = r.streams.at("rules");
  // Each count and length is appended as one byte, which equals its varint form only while the
  // number stays below 128. A longer literal in the table would need a real varint here.
  std::string expect;
  expect += '\x0f';
  for (const Rule& rule : rules()) {
    expect += static_cast<char>(rule.literals.size());
    for (const auto& l : rule.literals) {
      expect += static_cast<char>(l.size());
      expect += l;
    }
    expect += static_cast<char>(rule.sources.size());
    expect += std::string(rule.sources.size(), '\0');
  }
  EXPECT_EQ(rs, expect);
  EXPECT_EQ(ShredDeriveJSON().decode(r.streams), "{\"a\":1,\"b\":[true,\"x\"]}\nok\n{\"a\":2}\n");
}

TEST(Encode, StreamSetEdges) {
  ShredDeriveJSON c;
  // Zero lines with the trailing flag set decode to a single line feed, so this input is not the
  // same as an empty text.
  LinesResult none = c.encode_lines({}, true);
  EXPECT_EQ(h(none.streams.at("meta")), "00 01");
  EXPECT_EQ(h(none.streams.at("value_index")), "00");
  for (const char* s : {"flags", "tape", "keyvocab", "values", "verbatim"}) EXPECT_TRUE(none.streams.at(s).empty()) << s;
  EXPECT_EQ(ShredDeriveJSON().decode(none.streams), "\n");

  LinesResult e = encode_text(c, "{}\n{\"a\":[]}");
  // The first line is 01 00. The second is 01 01 00 for an object with key 0, then 02 00 for the
  // empty array. Without a leaf no column is opened, so value_index holds just the count 0.
  EXPECT_EQ(h(e.streams.at("tape")), "01 00 01 01 00 02 00");
  EXPECT_EQ(h(e.streams.at("value_index")), "00");  // no column for /a/*
  EXPECT_EQ(h(e.streams.at("meta")), "02 00");

  // A member named "a/b" and a nested b share the column of /a/b; "*"
  // shares the column of the array elements.
  LinesResult s = encode_text(c, "{\"a/b\":1}\n{\"a\":{\"b\":2}}\n{\"*\":3}\n[4]\n{\"\":[5]}");
  // The columns hold 1 and 2, then 3, then 5. The 4 of the line [4] is in none of them, so that
  // line does not reach the values stream, yet the round trip below still returns it.
  EXPECT_EQ(s.stats["columns"], 3);
  // The NUL is written with three octal digits because a shorter escape would swallow the digit
  // that follows it and give one different byte.
  EXPECT_EQ(s.streams.at("values"), std::string("1\n2\0003\0005", 7));
  EXPECT_EQ(ShredDeriveJSON().decode(s.streams), "{\"a/b\":1}\n{\"a\":{\"b\":2}}\n{\"*\":3}\n[4]\n{\"\":[5]}");

  // A column created only as a rule source has length 0 and still takes
  // its separator between two other blobs.
  LinesResult src = encode_text(c, "{\"x\":1,\"repo\":{\"url\":\"u\"},\"y\":2}");
  // Four columns of 1, 0, 3 and 1 bytes. The empty one comes before the url column because a
  // rule's source columns are opened when its target is met, before the target's own text is
  // stored. The two NULs in a row below are the separators on either side of it.
  EXPECT_EQ(h(src.streams.at("value_index")), "04 01 00 03 01");
  EXPECT_EQ(src.streams.at("values"), std::string("1\0\0\"u\"\0002", 8));
}

TEST(Encode, FileEdgesAndLineLimits) {
  struct Case {
    std::string text;
    // A negative limit counts back from the end: -1 on three lines keeps two, and -7 keeps none
    // instead of failing. A limit above the line count keeps the whole file. The cut cases still
    // set the trailing flag, so even zero kept lines give back one line feed.
    std::optional<int64_t> max_lines;
    std::string meta;      // hex
    std::string original;  // what decode must give
    uint64_t verbatim;
  };
  const std::string three = "{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n";
  const Case cases[] = {
      {"", std::nullopt, "01 00", "", 1},
      {"\n", std::nullopt, "01 01", "\n", 1},
      {three, 2, "02 01", "{\"a\":1}\n{\"a\":2}\n", 0},
      {three, 0, "00 01", "\n", 0},
      {three, -1, "02 01", "{\"a\":1}\n{\"a\":2}\n", 0},
      {three, -7, "00 01", "\n", 0},
      {three, 99, "03 01", three, 0},
      {"{\"a\":1}\r\n{\"a\":2}\r\n", std::nullopt, "02 01", "{\"a\":1}\r\n{\"a\":2}\r\n", 2},
      {"no newline at end", std::nullopt, "01 00", "no newline at end", 1},
  };
  for (const Case& c : cases) {
    TempFile f(".ndjson");
    f.write(c.text);
    f.close();
    ShredDeriveJSON codec;
    EncodeResult r = codec.encode(f.path(), c.max_lines);
    SCOPED_TRACE(c.text + " / " + (c.max_lines ? std::to_string(*c.max_lines) : "none"));
    EXPECT_EQ(h(r.streams.at("meta")), c.meta);
    EXPECT_EQ(r.original, c.original);
    // The CRLF lines count as verbatim although the reader accepts the carriage return as white
    // space: the compact writer would drop it, so shredding them would change the bytes.
    EXPECT_EQ(r.stats["verbatim"], c.verbatim);
    EXPECT_EQ(ShredDeriveJSON().decode(r.streams), c.original);
  }
  EXPECT_THROW(ShredDeriveJSON().encode("/nonexistent/dir/x.ndjson"), Error);
  // A caller that hands over a line with a line feed in it gets an error,
  // not streams that decode to other lines.
  std::vector<std::string_view> bad{"{\"a\":1}", "two\nlines"};
  // Verbatim lines are joined with line feeds, so this second line would come back as two.
  EXPECT_THROW(ShredDeriveJSON().encode_lines(bad, false), ValueError);
}

// Per rule: a record where the rule fires, and the same record with the
// target one character off, which is stored instead.
struct RuleCase {
  // Index of the rule in rules(), and also the byte that follows token 03 on the tape.
  size_t id;
  std::string line;     // holds TARGET where the derivable text goes
  std::string derived;  // the derivable text, quotes included
};

std::vector<RuleCase> rule_cases() {
  const std::string links = "{\"number\":5,\"head\":{\"sha\":\"h1\"},\"_links\":{\"";
  // The number and the head sha stand before _links on purpose. A rule uses the content last seen
  // in its source columns, so a link placed ahead of them would be compared with stale or empty
  // content and stored.
  auto pr = [&](const char* link) {
    return "{\"repo\":{\"name\":\"a/b\"},\"payload\":{\"pull_request\":" + links + link +
           "\":{\"href\":TARGET}}}}}";
  };
  // Numbers enter a derived text as they are written, so id 42 gives u/42? inside the quotes. In
  // case 12 the {/number} part is literal text and is not filled in with the 5.
  return {
      {0, "{\"repo\":{\"name\":\"a/b\",\"url\":TARGET}}", "\"" + API + "repos/a/b\""},
      {1, "{\"actor\":{\"login\":\"bob\",\"url\":TARGET}}", "\"" + API + "users/bob\""},
      {2, "{\"actor\":{\"id\":42,\"avatar_url\":TARGET}}", "\"" + AV + "u/42?\""},
      {3, "{\"actor\":{\"login\":\"bob\",\"display_login\":TARGET}}", "\"bob\""},
      {4, "{\"org\":{\"login\":\"acme\",\"url\":TARGET}}", "\"" + API + "orgs/acme\""},
      {5, "{\"org\":{\"id\":7,\"avatar_url\":TARGET}}", "\"" + AV + "u/7?\""},
      {6, "{\"repo\":{\"name\":\"a/b\"},\"payload\":{\"commits\":[{\"sha\":\"s1\",\"url\":TARGET}]}}",
       "\"" + API + "repos/a/b/commits/s1\""},
      {7, pr("self"), "\"" + API + "repos/a/b/pulls/5\""},
      {8, pr("html"), "\"" + WEB + "a/b/pull/5\""},
      {9, pr("issue"), "\"" + API + "repos/a/b/issues/5\""},
      {10, pr("comments"), "\"" + API + "repos/a/b/issues/5/comments\""},
      {11, pr("review_comments"), "\"" + API + "repos/a/b/pulls/5/comments\""},
      {12, pr("review_comment"), "\"" + API + "repos/a/b/pulls/comments{/number}\""},
      {13, pr("commits"), "\"" + API + "repos/a/b/pulls/5/commits\""},
      {14, pr("statuses"), "\"" + API + "repos/a/b/statuses/h1\""},
  };
}

// Takes the line by value and changes the copy. TARGET must occur in it, since replace throws when
// find returns npos; only the first occurrence is replaced.
std::string with_target(std::string line, const std::string& text) {
  return line.replace(line.find("TARGET"), 6, text);
}

TEST(Rules, TableShape) {
  ASSERT_EQ(rules().size(), 15u);
  // The map is keyed by target path, so 15 entries for 15 rules means that no two rules share a
  // target.
  EXPECT_EQ(rule_by_path().size(), 15u);
  for (size_t i = 0; i < rules().size(); ++i) {
    // Literals and sources alternate, beginning and ending with a literal, hence one more literal
    // than sources.
    EXPECT_EQ(rules()[i].literals.size(), rules()[i].sources.size() + 1) << i;
    EXPECT_EQ(rule_by_path().at(rules()[i].target), i);
    // No source path is a target, so a rule's sources are stored leaves and one rule never depends
    // on the result of another.
    for (const auto& src : rules()[i].sources) EXPECT_EQ(rule_by_path().count(src), 0u) << src;
  }
}

TEST(Rules, EachRuleFiresAndANearMissIsStored) {
  for (const RuleCase& rc : rule_cases()) {
    SCOPED_TRACE("rule " + std::to_string(rc.id));
    const std::string hit = with_target(rc.line, rc.derived);
    std::string off = rc.derived;
    // The x goes in front of the closing quote, so "bob" becomes "bobx": still a valid JSON
    // string, and wrong only in its last character.
    off.insert(off.size() - 1, "x");
    const std::string miss = with_target(rc.line, off);
    ShredDeriveJSON c;
    LinesResult r = encode_text(c, hit);
    ASSERT_EQ(r.stats["structured"], 1);
    EXPECT_EQ(r.stats["derived"], 1);
    const std::string& tape = r.streams.at("tape");
    // Token 03 and the rule id must stand side by side. The braces build a string of these two
    // characters; with parentheses the first argument would be taken as a repeat count.
    EXPECT_NE(tape.find(std::string{'\x03', static_cast<char>(rc.id)}), std::string::npos);
    // The derived text is stored nowhere (rule 3's text is also the login).
    auto count = [](std::string_view hay, std::string_view needle) {
      size_t n = 0;
      for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
      return n;
    };
    // Comparing with the count in the input, less one, covers rule 3 as well: "bob" occurs twice
    // in its line and must be stored once, while the other derived texts occur once and must be
    // stored zero times.
    EXPECT_EQ(count(r.streams.at("values"), rc.derived), count(hit, rc.derived) - 1);
    EXPECT_EQ(ShredDeriveJSON().decode(r.streams), hit);

    LinesResult m = encode_text(c, miss);
    EXPECT_EQ(m.stats["derived"], 0);
    EXPECT_NE(m.streams.at("values").find(off), std::string::npos);
    EXPECT_EQ(ShredDeriveJSON().decode(m.streams), miss);
  }
}

TEST(Rules, ContentsRunAcrossLinesInWalkOrder) {
  const std::string u_ab = "\"" + API + "repos/a/b\"", u_cd = "\"" + API + "repos/c/d\"",
                    u_ef = "\"" + API + "repos/e/f\"";
  const std::string text = "{\"repo\":{\"url\":" + u_ab + ",\"name\":\"a/b\"}}\n" +  // url before any name
                           "{\"repo\":{\"url\":" + u_cd + ",\"name\":\"c/d\"}}\n" +  // compared with a/b
                           "{\"repo\":{\"url\":" + u_cd + "}}\n" +                   // name from the line before
                           "{\"repo\":{\"name\":\"e/f\",\"url\":" + u_ef + "}}\n" +
                           "{\"repo\":{\"name\":\"a\\\"b\",\"url\":\"" + API + "repos/a\\\"b\"}}\n" +
                           "{\"repo\":{\"name\":\"a/b\",\"url\":17}}\n" +
                           "{\"repo\":{\"url\":" + u_ab + "}}\n";
  ShredDeriveJSON c;
  LinesResult r = encode_text(c, text);
  EXPECT_EQ(r.stats["derived"], 3);  // lines 3, 4 and 7
  // /repo/name got column 0 while the first url was met, the url column 1.
  EXPECT_EQ(r.streams.at("values").substr(0, 4), "\"a/b");
  EXPECT_EQ(ShredDeriveJSON().decode(r.streams), text);

  // Each commit url is derived from the sha stored just before it.
  const std::string commits = "{\"repo\":{\"name\":\"r/s\"},\"payload\":{\"commits\":[{\"sha\":\"1\",\"url\":\"" + API +
                              "repos/r/s/commits/1\"},{\"url\":\"" + API + "repos/r/s/commits/2\",\"sha\":\"2\"},"
                              "{\"sha\":\"3\",\"url\":\"" + API + "repos/r/s/commits/3\"}]}}";
  LinesResult cr = encode_text(c, commits);
  // In the second commit the url comes before its sha, so the rule still sees sha 1, builds
  // commits/1, finds that it differs from commits/2 and stores the url. The first and third
  // commits have their sha first and are derived.
  EXPECT_EQ(cr.stats["derived"], 2);
  EXPECT_EQ(ShredDeriveJSON().decode(cr.streams), commits);
}

TEST(Rules, DeriveAndLeafContent) {
  ShredDeriveJSON c;
  // Rule 3 adds nothing but the enclosing quotes to its one source, so the NUL standing for
  // missing content is easy to see between them.
  EXPECT_EQ(c._derive(3, {0}), std::string("\"\0\"", 3));  // no content yet: U+0000
  // Rule ids run from 0 to 14, so 15 is the first one out of range.
  EXPECT_THROW(c._derive(15, {}), IndexError);
  // Rule 3 has two literals; a second source would need a third.
  EXPECT_THROW(c._derive(3, {0, 1}), IndexError);
  EXPECT_EQ(leaf_content("\"a\\\"b\\u00e9\""), "a\"b\xe9");
  EXPECT_EQ(leaf_content("42"), "42");
  EXPECT_EQ(leaf_content("null"), "null");
  EXPECT_EQ(leaf_content(""), "");
  EXPECT_THROW(leaf_content("\"open"), ValueError);
  // The string closes after a, and leftover text behind the closing quote is an error, as is a
  // quote that never closes.
  EXPECT_THROW(leaf_content("\"a\"b\""), ValueError);
  // U+0100 is the first character that does not fit in one byte.
  EXPECT_THROW(leaf_content("\"\\u0100\""), UnicodeEncodeError);
}

TEST(Encode, RepeatedCallsAreIndependent) {
  const std::string text = read_file(data_path("gharchive_30.ndjson"));
  ShredDeriveJSON c;
  LinesResult a = encode_text(c, text.substr(0, text.size() / 2));
  // The half text before it leaves the object with columns, keys and contents of its own. The full
  // text then runs after two different histories, and equal streams show that each call starts
  // afresh. The last check confirms that the first input really gave another result.
  LinesResult b = encode_text(c, text);
  LinesResult again = encode_text(c, text);
  EXPECT_TRUE(b.streams == again.streams);
  EXPECT_EQ(b.stats, again.stats);
  EXPECT_NE(a.stats, b.stats);
}

// Which lines of the hand-written corpus are shredded; the expectation was
// computed independently, line by line. The corpus ends with two lines
// nested deeper than the reader accepts (stored verbatim) and one that
// never closes.
constexpr const char* kCorpusShredded =
    "1111111111111111111111111111110000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000111111111000";

TEST(Corpus, EveryDocumentRoundTripsWhateverTheReaderThinks) {
  const std::string path = data_path("conformance.ndjson");
  ShredDeriveJSON c;
  EncodeResult r = c.encode(path);
  const std::string& flags = r.streams.at("flags");
  std::string got;
  // One digit per line, so a failed comparison shows which line changed. The expected string also
  // fixes the number of lines.
  for (char f : flags) got += f ? '1' : '0';
  EXPECT_EQ(got, kCorpusShredded);
  EXPECT_EQ(ShredDeriveJSON().decode(r.streams), read_file(path));
  EXPECT_EQ(r.original, read_file(path));
}

TEST(Samples, RoundTripWholeAndInChunks) {
  for (const char* name : {"gharchive_30.ndjson", "zeek_smtp_150.ndjson", "conformance.ndjson"}) {
    SCOPED_TRACE(name);
    const std::string text = read_file(data_path(name));
    ShredDeriveJSON c;
    EncodeResult r = c.encode(data_path(name));
    EXPECT_EQ(ShredDeriveJSON().decode(r.streams), text);
    // Only this sample is checked for its counts; the others need only come back unchanged.
    if (std::string(name) == "gharchive_30.ndjson") {
      EXPECT_EQ(r.stats["structured"], 30);
      EXPECT_GT(r.stats["derived"].get<int>(), 100);
    }
    // Chunks of 7 lines, each encoded on the same object and decoded alone.
    bool trailing = false;
    std::vector<std::string_view> lines = split_lines(text, trailing);
    std::string rebuilt;
    for (size_t i = 0; i < lines.size(); i += 7) {
      std::vector<std::string_view> chunk(lines.begin() + i, lines.begin() + std::min(lines.size(), i + 7));
      const bool last = i + 7 >= lines.size();
      // A chunk that is not the last was followed by a line feed in the file, so it is encoded
      // with the flag set; the last takes the file's own flag. With 30 lines the chunks hold 7, 7,
      // 7, 7 and 2. Leaving the flag out would glue the last line of a chunk to the first of the
      // next.
      LinesResult part = c.encode_lines(chunk, last ? trailing : true);
      rebuilt += ShredDeriveJSON().decode(part.streams);
    }
    EXPECT_EQ(rebuilt, text);
  }
}

TEST(Encode, MixedBytesAndOddLinesRoundTrip) {
  // Several of these can be read but not rewritten unchanged: the compact writer would reduce the
  // repeated key to one member and turn \/ into a plain slash. Others, such as 007 or a lone
  // minus, are refused by the reader. Either way the original bytes must come back.
  const std::string lines[] = {
      std::string("{\"s\":\"\0\"}", 8),
      "{\"s\":\"\xb2\xb3\xb9 \xa0\"}",
      "{\"a\":\"[}\"}",
      "{\"a\":-}",
      "{\"n\":007}",
      "{\"x\":NaN,\"y\":-Infinity}",
      "{\"a\":1,\"a\":1}",
      "{\"x\":9007199254740993}",
      "{\"s\":\"\\/\"}",
      "\x80\xff",
      "",
      "{\"s\":\"\\ud83d\\ude00\",\"repo\":{\"name\":\"\\u0100\",\"url\":\"x\"}}",
  };
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  EXPECT_EQ(round_trip(text), text);
  // The same lines once more without the final line feed, so that both values of the trailing flag
  // are covered.
  text.pop_back();
  EXPECT_EQ(round_trip(text), text);
}

}  // namespace
}  // namespace qv7::json3
