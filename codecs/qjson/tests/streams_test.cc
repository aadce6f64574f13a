#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "qv7/qjson/queryable_json.h"
#include "test_util.h"

using namespace qv7::qjson;
using qjson_test::hex;

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

std::string f64(double d) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &d, 8);
  return s;
}

template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const qv7::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "no error";
}

}  // namespace

TEST(Streams, MetaRecord) {
  Meta m = QueryableJSON::_parse_meta(bytes({0x03, 0x01, 0x02, 0x80, 0x80, 0x01, 0x02, 0x01, 0x01, 0x00, 0x77}));
  EXPECT_EQ(m.nlines, 3u);
  EXPECT_EQ(m.trailing, 1u);
  EXPECT_EQ(m.ncols, 2u);
  EXPECT_EQ(m.rg, 16384u);
  EXPECT_EQ(m.n_struct, 2u);
  EXPECT_EQ(m.nrg, 1u);
  EXPECT_EQ(m.coltypes, (std::vector<uint8_t>{1, 0}));  // bytes after the table ignored
  // A trailing byte is kept as stored; a short type table as it is.
  m = QueryableJSON::_parse_meta(bytes({0x01, 0xFF, 0x03, 0x02, 0x00, 0x00, 0x02}));
  EXPECT_EQ(m.trailing, 255u);
  EXPECT_EQ(m.coltypes, (std::vector<uint8_t>{2}));
  EXPECT_EQ(error_of([] { QueryableJSON::_parse_meta(bytes({0x05})); }).substr(0, 10), "IndexError");
  EXPECT_EQ(error_of([] { QueryableJSON::_parse_meta(""); }), "ValueError: truncated varint");
  EXPECT_EQ(error_of([] { QueryableJSON::_parse_meta(bytes({0x01, 0x00, 0x01})); }),
            "ValueError: truncated varint");
  EXPECT_EQ(error_of([] { QueryableJSON::_parse_meta(std::string(11, '\xFF')); }), "ValueError: varint too long");
}

TEST(Streams, TemplateAndPaths) {
  EXPECT_EQ(QueryableJSON::_parse_template(bytes({0x02, 0x01, 'a', 0x00})), (std::vector<std::string>{"a", ""}));
  // The last segment cut short is kept as far as it goes; an earlier one
  // makes the next length unreadable.
  EXPECT_EQ(QueryableJSON::_parse_template(bytes({0x02, 0x01, 'a', 0x05, 'x', 'y'})),
            (std::vector<std::string>{"a", "xy"}));
  EXPECT_EQ(error_of([] { QueryableJSON::_parse_template(bytes({0x02, 0x05, 'x'})); }),
            "ValueError: truncated varint");
  // A huge count costs only what the stream holds.
  EXPECT_EQ(error_of([] { QueryableJSON::_parse_template(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00})); }),
            "ValueError: truncated varint");
  QueryableJSON codec;
  qv7::StreamMap s;
  EXPECT_TRUE(codec.field_names(s).empty());
  s.set("paths", "");
  EXPECT_TRUE(codec.field_names(s).empty());
  s.set("paths", bytes({0x00}));
  EXPECT_TRUE(codec.field_names(s).empty());
  s.set("paths", bytes({0x03, 0x01, 'a', 0x03, '[', '1', ']', 0x02, 'c', '\xE9'}));
  EXPECT_EQ(codec.field_names(s), (std::vector<std::string>{"a", "[1]", "c\xE9"}));
}

TEST(Streams, Index) {
  QueryableJSON codec;
  Meta m;
  m.ncols = 2;
  m.nrg = 2;
  m.coltypes = {1, 0};
  // clen 10, 20, 30, 40; integer zone maps (-1, 300) and (0, 0).
  std::string idx = bytes({0x0A, 0x01, 0xD8, 0x04, 0x14, 0x1E, 0x00, 0x00, 0x28});
  auto e = codec._parse_index(idx, m);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].off, 0u);
  EXPECT_EQ(e[1].off, 10u);
  EXPECT_EQ(e[2].off, 30u);
  EXPECT_EQ(e[3].off, 60u);
  EXPECT_EQ(e[0].zmin_i, -1);
  EXPECT_EQ(e[0].zmax_i, 300);
  EXPECT_EQ(e[1].zone, BlockEntry::kNone);
  EXPECT_EQ(codec._parse_index(idx + "junk", m).size(), 4u);
  EXPECT_EQ(error_of([&] { codec._parse_index(idx.substr(0, 8), m); }), "ValueError: truncated varint");

  // Decimal maps need 16 bytes.
  Meta d;
  d.ncols = 1;
  d.nrg = 1;
  d.coltypes = {2};
  e = codec._parse_index(bytes({0x05}) + f64(-2.0) + f64(1.5), d);
  EXPECT_EQ(e[0].zmin_f, -2.0);
  EXPECT_EQ(e[0].zmax_f, 1.5);
  EXPECT_EQ(error_of([&] { codec._parse_index(bytes({0x05}) + std::string(15, '\0'), d); }),
            "ValueError: qjson index: decimal zone map truncated");

  // No columns: nothing is read whatever nrg says.
  Meta none;
  none.nrg = UINT64_MAX;
  EXPECT_TRUE(codec._parse_index("", none).empty());
  // A type table cut short fails at the entry that has no type.
  Meta shortt;
  shortt.ncols = 2;
  shortt.nrg = 1;
  shortt.coltypes = {0};
  EXPECT_EQ(error_of([&] { codec._parse_index(bytes({0x01, 0x01}), shortt); }).substr(0, 10), "IndexError");
  // A huge grid over a small index ends as truncated, quickly.
  Meta huge;
  huge.ncols = 1u << 31;
  huge.nrg = 1u << 31;
  huge.coltypes.assign(8, 0);
  EXPECT_EQ(error_of([&] { codec._parse_index(std::string(3, '\x01'), huge); }), "ValueError: truncated varint");
}
