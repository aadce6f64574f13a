// ShredDeriveJSON::decode on hand-made and damaged stream sets: what it
// rebuilds, and that every bad stream ends in one clean error.
#include <gtest/gtest.h>

#include <functional>

#include "qv7/common/errors.h"
#include "qv7/common/hex.h"
#include "qv7/core/varint.h"
#include "qv7/json3/shred_derive_json.h"

namespace qv7::json3 {
namespace {

// Takes ints so that values from 0x80 to 0xff can be listed directly; as char elements they could
// be rejected as narrowing. Zero bytes are kept, which a plain string literal would not allow.
std::string b(std::initializer_list<int> bytes) {
  std::string s;
  for (int v : bytes) s += static_cast<char>(v);
  return s;
}

// A rules stream from (literals, sources) pairs.
std::string rules_stream(const std::vector<std::pair<std::vector<std::string>, std::vector<uint64_t>>>& rs) {
  // The layout is the rule count, then for each rule its literal count, each literal as length and
  // bytes, its source count and the source column ids. The two counts are written separately and
  // never compared, so tests can also build rules whose literals and sources do not fit together.
  std::string out;
  core::put_varint(out, rs.size());
  for (const auto& [lits, srcs] : rs) {
    core::put_varint(out, lits.size());
    for (const auto& l : lits) {
      core::put_varint(out, l.size());
      out += l;
    }
    core::put_varint(out, srcs.size());
    for (uint64_t s : srcs) core::put_varint(out, s);
  }
  return out;
}

// Defaults for one shredded line without a final line feed. The tape is empty and does not decode
// by itself, so a test has to supply one or expect an error. The fields are plain members, so a
// case changes just the streams it is about.
struct Set {
  std::string meta = b({1, 0});
  std::string flags = b({1});
  std::string tape;
  std::string keyvocab = "\"a\"\n\"b\"";
  // Rule 0 puts the content of column 0 between u/ and ?, rule 1 has no source, and rule 2 has one
  // literal fewer than the usual sources plus one. The quotes around a derived string are not in
  // the literals; the decoder adds them.
  std::string rules = rules_stream({{{"u/", "?"}, {0}}, {{"x"}, {}}, {{"L0", "L1"}, {0, 1}}});
  // Column 0 holds 1 and 2, column 1 holds true and "x".
  std::string value_index = b({2, 3, 8});
  std::string values = std::string("1\n2\0true\n\"x\"", 12);
  std::string verbatim;

