/*
 * Pins down the OSM value codecs: signed varints, vocabularies, scaled coordinates and timestamps.
 * Tables fix exact results, error tests fix the exception or its message, and seeded random loops
 * send values through an encoder or formatter and back, so a failing run can be repeated. Encoders
 * from core supply some of the decoder input, which ties both sides to one byte layout. The tests
 * share no state; two small helpers turn hex text into bytes and a thrown exception into its
 * message.
 */
#include "qv7/osm/values.h"

#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/hex.h"
#include "qv7/core/varint.h"

namespace qv7::osm {
namespace {

std::string hex(std::string_view h) { return from_hex(h); }

// An empty result means that nothing was thrown, so a call that wrongly succeeds fails the
// comparison with the expected message.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(OsmSignedVarint, Table) {
  struct Case {
    std::string bytes;
    int64_t value;
    // Offset of the first byte after the varint, counted from the start of the buffer, not from
    // the starting offset.
    size_t next;
  };
  // Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3, and each byte carries seven bits, lowest group first.
  // FE 01 is 126 + 128 = 254, even, so 254 / 2 = 127; FF 01 is 255, odd, so -(255 + 1) / 2 = -128.
  const std::vector<Case> cases = {
      {hex("00"), 0, 1},
      {hex("01"), -1, 1},
      {hex("02"), 1, 1},
      {hex("03"), -2, 1},
      {hex("7F"), -64, 1},
      {hex("80 01"), 64, 2},
      {hex("FE 01"), 127, 2},
      {hex("FF 01"), -128, 2},
      {hex("FE FF FF FF FF FF FF FF FF 01"), INT64_MAX, 10},
      {hex("FF FF FF FF FF FF FF FF FF 01"), INT64_MIN, 10},
  };
  for (const Case& c : cases) {
    SignedVarint v = decode_signed_varint(c.bytes, 0);
    EXPECT_EQ(v.value, c.value) << c.value;
    EXPECT_EQ(v.next, c.next) << c.value;
  }
  SignedVarint v = decode_signed_varint(hex("05 03 04"), 1);
  EXPECT_EQ(v.value, -2);
  EXPECT_EQ(v.next, 2u);
}

TEST(OsmSignedVarint, RoundTripsEveryWidth) {
  std::mt19937_64 rng(7);
  std::vector<int64_t> values = {0, 1, -1, INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1};
  // The random shift spreads the magnitudes over short and long varints; unshifted 64-bit values
  // would nearly all take nine or ten bytes.
  for (int i = 0; i < 2000; ++i) values.push_back(static_cast<int64_t>(rng() >> (rng() % 64)) * (i % 2 ? 1 : -1));
  for (int64_t x : values) {
    std::string b = core::encode_signed_varint(x);
    SignedVarint v = decode_signed_varint(b, 0);
    EXPECT_EQ(v.value, x);
    EXPECT_EQ(v.next, b.size());
  }
}

TEST(OsmSignedVarint, Errors) {
  EXPECT_EQ(message_of([] { decode_signed_varint("", 0); }), "truncated varint");
  // Nine continuation bytes run out of input, while ten hit the length limit: 9 x 7 = 63 bits
  // leave a single bit for the tenth byte.
  EXPECT_EQ(message_of([] { decode_signed_varint(std::string(9, '\x80'), 0); }), "truncated varint");
  EXPECT_EQ(message_of([] { decode_signed_varint(std::string(10, '\x80'), 0); }), "varint too long");
  EXPECT_EQ(message_of([] { decode_signed_varint("\x01", 1); }), "truncated varint");
  // Ten bytes whose last one carries bits above bit 63.
  EXPECT_THROW(decode_signed_varint(hex("FF FF FF FF FF FF FF FF FF 03"), 0), ValueError);
}

TEST(OsmVocab, Table) {
  using V = std::vector<std::string>;
  EXPECT_EQ(decode_vocab(hex("00")), V{});
  // Count 2, then each item up to its zero byte: 61 00 is "a", 62 63 00 is "bc". The next case
  // shows that bytes after the last counted item are ignored.
  EXPECT_EQ(decode_vocab(hex("02 61 00 62 63 00")), (V{"a", "bc"}));
  EXPECT_EQ(decode_vocab(hex("02 61 00 62 63 00 6A 75 6E 6B")), (V{"a", "bc"}));
  EXPECT_EQ(decode_vocab(hex("02 00 00")), (V{"", ""}));
  EXPECT_EQ(decode_vocab(hex("01 C3 A9 74 C3 A9 00")), V{"\xC3\xA9t\xC3\xA9"});
  EXPECT_EQ(decode_vocab(core::encode_vocab({"highway", "name", ""})), (V{"highway", "name", ""}));
}

TEST(OsmVocab, Errors) {
  EXPECT_THROW(decode_vocab(hex("02 61 00 62 63")), ValueError);
  EXPECT_THROW(decode_vocab(hex("03 61 00 62 63 00")), ValueError);
  // Items must be strict UTF-8: FF never occurs in it, and C0 AF is an overlong form of the slash.
  EXPECT_THROW(decode_vocab(hex("01 FF 00")), UnicodeError);
  EXPECT_THROW(decode_vocab(hex("01 C0 AF 00")), UnicodeError);
  EXPECT_THROW(decode_vocab(hex("01 ED A0 80 00")), UnicodeError);  // encoded surrogate
  EXPECT_EQ(message_of([] { decode_vocab(""); }), "truncated varint");
  // A count far beyond the items present fails at the first missing item.
  EXPECT_THROW(decode_vocab(hex("FF FF FF FF FF FF FF FF 7F 61 00")), ValueError);
}

TEST(OsmQuant, Table) {
  struct Case {
    const char* text;
    int64_t q;
  };
  // Values are scaled by 10^7 and ties go to the even neighbour: 0.00000015 is 1.5 units and gives
  // 2, 0.00000025 is 2.5 and also gives 2.
  const std::vector<Case> cases = {
      {"49.611621", 496116210}, {"49.6116210", 496116210}, {"-0.0000001", -1}, {"1e-7", 1},
      {" 49.5 ", 495000000},    {"+49.5", 495000000},      {"049.5", 495000000},
      {"0.00000005", 0},        {"0.00000015", 2},         {"0.00000025", 2},
      {"49.61162105", 496116210}, {"49.61162115", 496116212}, {"-180", -1800000000},
      {"1E2", 1000000000},      {".5", 5000000},           {"5.", 50000000},
      {"1e-400", 0},            {"\t7\n", 70000000},
  };
  for (const Case& c : cases) EXPECT_EQ(quant(c.text), c.q) << c.text;
}

TEST(OsmQuant, Errors) {
  for (const char* bad : {"abc", "", "1,5", "1_0x", "0x10", "1e", "e5", ".", "--1", "1 2", "nan", "NaN", "-nan"})
    EXPECT_THROW(quant(bad), ValueError) << bad;
  // 1e12 is finite but scales to 10^19, above the int64_t maximum of about 9.22 x 10^18. quant
  // reports range errors apart from malformed text; try_quant gives an empty result for both.
  for (const char* big : {"inf", "-Infinity", "1e400", "1e12"}) {
    EXPECT_THROW(quant(big), OverflowError) << big;
    EXPECT_FALSE(try_quant(big)) << big;
  }
  EXPECT_FALSE(try_quant("abc"));
  EXPECT_EQ(try_quant("1.5"), 15000000);
}

TEST(OsmFmtCoord, Table) {
  struct Case {
    int64_t q;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "0"},           {1, "0.0000001"},           {-1, "-0.0000001"},     {10, "0.000001"},
      {495000000, "49.5"}, {500000000, "50"},          {-61234567, "-6.1234567"}, {1234567891, "123.4567891"},
      {-1800000000, "-180"}, {-5, "-0.0000005"},      {60000000, "6"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt_coord(c.q), c.text) << c.q;
  // Beyond 1e14 the double route decides; it still never fails.
  EXPECT_EQ(fmt_coord(INT64_MAX), "922337203685.4775391");
  // INT64_MIN has no positive counterpart in int64_t, so a route that negates first would overflow
  // here.
  EXPECT_FALSE(fmt_coord(INT64_MIN).empty());
}

// The digit route must agree with the double route wherever it is used.
TEST(OsmFmtCoord, DigitsMatchDoubleFormatting) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    // The modulus 2 x 10^14 + 1 makes both ends, -10^14 and 10^14, reachable. Such values have at
    // most 15 significant digits, which a double preserves.
    int64_t q = static_cast<int64_t>(rng() % 200000000000001ull) - 100000000000000;
    double v = static_cast<double>(q) / 10000000.0;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 7);
    // Seven fixed decimals always leave a point in the text, so stripping zeros stops there:
    // 50.0000000 becomes "50." and then "50", not "5".
    std::string s(buf, r.ptr);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    ASSERT_EQ(fmt_coord(q), s) << q;
    ASSERT_EQ(quant(fmt_coord(q)), q) << q;
  }
}

