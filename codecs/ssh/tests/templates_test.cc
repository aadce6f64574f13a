/*
 * Covers the path from a template file to a matched message: CSV parsing, selection and conversion
 * of the texts, division of a message into slot values, and the way back by filling a template. A
 * separate part checks the pattern that splits the fixed prefix off a log line. Ids are positions
 * in the loaded list, so the loading rules decide what an id means everywhere else. The slot
 * matcher is checked against a simple backtracking version on random input, and on very long
 * messages.
 */
#include "qv7/ssh/templates.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qv7/ssh/csv.h"
#include "qv7/ssh/lossless_ssh.h"
#include "test_util.h"

namespace qv7::ssh {
namespace {

using testing::ContentFile;
using testing::error_of;
using Records = std::vector<CsvRecord>;

TEST(SshCsvReader, Records) {
  // Empty text has no records, but a blank line between others gives a record without fields. A
  // carriage return alone ends a record just as a line feed does.
  struct Case {
    std::string text;
    Records want;
  } cases[] = {
      {"", {}},
      {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"a,b\r\nc\rd\n", {{"a", "b"}, {"c"}, {"d"}}},
      {"a\n\nb\n", {{"a"}, {}, {"b"}}},
      {",\na,", {{"", ""}, {"a", ""}}},
      {"a,\"b,c\"\n", {{"a", "b,c"}}},
      {"\"ab\"\"c\",x", {{"ab\"c", "x"}}},
      // Line ends inside quotes become one line feed each.
      {"E1,\"x\r\ny\rz\"\nE2,w", {{"E1", "x\ny\nz"}, {"E2", "w"}}},
      // Lenient quoting: a quote inside an unquoted field stays, text after a
      // closing quote is appended, an open quote ends with the input.
      {"a,b\"c\",d", {{"a", "b\"c\"", "d"}}},
      {"a,\"b\"c,d", {{"a", "bc", "d"}}},
      {"a,\"b", {{"a", "b"}}},
      {"a,\"\"", {{"a", ""}}},
      {" a , b ", {{" a ", " b "}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_csv(c.text), c.want) << c.text;
}

TEST(SshCsvReader, FieldLimitCountsCharacters) {
  std::string at_limit(kCsvFieldLimit, 'x');
  EXPECT_EQ(parse_csv("E1," + at_limit)[0][1].size(), kCsvFieldLimit);
  // Two-byte characters count once each.
  std::string wide;
  for (size_t i = 0; i < kCsvFieldLimit; ++i) wide += "\xc3\xa9";
  // The size is in bytes, two for each character, so a field can be twice as long as the limit
  // number and still pass. One character more is an error, as the next check shows.
  EXPECT_EQ(parse_csv("E1," + wide)[0][1].size(), 2 * kCsvFieldLimit);
  EXPECT_EQ(error_of([&] { parse_csv("E1,\"" + at_limit + "y\""); }),
            "Error: field larger than field limit (131072)");
}

// Returns the texts in load order, so the index of each is the id that matching reports.
std::vector<std::string> texts_of(const std::string& csv) {
  ContentFile f(csv, ".csv");
  std::vector<std::string> out;
  for (const auto& t : load_templates(f.path())) out.push_back(t.text);
  return out;
}

TEST(SshLoadTemplates, WhichRecordsAndTexts) {
  using V = std::vector<std::string>;
  // A record counts if its first field begins with a capital E and a second field exists. That
  // lets a header such as EventId through, and drops e1, a title with a leading space, and a
  // record with only one field. Further fields are ignored, and an empty second field still gives
  // a template with empty text.
  struct Case {
    std::string csv;
    V want;
  } cases[] = {
      {"EventId,EventTemplate\n\n\nE1,a <*>\n", {"EventTemplate", "a <*>"}},
      {"Id,Template\nE1,x\n", {"x"}},
      {"e1,x\n E2,y\nE3\nF4,z\nE5,w,extra\n", {"w"}},
      // A byte-order mark stays in the first field, so that record is lost.
      {"\xef\xbb\xbf" "E1,x\nE2,y\n", {"y"}},
      {"E9,\n", {""}},
      // White space of the system's set is stripped at both ends only:
      // tab, U+0085, U+00A0, U+3000, U+2028 here.
      // Texts are kept in Latin-1: U+00A0 inside becomes the byte A0.
      {"E1,\"\t\xc2\x85 a  <*>\xc2\xa0" "b \xe3\x80\x80\xe2\x80\xa8\"\n", {"a  <*>\xa0" "b"}},
      // U+FEFF has no Latin-1 form, so that record is skipped.
      {"E1,\"\xef\xbb\xbfx\"\nE2,y", {"y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts_of(c.csv), c.want) << c.csv;
}

TEST(SshLoadTemplates, UnmatchableTemplatesAreSkippedWithoutShiftingIds) {
  // U+20AC is not Latin-1; a quoted line feed (or CR) would split the text
  // in the "templates" stream.
  auto texts = texts_of("E1,caf\xc3\xa9 <*>\nE2,\xe2\x82\xac <*>\nE3,\"a\nb\"\nE4,\"c\rd\"\nE5,last <*>\n");
  EXPECT_EQ(texts, (std::vector<std::string>{"caf\xe9 <*>", "last <*>"}));
  ContentFile f("E1,caf\xc3\xa9 <*>\nE2,\xe2\x82\xac <*>\nE5,last <*>\n", ".csv");
  LosslessSSH codec(f.path());
  auto m = codec.match_template("last one");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 1u);
  // Messages are matched as Latin-1 bytes, so the two UTF-8 bytes of the accented letter in the
  // file must meet the single byte E9 here.
  m = codec.match_template("caf\xe9 au lait");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 0u);
}

TEST(SshLoadTemplates, Failures) {
  EXPECT_EQ(error_of([] { load_templates("/nonexistent/t.csv"); }),
            "OSError: [Errno 2] No such file or directory: '/nonexistent/t.csv'");
  // The byte FF cannot occur in UTF-8, and one bad record makes the whole load fail even though
  // the record before it is good.
  ContentFile bad("E1,ok\nE2,\xff\n", ".csv");
  try {
    load_templates(bad.path());
    FAIL() << "no error";
  } catch (const ValueError&) {
  }
  // The file is read in the constructor, so a wrong path shows at once and not at the first match.
  EXPECT_EQ(error_of([] { LosslessSSH codec(std::string("/nonexistent/t.csv")); }).substr(0, 8), "OSError:");
}

TEST(SshLosslessSSH, WithoutTemplates) {
  // No path and an empty path mean the same: no templates, and no attempt to open a file. Even an
  // empty message then has no match.
  for (auto path : {std::optional<std::string>(), std::optional<std::string>("")}) {
    LosslessSSH codec(path);
    EXPECT_TRUE(codec.templates().empty());
    EXPECT_TRUE(codec.template_strs().empty());
    EXPECT_FALSE(codec.match_template("anything"));
    EXPECT_FALSE(codec.match_template(""));
  }
}

struct MatchCase {
  std::string tmpl;
  std::string msg;
  // No value means that the message does not match. An empty vector is a match of a template
  // without slots, so the two must be kept apart.
  std::optional<std::vector<std::string>> values;
};

// Copies the matched views into strings, so that the result does not depend on the lifetime of
// msg.
std::optional<std::vector<std::string>> match_values(const std::string& tmpl, std::string_view msg) {
  SlotPattern p(tmpl);
  std::vector<std::string_view> v;
  if (!p.match(msg, v)) return std::nullopt;
  return std::vector<std::string>(v.begin(), v.end());
}

TEST(SshSlotPattern, Choices) {
  using V = std::vector<std::string>;
  // Each value is as short as the rest allows, from left to right, and the last text must stand at
  // the very end. For "<*> a <*> b" on "x a y a z b" the first value stops at the first " a ", and
  // the second has to run on to "y a z" to reach the final " b".
  const MatchCase cases[] = {
      {"x <*> y <*>", "x 1 y 2 y 3", V{"1", "2 y 3"}},
      {"<*> a <*> b", "x a y a z b", V{"x", "y a z"}},
      {"<*>", "whole message", V{"whole message"}},
      {"<*>", "", std::nullopt},
      {"<*><*>", "ab", V{"a", "b"}},
      {"<*><*>", "abcd", V{"a", "bcd"}},
      {"<*><*>", "a", std::nullopt},
      {"", "", V{}},
      {"", "x", std::nullopt},
      {"no slots", "no slots", V{}},
      {"no slots", "no slots ", std::nullopt},
      {"a <*> b", "a  b", std::nullopt},  // a value is never empty
      {"a <*> b", "a   b", V{" "}},
      {"a <*>", "a x\ny", std::nullopt},  // no line feed in a value
      {"a <*>", "a x\n", std::nullopt},
      {"ab<*>ba", "aba", std::nullopt},   // prefix and suffix may not overlap
      {"ab<*>ba", "abxba", V{"x"}},
      {"Case <*>", "case 1", std::nullopt},
      {". [x] (y) * \\ $ ^ + ? | <*>", ". [x] (y) * \\ $ ^ + ? | v", V{"v"}},
      {". <*>", "x v", std::nullopt},
      {"<*<*>>", "<*1>", V{"1"}},
      {"v=<*> \x85<*>", std::string("v=\x00\r \x85\xa0", 7), V{std::string("\x00\r", 2), "\xa0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(match_values(c.tmpl, c.msg), c.values) << c.tmpl << " | " << c.msg;
}

// A plain backtracking matcher with lazy groups, as a reference for the
// choice among several divisions: piece j must stand at `pos`, then value j
// as short as the rest allows.
bool reference(const std::vector<std::string>& pieces, size_t j, std::string_view msg, size_t pos,
               std::vector<std::string>& out) {
  // A piece of length zero matches at any position, including the end of the message, so templates
  // that begin or end with a slot need no special case.
  if (msg.substr(pos, pieces[j].size()) != pieces[j]) return false;
  size_t start = pos + pieces[j].size();
  // After the last piece nothing may be left over. A false here sends the caller back to try a
  // longer value.
  if (j == pieces.size() - 1) return start == msg.size();
  // Starting at start + 1 rules out empty values. The loop ends as soon as the value would take in
  // a line feed, since longer ones would contain it too.
  for (size_t end = start + 1; end <= msg.size() && msg[end - 1] != '\n'; ++end) {
    out.emplace_back(msg.substr(start, end - start));
    if (reference(pieces, j + 1, msg, end, out)) return true;
    // Removes the value of the failed attempt, so out holds only the values on the current path
    // and is as it was when the function returns false.
    out.pop_back();
  }
  return false;
}

TEST(SshSlotPattern, AgreesWithBacktrackingOnRandomCases) {
  // The fixed seed repeats the same cases on each run. Remainders are used because the output of
  // the generator is fixed by the standard, while that of the library distributions is not.
  std::mt19937 rng(7);
  // With three characters and short texts the pieces recur often in a message, so many cases have
  // several possible divisions. None of them can form a slot marker by chance.
  const std::string alphabet = "ab ";
  auto random_text = [&](size_t max_len) {
    std::string s;
    size_t n = rng() % (max_len + 1);
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int iter = 0; iter < 20000; ++iter) {
    std::string tmpl;
    // Zero to three slots, each followed by at most two characters. Empty texts between slots are
    // possible, which gives adjacent slots.
    size_t slots = rng() % 4;
    tmpl += random_text(2);
    for (size_t s = 0; s < slots; ++s) tmpl += "<*>" + random_text(2);
    std::string msg = random_text(10);
    std::vector<std::string> pieces = split_slots(tmpl);
    std::vector<std::string> want;
    bool ok = reference(pieces, 0, msg, 0, want);
    auto got = match_values(tmpl, msg);
    ASSERT_EQ(got.has_value(), ok) << "'" << tmpl << "' on '" << msg << "'";
    // The values are compared only after a match. On a failure both sides just have to agree that
    // there is none.
    if (ok) {
      ASSERT_EQ(*got, want) << "'" << tmpl << "' on '" << msg << "'";
    }
  }
}

TEST(SshSlotPattern, LongMessagesStayLinear) {
  // Nested lazy groups over a long run of one letter, where a naive
  // backtracking engine takes exponential or cubic time.
  const std::string run(100000, 'a');
  // No b occurs in the message, so each division fails. This is the costly case for a matcher that
  // tries them all.
  EXPECT_FALSE(match_values("<*>a<*>a<*>a<*>b", run));
  auto v = match_values("<*>a<*>a<*>", run);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], "a");
  EXPECT_EQ((*v)[1], "a");
  // Two values of one letter and the two literal letters use up four characters, which leaves
  // 99,996 for the last slot.
  EXPECT_EQ((*v)[2].size(), run.size() - 4);
  EXPECT_TRUE(match_values("<*>", run));
  EXPECT_FALSE(match_values("<*>", run + "\n"));
}

TEST(SshLosslessSSH, MatchTemplateTakesTheFirstThatRebuilds) {
  ContentFile f("E1,Accepted <*> for <*>\nE2,Accepted <*>\nE3,Accepted <*>\nE4,plain\n", ".csv");
  LosslessSSH codec(f.path());
  ASSERT_EQ(codec.template_strs().size(), 4u);
  // The first three templates could all take this message, and the lowest id wins. The next
  // message lacks " for ", so it falls through to the second.
  auto m = codec.match_template("Accepted key for root");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 0u);
  EXPECT_EQ(std::vector<std::string>(m->values.begin(), m->values.end()), (std::vector<std::string>{"key", "root"}));
  m = codec.match_template("Accepted key");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 1u);  // the duplicate E3 is never returned
  m = codec.match_template("plain");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 3u);
  EXPECT_TRUE(m->values.empty());
  EXPECT_FALSE(codec.match_template("plain\n"));
  EXPECT_FALSE(codec.match_template("Rejected"));
}

TEST(SshLosslessSSH, FillTemplate) {
  ContentFile f("E1,a <*> b\nE2,a <*> b <*> c\nE3,<*><*>\nE4,none\n", ".csv");
  LosslessSSH codec(f.path());
  // Filling stops at the first slot without a value and drops the literal text after it: "a <*> b
  // <*> c" with one value gives "a 1 b ", not "a 1 b  c". Values beyond the last slot are ignored.
  struct Case {
    size_t id;
    std::vector<std::string_view> vars;
    std::string want;
  } cases[] = {
      {0, {"1"}, "a 1 b"},
      {0, {"1", "2"}, "a 1 b"},
      {1, {"1"}, "a 1 b "},
      {1, {}, "a "},
      {1, {"1", "2"}, "a 1 b 2 c"},
      {2, {"x", "y"}, "xy"},
      {3, {"x"}, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(codec.fill_template(c.id, c.vars), c.want);
  // There are four templates, so 4 is the first id out of range.
  EXPECT_EQ(error_of([&] { codec.fill_template(4, {}); }), "IndexError: list index out of range");
}

TEST(SshPrefixPattern, Lines) {
  // The fields are kept as written. A pid of 0012 passes here with its zeros, and it is the
  // encoder that later refuses to store it as a number. The first "]: " ends the pid, so a second
  // one belongs to the message, which may be empty or end in a carriage return but may not contain
  // a line feed.
  struct Case {
    std::string line;
    std::optional<std::vector<std::string>> fields;  // month, day, time, host, pid, message
  } cases[] = {
      {"Mar  3 07:05:09 node7 sshd[812]: Connection closed",
       std::vector<std::string>{"Mar", " 3", "07:05:09", "node7", "812", "Connection closed"}},
      {"Dec 10 06:55:46 LabSZ sshd[24200]: x\r",
       std::vector<std::string>{"Dec", "10", "06:55:46", "LabSZ", "24200", "x\r"}},
      {"Mar 03 07:05:09 h sshd[0]: ", std::vector<std::string>{"Mar", "03", "07:05:09", "h", "0", ""}},
      {"Mar 13 07:05:09 h\x01\xff sshd[0012]: a]: b",
       std::vector<std::string>{"Mar", "13", "07:05:09", "h\x01\xff", "0012", "a]: b"}},
      {"Mar  3 07:05:09 node7 sshd: Connection closed", std::nullopt},
      {"March  3 07:05:09 node7 sshd[812]: x", std::nullopt},
      {"Mar\t 3 07:05:09 node7 sshd[812]: x", std::nullopt},
      {"mar  3 07:05:09 node7 sshd[812]: x", std::nullopt},
      {"Mar 3 07:05:09 node7 sshd[812]: x", std::nullopt},
      {"Mar  3 7:05:09 node7 sshd[812]: x", std::nullopt},
      {"Mar  3 07:05:09  sshd[812]: x", std::nullopt},           // empty host
      {"Mar  3 07:05:09 a b sshd[812]: x", std::nullopt},        // host stops at white space
      {"Mar  3 07:05:09 a\xa0 sshd[812]: x", std::nullopt},      // 0xA0 is white space
      {"Mar  3 07:05:09 a\x85" "b sshd[812]: x", std::nullopt},  // and so is 0x85
      {"Mar  3 07:05:09 node7 sshd[]: x", std::nullopt},
      {"Mar  3 07:05:09 node7 sshd[81a]: x", std::nullopt},
      {"Mar  3 07:05:09 node7 sshd[812]:x", std::nullopt},
      {"Mar  3 07:05:09 node7 sshd[812]: x\ny", std::nullopt},
      {"Mar  3 07:05:09 node7 sshd[812]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = PREFIX_RE.match(c.line);
    // Stops the test on a disagreement, so the code below can read both optionals once a match is
    // present.
    ASSERT_EQ(m.has_value(), c.fields.has_value()) << c.line;
    if (!m) continue;
    std::vector<std::string> got{std::string(m->month), std::string(m->day),  std::string(m->time),
                                 std::string(m->host),  std::string(m->pid),  std::string(m->message)};
    EXPECT_EQ(got, *c.fields) << c.line;
  }
  // A very long host with no space after it has to be given up cleanly, with no match as the
  // result.
  std::string long_line = "Mar  3 07:05:09 " + std::string(100000, 'h');
  EXPECT_FALSE(PREFIX_RE.match(long_line));
}

}  // namespace
}  // namespace qv7::ssh
