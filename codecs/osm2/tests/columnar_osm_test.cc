/*
 * Pins the byte layout and the failure behaviour of ColumnarOSM, which turns OSM XML text into 31
 * named streams and back. Encoder tests go through encode_text, which hands the text over as a
 * temporary file, and round_trip, which decodes with a second object so that nothing but the
 * streams links the two sides. Crafted stream sets mostly start from base(), which holds no
 * elements, and overwrite single streams; error_of turns the outcome into a string to compare. Two
 * tests with fixed random seeds cover damaged stream sets and shuffled documents.
 */
#include "qv7/osm2/columnar_osm.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/common/pyfmt.h"
#include "qv7/core/varint.h"
#include "damage.h"

namespace qv7::osm2 {
namespace {

std::string hex(std::string_view h) { return from_hex(h); }

// encode reads from a path, so the text goes through a temporary file that is closed before encode
// opens it and exists until encode has returned.
EncodeResult encode_text(ColumnarOSM& c, const std::string& text, std::optional<int64_t> max_lines = std::nullopt) {
  TempFile f(".osm");
  f.write(text);
  f.close();
  return c.encode(f.path(), max_lines);
}

struct RoundTrip {
  EncodeResult r;
  std::string decoded;
};

// The decoder is a fresh object: a value that the encoder kept in its own state but left out of
// the streams would show up as a mismatch here.
RoundTrip round_trip(const std::string& text, std::optional<int64_t> max_lines = std::nullopt) {
  ColumnarOSM enc;
  RoundTrip t{encode_text(enc, text, max_lines), ""};
  ColumnarOSM dec;
  t.decoded = dec.decode(t.r.streams);
  return t;
}

std::string fixture(const char* name) { return read_file(std::string(OSM_FIXTURE_DIR) + "/" + name); }

// Small enough to encode by hand, yet it holds nodes with and without a body, a multi-byte tag
// value, an empty role, and node references that step backwards (12 in the first way, then 11 in
// the second).
const std::string kWorked =
    "<osm>\n"
    "  <node id=\"10\" version=\"1\" timestamp=\"1970-01-01T00:00:10Z\" lat=\"0.000001\" lon=\"-0.0000005\">\n"
    "    <tag k=\"name\" v=\"Caf\xC3\xA9\"/>\n"
    "  </node>\n"
    "  <node id=\"12\" version=\"3\" timestamp=\"1970-01-01T00:01:40Z\" lat=\"0.0000011\" lon=\"-0.0000005\"/>\n"
    "  <way id=\"100\" version=\"1\" timestamp=\"1970-01-01T00:00:10Z\">\n"
    "    <nd ref=\"10\"/>\n"
    "    <nd ref=\"12\"/>\n"
    "    <tag k=\"highway\" v=\"path\"/>\n"
    "    <tag k=\"name\" v=\"A\"/>\n"
    "  </way>\n"
    "  <way id=\"101\" version=\"1\" timestamp=\"1970-01-01T00:00:10Z\">\n"
    "    <nd ref=\"11\"/>\n"
    "  </way>\n"
    "  <relation id=\"7\" version=\"2\" timestamp=\"1970-01-01T00:00:10Z\">\n"
    "    <member type=\"way\" ref=\"100\" role=\"outer\"/>\n"
    "    <member type=\"node\" ref=\"10\" role=\"\"/>\n"
    "  </relation>\n"
    "</osm>\n";

// An element with its children takes one opcode: 1 for a node, 2 for a way, 3 for a relation, and
// 0 for verbatim text, here the two osm tags. Closing tags therefore leave no trace in the
// streams. Tag keys and roles are stored once, as a count and NUL-terminated strings, and referred
// to by index; w_tagkey "01 00" means highway, then name.
TEST(Osm2Encode, WorkedExample) {
  RoundTrip t = round_trip(kWorked);
  // Ids, timestamps, coordinates and references are zigzag varints of the difference from the
  // previous value, starting at 0. Node ids 10 and 12 give 20 and 4, hence "14 04"; timestamps 10
  // and 100 give 20 and 180, hence "14 B4 01". Coordinates are scaled by 10^7 first, so -0.0000005
  // is -5 and becomes 09. Node references carry on across ways: 10, 12, 11 give "14 04 01".
  // Versions and counts are plain varints.
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"meta", "01"},
      {"opcodes", "00 01 01 02 02 03 00"},
      {"tag_keys", "02 6E 61 6D 65 00 68 69 67 68 77 61 79 00"},
      {"roles", "02 6F 75 74 65 72 00 00"},
      {"verbatim", "05 3C 6F 73 6D 3E 06 3C 2F 6F 73 6D 3E"},
      {"n_id", "14 04"},
      {"n_ver", "01 03"},
      {"n_ts", "14 B4 01"},
      {"n_lat", "14 02"},
      {"n_lon", "09 00"},
      {"n_tagcnt", "01 00"},
      {"n_tagkey", "00"},
      {"n_tagval", "05 43 61 66 C3 A9"},
      {"w_id", "C8 01 02"},
      {"w_ver", "01 01"},
      {"w_ts", "14 00"},
      {"w_ndcnt", "02 01"},
      {"w_ndref", "14 04 01"},
      {"w_tagcnt", "02 00"},
      {"w_tagkey", "01 00"},
      {"w_tagval", "04 70 61 74 68 01 41"},
      {"r_id", "0E"},
      {"r_ver", "02"},
      {"r_ts", "14"},
      {"r_memcnt", "02"},
      {"r_memtype", "01 00"},
      {"r_memref", "C8 01 B3 01"},
      {"r_memrole", "00 01"},
      {"r_tagcnt", "00"},
      {"r_tagkey", ""},
      {"r_tagval", ""},
  };
  // Must be an ASSERT: the loop below indexes expected and kColumnarStreams by position, and a
  // surplus stream would run past their ends.
  ASSERT_EQ(t.r.streams.size(), 31u);
  size_t i = 0;
  for (const auto& [name, bytes] : t.r.streams) {
    // The order of the streams is checked along with their names, since the iteration position has
    // to match both tables.
    EXPECT_EQ(name, kColumnarStreams[i]);
    EXPECT_EQ(name, expected[i].first);
    EXPECT_EQ(bytes, hex(expected[i].second)) << name;
    ++i;
  }
  EXPECT_EQ(py_repr(t.r.stats), "{'verbatim': 2, 'nodes': 2, 'ways': 2, 'relations': 1}");
  EXPECT_EQ(t.r.original, kWorked);
  EXPECT_EQ(t.decoded, kWorked);
}