TEST(OsmTimestamps, Table) {
  struct Case {
    const char* text;
    int64_t epoch;
    const char* formatted;
  };
  // Parsing is looser than formatting: single digits, a space before a digit and lower-case t and
  // z are accepted, yet the formatter writes one padded form, hence the separate expected text.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0, "1970-01-01T00:00:00Z"},
      {"2012-03-04T05:06:07Z", 1330837567, "2012-03-04T05:06:07Z"},
      {"1969-12-31T23:59:59Z", -1, "1969-12-31T23:59:59Z"},
      {"9999-12-31T23:59:59Z", 253402300799, "9999-12-31T23:59:59Z"},
      {"1000-01-01T00:00:00Z", -30610224000, "1000-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00Z", -62135596800, "0001-01-01T00:00:00Z"},
      {"2012-3-4T5:6:7Z", 1330837567, "2012-03-04T05:06:07Z"},
      {"2012-03-04t05:06:07z", 1330837567, "2012-03-04T05:06:07Z"},
      {"2012-03- 4T05:06:07Z", 1330837567, "2012-03-04T05:06:07Z"},
      {"2016-02-29T12:00:00Z", 1456747200, "2016-02-29T12:00:00Z"},
      {"2000-02-29T00:00:00Z", 951782400, "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ts(c.text), c.epoch) << c.text;
    EXPECT_EQ(fmt_ts(c.epoch), c.formatted) << c.text;
  }
}

