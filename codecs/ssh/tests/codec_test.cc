/*
 * Pins down the stream format of the log codec and its behaviour on damaged input. Encoding sorts
 * each line into one of three kinds, recorded as a flag byte: 2 for a known template, 1 for a
 * parsed prefix with a raw message, 0 for a line kept verbatim. The parts go to separate streams,
 * which decoding reads in step, line by line, to rebuild the text. Encoder tests compare exact
 * stream bytes and decode them again with a new codec; decoder tests start from one small valid
 * stream set and alter single streams.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"
#include "qv7/core/varint.h"
#include "qv7/ssh/lossless_ssh.h"
#include "qv7/ssh/streams.h"
#include "test_util.h"

namespace qv7::ssh {
namespace {

using testing::ContentFile;
using testing::data_path;
using testing::error_of;

using namespace std::string_literals;

// Encodes `content` as a file, checks that a fresh codec without templates
// rebuilds it, and returns the encoding.
EncodeResult encode_text(LosslessSSH& codec, const std::string& content,
                         std::optional<int64_t> max_lines = std::nullopt) {
  // The result is compared with r.original and not with content, because max_lines may have cut
  // the input. Every test that encodes through this helper therefore gets a round trip check as
  // well.
  ContentFile f(content, ".log");
  EncodeResult r = codec.encode(f.path(), max_lines);
  LosslessSSH fresh;
  EXPECT_EQ(fresh.decode(r.streams), r.original);
  return r;
}

// The codec used by most cases: two templates, one without slots.
LosslessSSH& codec_with_templates() {
  // Both objects are static, so one codec serves many encodings in several tests and nothing may
  // carry over from one input to the next. The ids follow the order of the records: 0 is the text
  // with three slots, 1 is the one without.
  static ContentFile csv("E1,Accepted <*> for <*> port <*>\nE2,Connection closed\n", ".csv");
  static LosslessSSH codec(csv.path());
  return codec;
}

TEST(SshEncoder, StreamOrderAndStats) {
  EncodeResult r = encode_text(codec_with_templates(), "x\n");
  std::vector<std::string> names;
  for (const auto& [name, data] : r.streams) names.push_back(name);
  EXPECT_EQ(names, std::vector<std::string>(kStreamNames.begin(), kStreamNames.end()));
  EXPECT_EQ(py_repr(r.stats), "{'lines': 1, 'templated': 0, 'structured_raw': 0, 'verbatim': 1}");
  LosslessSSH codec;
  EXPECT_TRUE(codec.has_encode_lines());
}

TEST(SshEncoder, StreamBytes) {
  // meta holds the line count as a varint and then a byte for the final newline, so an empty file
  // is one empty line without a newline, 01 00. pids are varints without separators: 812 is 6 *
  // 128 + 44, written AC 06. In vars a NUL separates the values of a line and a line feed
  // separates the lines, so two templated lines without slots give a single line feed.
  struct Case {
    const char* what;
    // A value with a NUL in it would be split in two on decoding, so such a message is stored raw.
    // A pid such as 0812 would lose its zero as a number, so the whole line stays verbatim.
    std::string input;
    std::vector<std::pair<std::string, std::string>> streams;  // expected, others empty
    std::string stats;
  } cases[] = {
      {"empty file", "", {{"meta", "\x01\x00"s}, {"flags", "\x00"s}},
       "{'lines': 1, 'templated': 0, 'structured_raw': 0, 'verbatim': 1}"},
      {"only a newline", "\n", {{"meta", "\x01\x01"s}, {"flags", "\x00"s}},
       "{'lines': 1, 'templated': 0, 'structured_raw': 0, 'verbatim': 1}"},
      {"templated, raw and verbatim lines",
       "Mar  3 07:05:09 node7 sshd[812]: Accepted key for root port 22\n"
       "Mar 13 07:05:10 h2 sshd[0]: something else\n"
       "garbage\n",
       {{"meta", "\x03\x01"s},
        {"flags", "\x02\x01\x00"s},
        {"months", "Mar\nMar"},
        {"days", " 3\n13"},
        {"times", "07:05:09\n07:05:10"},
        {"hosts", "node7\nh2"},
        {"pids", "\xac\x06\x00"s},
        {"template_ids", "\x00"s},
        {"vars", "key\0root\x00" "22"s},
        {"rawmsgs", "something else"},
        {"verbatim", "garbage"}},
       "{'lines': 3, 'templated': 1, 'structured_raw': 1, 'verbatim': 1}"},
      {"templates without slots give empty vars entries",
       "Mar  3 07:05:09 a sshd[1]: Connection closed\nMar  3 07:05:09 b sshd[2]: Connection closed",
       {{"meta", "\x02\x00"s},
        {"flags", "\x02\x02"},
        {"months", "Mar\nMar"},
        {"days", " 3\n 3"},
        {"times", "07:05:09\n07:05:09"},
        {"hosts", "a\nb"},
        {"pids", "\x01\x02"},
        {"template_ids", "\x01\x01"},
        {"vars", "\n"}},
       "{'lines': 2, 'templated': 2, 'structured_raw': 0, 'verbatim': 0}"},
      {"leading zeros in a pid keep the line verbatim",
       "Mar  3 07:05:09 a sshd[0812]: x\nMar  3 07:05:09 a sshd[00]: x\n",
       {{"meta", "\x02\x01"s},
        {"flags", "\x00\x00"s},
        {"verbatim", "Mar  3 07:05:09 a sshd[0812]: x\nMar  3 07:05:09 a sshd[00]: x"}},
       "{'lines': 2, 'templated': 0, 'structured_raw': 0, 'verbatim': 2}"},
      {"a value holding 0x00 takes the raw-message path",
       "Mar  3 07:05:09 a sshd[5]: Accepted k\0y for root port 22"s,
       {{"meta", "\x01\x00"s},
        {"flags", "\x01"},
        {"months", "Mar"},
        {"days", " 3"},
        {"times", "07:05:09"},
        {"hosts", "a"},
        {"pids", "\x05"},
        {"rawmsgs", "Accepted k\0y for root port 22"s}},
       "{'lines': 1, 'templated': 0, 'structured_raw': 1, 'verbatim': 0}"},
      {"CR LF line ends stay in the message and in verbatim lines",
       "Mar  3 07:05:09 a sshd[5]: Connection closed\r\nx\r\n",
       {{"meta", "\x02\x01"s},
        {"flags", "\x01\x00"s},
        {"months", "Mar"},
        {"days", " 3"},
        {"times", "07:05:09"},
        {"hosts", "a"},
        {"pids", "\x05"},
        {"rawmsgs", "Connection closed\r"},
        {"verbatim", "x\r"}},
       "{'lines': 2, 'templated': 0, 'structured_raw': 1, 'verbatim': 1}"},
  };
  // The template texts are stored whatever the input is, even for an empty file, so a decoder
  // needs no template file.
  const std::string templates = "Accepted <*> for <*> port <*>\nConnection closed";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EncodeResult r = encode_text(codec_with_templates(), c.input);
    EXPECT_EQ(r.original, c.input);
    EXPECT_EQ(py_repr(r.stats), c.stats);
    for (std::string_view name : kStreamNames) {
      std::string want;
      if (name == "templates") want = templates;
      // A stream that the case does not list must be empty. Only templates has a different
      // default, set just above.
      for (const auto& [n, d] : c.streams)
        if (n == name) want = d;
      // Comparing the printable forms keeps NUL and high bytes readable when a case fails.
      EXPECT_EQ(repr_bytes(r.streams.at(std::string(name))), repr_bytes(want)) << name;
    }
  }
}

TEST(SshEncoder, ProcessIds) {
  using core::uint128;
  // The limit of 2^70 - 1 is what ten varint bytes of seven bits can hold. Larger pids must leave
  // the line verbatim, because the decoder rejects longer varints.
  const uint128 max = kMaxPid;
  struct Case {
    // Forty nines exceed even 128 bits, so a parser that simply accumulated digits would wrap
    // around and could take the pid for a small one.
    std::string pid;
    bool structured;
  } cases[] = {
      {"0", true},
      {"812", true},
      {"18446744073709551616", true},    // 2^64
      {u128_to_string(max), true},       // 2^70 - 1
      {u128_to_string(max + 1), false},  // 2^70
      {"99999999999999999999999", false},
      {std::string(40, '9'), false},
      {"01", false},
  };
  LosslessSSH codec;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    std::string line = "Jan  1 00:00:00 h sshd[" + c.pid + "]: m";
    // The same line twice shows that pids are stored back to back, with no separator and no
    // merging of repeats.
    EncodeResult r = encode_text(codec, line + "\n" + line);
    EXPECT_EQ(r.streams.at("flags"), c.structured ? "\x01\x01" : "\x00\x00"s);
    if (c.structured) {
      // The pids stream carries the value as varints.
      std::string v;
      uint128 value = 0;
      // Rebuilds the number from its digits, for 812 as 8, 81, 812. The structured cases stay
      // within 70 bits, so this cannot overflow.
      for (char d : c.pid) value = value * 10 + static_cast<unsigned>(d - '0');
      core::put_varint128(v, value);
      EXPECT_EQ(r.streams.at("pids"), v + v);
    }
  }
}

TEST(SshEncoder, SyntheticLogsRoundTrip) {
  LosslessSSH& codec = codec_with_templates();
  const std::string sp = "Mar  3 07:05:09 ";
  // Only a line feed ends a line, so lone carriage returns must survive as content. The host
  // followed by 0xA0 does not parse as a prefix, and the long lines cover both a slot value and a
  // verbatim line of 100,000 characters.
  struct Case {
    const char* what;
    std::string input;
  } cases[] = {
      {"final line without newline", sp + "h sshd[1]: Accepted a for b port 1\n" + sp + "h sshd[2]: tail"},
      {"blank lines", "\n\n\n"},
      {"NUL and high bytes",
       "\x00\n"s + sp + "h\x01 sshd[3]: Accepted \x85 for \xa0\xff port \x00\n"s + sp +
           "h\xa0 sshd[3]: x\n" + sp + "h sshd[4]: Accepted \0 for x port 1"s},
      {"CR only", "\r\r\n\r"},
      {"a 100,000-character line",
       sp + "h sshd[9]: Accepted " + std::string(100000, 'k') + " for r port 1\n" + std::string(100000, 'v')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EncodeResult r = encode_text(codec, c.input);
    EXPECT_EQ(r.original, c.input);
  }
}

TEST(SshEncoder, MaxLines) {
  const std::string three = "a\nb\nc";
  // A negative limit counts from the end, as a Python slice does: -1 of three lines keeps two, and
  // -3 or less keeps none. The final newline is taken from the whole input and not from the cut,
  // so "a\nb\nc\n" limited to 2 gives "a\nb\n", and limited to 0 still gives "\n".
  struct Case {
    std::string input;
    int64_t max_lines;
    std::string original;
    int64_t lines;
  } cases[] = {
      {three, 2, "a\nb", 2},
      {three + "\n", 2, "a\nb\n", 2},
      {three, 0, "", 0},
      {three + "\n", 0, "\n", 0},
      {three, 3, three, 3},
      {three, 100, three, 3},
      {three, -1, "a\nb", 2},
      {three + "\n", -2, "a\n", 1},
      {three, -3, "", 0},
      {three, -100, "", 0},
      {three, INT64_MIN, "", 0},
  };
  LosslessSSH codec;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_lines) + " of " + repr_bytes(c.input));
    EncodeResult r = encode_text(codec, c.input, c.max_lines);
    EXPECT_EQ(r.original, c.original);
    EXPECT_EQ(r.stats["lines"].get<int64_t>(), c.lines);
    // flags has exactly one byte per line, so its size gives the number of lines kept.
    EXPECT_EQ(r.streams.at("flags").size(), static_cast<size_t>(c.lines));
  }
}

TEST(SshEncoder, EncodeLinesAndErrors) {
  LosslessSSH codec;
  // An empty list of lines really is n = 0, unlike an empty file, which counts as one empty line.
  // The newline flag still adds a line feed on decoding.
  LinesResult r = codec.encode_lines({}, true);
  EXPECT_EQ(r.streams.at("meta"), "\x00\x01"s);
  EXPECT_EQ(r.streams.at("flags"), "");
  EXPECT_EQ(codec.decode(r.streams), "\n");
  EXPECT_EQ(error_of([&] { codec.encode("/nonexistent/x.log"); }),
            "OSError: [Errno 2] No such file or directory: '/nonexistent/x.log'");
}

TEST(SshCodec, OpenSSHSampleRoundTrip) {
  LosslessSSH codec(data_path("OpenSSH_2k.log_templates.csv"));
  // The header record counts as a template: its first title begins with E.
  EXPECT_EQ(codec.template_strs().size(), 28u);
  EncodeResult r = codec.encode(data_path("OpenSSH_2k.log"));
  EXPECT_EQ(r.original, read_file(data_path("OpenSSH_2k.log")));
  // The sample has CR LF line ends: only templates that end with a slot
  // rebuild a message with its "\r".
  EXPECT_EQ(py_repr(r.stats), "{'lines': 2000, 'templated': 636, 'structured_raw': 1364, 'verbatim': 0}");
  // The new codec has no template file. It takes the texts from the streams, in the same order, so
  // that the stored ids keep their meaning.
  LosslessSSH fresh;
  EXPECT_EQ(fresh.decode(r.streams), r.original);
  EXPECT_EQ(fresh.template_strs(), codec.template_strs());
}

// A valid stream set of three lines (templated, raw, verbatim) with one
// template of two slots.
StreamMap sample_streams() {
  LosslessSSH codec;
  StreamMap s = codec
                    .encode_lines({"Mar  3 07:05:09 h sshd[812]: raw", "Mar  3 07:05:09 h sshd[0]: raw2", "verb"},
                                  true)
                    .streams;
  // Without templates the encoder stores the first line as raw. These changes turn it into a use
  // of template 0 with the values a and b, and drop its text from rawmsgs so that the second line
  // finds "raw2" first. The prefix streams still hold entries for both lines, with the pids AC 06
  // and 00.
  s.set("templates", "<*> and <*>");
  s.set("flags", "\x02\x01\x00"s);
  s.set("template_ids", "\x00"s);
  s.set("vars", "a\0b"s);
  s.set("rawmsgs", "raw2");
  return s;
}

TEST(SshDecoder, Rebuilds) {
  const std::string l1 = "Mar  3 07:05:09 h sshd[812]: ";
  const std::string l2 = "Mar  3 07:05:09 h sshd[0]: raw2";
  // Only a meta byte of 1 adds the final newline, and a flag other than 0 and 2 reads as a raw
  // message. With too few values the text ends just before the first unfilled slot. An empty vars
  // entry means no values at all, not one empty value, or the message would be " and ".
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> changes;
    std::string want;
  } cases[] = {
      {"as written", {}, l1 + "a and b\n" + l2 + "\nverb\n"},
      {"meta byte 2 means no final newline", {{"meta", "\x03\x02"}}, l1 + "a and b\n" + l2 + "\nverb"},
      {"bytes after the meta byte are not read", {{"meta", "\x03\x01\x07"}}, l1 + "a and b\n" + l2 + "\nverb\n"},
      {"n = 0", {{"meta", "\x00\x00"s}}, ""},
      {"n = 0 with final newline", {{"meta", "\x00\x01"s}}, "\n"},
      {"flag 3 is a raw-message line", {{"flags", "\x02\x03\x00"s}}, l1 + "a and b\n" + l2 + "\nverb\n"},
      {"fewer values than slots", {{"vars", "a"}}, l1 + "a and \n" + l2 + "\nverb\n"},
      {"more values than slots", {{"vars", "a\0b\0c"s}}, l1 + "a and b\n" + l2 + "\nverb\n"},
      {"an empty entry fills no slot", {{"vars", ""}}, l1 + "\n" + l2 + "\nverb\n"},
      {"extra streams are ignored", {{"foo", "bar"}}, l1 + "a and b\n" + l2 + "\nverb\n"},
      {"surplus data is ignored",
       {{"meta", "\x02\x01"}, {"pids", "\xac\x06\x00\x05"s}, {"verbatim", "verb\nmore"}},
       l1 + "a and b\n" + l2 + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamMap s = sample_streams();
    for (const auto& [k, v] : c.changes) s.set(k, v);
    // A decode replaces the template texts of its codec, so each case needs a new one.
    LosslessSSH codec;
    EXPECT_EQ(repr_bytes(codec.decode(s)), repr_bytes(c.want));
  }
}

TEST(SshDecoder, TemplateTextsComeFromTheStreams) {
  StreamMap s = sample_streams();
  s.erase("templates");
  ContentFile csv("E1,<*> or <*>\n", ".csv");
  LosslessSSH own(csv.path());
  // Without a templates stream the decoder falls back on the texts the codec was built with. The
  // prefix takes 29 characters and "a or b" with its line feed 7, hence 36.
  EXPECT_EQ(own.decode(s).substr(0, 36), "Mar  3 07:05:09 h sshd[812]: a or b\n");
  // A decode replaces the texts; matching then refills with those.
  s.set("templates", "x");
  EXPECT_EQ(error_of([&] { own.decode(s); }), "no error");
  EXPECT_EQ(own.template_strs(), std::vector<std::string>{"x"});
  EXPECT_FALSE(own.match_template("1 or 2"));
  // An empty stream is one empty text.
  s.set("templates", "");
  // One empty text differs from no texts: id 0 is valid here and yields an empty message, and
  // surplus values are dropped.
  LosslessSSH codec;
  codec.decode(s);
  EXPECT_EQ(codec.template_strs(), std::vector<std::string>{""});
  EXPECT_EQ(codec.fill_template(0, {"v"}), "");
}

TEST(SshDecoder, Failures) {
  // Streams are looked up before lines are rebuilt, so a missing flags stream fails even for n =
  // 0, and with several missing the first in lookup order is named. Nine FF bytes and 7F encode
  // 2^70 - 1, a valid varint, so as a line count or template id it has to fail on the index
  // instead.
  struct Case {
    const char* what;
    // Too few raw messages needs three entries in the other text streams, or one of those could
    // run out first. The second line then fails, before the third would ask for a pid that is not
    // there.
    std::vector<std::pair<std::string, std::string>> changes;
    std::vector<std::string> removed;
    std::string error;
  } cases[] = {
      {"no meta", {}, {"meta"}, "KeyError: 'meta'"},
      {"empty meta", {{"meta", ""}}, {}, "ValueError: truncated varint"},
      {"cut meta varint", {{"meta", "\x80"}}, {}, "ValueError: truncated varint"},
      {"long meta varint", {{"meta", std::string(11, '\x80')}}, {}, "ValueError: varint too long"},
      {"no meta byte", {{"meta", "\x03"}}, {}, "IndexError: index out of range"},
      {"no flags even for n = 0", {{"meta", "\x00\x00"s}}, {"flags"}, "KeyError: 'flags'"},
      {"first missing stream in lookup order", {}, {"template_ids", "pids", "hosts"}, "KeyError: 'hosts'"},
      {"no template_ids", {}, {"template_ids"}, "KeyError: 'template_ids'"},
      {"flags shorter than n", {{"meta", "\x04\x01"}}, {}, "IndexError: index out of range"},
      {"huge n, tiny flags", {{"meta", std::string(9, '\xff') + "\x7f\x01"}}, {}, "IndexError: index out of range"},
      {"too few hosts", {{"hosts", "h"}, {"flags", "\x01\x01\x01"}}, {}, "IndexError: list index out of range"},
      {"too few verbatim lines", {{"flags", "\x02\x00\x00"s}}, {}, "IndexError: list index out of range"},
      {"too few raw messages", {{"flags", "\x01\x01\x01"}, {"hosts", "h\nh\nh"}, {"months", "M\nM\nM"},
        {"days", "d\nd\nd"}, {"times", "t\nt\nt"}}, {}, "IndexError: list index out of range"},
      {"pids cut", {{"pids", "\xac"}}, {}, "ValueError: truncated varint"},
      {"pids exhausted", {{"pids", "\x01"}}, {}, "ValueError: truncated varint"},
      {"pid varint too long", {{"pids", std::string(10, '\xff')}}, {}, "ValueError: varint too long"},
      {"template ids exhausted", {{"template_ids", ""}}, {}, "ValueError: truncated varint"},
      {"template id out of range", {{"template_ids", "\x01"}}, {}, "IndexError: list index out of range"},
      {"huge template id", {{"template_ids", std::string(9, '\xff') + "\x7f"}}, {}, "IndexError: list index out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamMap s = sample_streams();
    for (const auto& [k, v] : c.changes) s.set(k, v);
    for (const auto& k : c.removed) s.erase(k);
    LosslessSSH codec;
    EXPECT_EQ(error_of([&] { codec.decode(s); }), c.error);
  }
}

}  // namespace
}  // namespace qv7::ssh