TEST(Osm2Encode, SmallInputs) {
  struct Case {
    std::string text;
    std::optional<int64_t> max_lines;
    std::string meta, opcodes, verbatim, original, stats;
  };
  // A negative limit drops lines from the end: -2 on three lines keeps one. The trailing-newline
  // flag still describes the whole input, so a limit of 0 on text that ends in a newline leaves
  // "\n" as the original. Empty text still counts as one empty verbatim entry, while a limit of 0
  // gives no entry and empty stats.
  const std::vector<Case> cases = {
      {"", std::nullopt, "00", "00", "00", "", "{'verbatim': 1}"},
      {"\n", std::nullopt, "01", "00", "00", "\n", "{'verbatim': 1}"},
      {kWorked, 0, "01", "", "", "\n", "{}"},
      {"a\nb\nc", 2, "00", "00 00", "01 61 01 62", "a\nb", "{'verbatim': 2}"},
      {"a\nb\nc\n", -2, "01", "00", "01 61", "a\n", "{'verbatim': 1}"},
  };
  for (const Case& c : cases) {
    RoundTrip t = round_trip(c.text, c.max_lines);
    SCOPED_TRACE(repr_bytes(c.text));
    EXPECT_EQ(t.r.streams.at("meta"), hex(c.meta));
    EXPECT_EQ(t.r.streams.at("opcodes"), hex(c.opcodes));
    EXPECT_EQ(t.r.streams.at("verbatim"), hex(c.verbatim));
    EXPECT_EQ(t.r.streams.at("tag_keys"), hex("00"));
    EXPECT_EQ(t.r.streams.at("n_id"), "");
    EXPECT_EQ(t.r.original, c.original);
    EXPECT_EQ(t.decoded, c.original);
    EXPECT_EQ(py_repr(t.r.stats), c.stats);
  }
}

