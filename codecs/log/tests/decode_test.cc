// Decoding of stream sets that no encoder wrote: the tolerated
// inconsistencies, and the ones that must fail cleanly without building
// anything large.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "qv7/common/lines.h"
#include "qv7/common/errors.h"
#include "qv7/core/varint.h"
#include "qv7/log/log_codec.h"

namespace qv7::log {
namespace {

using std::string;

// The template marker is byte 0. It is built by count because the literal "\0" would convert to an
// empty string.
const string M(1, '\0');

StreamMap make(string meta, string templates, string flags, string tids, string vars, string verbatim) {
  return StreamMap{{"meta", std::move(meta)}, {"templates", std::move(templates)}, {"flags", std::move(flags)},
                   {"tids", std::move(tids)}, {"vars", std::move(vars)},           {"verbatim", std::move(verbatim)}};
}

// Spells out binary streams, including the zero bytes and values above 127 that are awkward in
// literals.
string bytes(std::initializer_list<int> b) {
  string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(LogDecode, ToleratedInconsistencies) {
  struct Case {
    const char* what;
    StreamMap streams;
    string want;
  };
  // Lines are filled from one shared run of tokens, and a line ends at the first marker that finds
  // none left. With the single token "1", the first line becomes "a1b" and the two after it just
  // "d". An empty `vars` stream still supplies one empty token, hence "<>" and not "<". Likewise
  // an empty `templates` stream is a table with one empty template. Id 128 is 0x80 0x01: seven
  // zero bits, then 1 shifted left by seven.
  const std::vector<Case> cases = {
      {"one empty line from the empty template", make(bytes({1, 0}), "", "\x01", bytes({0}), "", ""), ""},
      {"no lines, whatever the rest holds", make(bytes({0, 1}), "t", "\x01\x01", "zz", "v", "w"), "\n"},
      {"meta flag 2 means no final newline", make(bytes({1, 2}), "a", "\x01", bytes({0}), "", ""), "a"},
      {"flag 2 is templated", make(bytes({2, 0}), "a\nb", bytes({2, 0}), bytes({1}), "", "v"), "b\nv"},
      {"two markers, one token left", make(bytes({1, 0}), "x" + M + "y" + M + "z", "\x01", bytes({0}), "T", ""),
       "xTy"},
      {"tokens run out for later lines",
       make(bytes({3, 1}), "a" + M + "b" + M + "c\nd" + M + "e", "\x01\x01\x01", bytes({0, 1, 1}), "1", ""),
       "a1b\nd\nd\n"},
      {"empty vars stream is one empty token", make(bytes({1, 0}), "<" + M + ">", "\x01", bytes({0}), "", ""),
       "<>"},
      {"template id 128 in two bytes",
       make(bytes({1, 0}), [] { string t; for (int i = 0; i < 129; ++i) t += "t" + std::to_string(i) + (i < 128 ? "\n" : ""); return t; }(),
            "\x01", bytes({0x80, 0x01}), "", ""),
       "t128"},
      {"surplus data is ignored",
       make(bytes({1, 1, 9, 9}), "a\nunused", bytes({1, 1, 0}), bytes({0, 5, 5}), "x\ny", "w\nw"), "a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LosslessLog().decode(c.streams), c.want);
  }
}

TEST(LogDecode, ExtraStreamAndOrderDoNotMatter) {
  StreamMap s{{"verbatim", ""}, {"extra", "junk"}, {"vars", "7"}, {"tids", bytes({0})}, {"flags", "\x01"},
              {"templates", "n=" + M}, {"meta", bytes({1, 1})}};
  EXPECT_EQ(LosslessLog().decode(s), "n=7\n");
}

TEST(LogDecode, MissingStreamNamesTheFirstInLookupOrder) {
  // Zero lines need no data from the other streams, yet each must be present. Two are erased to
  // show which one is reported.
  StreamMap s = make(bytes({0, 0}), "", "", "", "", "");
  s.erase("vars");
  s.erase("flags");
  try {
    LosslessLog().decode(s);
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "flags");
  }

  // "meta" is read before the other streams are looked up.
  struct Case {
    const char* what;
    std::string meta;
    const char* kind;
  };
  // Each set holds only `meta`, so a KeyError can appear only once `meta` has been read in full; a
  // defect in `meta` must win over the absent streams.
  const std::vector<Case> cases = {
      {"truncated meta", "", "ValueError"},
      {"overlong meta", std::string(10, '\xff') + "\x01", "ValueError"},
      {"meta without flag byte", bytes({1}), "IndexError"},
      {"sound meta", bytes({1, 0}), "KeyError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamMap only_meta{{"meta", c.meta}};
    try {
      LosslessLog().decode(only_meta);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // Compares the characters; EXPECT_EQ on two C strings would compare pointers.
      EXPECT_STREQ(e.kind(), c.kind) << e.what();
    }
  }
}

TEST(LogDecode, MalformedStreamsFailCleanly) {
  string ten_ff(10, '\xff');
  // A count of 2^62 backed by a single flag: memory must not be reserved from the count before it
  // is checked against the streams.
  string huge_count = core::encode_varint(uint64_t{1} << 62) + string(1, '\0');
  struct Case {
    const char* what;
    StreamMap streams;
    const char* kind;
    const char* message;  // part of the message, or nullptr
  };
  // A varint may have ten bytes, and the tenth must end it. Nine 0xff bytes and 0x7f carry 70
  // bits, more than uint64_t holds, but are well formed, so they fail as an index out of range;
  // ten 0xff bytes are "too long". An empty `templates` stream still has id 0, so id 1 is the
  // first to fail there.
  const std::vector<Case> cases = {
      {"empty meta", make("", "", "", "", "", ""), "ValueError", "truncated varint"},
      {"meta varint too long", make(ten_ff + "\x01", "", "", "", "", ""), "ValueError", "varint too long"},
      {"meta without flag byte", make(bytes({0}), "", "", "", "", ""), "IndexError", nullptr},
      {"line count beyond flags", make(bytes({3, 0}), "a", "\x01\x01", bytes({0, 0, 0}), "", ""), "IndexError",
       nullptr},
      {"huge line count, tiny streams", make(huge_count, "", "\x01", bytes({0}), "", ""), "IndexError", nullptr},
      {"2^70-1 line count", make(ten_ff.substr(0, 9) + bytes({0x7f, 0}), "", "", "", "", ""), "IndexError", nullptr},
      {"tids run out", make(bytes({2, 0}), "a", "\x01\x01", bytes({0}), "", ""), "ValueError", "truncated varint"},
      {"tids varint too long", make(bytes({1, 0}), "a", "\x01", ten_ff, "", ""), "ValueError", "varint too long"},
      {"template id out of range", make(bytes({1, 0}), "a\nb", "\x01", bytes({2}), "", ""), "IndexError",
       "template id 2"},
      {"template id out of range, empty table", make(bytes({1, 0}), "", "\x01", bytes({1}), "", ""), "IndexError",
       nullptr},
      {"template id near 2^70", make(bytes({1, 0}), "a", "\x01", ten_ff.substr(0, 9) + "\x7f", "", ""),
       "IndexError", nullptr},
      {"too few verbatim lines", make(bytes({3, 0}), "", string(3, '\0'), "", "", "v\nw"), "IndexError", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      LosslessLog().decode(c.streams);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << e.what();
      if (c.message) {
        EXPECT_NE(string(e.what()).find(c.message), string::npos) << e.what();
      }
    }
  }
}

TEST(LogDecode, OutputIsCapped) {
  // 1,000 lines that each repeat a 1,000-byte template: a few kilobytes of
  // streams asking for a megabyte of output.
  string flags(1000, '\x01'), tids(1000, '\0');
  StreamMap s = make(core::encode_varint(1000) + string(1, '\0'), string(1000, 'x'), flags, tids, "", "");
  // 1,000 lines of 1,000 bytes plus the 999 line feeds between them. The cap is inclusive: exactly
  // this size passes and one byte less throws.
  const uint64_t full = 1000 * 1000 + 999;
  EXPECT_EQ(LosslessLog().decode(s, full).size(), full);
  EXPECT_THROW(LosslessLog().decode(s, full - 1), QV7Error);

  // The final line feed counts towards the cap too, even with no lines.
  StreamMap nl = make(bytes({0, 1}), "", "", "", "", "");
  EXPECT_EQ(LosslessLog().decode(nl, 1), "\n");
  EXPECT_THROW(LosslessLog().decode(nl, 0), QV7Error);
}

TEST(LogDecode, LongTemplatesWithoutTokensCostOnlyTheirOutput) {
  // A template of 8 MB whose only marker comes first, used by 100,000 lines
  // with no tokens left: every line ends at that marker, so the output is
  // just the separators and decoding must not walk the template per line.
  string tmpl = M + string(8 << 20, 'q');
  const size_t n = 100000;
  // The first line uses template 0 and takes the only token; the other 99,999 use template 1 and
  // come out empty. Scanning 8 MB for each of them would touch over 800 GB.
  StreamMap s = make(core::encode_varint(n) + string(1, '\0'), "prefix " + M + "\n" + tmpl, string(n, '\x01'),
                     string(1, '\0') + string(n - 1, '\x01'), "only", "");
  string out = LosslessLog().decode(s);
  EXPECT_EQ(out, "prefix only" + string(n - 1, '\n'));
}

}  // namespace
}  // namespace qv7::log

namespace qv7::log {
namespace {

// Mutated stream sets of a real encoding: decoding either succeeds or
// raises one of the codec's error kinds, within the output cap.
TEST(LogDecode, MutatedStreamsNeverCrash) {
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "job " + std::to_string(i) + " state=" + (i % 3 ? "ok" : "fail") + " t=" + std::to_string(i * 37) + "\n";
  // The NUL sends this line to verbatim, so that stream has content to mutate as well.
  text += std::string("raw\0line\n", 9);
  bool nl = false;
  std::vector<std::string_view> lines = split_lines(text, nl);
  const StreamMap base = LosslessLog().encode_lines(lines, nl).streams;
  // The fixed seed makes a failing round repeatable with the same build.
  std::mt19937 rng(11);
  const char* names[] = {"meta", "templates", "flags", "tids", "vars", "verbatim"};
  for (int round = 0; round < 3000; ++round) {
    StreamMap s = base;
    for (int k = 0, edits = 1 + rng() % 4; k < edits; ++k) {
      std::string& v = s.at(names[rng() % 6]);
      switch (rng() % 4) {
        case 0:
          if (!v.empty()) v[rng() % v.size()] = static_cast<char>(rng());
          break;
        // Drops at least one byte. The empty check here and in the other cases avoids a modulo by
        // zero.
        case 1:
          v.resize(v.empty() ? 0 : rng() % v.size());
          break;
        // A run of up to 12 equal bytes can exceed the ten-byte varint limit.
        case 2:
          v.insert(v.empty() ? 0 : rng() % v.size(), std::string(1 + rng() % 12, static_cast<char>(rng())));
          break;
        // Puts a new number in front. On `meta` it becomes the line count and the old bytes shift:
        // 201 lines are stored as 0xC9 0x01, so 0xC9 is then read as the newline flag.
        default:
          v = core::encode_varint(rng() % 4 ? rng() % 100000 : rng()) + v;
      }
    }
    try {
      std::string out = LosslessLog().decode(s, 1 << 20);
      ASSERT_LE(out.size(), 1u << 20);
    } catch (const Error& e) {
      const std::string kind = e.kind();
      // KeyError is not accepted, since the edits change contents but never remove a stream.
      // QV7Error is what exceeding the cap raises.
      ASSERT_TRUE(kind == "ValueError" || kind == "IndexError" || kind == "QV7Error") << kind;
    }
  }
}

}  // namespace
}  // namespace qv7::log