  StreamMap map() const {
    StreamMap m;
    m.set("meta", meta);
    m.set("flags", flags);
    m.set("tape", tape);
    m.set("keyvocab", keyvocab);
    m.set("rules", rules);
    m.set("value_index", value_index);
    m.set("values", values);
    m.set("verbatim", verbatim);
    return m;
  }
};

std::string decode(const Set& s, uint64_t cap = kMaxDecodedBytes) { return ShredDeriveJSON().decode(s.map(), cap); }

TEST(Decode, RebuildsFromTokens) {
  struct Case {
    const char* what;
    std::function<void(Set&)> edit;
    std::string out;
  };
  // A token is one raw byte: 0 is a stored leaf and takes a column id, 1 an object with a member
  // count and a key id before each value, 2 an array with an element count, 3 a derived leaf with
  // a rule id. Other bytes act like 2, and 255 is not read as the start of a varint. In the rule 2
  // case the parts are L0, 1, L1, true and L1 again, because the missing closing literal is
  // replaced by the last one.
  const Case cases[] = {
      {"object with a nested array", [](Set& s) { s.tape = b({1, 2, 0, 0, 0, 1, 2, 2, 0, 1, 0, 1}); },
       "{\"a\":1,\"b\":[true,\"x\"]}"},
      {"empty object and array", [](Set& s) { s.tape = b({1, 1, 0, 2, 0}); }, "{\"a\":[]}"},
      {"token bytes 4 and 255 read as arrays", [](Set& s) { s.tape = b({4, 2, 255, 0, 0, 0}); }, "[[],1]"},
      {"flag byte 2 is shredded, trailing byte 2 is no newline",
       [](Set& s) {
         // A nonzero flag byte means shredded, whereas the trailing byte 2 does not add a line
         // feed.
         s.flags = b({2});
         s.meta = b({1, 2});
         s.tape = b({1, 0});
       },
       "{}"},
      {"derived leaf before any content: U+0000", [](Set& s) { s.tape = b({3, 0}); }, std::string("\"u/\0?\"", 6)},
      {"derived leaf after a stored number", [](Set& s) { s.tape = b({2, 2, 0, 0, 3, 0}); }, "[1,\"u/1?\"]"},
      {"derived leaf leaves cursors alone", [](Set& s) { s.tape = b({2, 3, 0, 0, 3, 0, 0, 0}); },
       std::string("[1,\"u/1?\",2]")},
      {"rule without sources", [](Set& s) { s.tape = b({3, 1}); }, "\"x\""},
      {"rule with as many literals as sources uses the last twice",
       [](Set& s) { s.tape = b({2, 3, 0, 0, 0, 1, 3, 2}); }, "[1,true,\"L01L1trueL1\"]"},
      {"string content is unescaped",
       [](Set& s) {
         // Column 0 is the six bytes of "a\"b", column 1 the single 0. The literal below is split
         // after the NUL so that the next digit does not become part of the escape. The derived
         // text takes a"b without escaping it again, so the output need not be valid JSON.
         s.value_index = b({2, 6, 1});
         s.values = std::string("\"a\\\"b\"\0" "0", 8);
         s.tape = b({2, 2, 0, 0, 3, 0});
       },
       "[\"a\\\"b\",\"u/a\"b?\"]"},
      {"verbatim lines and trailing newline",
       [](Set& s) {
         // The flags decide which stream supplies the next line: verbatim, tape, verbatim.
         s.meta = b({3, 1});
         s.flags = b({0, 1, 0});
         s.tape = b({1, 0});
         s.verbatim = "one\ntwo";
       },
       "one\n{}\ntwo\n"},
      {"an empty verbatim stream is one empty line", [](Set& s) { s.flags = b({0}); }, ""},
      {"zero lines with trailing flag",
       [](Set& s) {
         s.meta = b({0, 1});
         s.flags.clear();
       },
       "\n"},
      {"leftovers are ignored",
       [](Set& s) {
         // Surplus bytes behind the needed part of a stream are not an error; the decoder stops
         // once its line count is reached.
         s.meta = b({1, 0, 9, 9});
         s.flags = b({1, 1, 1});
         s.tape = b({1, 0, 7, 7, 7});
         s.verbatim = "unused";
       },
       "{}"},
  };
  for (const Case& c : cases) {
    Set s;
    c.edit(s);
    EXPECT_EQ(decode(s), c.out) << c.what;
  }
}

TEST(Decode, ContentCarriesOverToLaterLines) {
  Set s;
  s.meta = b({2, 0});
  s.flags = b({1, 1});
  // The first line stores 1 in column 0. The second has only a derived leaf, and it still sees
  // that 1, because contents are kept from line to line.
  s.tape = b({2, 1, 0, 0, 2, 1, 3, 0});
  EXPECT_EQ(decode(s), "[1]\n[\"u/1?\"]");
}

TEST(Decode, DamagedStreamsFailCleanly) {
  struct Case {
    const char* what;
    std::function<void(Set&)> edit;
    const char* kind;
  };
  // The kinds separate two sorts of damage: IndexError when an id or a read goes past what exists,
  // ValueError when the bytes themselves are malformed. An empty verbatim stream counts as one
  // empty line, so two verbatim lines are needed to run out of it. Column 0 has two values, so a
  // third read fails.
  const Case cases[] = {
      {"meta empty", [](Set& s) { s.meta.clear(); }, "ValueError"},
      {"meta without flag byte", [](Set& s) { s.meta = b({1}); }, "IndexError"},
      {"flags shorter than the line count", [](Set& s) { s.meta = b({2, 0}); s.tape = b({1, 0}); }, "IndexError"},
      {"too few verbatim lines", [](Set& s) { s.meta = b({2, 0}); s.flags = b({0, 0}); }, "IndexError"},
      {"tape ends where a token is due", [](Set& s) { s.tape = b({1, 1, 0}); }, "IndexError"},
      {"empty tape", [](Set& s) { s.tape.clear(); }, "IndexError"},
      {"varint cut in the tape", [](Set& s) { s.tape = b({1, 0x80}); }, "ValueError"},
      {"varint too long", [](Set& s) { s.tape = b({1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 1}); },
       "ValueError"},
      {"column id beyond the columns", [](Set& s) { s.tape = b({0, 2}); }, "IndexError"},
      {"column used up", [](Set& s) { s.tape = b({2, 3, 0, 0, 0, 0, 0, 0}); }, "IndexError"},
      {"key id beyond the keys", [](Set& s) { s.tape = b({1, 1, 2, 0, 0}); }, "IndexError"},
      {"rule id beyond the rules", [](Set& s) { s.tape = b({3, 3}); }, "IndexError"},
      {"rule with too few literals",
       [](Set& s) {
         // Two sources and one literal: the first source is preceded by a, but nothing is left to
         // precede the second. Being one literal short is tolerated, being two short is not.
         s.rules = rules_stream({{{"a"}, {0, 0}}});
         s.tape = b({3, 0});
       },
       "IndexError"},
      {"rule without literals",
       [](Set& s) {
         s.rules = rules_stream({{{}, {}}});
         s.tape = b({3, 0});
       },
       "IndexError"},
      {"rule literal runs past the end", [](Set& s) { s.rules = b({1, 1, 50, 'a', 'b'}); }, "ValueError"},
      {"rule count beyond the stream", [](Set& s) { s.rules = b({0xff, 0xff, 0xff, 0x7f}); }, "ValueError"},
      {"column count beyond the index", [](Set& s) { s.value_index = b({0xff, 0xff, 0x7f, 1}); }, "ValueError"},
      {"stored leaf that is not one string",
       [](Set& s) {
         // The last quote is escaped, so these five bytes open a string and never close it.
         s.value_index = b({1, 5});
         s.values = "\"ab\\\"";
         s.tape = b({0, 0});
       },
       "ValueError"},
      {"huge array count on a short tape", [](Set& s) { s.tape = b({2, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 3, 1}); },
       "IndexError"},
      {"huge line count", [](Set& s) { s.meta = b({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0}); s.tape = b({1, 0}); },
       "IndexError"},
      {"derived content above U+00FF",
       [](Set& s) {
         // The stored leaf is written without trouble; the error comes from the derived leaf,
         // whose content must fit in one byte per character.
         s.value_index = b({1, 8});
         s.values = "\"\\u0100\"";
         s.tape = b({2, 2, 0, 0, 3, 0});
       },
       "UnicodeEncodeError"},
  };
  for (const Case& c : cases) {
    Set s;
    c.edit(s);
    // The error is caught by its base class so that its kind can be compared. An exception of
    // another type would escape and fail the test.
    try {
      decode(s);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.what << ": " << e.what();
    }
  }
  for (std::string_view name : kStreamNames) {
    StreamMap m = Set().map();
    m.erase(std::string(name));
    // The default tape is empty and would give IndexError once it is read, so KeyError shows that
    // the absent stream is noticed first.
    EXPECT_THROW(ShredDeriveJSON().decode(m), KeyError) << name;
  }
}

TEST(Decode, WideContentThatNoRuleUsesIsFine) {
  Set s;
  s.value_index = b({1, 8});
  s.values = "\"\\u0100\"";
  // Content is converted only when a rule asks for it. Rule 2 also names column 1, which does not
  // exist here, and that does no harm while the rule is unused.
  s.tape = b({0, 0});
  EXPECT_EQ(decode(s), "\"\\u0100\"");
}

TEST(Decode, DeepTapesEndInOneErrorWithBoundedStack) {
  // Far deeper than any call stack: the walker keeps its own stack and
  // refuses nesting beyond its limit.
  std::string arrays;
  // Each pair opens an array with one element, and nothing closes the nesting. The depth error
  // must therefore come before the one for a tape that has run out. The object version needs a
  // third byte for the key id.
  for (size_t i = 0; i < kMaxTapeDepth + 10; ++i) arrays += b({2, 1});
  std::string objects;
  for (size_t i = 0; i < kMaxTapeDepth + 10; ++i) objects += b({1, 1, 0});
  for (const std::string* tape : {&arrays, &objects}) {
    Set s;
    s.tape = *tape;
    try {
      decode(s);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("deeper"), std::string::npos) << e.what();
    }
  }
  // Deep but cut short: the tape runs out first.
  Set cut;
  // Two bytes per level make this 100,000 levels, a depth the next case shows to be accepted.
  cut.tape = arrays.substr(0, 200'000);
  EXPECT_THROW(decode(cut), IndexError);
  // Deep and complete, within the limit.
  Set deep;
  const size_t levels = 100'000;
  deep.tape.clear();
  for (size_t i = 0; i < levels; ++i) deep.tape += b({2, 1});
  // The innermost array is empty, which ends the nesting and accounts for the extra bracket in the
  // expected text.
  deep.tape += b({2, 0});
  deep.flags = b({1});
  EXPECT_EQ(decode(deep), std::string(levels + 1, '[') + std::string(levels + 1, ']'));
}

TEST(Decode, OutputIsCapped) {
  Set s;
  s.rules = rules_stream({{{std::string(1000, 'z')}, {}}});
  // The count is a varint with the low seven bits first: 0x68 is 104, plus 7 times 128, gives
  // 1000.
  s.tape = b({2, 0xe8, 0x07});  // 1000 derived leaves of 1002 bytes each
  for (int i = 0; i < 1000; ++i) s.tape += b({3, 0});
  // The 1000 leaves need 999 commas and two brackets, 1,003,001 bytes in total. Each leaf takes
  // two bytes of tape and yields 1002, so the size of the input says little about the size of the
  // output.
  EXPECT_EQ(decode(s).size(), 1000u * 1002 + 999 + 2);
  try {
    // The same tape with a ceiling about a tenth of that size must stop with an error instead of
    // returning a shortened text.
    decode(s, 100'000);
    ADD_FAILURE() << "no error";
  } catch (const QV7Error& e) {
    EXPECT_NE(std::string(e.what()).find("ceiling"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv7::json3
