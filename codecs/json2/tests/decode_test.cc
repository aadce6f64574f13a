// ShredJSON decoding of hand-made stream sets: what the decoder accepts
// without looking, the failures of damaged stream sets, and deep trees.
#include <gtest/gtest.h>

#include <functional>

#include "qv7/common/errors.h"
#include "qv7/json2/shred_json.h"

namespace qv7::json2 {
namespace {

using Bytes = std::string;

// The three-line example: {"id":7,"tags":["x","y"],"m":{}}, a verbatim
// line, {"id":8,"tags":[]}, each ended by a line feed.
StreamMap example() {
  StreamMap m;
  m.set("meta", Bytes("\x03\x01", 2));
  m.set("flags", Bytes("\x01\x00\x01", 3));
  // The first tree is an object of three members: key 0 with a leaf of column 0, key 1 with an
  // array of two leaves of column 1, key 2 with an empty object. The second tree starts at offset
  // 15. Cases below patch this tape by offset, so moving a byte here changes what they test.
  m.set("tape", Bytes("\x01\x03\x00\x00\x00\x01\x02\x02\x00\x01\x00\x01\x02\x01\x00"
                      "\x01\x02\x00\x00\x00\x01\x02\x00",
                      23));
  m.set("keyvocab", "\"id\"\n\"tags\"\n\"m\"");
  // Two columns of 3 and 7 bytes; with the zero byte between them they make up the 11 bytes of
  // "values".
  m.set("value_index", Bytes("\x02\x03\x07", 3));
  // The explicit length is needed: built from the bare literal, the string would end at the zero
  // byte and lose column 1.
  m.set("values", Bytes("7\n8\0\"x\"\n\"y\"", 11));
  m.set("verbatim", "plain text");
  return m;
}

const std::string kExampleText = "{\"id\":7,\"tags\":[\"x\",\"y\"],\"m\":{}}\nplain text\n{\"id\":8,\"tags\":[]}\n";

// One shredded line from `tape` over one column holding `values`.
StreamMap one_line(Bytes tape, Bytes keys = "\"k\"", Bytes index = Bytes("\x01\x01", 2), Bytes values = "1") {
  StreamMap m;
  // One line and no final line feed, so the texts expected from this helper end right after the
  // tree.
  m.set("meta", Bytes("\x01\x00", 2));
  m.set("flags", Bytes("\x01", 1));
  m.set("tape", std::move(tape));
  m.set("keyvocab", std::move(keys));
  m.set("value_index", std::move(index));
  m.set("values", std::move(values));
  m.set("verbatim", "");
  return m;
}

std::string decode(const StreamMap& m) { return ShredJSON().decode(m); }

TEST(Json2Decode, AcceptedForms) {
  struct Case {
    const char* what;
    std::function<void(StreamMap&)> change;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](StreamMap&) {}, kExampleText},
      {"zero lines", [](StreamMap& m) { m.set("meta", Bytes("\x00\x00", 2)); }, ""},
      {"zero lines, trailing LF", [](StreamMap& m) { m.set("meta", Bytes("\x00\x01", 2)); }, "\n"},
      {"trailing byte other than 1", [](StreamMap& m) { m.set("meta", Bytes("\x03\x02", 2)); },
       kExampleText.substr(0, kExampleText.size() - 1)},
      {"flags byte 2 shreds", [](StreamMap& m) { m.set("flags", Bytes("\x02\x00\x07", 3)); }, kExampleText},
      {"bytes appended to every stream",
       [](StreamMap& m) {
         // The extra bytes lie past what the counts ask for: three lines, three flags, two trees,
         // two column lengths.
         for (const char* s : {"meta", "flags", "tape", "value_index"}) m.at(s) += Bytes("\x05\x00\x01", 3);
         m.at("values") += "\0junk";
       },
       kExampleText},
      {"separator byte not zero", [](StreamMap& m) { m.at("values")[3] = 'Z'; }, kExampleText},
      {"token 7 is an array",
       [](StreamMap& m) {
         // Offsets 6 and 21 hold the array tokens of the two trees; the unchanged result pins that
         // 7 and 9 open arrays just as 2 does.
         m.at("tape")[6] = 7;
         m.at("tape")[21] = 9;
       },
       kExampleText},
      {"two verbatim lines in order",
       [](StreamMap& m) {
         // Verbatim lines at both ends. Their stream is split at the line feed alone, so the first
         // keeps its carriage return, and the trailing byte 0 leaves the text without a final line
         // feed.
         m.set("meta", Bytes("\x04\x00", 2));
         m.set("flags", Bytes("\x00\x01\x01\x00", 4));
         m.set("verbatim", "first\r\n\xc3\xa9 last");
       },
       "first\r\n{\"id\":7,\"tags\":[\"x\",\"y\"],\"m\":{}}\n{\"id\":8,\"tags\":[]}\n\xc3\xa9 last"},
  };
  for (const Case& c : cases) {
    StreamMap m = example();
    c.change(m);
    EXPECT_EQ(decode(m), c.expect) << c.what;
  }
}