TEST(OsmTimestamps, Refused) {
  // Calendar and clock limits are strict: 1900 is divisible by 100 but not by 400, so it has no 29
  // February, and second 60 is refused.
  for (const char* bad : {"2016-12-31T23:59:60Z", "2012-02-30T00:00:00Z", "2012-03-04T24:00:00Z",
                          "0000-01-01T00:00:00Z", "2012-03-04T05:06:07", "2012-03-04T05:06:07Z ",
                          "2012-03-04 05:06:07Z", "12012-03-04T05:06:07Z", "1900-02-29T00:00:00Z",
                          "2012-13-01T00:00:00Z", "2012-00-01T00:00:00Z", "2012-01-00T00:00:00Z",
                          "2012-01- 0T00:00:00Z", "2012-01-32T00:00:00Z", "2012-01-01T00:60:00Z",
                          " 2012-03-04T05:06:07Z", "2012-03-04T05:06:007Z", "", "2012"}) {
    EXPECT_THROW(parse_ts(bad), ValueError) << bad;
    EXPECT_FALSE(try_parse_ts(bad)) << bad;
  }
  EXPECT_THROW(fmt_ts(253402300800), ValueError);
  EXPECT_THROW(fmt_ts(-62135596801), ValueError);
  EXPECT_THROW(fmt_ts(INT64_MIN), ValueError);
}

TEST(OsmTimestamps, RoundTripOverTheRange) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    int64_t e = kMinEpoch + static_cast<int64_t>(rng() % static_cast<uint64_t>(kMaxEpoch - kMinEpoch + 1));
    ASSERT_EQ(parse_ts(fmt_ts(e)), e) << e;
  }
  // -86400 is a midnight and -86401 the second before it, so the day number must be rounded down,
  // to -2, and not toward zero, to -1.
  for (int64_t e : {kMinEpoch, kMaxEpoch, int64_t{-86400}, int64_t{-86401}, int64_t{86399}})
    EXPECT_EQ(parse_ts(fmt_ts(e)), e) << e;
}

}  // namespace
}  // namespace qv7::osm