// A value becomes typed only if decoding would print the same characters again; 49.6116000 would
// lose its zeros and 007 its leading ones, so such elements are kept as text.
TEST(Osm2Encode, NonCanonicalValuesStayVerbatimAndRoundTrip) {
  std::string ts = "2020-01-01T00:00:00Z";
  auto node = [&](const std::string& id, const std::string& ver, const std::string& t, const std::string& lat) {
    return "  <node id=\"" + id + "\" version=\"" + ver + "\" timestamp=\"" + t + "\" lat=\"" + lat + "\" lon=\"6\"/>\n";
  };
  // Three of the twelve nodes are typed: the two at the ends of the int64 id range and the one
  // with latitude 0.5. The NUL in the role cannot be stored in a NUL-terminated vocabulary, and it
  // is appended as a std::string because a plain literal would end there. The way has no closing
  // tag.
  std::string doc = "<osm>\r\n" + node("1", "1", ts, "49.6116000") + node("007", "1", ts, "1") +
                    node("1", "-1", ts, "1") + node("1", "x", ts, "1") + node("1", "1", "2012-3-4T5:6:7Z", "1") +
                    node("1", "1", "bad", "1") + node("1", "1", ts, "+1") + node("1", "1", ts, "1e-7") +
                    node("1", "1", ts, "inf") + node("9223372036854775807", "1", ts, "-90") +
                    node("-9223372036854775808", "18446744073709551615", ts, "90") + node("5", "1", ts, "0.5") +
                    "  <relation id=\"1\" version=\"1\" timestamp=\"" + ts + "\">\n    <member type=\"way\" ref=\"1\" role=\"a" +
                    std::string(1, '\0') + "\"/>\n  </relation>\n" + "  <way id=\"1\" version=\"1\" timestamp=\"" + ts +
                    "\">\n    <nd ref=\"1\"/>\n" + "</osm>";
  RoundTrip t = round_trip(doc);
  EXPECT_EQ(t.decoded, doc);
  // Nineteen lines give fifteen entries. The header and nine nodes take ten of the twelve verbatim
  // entries, so the last six lines share two: a verbatim entry can span several lines.
  EXPECT_EQ(py_repr(t.r.stats), "{'verbatim': 12, 'nodes': 3}");
  // An element that falls back to verbatim must not leave its role in the vocabulary.
  EXPECT_TRUE(t.r.streams.at("roles") == hex("00"));
}

// Reusing one encoder must give the same streams as a new one; a key left over from the first
// document would also shift the indexes of later keys.
TEST(Osm2Encode, CountsStartAfreshPerEncode) {
  std::string a = "  <way id=\"1\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\">\n    <tag k=\"only_a\" v=\"1\"/>\n  </way>\n";
  std::string b = "  <way id=\"1\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\">\n    <tag k=\"only_b\" v=\"1\"/>\n  </way>\n";
  ColumnarOSM c;
  encode_text(c, a);
  EncodeResult second = encode_text(c, b);
  EXPECT_EQ(second.streams.at("tag_keys"), core::encode_vocab({"only_b"}));
  ColumnarOSM fresh;
  EXPECT_EQ(encode_text(fresh, b).streams, second.streams);
}

TEST(Osm2Fixtures, RoundTrip) {
  for (const char* name : {"josm_cut.osm", "canonical.osm"}) {
    std::string text = fixture(name);
    RoundTrip t = round_trip(text);
    EXPECT_EQ(t.decoded, text) << name;
  }
  RoundTrip canon = round_trip(fixture("canonical.osm"));
  EXPECT_EQ(py_repr(canon.r.stats), "{'verbatim': 3, 'nodes': 500, 'ways': 60, 'relations': 8}");
  // The limit counts lines, not elements, and the result is compared with the shortened original
  // instead of the fixture.
  RoundTrip cut = round_trip(fixture("canonical.osm"), 777);
  EXPECT_EQ(cut.decoded, cut.r.original);
}

// ---- decoding crafted stream sets -----------------------------------------

StreamMap base() {
  StreamMap s;
  for (std::string_view n : kColumnarStreams) s.set(std::string(n), "");
  s.set("meta", hex("00"));
  s.set("tag_keys", hex("00"));
  s.set("roles", hex("00"));
  return s;
}