TEST(Json2Decode, NoTreesNoLeaves) {
  // An empty verbatim stream still stands for one empty line: with flag 0 the text is empty, and a
  // single line feed once the trailing byte is 1.
  StreamMap m = one_line("", "", Bytes("\x00", 1), "");
  m.set("meta", Bytes("\x01\x00", 2));
  m.set("flags", Bytes("\x00", 1));
  EXPECT_EQ(decode(m), "");
  m.set("meta", Bytes("\x01\x01", 2));
  EXPECT_EQ(decode(m), "\n");
  EXPECT_EQ(decode(one_line(Bytes("\x01\x00", 2), "", Bytes("\x00", 1), "")), "{}");
  EXPECT_EQ(decode(one_line(Bytes("\x01\x01\x00\x02\x00", 5))), "{\"k\":[]}");
  // Declared columns with no bytes each hold one empty leaf.
  EXPECT_EQ(decode(one_line(Bytes("\x02\x02\x00\x00\x00\x01", 6), "", Bytes("\x02\x05\x05", 3), "")), "[,]");
  // Both leaves name column 0 here, and its single empty text is used up by the first.
  EXPECT_THROW(decode(one_line(Bytes("\x02\x02\x00\x00\x00\x00", 6), "", Bytes("\x02\x05\x05", 3), "")),
               IndexError);
  // One column: the blob alone, whatever follows it.
  EXPECT_EQ(decode(one_line(Bytes("\x00\x00", 2), "", Bytes("\x01\x02", 2), Bytes("12\0003", 4))), "12");
}

