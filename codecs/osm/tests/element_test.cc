/*
 * Tests the steps between lines of text and element records. parse_block reads a block into a
 * record, the build functions render a record back to lines, and structured_element accepts a
 * block only if it can be rebuilt exactly. Parsing is the looser step, so a block may parse and
 * still be refused by the helper structured. Refs are held as integers and children in separate
 * lists, so some details of the source are already gone after parsing.
 */
#include "qv7/osm/element.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv7/common/errors.h"

namespace qv7::osm {
namespace {

using Lines = std::vector<std::string_view>;
using Strings = std::vector<std::string>;

// Puts newlines between the lines and none after the last, which is the form in which
// structured_element receives the source text.
std::string join(const Lines& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Whether the encoder would store this block structured.
bool structured(const Lines& lines) {
  std::optional<ParsedBlock> pb = parse_block(lines);
  if (!pb) return false;
  std::string scratch;
  // The joined text is a temporary that ends with this statement, so only the yes-or-no answer is
  // kept from the result.
  return structured_element(*pb, join(lines), scratch).has_value();
}

const char* kTs = "2021-03-04T05:06:07Z";

TEST(OsmConstants, MemberTypes) {
  for (std::string_view t : {"node", "way", "relation"}) EXPECT_EQ(member_type_name(*member_type_code(t)), t);
  EXPECT_EQ(*member_type_code("relation"), 2);
  EXPECT_FALSE(member_type_code("nodes"));
  // The three names use codes 0 to 2, so 3 is the first invalid one.
  EXPECT_THROW(member_type_name(3), KeyError);
}

TEST(OsmRender, Examples) {
  ElementRecord node;
  node.id = "101";
  node.version = "2";
  node.ts = kTs;
  node.lat = "49.6116";
  node.lon = "6.1319";
  // A node without tags is one self-closing line. The way and relation below have children and get
  // separate open and close lines.
  EXPECT_EQ(build_node(node),
            Strings{"  <node id=\"101\" version=\"2\" timestamp=\"2021-03-04T05:06:07Z\" lat=\"49.6116\" lon=\"6.1319\"/>"});

  ElementRecord way;
  way.id = "7";
  way.version = "1";
  way.ts = kTs;
  // Refs are written before tags, and members likewise in a relation. Because this order is fixed,
  // a way with a tag ahead of an nd cannot be rebuilt exactly.
  way.nds = {101, 102};
  way.tags = {{"highway", "service"}};
  EXPECT_EQ(build_way(way), (Strings{"  <way id=\"7\" version=\"1\" timestamp=\"2021-03-04T05:06:07Z\">",
                                     "    <nd ref=\"101\"/>", "    <nd ref=\"102\"/>",
                                     "    <tag k=\"highway\" v=\"service\"/>", "  </way>"}));

  ElementRecord rel;
  rel.id = "9";
  rel.version = "4";
  rel.ts = kTs;
  rel.members = {{"way", 7, "outer"}};
  rel.tags = {{"type", "multipolygon"}};
  EXPECT_EQ(build_rel(rel), (Strings{"  <relation id=\"9\" version=\"4\" timestamp=\"2021-03-04T05:06:07Z\">",
                                     "    <member type=\"way\" ref=\"7\" role=\"outer\"/>",
                                     "    <tag k=\"type\" v=\"multipolygon\"/>", "  </relation>"}));
}

TEST(OsmRender, ShapesAndValues) {
  ElementRecord r;  // every attribute missing
  // A missing attribute is rendered as the word None. The build functions do not refuse an
  // incomplete record.
  EXPECT_EQ(build_node(r),
            Strings{"  <node id=\"None\" version=\"None\" timestamp=\"None\" lat=\"None\" lon=\"None\"/>"});
  EXPECT_EQ(build_way(r), Strings{"  <way id=\"None\" version=\"None\" timestamp=\"None\"/>"});
  // Empty and repeated keys are kept in the order given, and values are written as they stand, so
  // an entity is not escaped a second time. The open line, three tags and the close line make
  // five.
  r.tags = {{"", ""}, {"a", "A &amp; B"}, {"a", "x"}};
  Strings rel = build_rel(r);
  ASSERT_EQ(rel.size(), 5u);
  EXPECT_EQ(rel[1], "    <tag k=\"\" v=\"\"/>");
  EXPECT_EQ(rel[2], "    <tag k=\"a\" v=\"A &amp; B\"/>");
  EXPECT_EQ(rel[4], "  </relation>");
  r.tags.clear();
  r.members = {{"node", -12, ""}};
  EXPECT_EQ(build_rel(r)[1], "    <member type=\"node\" ref=\"-12\" role=\"\"/>");
  // Opcode 4 gives no lines here, although LosslessOSM::decode reads it as a relation. The two do
  // not share one rule for unknown opcodes.
  EXPECT_FALSE(reconstruct(OP_VERBATIM, r));
  EXPECT_FALSE(reconstruct(4, r));
  EXPECT_EQ(reconstruct(OP_REL, r), build_rel(r));
}

TEST(OsmParseBlock, CanonicalNode) {
  Lines b = {"  <node id=\"1\" version=\"2\" timestamp=\"2020-01-01T00:00:00Z\" lat=\"1.5\" lon=\"-0.25\"/>"};
  std::optional<ParsedBlock> pb = parse_block(b);
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->op, OP_NODE);
  EXPECT_EQ(*pb->rec.id, "1");
  EXPECT_EQ(*pb->rec.lon, "-0.25");
  EXPECT_TRUE(pb->rec.tags.empty());
  EXPECT_EQ(build_node(pb->rec), Strings(b.begin(), b.end()));
}

TEST(OsmParseBlock, Cases) {
  struct Case {
    Lines lines;
    bool parses;
  };
  // The open line is read loosely: a tab indent and even the name nodes are accepted. Child lines
  // must match exactly, so a fifth space, a trailing blank, a carriage return or single quotes
  // reject the block. The child must also suit its parent, and its ref must fit a signed 64-bit
  // integer. A member ref of -1 is refused here, although build_rel will render a negative one.
  const std::vector<Case> cases = {
      // two-line block: the close line is never read
      {{"  <node id=\"1\">", "  </way>"}, true},
      {{"\t<node id=\"1\">"}, true},
      {{"<nodes id=\"1\"/>"}, true},
      {{"  <bounds minlat=\"1\"/>"}, false},
      {{"<?xml version=\"1.0\"?>"}, false},
      {{"  <node id=\"1\">", "     <tag k=\"a\" v=\"b\"/>", "  </node>"}, false},
      {{"  <node id=\"1\">", "    <tag k=\"a\" v=\"b\"/> ", "  </node>"}, false},
      {{"  <node id=\"1\">", "    <tag k=\"a\" v=\"b\"/>\r", "  </node>"}, false},
      {{"  <node id=\"1\">", "    <tag k='a' v='b' />", "  </node>"}, false},
      {{"  <node id=\"1\">", "    <nd ref=\"1\"/>", "  </node>"}, false},
      {{"  <way id=\"1\">", "    <member type=\"node\" ref=\"1\" role=\"\"/>", "  </way>"}, false},
      {{"  <relation id=\"1\">", "    <member type=\"nodes\" ref=\"1\" role=\"\"/>", "  </relation>"}, false},
      {{"  <relation id=\"1\">", "    <member type=\"node\" ref=\"-1\" role=\"\"/>", "  </relation>"}, false},
      {{"  <way id=\"1\">", "    <nd ref=\"99999999999999999999\"/>", "  </way>"}, false},
      {{"  <way id=\"1\">", "    <nd ref=\"9223372036854775807\"/>", "  </way>"}, true},
      {{"  <node id=\"1\">", "    <tag k=\"a\" v=\"x\"y\"/>", "  </node>"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_block(c.lines).has_value(), c.parses) << join(c.lines);
  // The first line decides the element type, so a block without lines is an error and not just a
  // failed parse.
  EXPECT_THROW(parse_block(Lines{}), IndexError);
}

TEST(OsmParseBlock, AttributesAndChildren) {
  Lines b = {"<way user=\"x\" id=\"3\" id=\"4\" version='9' timestamp=\"t\" lat=\"1\">",
             "    <tag k=\"name\" v=\"A &amp; B\"/>", "    <nd ref=\"007\"/>", "    <tag k=\"\" v=\"\"/>",
             "    <nd ref=\"8\"/>", "  </way>"};
  std::optional<ParsedBlock> pb = parse_block(b);
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->op, OP_WAY);
  EXPECT_EQ(*pb->rec.id, "4");       // the last of two wins
  EXPECT_FALSE(pb->rec.version);     // single quotes are not read
  EXPECT_FALSE(pb->rec.lat);         // lat belongs to nodes only
  // The refs land in a list apart from the tags, so how they alternated in the source is lost. The
  // ref 007 becomes 7 and would render without its zeros.
  EXPECT_EQ(pb->rec.nds, (std::vector<int64_t>{7, 8}));
  ASSERT_EQ(pb->rec.tags.size(), 2u);
  EXPECT_EQ(pb->rec.tags[0].value, "A &amp; B");
  EXPECT_EQ(pb->rec.tags[1].key, "");
  // Tags before nds parse, but the rendering puts the nds first.
  EXPECT_FALSE(structured(b));
}

TEST(OsmStructured, AcceptsOnlyExactRebuilds) {
  const std::string ts = "2020-01-01T00:00:00Z";
  auto node = [&](std::string id, std::string ver, std::string t, std::string lat, std::string lon) {
    return "  <node id=\"" + id + "\" version=\"" + ver + "\" timestamp=\"" + t + "\" lat=\"" + lat +
           "\" lon=\"" + lon + "\"/>";
  };
  struct Case {
    std::string line;
    bool structured;
  };
  // A line passes only if the values stored for it render to the same text. Ids 007, +7 and -0 are
  // readable numbers but would come back as 7, 7 and 0. Coordinates keep seven decimals:
  // 49.6116000 would lose its zeros, and 0.00000001 times 10^7 is 0.1, not a whole number. A year
  // below 1000 passes when it is written with four digits.
  const std::vector<Case> cases = {
      {node("1", "1", ts, "1", "2"), true},
      {node("-5", "0", ts, "-0.5", "179.9999999"), true},
      {node("9223372036854775807", "1", ts, "0", "0"), true},
      {node("-9223372036854775808", "1", ts, "0", "0"), true},
      {node("9223372036854775808", "1", ts, "0", "0"), false},
      {node("007", "1", ts, "1", "2"), false},
      {node("+7", "1", ts, "1", "2"), false},
      {node("-0", "1", ts, "1", "2"), false},
      {node("1", "-1", ts, "1", "2"), false},
      {node("1", " 5", ts, "1", "2"), false},
      {node("1", "x", ts, "1", "2"), false},
      {node("1", "1", ts, "49.6116000", "2"), false},
      {node("1", "1", ts, "+49.5", "2"), false},
      {node("1", "1", ts, "049.5", "2"), false},
      {node("1", "1", ts, "1e-7", "2"), false},
      {node("1", "1", ts, "-0", "2"), false},
      {node("1", "1", ts, "0.00000001", "2"), false},
      {node("1", "1", ts, "nan", "2"), false},
      {node("1", "1", ts, "inf", "2"), false},
      {node("1", "1", ts, "None", "2"), false},
      {node("1", "1", "2012-3-4T5:6:7Z", "1", "2"), false},
      {node("1", "1", "2012-03-04t05:06:07z", "1", "2"), false},
      {node("1", "1", "2012-02-30T00:00:00Z", "1", "2"), false},
      {node("1", "1", "yesterday", "1", "2"), false},
      {node("1", "1", "0999-01-01T00:00:00Z", "1", "2"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(structured({c.line}), c.structured) << c.line;
}

TEST(OsmStructured, ChildLinesAndNul) {
  std::string open = "  <relation id=\"9\" version=\"4\" timestamp=\"2021-03-04T05:06:07Z\">";
  EXPECT_TRUE(structured({open, "    <member type=\"way\" ref=\"7\" role=\"outer\"/>", "  </relation>"}));
  // Ref 07 parses as 7 and renders without the zero, so the block parses but is not structured.
  EXPECT_FALSE(structured({open, "    <member type=\"way\" ref=\"07\" role=\"outer\"/>", "  </relation>"}));
  EXPECT_FALSE(structured({open, "  </relation>"}));  // rendered as one self-closing line
  // Roles and keys are stored in vocabularies whose items end with a zero byte, so an item may not
  // contain one. Tag values are stored with a length, which is why the zero byte in the last case
  // is accepted.
  std::string nul_role = std::string("    <member type=\"way\" ref=\"7\" role=\"") + '\0' + "\"/>";
  EXPECT_FALSE(structured({open, nul_role, "  </relation>"}));
  std::string nul_key = std::string("    <tag k=\"a") + '\0' + "b\" v=\"c\"/>";
  EXPECT_FALSE(structured({open, nul_key, "  </relation>"}));
  std::string nul_value = std::string("    <tag k=\"ab\" v=\"c") + '\0' + "\"/>";
  EXPECT_TRUE(structured({open, nul_value, "  </relation>"}));
}

TEST(OsmSpace, UnicodeWhiteSpace) {
  // The input is UTF-8, so white space may take several bytes and has to be removed as whole
  // characters: here U+00A0, U+3000, the control character 1F and a blank.
  EXPECT_EQ(lstrip_space("\xC2\xA0\xE3\x80\x80\x1F <node"), "<node");
  // The same holds from the right end, where U+0085, a tab and U+202F are taken off.
  EXPECT_EQ(rstrip_space("/>\xE2\x80\xAF\t\xC2\x85"), "/>");
  EXPECT_EQ(lstrip_space("\xE2\x80\x8B<node"), "\xE2\x80\x8B<node");  // U+200B is not white space
  EXPECT_TRUE(opens_element("\xE2\x80\x80<relation"));
  EXPECT_FALSE(opens_element("\xEF\xBB\xBF<node"));  // a byte-order mark is not white space
}

}  // namespace
}  // namespace qv7::osm
