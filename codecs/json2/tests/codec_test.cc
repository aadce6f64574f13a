// ShredJSON encoding: exact streams, which lines are shredded, the line
// limit, strict UTF-8 input, and round trips on real and hand-written NDJSON.
#include <gtest/gtest.h>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/json2/shred_json.h"

namespace qv7::json2 {
namespace {

std::string data_path(const std::string& name) { return std::string(QV7_TEST_DATA_DIR) + "/" + name; }

// encode reads from a path only, so the text goes through a temporary file. The result holds its
// own strings and outlives that file.
EncodeResult encode_text(std::string_view text, std::optional<int64_t> max_lines = std::nullopt) {
  TempFile f(".ndjson");
  f.write(text);
  f.close();
  return ShredJSON().encode(f.path(), max_lines);
}

std::string h(std::string_view bytes) { return to_hex(bytes); }

// The outer object is a level too: nested(1) is {"a":[]}, two levels deep, and
// nested(kMaxJsonDepth - 1) reaches exactly kMaxJsonDepth.
std::string nested(size_t depth) { return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

TEST(Json2Encode, ThreeLineExampleStreams) {
  EncodeResult r = encode_text("{\"id\":7,\"tags\":[\"x\",\"y\"],\"m\":{}}\nplain text\n{\"id\":8,\"tags\":[]}\n");
  std::vector<std::string> names;
  for (const auto& kv : r.streams) names.push_back(kv.first);
  EXPECT_EQ(names, std::vector<std::string>(kStreamNames.begin(), kStreamNames.end()));
  EXPECT_EQ(h(r.streams.at("meta")), "03 01");
  EXPECT_EQ(h(r.streams.at("flags")), "01 00 01");
  // 01 03 opens an object of three members. 00 00 00 is key 0 with a leaf of column 0; 01 02 02 is
  // key 1 with an array of two, followed by two leaves 00 01; 02 01 00 is key 2 with an empty
  // object. The plain line leaves no trace here, so the next 01 02 starts the third line's object.
  EXPECT_EQ(h(r.streams.at("tape")), "01 03 00 00 00 01 02 02 00 01 00 01 02 01 00 01 02 00 00 00 01 02 00");
  EXPECT_EQ(r.streams.at("keyvocab"), "\"id\"\n\"tags\"\n\"m\"");
  // Two columns, of 3 and 7 bytes.
  EXPECT_EQ(h(r.streams.at("value_index")), "02 03 07");
  // The length is given because the text holds a zero byte, the separator between the columns, at
  // which a plain literal would end.
  EXPECT_EQ(r.streams.at("values"), std::string("7\n8\0\"x\"\n\"y\"", 11));
  EXPECT_EQ(r.streams.at("verbatim"), "plain text");
  EXPECT_EQ(r.stats.dump(), R"({"lines":3,"structured":2,"verbatim":1,"columns":2,"keys":3})");
  EXPECT_EQ(ShredJSON().decode(r.streams), r.original);
}

TEST(Json2Encode, WhichLinesAreShredded) {
  struct Case {
    std::string line;
    bool shredded;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {"{\"a\":{\"b\":[1,{\"c\":null}]},\"d\":\"caf\xc3\xa9\"}", true},
      {"{\"\xe6\x97\xa5\":\"\xf0\x9f\x98\x80\"}", true},  // non-ASCII written as itself
      {"{\"s\":\"\\u001f\\n\\\"\"}", true},
      {"{\"s\":\"\\u00e9\"}", false},  // an escape the writer would not use
      {"{\"a\": 1}", false},
      {" {\"a\":1}", false},
      {"{\"a\":1} ", false},
      {"{\"a\":1}\r", false},
      {"{\"a\":1,\"a\":2}", false},  // a repeated name
      {"{\"a\":1", false},
      {"[1,2]", false},
      {"\"text\"", false},
      {"42", false},
      {"", false},
      {"\xef\xbb\xbf{\"a\":1}", false},  // a byte order mark is part of the line
      {nested(json3::kMaxJsonDepth - 1), true},
      {nested(100000), false},  // deeper than the reader reads: verbatim, never a crash
  };
  for (const Case& c : cases) {
    EncodeResult r = encode_text(c.line + "\n");
    EXPECT_EQ(r.streams.at("flags"), std::string(1, c.shredded ? '\1' : '\0')) << c.line.substr(0, 60);
    // An empty line leaves this stream empty as well, so only its flag tells it from a shredded
    // line.
    EXPECT_EQ(r.streams.at("verbatim"), c.shredded ? "" : c.line) << c.line.substr(0, 60);
    EXPECT_EQ(ShredJSON().decode(r.streams), c.line + "\n") << c.line.substr(0, 60);
  }
}

TEST(Json2Encode, KeysAndColumnsByNameAndPath) {
  // One name at two depths: one key, two columns. One path holding a string
  // and a number: one column. Ids by first sight, depth first.
  EncodeResult r = encode_text("{\"a\":{\"a\":1},\"b\":\"x\"}\n{\"b\":2,\"c\":[{\"a\":3}]}\n");
  EXPECT_EQ(r.streams.at("keyvocab"), "\"a\"\n\"b\"\n\"c\"");
  // The middle column holds "x", a line feed and 2, which is 5 bytes; the other two hold a single
  // digit each.
  EXPECT_EQ(h(r.streams.at("value_index")), "03 01 05 01");
  // The literal is split before the 3 because "\03" would be read as one octal escape.
  EXPECT_EQ(r.streams.at("values"), std::string("1\0\"x\"\n2\0" "3", 9));
  EXPECT_EQ(r.stats["columns"].get<uint64_t>(), 3u);
  // Paths that meet: a root name holding "/" and a nested member share a column.
  EncodeResult m = encode_text("{\"a/b\":1}\n{\"a\":{\"b\":2}}\n");
  // One column of 3 bytes: 1, a line feed and 2. Sharing does no harm, since decoding relies only
  // on the order within a column.
  EXPECT_EQ(h(m.streams.at("value_index")), "01 03");
}

TEST(Json2Encode, LinesAndTheLineLimit) {
  struct Case {
    std::string text;
    std::optional<int64_t> limit;
    std::string meta, flags, original;
  };
  const std::string three = "{}\nx\n{\"a\":1}\n";
  // meta holds the number of lines kept, then the final line feed flag. An empty file and a lone
  // line feed both have one empty line and differ only in that flag, 01 00 against 01 01.
  const std::vector<Case> cases = {
      {"", std::nullopt, "01 00", "00", ""},
      {"\n", std::nullopt, "01 01", "00", "\n"},
      {"{}\nx", std::nullopt, "02 00", "01 00", "{}\nx"},
      {three, std::nullopt, "03 01", "01 00 01", three},
      {three, 0, "00 01", "", "\n"},
      {"{}\nx", 0, "00 00", "", ""},
      {three, 2, "02 01", "01 00", "{}\nx\n"},
      {three, 99, "03 01", "01 00 01", three},
      {three, -1, "02 01", "01 00", "{}\nx\n"},
      {three, -5, "00 01", "", "\n"},
  };
  for (const Case& c : cases) {
    EncodeResult r = encode_text(c.text, c.limit);
    const std::string label = c.text + "|" + (c.limit ? std::to_string(*c.limit) : "none");
    EXPECT_EQ(h(r.streams.at("meta")), c.meta) << label;
    EXPECT_EQ(h(r.streams.at("flags")), c.flags) << label;
    EXPECT_EQ(r.original, c.original) << label;
    EXPECT_EQ(ShredJSON().decode(r.streams), c.original) << label;
  }
  EncodeResult empty = encode_text("");
  EXPECT_EQ(empty.stats.dump(), R"({"lines":1,"structured":0,"verbatim":1,"columns":0,"keys":0})");
}

TEST(Json2Encode, InputMustBeStrictUtf8) {
  // In turn: a byte that UTF-8 never uses, an overlong form, a surrogate, a code point above
  // U+10FFFF and a sequence cut off by the end of the file. The last one follows a good line, and
  // the whole input is still refused.
  for (const std::string bad : {"{\"a\":\"\xff\"}\n", "\xc0\xaf\n", "{\"s\":\"\xed\xa0\x80\"}\n",
                                "\xf4\x90\x80\x80\n", "ok\n\xe2\x82"}) {
    EXPECT_THROW(encode_text(bad), UnicodeError) << h(bad);
  }
  EXPECT_THROW(ShredJSON().encode("/nonexistent/dir/file.ndjson"), Error);
}

TEST(Json2Encode, AnObjectServesEachCallAfresh) {
  ShredJSON c;
  TempFile a(".ndjson"), b(".ndjson");
  a.write("{\"x\":1}\n");
  a.close();
  b.write("{\"y\":2}\n");
  b.close();
  c.encode(a.path());
  EncodeResult r = c.encode(b.path());
  EXPECT_EQ(r.streams.at("keyvocab"), "\"y\"");
  // With tables left over from the first file, "y" would get key 1 and column 1, and the tape
  // would read 01 01 01 00 01.
  EXPECT_EQ(h(r.streams.at("tape")), "01 01 00 00 00");
}

TEST(Json2RoundTrip, SampleFilesAndConformanceCorpus) {
  struct Case {
    const char* file;
    // Keeping every line verbatim would also pass the round trip, so this floor makes sure that
    // lines really are shredded.
    uint64_t min_shredded;
  };
  for (const Case& c : {Case{"gharchive_30.ndjson", 30}, Case{"zeek_smtp_150.ndjson", 150},
                        Case{"conformance.ndjson", 20}}) {
    EncodeResult r = ShredJSON().encode(data_path(c.file));
    EXPECT_EQ(r.original, read_file(data_path(c.file)));
    EXPECT_GE(r.stats["structured"].get<uint64_t>(), c.min_shredded) << c.file;
    EXPECT_EQ(ShredJSON().decode(r.streams), r.original) << c.file;
    // The limits cut inside the file from both ends: -3 drops the last three lines.
    for (int64_t limit : {1, 7, -3}) {
      EncodeResult p = ShredJSON().encode(data_path(c.file), limit);
      EXPECT_EQ(ShredJSON().decode(p.streams), p.original) << c.file << " " << limit;
    }
  }
}

}  // namespace
}  // namespace qv7::json2