TEST(Json2Decode, DamagedStreamSets) {
  struct Case {
    const char* what;
    std::function<void(StreamMap&)> change;
    // Holds the whole assertion because EXPECT_THROW needs the exception type at compile time; the
    // lambdas below fix one type each.
    std::function<void(const StreamMap&)> expect_throw;
  };
  auto index_error = [](const StreamMap& m) { EXPECT_THROW(decode(m), IndexError); };
  auto value_error = [](const StreamMap& m) { EXPECT_THROW(decode(m), ValueError); };
  auto unicode_error = [](const StreamMap& m) { EXPECT_THROW(decode(m), UnicodeError); };
  // IndexError is expected where an id, count or cursor runs past its list, ValueError where a
  // varint cannot be read, UnicodeError where bytes are not UTF-8. Cutting the tape to 21 bytes
  // drops the last array token after its key, while cutting it to 1 leaves an object token without
  // its count.
  const std::vector<Case> cases = {
      {"meta without trailing byte", [](StreamMap& m) { m.set("meta", Bytes("\x03", 1)); }, index_error},
      {"meta empty", [](StreamMap& m) { m.set("meta", ""); }, value_error},
      {"meta varint too long", [](StreamMap& m) { m.set("meta", Bytes(10, '\xff') + "\x01\x01"); }, value_error},
      {"flags short", [](StreamMap& m) { m.set("flags", Bytes("\x01\x00", 2)); }, index_error},
      {"line count past flags", [](StreamMap& m) { m.set("meta", Bytes("\xff\xff\xff\xff\x0f\x00", 6)); },
       index_error},
      {"more verbatim lines than entries", [](StreamMap& m) { m.set("flags", Bytes("\x00\x00\x01", 3)); },
       index_error},
      {"tape ends before a token", [](StreamMap& m) { m.at("tape").resize(21); }, index_error},
      {"tape cut inside a varint", [](StreamMap& m) { m.at("tape").resize(1); }, value_error},
      {"column id past the columns", [](StreamMap& m) { m.at("tape")[4] = 2; }, index_error},
      {"huge column id", [](StreamMap& m) { m.at("tape").replace(4, 1, Bytes("\xff\xff\xff\xff\xff\xff\x7f")); },
       index_error},
      {"key id past the keys", [](StreamMap& m) { m.at("tape")[2] = 3; }, index_error},
      {"a column used up", [](StreamMap& m) { m.at("tape")[19] = 1; }, index_error},
      {"value_index cut", [](StreamMap& m) { m.set("value_index", Bytes("\x02\x03", 2)); }, value_error},
      {"value_index with a huge count", [](StreamMap& m) { m.set("value_index", Bytes("\xff\xff\xff\xff\x0f\x01")); },
       value_error},
      {"keyvocab not UTF-8", [](StreamMap& m) { m.set("keyvocab", "\"id\"\n\"\xc3\""); }, unicode_error},
      {"verbatim not UTF-8", [](StreamMap& m) { m.set("verbatim", "\xed\xa0\x80"); }, unicode_error},
      {"blob overlong form", [](StreamMap& m) { m.set("values", Bytes("7\n8\0\xc0\xaf\n\"y\"", 10)); }, unicode_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamMap m = example();
    c.change(m);
    c.expect_throw(m);
  }
  // A blob length that ends inside a multi-byte character, whatever follows.
  EXPECT_THROW(decode(one_line(Bytes("\x00\x00", 2), "", Bytes("\x01\x01", 2), "\xc3\xa9")), UnicodeError);
  for (const char* name : kStreamNames) {
    StreamMap m = example();
    m.erase(name);
    // Caught by hand instead of with EXPECT_THROW because the message must also name the missing
    // stream.
    try {
      decode(m);
      ADD_FAILURE() << name;
    } catch (const KeyError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

TEST(Json2Decode, OutputCeiling) {
  // A key used a million times by a tape of two bytes a member.
  Bytes tape = "\x01\x80\x89\x7a";
  // Key 0 with an empty array. Each member writes 1,005 bytes plus a comma, so the text passes the
  // 1 MiB limit near member 1,043, long before the tape ends.
  for (int i = 0; i < 1000000; ++i) tape += Bytes("\x00\x02\x00", 3);
  StreamMap m = one_line(tape, "\"" + std::string(1000, 'k') + "\"");
  EXPECT_THROW(ShredJSON().decode(m, uint64_t{1} << 20), QV7Error);
}

TEST(Json2Decode, DeepTrees) {
  for (size_t depth : {size_t{100000}, size_t{1000000}}) {
    Bytes tape("\x01\x01\x00", 3);
    // An array of one item, so each turn adds one level; the two bytes after the loop are the
    // innermost leaf.
    for (size_t i = 0; i < depth; ++i) tape += Bytes("\x02\x01", 2);
    tape += Bytes("\x00\x00", 2);
    const std::string out = decode(one_line(tape));
    EXPECT_EQ(out, "{\"k\":" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}");
    // The same tree cut short fails cleanly at any depth.
    EXPECT_THROW(decode(one_line(tape.substr(0, tape.size() - 2))), IndexError);
  }
}

}  // namespace
}  // namespace qv7::json2