// Returns "kind: message" for a library error and an empty string on success; other exception
// types pass through and fail the test.
std::string error_of(const StreamMap& s, uint64_t limit = osm::kMaxDecodedBytes) {
  ColumnarOSM c;
  c.set_max_decoded_bytes(limit);
  try {
    c.decode(s);
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "";
}

TEST(Osm2Decode, WorkedStreamsAndQuirks) {
  ColumnarOSM c;
  StreamMap s = round_trip(kWorked).r.streams;
  EXPECT_EQ(c.decode(s), kWorked);
  // A flag byte of 2 gives no final newline, so the output is one byte shorter than the document.
  s.set("meta", hex("02"));
  EXPECT_EQ(c.decode(s), kWorked.substr(0, kWorked.size() - 1));
  // Unknown streams and bytes left over after the last value are ignored.
  s.set("unused", "x");
  s.set("n_id", s.at("n_id") + "trailing");
  EXPECT_EQ(c.decode(s).size(), kWorked.size() - 1);

  // Verbatim-only documents need only the five leading streams.
  StreamMap v;
  v.set("meta", hex("01"));
  v.set("opcodes", hex("00 00"));
  v.set("tag_keys", hex("00"));
  v.set("roles", hex("00"));
  // Two entries, "a\r\n" and the empty one, are joined by "\n", and the meta flag adds the last
  // "\n".
  v.set("verbatim", hex("03 61 0D 0A 00"));
  EXPECT_EQ(c.decode(v), "a\r\n\n\n");

  // Opcode 7 is a relation; coordinates accumulate from 0.
  StreamMap r = base();
  r.set("opcodes", hex("07 01"));
  r.set("r_id", hex("02"));
  r.set("r_ver", hex("01"));
  r.set("r_ts", hex("00"));
  r.set("r_memcnt", hex("00"));
  r.set("r_tagcnt", hex("00"));
  r.set("n_id", hex("09"));
  r.set("n_ver", hex("00"));
  r.set("n_ts", hex("00"));
  // 60000000 is 6 times 10^7 and prints as "6", without a decimal point.
  r.set("n_lat", core::encode_signed_varint(60000000));
  r.set("n_lon", hex("09"));
  r.set("n_tagcnt", hex("00"));
  r.erase("n_tagkey");  // never read: the node has no tags
  EXPECT_EQ(c.decode(r),
            "  <relation id=\"1\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\"/>\n"
            "  <node id=\"-5\" version=\"0\" timestamp=\"1970-01-01T00:00:00Z\" lat=\"6\" lon=\"-0.0000005\"/>");
}

TEST(Osm2Decode, CraftedStreamsFailCleanly) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> changes;
    std::string error;
  };
  std::string node_head = hex("02");
  // Each case supplies valid data up to the one value under test, so the expected error comes from
  // that value. NUL bytes are written as hex("00") because a string built from a plain literal
  // would stop at them. The huge counts, 2^63-1 references and 2^32-1 tags, must fail when the
  // data runs out. In the tag case the vocabulary is empty too, yet the truncation is what gets
  // reported.
  const std::vector<Case> cases = {
      {"empty meta", {{"meta", ""}}, "IndexError: index out of range"},
      {"node cut short", {{"opcodes", hex("01")}, {"n_id", hex("02")}}, "ValueError: truncated varint"},
      {"verbatim cut short", {{"opcodes", hex("00 00")}, {"verbatim", hex("09 61")}}, "ValueError: truncated varint"},
      {"huge nd count",
       {{"opcodes", hex("02")}, {"w_id", hex("02")}, {"w_ver", hex("01")}, {"w_ts", hex("00")},
        {"w_ndcnt", hex("FF FF FF FF FF FF FF FF 7F")}, {"w_ndref", hex("00")}},
       "ValueError: truncated varint"},
      {"huge tag count",
       {{"opcodes", hex("01")}, {"n_id", "\x02"}, {"n_ver", "\x01"}, {"n_ts", hex("00")}, {"n_lat", hex("00")},
        {"n_lon", hex("00")}, {"n_tagcnt", hex("FF FF FF FF 0F")}, {"n_tagkey", hex("00")}, {"n_tagval", hex("00")}},
       "ValueError: truncated varint"},
      {"key out of range",
       {{"opcodes", hex("01")}, {"n_id", "\x02"}, {"n_ver", "\x01"}, {"n_ts", hex("00")}, {"n_lat", hex("00")},
        {"n_lon", hex("00")}, {"n_tagcnt", hex("01")}, {"n_tagkey", hex("00")}, {"n_tagval", hex("00")}},
       "IndexError: list index out of range"},
      {"member type",
       {{"opcodes", hex("03")}, {"roles", hex("01 00")}, {"r_id", "\x02"}, {"r_ver", "\x01"}, {"r_ts", hex("00")},
        {"r_memcnt", hex("01")}, {"r_memtype", hex("05")}, {"r_memref", hex("00")}, {"r_memrole", hex("00")}},
       "KeyError: '5'"},
      {"role out of range",
       {{"opcodes", hex("03")}, {"r_id", "\x02"}, {"r_ver", "\x01"}, {"r_ts", hex("00")}, {"r_memcnt", hex("01")},
        {"r_memtype", hex("00")}, {"r_memref", hex("00")}, {"r_memrole", hex("00")}},
       "IndexError: list index out of range"},
      {"empty field stream", {{"opcodes", hex("02")}, {"w_id", ""}}, "ValueError: truncated varint"},
  };
  for (const Case& c : cases) {
    StreamMap s = base();
    for (const auto& [k, v] : c.changes) s.set(k, v);
    EXPECT_EQ(error_of(s), c.error) << c.what;
  }
  // These five are required even when there are no opcodes to decode.
  for (const char* name : {"meta", "opcodes", "tag_keys", "roles", "verbatim"}) {
    StreamMap s = base();
    s.erase(name);
    EXPECT_EQ(error_of(s), std::string("KeyError: '") + name + "'");
  }
  StreamMap s = base();
  s.set("opcodes", hex("02"));
  s.erase("w_ts");
  // w_id and w_ver hold one value each, so that decoding gets as far as the missing w_ts.
  s.set("w_id", hex("02"));
  s.set("w_ver", hex("01"));
  EXPECT_EQ(error_of(s), "KeyError: 'w_ts'");
}

