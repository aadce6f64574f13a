/*
 * Exercises LosslessOSM end to end: text goes through a temporary file into named byte streams and
 * back, with checks on exact bytes, block counts and recovered text. The encoding tests run
 * through round_trip or encode_text. The decoding tests mostly start from base_streams, replace
 * streams with handmade bytes and read failures through error_of. A block that cannot be rebuilt
 * byte for byte is expected to travel verbatim, so the statistics show which path it took while
 * the decoded text must match either way. Fixed seeds make the random tests repeat the same
 * inputs.
 */
#include "qv7/osm/lossless_osm.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/common/pyfmt.h"
#include "qv7/core/varint.h"
#include "qv7/osm/values.h"
#include "damage.h"

namespace qv7::osm {
namespace {

std::string hex(std::string_view h) { return from_hex(h); }

// Pairs the encoder's result with the text a separate decoder recovered. r.original is the text
// that was really encoded, which differs from the input once max_lines cuts it.
struct Encoded {
  EncodeResult r;
  std::string decoded;
};

// encode takes a path, so the text is written to a temporary file and closed before it is read.
// The codec comes from the caller because its vocabularies and counters are inspected on it
// afterwards. Without a value in max_lines the whole text is encoded.
EncodeResult encode_text(LosslessOSM& c, const std::string& text, std::optional<int64_t> max_lines = std::nullopt) {
  TempFile f(".osm");
  f.write(text);
  f.close();
  return c.encode(f.path(), max_lines);
}

// Encodes with one object and decodes with a fresh one.
Encoded round_trip(const std::string& text, std::optional<int64_t> max_lines = std::nullopt) {
  LosslessOSM enc;
  Encoded e{encode_text(enc, text, max_lines), ""};
  // Only the streams pass from one object to the other, so a vocabulary or running value still
  // held by the encoder cannot make a broken stream set look right.
  LosslessOSM dec;
  e.decoded = dec.decode(e.r.streams);
  return e;
}

const std::string kDecl = "<?xml version='1.0' encoding='UTF-8'?>";
const std::string kOsm = "<osm version=\"0.6\" generator=\"test\">";

// With close set to false the line is left as an open tag, and the caller must add the child lines
// and the close line. No newline is appended in either case.
std::string node_line(const std::string& id, const std::string& attrs_tail = "", bool close = true) {
  return "  <node id=\"" + id + "\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"1\" lon=\"2\"" +
         attrs_tail + (close ? "/>" : ">");
}

TEST(OsmEncode, FourLineDocument) {
  std::string doc = kDecl + "\n" + kOsm + "\n" + node_line("1") + "\n</osm>\n";
  Encoded e = round_trip(doc);
  const StreamMap& s = e.r.streams;
  std::vector<std::string> names;
  for (const auto& [k, v] : s) names.push_back(k);
  // Comparing the names as a vector pins their order in the map as well as their presence.
  EXPECT_EQ(names, (std::vector<std::string>(kElementStreams.begin(), kElementStreams.end())));
  // There is one opcode byte per block: declaration, osm tag, node and closing osm tag give 00 00
  // 01 00. Meta 01 records the final newline, and a vocabulary without items is just its count
  // byte 00.
  EXPECT_EQ(s.at("opcodes"), hex("00 00 01 00"));
  EXPECT_EQ(s.at("meta"), hex("01"));
  EXPECT_EQ(s.at("tag_keys"), hex("00"));
  EXPECT_EQ(py_repr(e.r.stats), "{'verbatim': 3, 'nodes': 1}");
  EXPECT_EQ(e.r.original, doc);
  EXPECT_EQ(e.decoded, doc);
}

TEST(OsmEncode, EntryBytes) {
  std::string doc =
      "  <node id=\"5\" version=\"2\" timestamp=\"1970-01-01T00:00:10Z\" lat=\"1.5\" lon=\"-0.25\"/>\n"
      "<!-- a verbatim line between nodes moves no running value -->\n"
      "  <node id=\"3\" version=\"1\" timestamp=\"1970-01-01T00:00:10Z\" lat=\"1.5\" lon=\"-0.25\"/>\n"
      "  <way id=\"7\" version=\"1\" timestamp=\"1970-01-01T00:00:10Z\">\n"
      "    <nd ref=\"100\"/>\n    <nd ref=\"101\"/>\n  </way>\n"
      "  <way id=\"8\" version=\"1\" timestamp=\"1970-01-01T00:00:10Z\">\n"
      "    <nd ref=\"101\"/>\n  </way>\n"
      "  <relation id=\"1\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\">\n"
      "    <member type=\"node\" ref=\"100\" role=\"\"/>\n"
      "    <member type=\"way\" ref=\"40\" role=\"outer\"/>\n"
      "    <member type=\"way\" ref=\"41\" role=\"outer\"/>\n  </relation>";
  Encoded e = round_trip(doc);
  const StreamMap& s = e.r.streams;
  // The first node reads: id 5 as zigzag 0A, version 02, ten seconds as zigzag 14, lat and lon
  // times 10^7 (15000000 and -2500000) as zigzag varints, and a tag count of 00. In the second
  // node the id is a delta, 3 - 5 = -2, giving 03, and the timestamp delta is 00, while the
  // coordinates are written in full again although they did not change.
  EXPECT_EQ(s.at("nodes"), hex("0A 02 14 80 87 A7 0E BF 96 B1 02 00") + hex("03 01 00 80 87 A7 0E BF 96 B1 02 00"));
  // Ways have their own running values: the first timestamp is 14 again and not a delta from the
  // nodes. After the nd count 02, ref 100 gives C8 01 and ref 101 gives +1 as 02. The running ref
  // carries over to the next way, so its ref 101 becomes 00.
  EXPECT_EQ(s.at("ways"), hex("0E 01 14 02 C8 01 02 00") + hex("02 01 00 01 00 00"));
  // Member refs share one running value whatever their type: 100, then -60.
  EXPECT_EQ(s.at("relations"), hex("02 01 80 84 DF E0 0B 03") + hex("00 C8 01 01") + hex("01 77 00") +
                                   hex("01 02 00") + hex("00"));
  EXPECT_EQ(s.at("roles"), core::encode_vocab({"outer", ""}));
  EXPECT_EQ(s.at("meta"), hex("00"));
  EXPECT_EQ(e.decoded, doc);
}

TEST(OsmEncode, SmallDocuments) {
  struct Case {
    std::string text;
    std::optional<int64_t> max_lines;
    std::string meta, opcodes, verbatim, original, stats;
  };
  // A line limit works like the end of a Python slice: of three lines, -1 drops the last, -5
  // leaves none and 99 keeps all. The final-newline byte is taken from the uncut text, so a cut to
  // 0 lines can still yield meta 01 and a lone newline as the original. An empty document is one
  // empty verbatim block of length 00, whereas a cut to 0 lines makes no block.
  const std::vector<Case> cases = {
      {"", std::nullopt, "00", "00", "00", "", "{'verbatim': 1}"},
      {"a\n", std::nullopt, "01", "00", "01 61", "a\n", "{'verbatim': 1}"},
      {"a", std::nullopt, "00", "00", "01 61", "a", "{'verbatim': 1}"},
      {"\n", std::nullopt, "01", "00", "00", "\n", "{'verbatim': 1}"},
      {"a\nb\nc\n", 2, "01", "00 00", "01 61 01 62", "a\nb\n", "{'verbatim': 2}"},
      {"a\nb\nc", 2, "00", "00 00", "01 61 01 62", "a\nb", "{'verbatim': 2}"},
      {"a\nb\nc\n", 0, "01", "", "", "\n", "{}"},
      {"a\nb\nc", 0, "00", "", "", "", "{}"},
      {"a\nb\nc\n", -1, "01", "00 00", "01 61 01 62", "a\nb\n", "{'verbatim': 2}"},
      {"a\nb\nc\n", -5, "01", "", "", "\n", "{}"},
      {"a\nb\nc\n", 99, "01", "00 00 00", "01 61 01 62 01 63", "a\nb\nc\n", "{'verbatim': 3}"},
  };
  for (const Case& c : cases) {
    Encoded e = round_trip(c.text, c.max_lines);
    SCOPED_TRACE(repr_bytes(c.text) + " max_lines " + (c.max_lines ? std::to_string(*c.max_lines) : "None"));
    EXPECT_EQ(e.r.streams.at("meta"), hex(c.meta));
    EXPECT_EQ(e.r.streams.at("opcodes"), hex(c.opcodes));
    EXPECT_EQ(e.r.streams.at("verbatim"), hex(c.verbatim));
    EXPECT_EQ(e.r.original, c.original);
    EXPECT_EQ(py_repr(e.r.stats), c.stats);
    // The reference is the cut text, since lines beyond the limit are not in the streams.
    EXPECT_EQ(e.decoded, c.original);
  }
}

TEST(OsmEncode, MaxLinesCutInsideAnElement) {
  std::string doc = kOsm + "\n" + node_line("1", "", false) + "\n    <tag k=\"a\" v=\"b\"/>\n  </node>\n</osm>\n";
  Encoded e = round_trip(doc, 3);
  EXPECT_EQ(e.r.streams.at("opcodes"), hex("00 00"));  // the cut element goes verbatim as one block
  EXPECT_EQ(e.decoded, e.r.original);
  // Three lines are kept, so the node has lost its close line. The text still ends in a newline
  // because the uncut document did.
  EXPECT_EQ(e.r.original, kOsm + "\n" + node_line("1", "", false) + "\n    <tag k=\"a\" v=\"b\"/>\n");
}

// Inputs whose elements must come back byte for byte, and how many blocks
// of each kind they make.
TEST(OsmEncode, EdgeFilesRoundTrip) {
  // These are the limits of a signed 64-bit integer. The difference between them does not fit in
  // 64 bits, so the case that alternates them checks that running values come back exactly even
  // then. One step further, 9223372036854775808, goes verbatim.
  std::string big = "9223372036854775807", low = "-9223372036854775808";
  std::string way_open = "  <way id=\"7\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\">";
  struct Case {
    const char* name;
    std::string text;
    std::string stats;
  };
  // The zero byte is appended as a char, because a literal converted from a C string would end at
  // it.
  std::string nul_key = std::string("    <tag k=\"a") + '\0' + "\" v=\"x\"/>";
  // An element that cannot be rebuilt is one verbatim block from its open line to its close line.
  // In the crlf case two header lines, node 1, the three-line node 2 and the last line make 5.
  // Without a close line the block runs to the end of the document, hence 2 for the missing close
  // tag. The one-line way with children counts as still open and takes in node 1 up to the later
  // close line. Blank lines are blocks of their own. The statistics list kinds in order of first
  // appearance.
  const std::vector<Case> cases = {
      {"crlf", kDecl + "\r\n" + kOsm + "\r\n" + node_line("1") + "\r\n" + node_line("2", "", false) +
                   "\r\n    <tag k=\"a\" v=\"b\"/>\r\n  </node>\r\n</osm>\r\n",
       "{'verbatim': 5}"},
      {"trailing zeros", node_line("1", "") + "\n  <node id=\"2\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" "
                                              "lat=\"49.6116000\" lon=\"6.10\"/>\n",
       "{'nodes': 1, 'verbatim': 1}"},
      {"leading zeros", "  <node id=\"007\" version=\"01\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"01.5\" lon=\"2\"/>\n" +
                            way_open + "\n    <nd ref=\"007\"/>\n  </way>\n",
       "{'verbatim': 2}"},
      {"plus and exponent", "  <node id=\"+1\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"+1\" lon=\"2\"/>\n"
                            "  <node id=\"1\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"1e-7\" lon=\"2E1\"/>\n",
       "{'verbatim': 2}"},
      {"version -1 and bad values", "  <node id=\"1\" version=\"-1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"1\" lon=\"2\"/>\n"
                                    "  <node id=\"x\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"nan\" lon=\"2\"/>\n"
                                    "  <node id=\"1\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"None\" lon=\"2\"/>\n",
       "{'verbatim': 3}"},
      {"malformed timestamps", "  <node id=\"1\" version=\"1\" timestamp=\"2012-3-4T5:6:7Z\" lat=\"1\" lon=\"2\"/>\n"
                               "  <node id=\"1\" version=\"1\" timestamp=\"2012-02-30T00:00:00Z\" lat=\"1\" lon=\"2\"/>\n"
                               "  <node id=\"1\" version=\"1\" timestamp=\"soon\" lat=\"1\" lon=\"2\"/>\n",
       "{'verbatim': 3}"},
      {"entities", node_line("1", "", false) + "\n    <tag k=\"name\" v=\"A &amp; B &lt;&#39;&quot;\"/>\n  </node>\n",
       "{'nodes': 1}"},
      {"tags before nds", way_open + "\n    <tag k=\"a\" v=\"b\"/>\n    <nd ref=\"1\"/>\n  </way>\n"
                          + way_open + "\n    <nd ref=\"1\"/>\n    <tag k=\"a\" v=\"b\"/>\n  </way>\n",
       "{'verbatim': 1, 'ways': 1}"},
      {"missing close tag", kOsm + "\n" + way_open + "\n    <nd ref=\"1\"/>\n" + node_line("2") + "\n</osm>\n",
       "{'verbatim': 2}"},
      {"nul in key", node_line("1", "", false) + "\n" + nul_key + "\n  </node>\n" + node_line("2") + "\n",
       "{'verbatim': 1, 'nodes': 1}"},
      {"ids near 2^63", node_line(big) + "\n" + node_line(low) + "\n" + node_line(big) + "\n" +
                             "  <way id=\"" + low + "\" version=\"18446744073709551615\" timestamp=\"2020-01-01T00:00:00Z\">\n"
                             "    <nd ref=\"" + big + "\"/>\n    <nd ref=\"0\"/>\n    <nd ref=\"" + big + "\"/>\n  </way>\n"
                             "  <relation id=\"" + big + "\" version=\"0\" timestamp=\"0001-01-01T00:00:00Z\">\n"
                             "    <member type=\"node\" ref=\"0\" role=\"\"/>\n"
                             "    <member type=\"relation\" ref=\"" + big + "\" role=\"r\"/>\n  </relation>\n"
                             + node_line("9223372036854775808") + "\n",
       "{'nodes': 3, 'ways': 1, 'relations': 1, 'verbatim': 1}"},
      {"extreme coordinates", "  <node id=\"1\" version=\"1\" timestamp=\"9999-12-31T23:59:59Z\" lat=\"-90\" lon=\"179.9999999\"/>\n"
                              "  <node id=\"1\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"100000000.5\" lon=\"0\"/>\n"
                              // beyond what a double carries: would not come back
                              "  <node id=\"1\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"922337203685.4775\" lon=\"0\"/>\n"
                              "  <node id=\"1\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"1e300\" lon=\"0\"/>\n",
       "{'nodes': 2, 'verbatim': 2}"},
      {"one-line element with children", "  <way id=\"7\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\"><nd ref=\"1\"/></way>\n" +
                                             node_line("1") + "\n  </way>\n" + node_line("2") + "\n",
       "{'verbatim': 1, 'nodes': 1}"},
      {"tab after name", "  <way\tid=\"7\">\n  </way>\n" + node_line("1") + "\n", "{'verbatim': 1}"},
      {"bom and blank lines", "\xEF\xBB\xBF" + node_line("1") + "\n\n\n" + node_line("2") + "\n\n",
       "{'verbatim': 4, 'nodes': 1}"},
      {"open and close without children", node_line("1", "", false) + "\n  </node>\n", "{'verbatim': 1}"},
  };
  for (const Case& c : cases) {
    Encoded e = round_trip(c.text);
    // The text must match whichever path each block took. Only the statistics below would reveal a
    // block that moved from structured to verbatim or back.
    EXPECT_EQ(e.decoded, c.text) << c.name;
    EXPECT_EQ(e.r.original, c.text) << c.name;
    EXPECT_EQ(py_repr(e.r.stats), c.stats) << c.name;
  }
}

TEST(OsmEncode, RefusesInvalidUtf8AndMissingFiles) {
  LosslessOSM c;
  // The byte FF cannot occur in UTF-8, and ED A0 80 would stand for the surrogate U+D800, which
  // UTF-8 excludes. Both are refused while encoding instead of being stored verbatim.
  EXPECT_THROW(encode_text(c, "ok\n\xFF\n"), UnicodeError);
  EXPECT_THROW(encode_text(c, "\xED\xA0\x80"), UnicodeError);
  EXPECT_THROW(c.encode("/nonexistent/file.osm"), IOError);
}

TEST(OsmVocabularies, OrderedByCountAndFreshPerEncode) {
  // Builds a complete node block with one tag per key, so that a key's count equals the number of
  // times it is listed.
  auto with_tags = [](const std::string& id, const std::vector<std::string>& keys) {
    std::string s = node_line(id, "", false) + "\n";
    for (const auto& k : keys) s += "    <tag k=\"" + k + "\" v=\"v\"/>\n";
    return s + "  </node>\n";
  };
  std::string rel = "  <relation id=\"1\" version=\"1\" timestamp=\"2020-01-01T00:00:00Z\">\n";
  for (const char* role : {"", "outer", "inner", "outer"})
    rel += std::string("    <member type=\"way\" ref=\"1\" role=\"") + role + "\"/>\n";
  rel += "  </relation>\n";
  // The structured part holds key a once and b and c twice each. Node 4 has an extra attribute and
  // lacks a timestamp and coordinates, so it goes verbatim and its key z must stay out of the
  // vocabulary.
  std::string doc = with_tags("1", {"a"}) + with_tags("2", {"b", "c"}) + with_tags("3", {"c", "b"}) + rel +
                    "  <node id=\"4\" visible=\"true\" version=\"1\">\n    <tag k=\"z\" v=\"v\"/>\n  </node>\n";
  LosslessOSM c;
  EncodeResult r = encode_text(c, doc);
  // Items are sorted by falling count, with ties in order of first appearance: b and c both occur
  // twice and b was seen first. Among the roles outer leads with two uses, followed by the empty
  // role and inner as they were met. The indexes in the streams depend on this order.
  EXPECT_EQ(*c.tag_keys(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(*c.roles(), (std::vector<std::string>{"outer", "", "inner"}));
  EXPECT_EQ(c.tag_key_counter().get("z"), 0u);  // verbatim elements count nothing
  EXPECT_EQ(c.tag_key_counter().get("b"), 2u);
  EXPECT_EQ(r.streams.at("tag_keys"), core::encode_vocab({"b", "c", "a"}));

  // A second document on the same object starts its counts afresh.
  EncodeResult r2 = encode_text(c, with_tags("9", {"q"}));
  EXPECT_EQ(*c.tag_keys(), std::vector<std::string>{"q"});
  EXPECT_TRUE(c.roles()->empty());
  EXPECT_EQ(r2.streams.at("tag_keys"), core::encode_vocab({"q"}));
  EXPECT_EQ(c.tag_key_counter().get("b"), 0u);

  LosslessOSM fresh;
  // Two states are told apart here: before the first encode tag_keys holds no value at all, while
  // after a document without tags it holds an empty list.
  EXPECT_FALSE(fresh.tag_keys());
  EXPECT_TRUE(fresh.tag_key_counter().empty());
  encode_text(fresh, kDecl + "\n");
  EXPECT_TRUE(fresh.tag_key_counter().empty());
  EXPECT_TRUE(fresh.tag_keys()->empty());
}

std::string fixture(const char* name) { return read_file(std::string(QV7_TEST_DATA_DIR) + "/" + name); }

TEST(OsmFixtures, JosmStyleGoesVerbatim) {
  std::string text = fixture("josm_cut.osm");
  Encoded e = round_trip(text);
  EXPECT_EQ(e.decoded, text);
  EXPECT_TRUE(e.r.streams.at("nodes").empty());
  EXPECT_TRUE(e.r.streams.at("ways").empty());
  // A single entry named verbatim also rules out structured relations, which the two stream checks
  // above leave open.
  ASSERT_EQ(e.r.stats.size(), 1u);
  EXPECT_TRUE(e.r.stats.contains("verbatim"));
}

TEST(OsmFixtures, CanonicalGoesStructured) {
  std::string text = fixture("canonical.osm");
  Encoded e = round_trip(text);
  EXPECT_EQ(e.decoded, text);
  EXPECT_EQ(py_repr(e.r.stats), "{'verbatim': 3, 'nodes': 500, 'ways': 60, 'relations': 8}");
  // Only the encode result of the shortened run is kept. It is compared with cut.original and not
  // with text, because the streams hold just the first 1000 lines.
  EncodeResult cut = round_trip(text, 1000).r;
  LosslessOSM dec;
  EXPECT_EQ(dec.decode(cut.streams), cut.original);
}

// ---- decoding crafted stream sets -----------------------------------------

StreamMap base_streams() {
  // This is a minimal set that decodes to empty text, meant to be changed stream by stream. All
  // eight streams must be present, since a missing one is a KeyError, and both vocabularies need
  // at least their count byte 00.
  StreamMap s;
  s.set("meta", hex("00"));
  s.set("opcodes", "");
  s.set("tag_keys", hex("00"));
  s.set("roles", hex("00"));
  s.set("nodes", "");
  s.set("ways", "");
  s.set("relations", "");
  s.set("verbatim", "");
  return s;
}

// Returns the error as kind, colon and message, or an empty string when decoding succeeds. Only
// Error is caught, so an exception of another type leaves the function and fails the test.
std::string error_of(const StreamMap& s, uint64_t limit = kMaxDecodedBytes) {
  LosslessOSM c;
  c.set_max_decoded_bytes(limit);
  try {
    c.decode(s);
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "";
}

TEST(OsmDecode, Quirks) {
  LosslessOSM c;
  StreamMap s = base_streams();
  EXPECT_EQ(c.decode(s), "");
  // Neither 02 nor FF is an error, but they add no final newline as 01 does below.
  for (const char* m : {"02", "FF"}) {
    s.set("meta", hex(m));
    EXPECT_EQ(c.decode(s), "");
  }
  s.set("meta", hex("01"));
  EXPECT_EQ(c.decode(s), "\n");
  s.set("opcodes", hex("00 00"));
  // The first block has length 00 and the second has three bytes with a newline of its own. One
  // newline joins the blocks and meta adds the last. The leftover bytes after the second block and
  // the unknown stream cause no error.
  s.set("verbatim", hex("00 03 61 0A 62") + "junk");
  s.set("extra", "ignored");
  EXPECT_EQ(c.decode(s), "\na\nb\n");
  // Opcodes 3, 4 and 255 all decode a relation.
  s = base_streams();
  s.set("opcodes", hex("03 04 FF"));
  // Each entry is an id delta of +1 (02), version 1, a timestamp delta of 0, no members and no
  // tags, so the ids run 1, 2, 3.
  s.set("relations", hex("02 01 00 00 00") + hex("02 01 00 00 00") + hex("02 01 00 00 00"));
  EXPECT_EQ(c.decode(s),
            "  <relation id=\"1\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\"/>\n"
            "  <relation id=\"2\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\"/>\n"
            "  <relation id=\"3\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\"/>");
  // A verbatim run longer than its stream takes what remains.
  s = base_streams();
  s.set("opcodes", hex("00"));
  s.set("verbatim", hex("05 61"));
  EXPECT_EQ(c.decode(s), "a");
  // The first run has used up the stream, so the second block finds no length to read. Short text
  // is accepted, but a missing length is an error.
  s.set("opcodes", hex("00 00"));
  EXPECT_EQ(error_of(s), "ValueError: truncated varint");
}

// The varint cases follow from the format: ten bytes carry 9 * 7 + 1 = 64 bits, so a tenth byte of
// 03 sets a bit too many, and an eleventh byte is too long whatever its value.
TEST(OsmDecode, CraftedStreamsFailCleanly) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> changes;
    std::string error;
  };
  // The count cases claim far more entries than the stream holds, for example 2^63 - 1 nds
  // followed by one byte. They must end as a plain truncated varint, so memory must not be
  // reserved from the count alone. In the huge member count case role index 0 is out of range as
  // well, yet truncation is the error to report. The timestamp case is one second past
  // 9999-12-31T23:59:59Z, which the edge files above accept.
  const std::vector<Case> cases = {
      {"empty meta", {{"meta", ""}}, "IndexError: index out of range"},
      {"bad vocab", {{"tag_keys", hex("01 61")}}, "ValueError: vocabulary item without terminator"},
      {"node cut short", {{"opcodes", hex("01")}, {"nodes", hex("02 01")}}, "ValueError: truncated varint"},
      {"varint too long", {{"opcodes", hex("01")}, {"nodes", std::string(10, '\x80') + "\x01"}},
       "ValueError: varint too long"},
      {"value above 64 bits", {{"opcodes", hex("01")}, {"nodes", hex("FF FF FF FF FF FF FF FF FF 03")}},
       "ValueError: varint too large"},
      {"key id out of range", {{"opcodes", hex("01")}, {"nodes", hex("02 01 00 00 00 01 00 00")}},
       "IndexError: list index out of range"},
      {"member type 3", {{"opcodes", hex("03")}, {"roles", hex("01 00")}, {"relations", hex("02 01 00 01 03 02 00 00")}},
       "KeyError: '3'"},
      {"role id out of range", {{"opcodes", hex("03")}, {"relations", hex("02 01 00 01 00 02 00 00")}},
       "IndexError: list index out of range"},
      {"huge nd count", {{"opcodes", hex("02")}, {"ways", hex("02 01 00 FF FF FF FF FF FF FF FF 7F 00")}},
       "ValueError: truncated varint"},
      {"huge tag count", {{"opcodes", hex("01")}, {"nodes", hex("02 01 00 00 00 FF FF FF FF 0F 00")}},
       "ValueError: truncated varint"},
      {"huge member count", {{"opcodes", hex("03")}, {"relations", hex("02 01 00 FF FF FF FF 0F 00 00 00")}},
       "ValueError: truncated varint"},
      {"timestamp out of range", {{"opcodes", hex("01")}, {"nodes", hex("02 01") + core::encode_signed_varint(kMaxEpoch + 1) + hex("00 00 00")}},
       "ValueError: timestamp out of range: 253402300800"},
      {"bad verbatim text", {{"opcodes", hex("00")}, {"verbatim", hex("01 FF")}},
       "UnicodeDecodeError: 'utf-8' codec can't decode verbatim text"},
      {"bad tag value", {{"opcodes", hex("01")}, {"tag_keys", hex("01 61 00")}, {"nodes", hex("02 01 00 00 00 01 00 01 C0")}},
       "UnicodeDecodeError: 'utf-8' codec can't decode tag value"},
  };
  for (const Case& c : cases) {
    StreamMap s = base_streams();
    for (const auto& [k, v] : c.changes) s.set(k, v);
    EXPECT_EQ(error_of(s), c.error) << c.what;
  }
  // The base set has no opcodes, so no entry is ever decoded. The error has to come from looking
  // up the stream itself, even for one that no block needs.
  for (const char* name : {"meta", "opcodes", "tag_keys", "roles", "nodes", "ways", "relations", "verbatim"}) {
    StreamMap s = base_streams();
    s.erase(name);
    EXPECT_EQ(error_of(s), std::string("KeyError: '") + name + "'");
  }
}

TEST(OsmDecode, OutputIsBounded) {
  // One long key referenced by many two-byte tags: output far larger than
  // the streams.
  StreamMap s = base_streams();
  s.set("tag_keys", core::encode_vocab({std::string(100000, 'k')}));
  s.set("opcodes", hex("01"));
  // The node header is id 1, version 1 and zero for timestamp, lat and lon. Each of the 1000 tags
  // then takes two bytes, key index 00 and value length 00, but renders the whole 100000-character
  // key.
  std::string node = hex("02 01 00 00 00") + core::encode_varint(1000);
  for (int i = 0; i < 1000; ++i) node += hex("00 00");
  s.set("nodes", node);
  // The first nine characters are just the kind and its colon, so the wording of the message stays
  // free.
  EXPECT_EQ(error_of(s, 10'000'000).substr(0, 9), "QV7Error:");
  LosslessOSM c;
  size_t n = c.decode(s).size();
  // Each tag line adds 21 bytes around the key: 12 before it, 8 after it and a newline. The 200
  // bytes of slack cover the open and close lines of the node. This decode runs under the default
  // limit, which therefore has to lie above this size.
  EXPECT_GT(n, 100'000'000u + 21 * 1000);
  EXPECT_LT(n, 100'000'000u + 21 * 1000 + 200);
}

TEST(OsmDecode, MutatedStreamsNeverCrash) {
  LosslessOSM enc;
  EncodeResult r = encode_text(enc, fixture("canonical.osm"), 400);
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    // The damage is done to a copy, so rounds do not build on each other. A round passes if decode
    // returns or throws Error, while another exception type would fail the test.
    StreamMap s = osm::testing::damaged(r.streams, rng);
    LosslessOSM dec;
    // Holds the output of each round to 16 MiB, because a damaged count or length may ask for far
    // more.
    dec.set_max_decoded_bytes(1 << 24);
    try {
      dec.decode(s);
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace qv7::osm

namespace qv7::osm {
namespace {

// Documents assembled from canonical and slightly damaged element lines:
// whatever the encoder stores structured must come back byte for byte.
TEST(OsmEncode, RandomDocumentsRoundTrip) {
  // Lines are drawn independently, so the documents mix complete elements with unclosed ones,
  // children without a parent and children under the wrong kind of element.
  const std::vector<std::string> pieces = {
      "  <node id=\"12\" version=\"3\" timestamp=\"2019-05-06T07:08:09Z\" lat=\"-33.8688\" lon=\"151.2093\"/>",
      "  <node id=\"-4\" version=\"1\" timestamp=\"2019-05-06T07:08:09Z\" lat=\"0\" lon=\"0.1\">",
      "    <tag k=\"name\" v=\"Z\xC3\xBCrich &amp; co\"/>",
      "    <tag k=\"\" v=\"\"/>",
      "  </node>",
      "  <way id=\"77\" version=\"2\" timestamp=\"2001-01-01T00:00:00Z\">",
      "    <nd ref=\"12\"/>",
      "    <nd ref=\"9223372036854775807\"/>",
      "  </way>",
      "  <relation id=\"5\" version=\"9\" timestamp=\"1999-12-31T23:59:59Z\">",
      "    <member type=\"way\" ref=\"77\" role=\"outer\"/>",
      "    <member type=\"relation\" ref=\"0\" role=\"\"/>",
      "  </relation>",
      "<osm>", "</osm>", "", " ", "\r",
  };
  std::mt19937 rng(21);
  for (int doc = 0; doc < 300; ++doc) {
    std::string text;
    // Gives 0 to 39 lines, so the empty document is among the inputs.
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      std::string line = pieces[rng() % pieces.size()];
      if (rng() % 6 == 0 && !line.empty()) {
        // Damage one character: a digit, a quote, a blank, a zero byte, ...
        static const char kRepl[] = "0179-+.e \"'<>/_\t\0a";
        size_t at = rng() % line.size();
        // Only ASCII bytes are replaced: overwriting one byte of a two-byte character would make
        // invalid UTF-8, which encode refuses. Subtracting one from sizeof drops the terminator
        // but keeps the zero byte inside kRepl, where strlen would stop.
        if (static_cast<unsigned char>(line[at]) < 0x80) line[at] = kRepl[rng() % (sizeof kRepl - 1)];
      }
      text += line;
      // The last line gets its newline only about half the time, so documents with and without a
      // final newline are both tried.
      if (i + 1 < n || rng() % 2) text += '\n';
    }
    Encoded e = round_trip(text);
    ASSERT_EQ(e.decoded, text) << repr_bytes(text);
  }
}

}  // namespace
}  // namespace qv7::osm