// About 100 KB of streams expand to about 100 MB, since 1000 tags each repeat a key of 100000
// bytes. The 50 MB limit must refuse this, while the default limit lets it through.
TEST(Osm2Decode, OutputIsBounded) {
  StreamMap s = base();
  s.set("tag_keys", core::encode_vocab({std::string(100000, 'k')}));
  s.set("opcodes", hex("01"));
  s.set("n_id", "\x02");
  s.set("n_ver", "\x01");
  s.set("n_ts", hex("00"));
  s.set("n_lat", hex("00"));
  s.set("n_lon", hex("00"));
  s.set("n_tagcnt", core::encode_varint(1000));
  s.set("n_tagkey", std::string(1000, '\0'));
  s.set("n_tagval", std::string(1000, '\0'));
  // Compares the error kind alone, nine characters with the colon, and leaves the message open.
  EXPECT_EQ(error_of(s, 50'000'000).substr(0, 9), "QV7Error:");
  EXPECT_EQ(error_of(s), "");
}

// Damaged input may decode to anything or throw the library's Error; any other exception fails the
// test. The fixed seed makes a failing round repeatable, and the 16 MiB limit bounds the output of
// each round.
TEST(Osm2Decode, MutatedStreamsNeverCrash) {
  ColumnarOSM enc;
  EncodeResult r = encode_text(enc, fixture("canonical.osm"), 300);
  std::mt19937 rng(9);
  for (int round = 0; round < 600; ++round) {
    StreamMap s = osm::testing::damaged(r.streams, rng);
    ColumnarOSM dec;
    dec.set_max_decoded_bytes(1 << 24);
    try {
      dec.decode(s);
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace qv7::osm2

namespace qv7::osm2 {
namespace {

// Lines are drawn without regard to nesting, so elements open without closing, close without
// opening, or hold children of another kind. The text must survive all of that.
TEST(Osm2Encode, RandomDocumentsRoundTrip) {
  const std::vector<std::string> pieces = {
      "  <node id=\"12\" version=\"3\" timestamp=\"2019-05-06T07:08:09Z\" lat=\"-33.8688\" lon=\"151.2093\"/>",
      "  <node id=\"-4\" version=\"1\" timestamp=\"2019-05-06T07:08:09Z\" lat=\"90\" lon=\"-180\">",
      "    <tag k=\"name\" v=\"\xE2\x82\xAC &lt;\"/>",
      "  </node>",
      "  <way id=\"77\" version=\"2\" timestamp=\"2001-01-01T00:00:00Z\">",
      "    <nd ref=\"12\"/>",
      "    <nd ref=\"9223372036854775807\"/>",
      "  </way>",
      "  <relation id=\"5\" version=\"9\" timestamp=\"1999-12-31T23:59:59Z\">",
      "    <member type=\"node\" ref=\"77\" role=\"stop\"/>",
      "  </relation>",
      "<osm>", "</osm>", "",
  };
  std::mt19937 rng(33);
  for (int doc = 0; doc < 300; ++doc) {
    std::string text;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      std::string line = pieces[rng() % pieces.size()];
      if (rng() % 6 == 0 && !line.empty()) {
        // The explicit NUL is one of the replacements; the -1 below removes just the terminator
        // that the compiler adds.
        static const char kRepl[] = "0189-+.E \"'<>/\t\0";
        size_t at = rng() % line.size();
        // Replacing ASCII bytes alone keeps the three-byte euro sign whole.
        if (static_cast<unsigned char>(line[at]) < 0x80) line[at] = kRepl[rng() % (sizeof kRepl - 1)];
      }
      text += line;
      // The last line gets its newline half of the time, so both states of the trailing flag
      // occur.
      if (i + 1 < n || rng() % 2) text += '\n';
    }
    RoundTrip t = round_trip(text);
    ASSERT_EQ(t.decoded, text) << repr_bytes(text);
  }
}

}  // namespace
}  // namespace qv7::osm2
