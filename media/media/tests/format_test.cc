// The container's byte layout, the index reader, binary16 conversion, PNG
// payloads and the perceptual feature.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "format_internal.h"
#include "media_test_util.h"
#include "qv7/common/hex.h"
#include "qv7/media/media.h"
#include "test_util.h"

namespace qv7::media {
namespace {

using qv7::test::slurp;
using qv7::test::spit;
using qv7::test::TempDir;
using test::pattern_frame;
using test::uniform_frame;

// Narrowing to binary16 must round once, to nearest with ties to even, since stored features are
// compared bit for bit elsewhere.
TEST(HalfFloatTest, RoundsToNearestEven) {
  struct Case {
    double v;
    uint16_t half;
  };
  // Near the top of the range the largest finite half is 65504 and the next step would be 65536.
  // Values below the midpoint 65520 fall back to 0x7BFF, and the midpoint itself becomes infinity.
  // Between 2048 and 4096 the step is 2, so 2049 ties down to 2048 and 2051 ties up to 2052, each
  // time to the even mantissa.
  const Case cases[] = {
      {0.0, 0x0000},        {-0.0, 0x8000},       {1.0, 0x3C00},          {0.1, 0x2E66},
      {251.015625, 0x5BD8}, {-3.984375, 0xC3F8},  {65504, 0x7BFF},        {65519.99, 0x7BFF},
      {65520, 0x7C00},      {70000, 0x7C00},      {-1e9, 0xFC00},         {std::ldexp(1.0, -24), 0x0001},
      {std::ldexp(1.0, -25), 0x0000},  // tie between 0 and the smallest subnormal: even
      {std::ldexp(3.0, -25), 0x0002},  // tie between 1 and 2 subnormal units: even
      {std::ldexp(1.0, -14), 0x0400},  // smallest normal
      {1.0 + std::ldexp(1.0, -11), 0x3C00},  // tie: even mantissa stays
      {1.0 + std::ldexp(3.0, -11), 0x3C02},
      {2049.0, 0x6800},     {2051.0, 0x6802},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(detail::double_to_half(c.v), c.half);
    // The float overload is checked only where the value survives the trip through float. For 0.1
    // or 65519.99 it would be given a different number.
    if (double(float(c.v)) == c.v) EXPECT_EQ(float_to_half(float(c.v)), c.half);
  }
  EXPECT_EQ(half_to_float(0x2E66), 0.0999755859375f);
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::isinf(half_to_float(0x7C00)));
  EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
  // Every finite half widens and narrows back to itself.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    // An exponent of all ones means infinity or NaN, which are left out. Both zeros and the
    // subnormals stay in, so the sign of zero has to survive too.
    if ((h & 0x7C00) == 0x7C00) continue;
    ASSERT_EQ(float_to_half(half_to_float(uint16_t(h))), h);
  }
}

TEST(ContainerLayoutTest, EmptyAndOneFrameContainers) {
  TempDir dir;
  BuildResult r = build({}, dir / "e.qv7m");
  EXPECT_EQ(r.frames, 0u);
  EXPECT_EQ(r.bytes, 49u);
  EXPECT_EQ(r.payload_start, 49u);
  const std::string e = slurp(dir / "e.qv7m");
  // Eight bytes of magic are followed by a four-byte frame count, one byte 0x40 for the 64 feature
  // values, and the rate 30.0 as a little-endian float: 17 bytes in all.
  EXPECT_EQ(to_hex(e.substr(0, 17)), "51 56 37 56 49 44 30 31 00 00 00 00 40 00 00 F0 41");
  // With no frames the global hash is SHA-256 over no bytes at all, and it ends the file.
  EXPECT_EQ(to_hex(e.substr(17), "", false), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const Frame fr = pattern_frame({2, 2}, 1);
  r = build({fr, uniform_frame({3, 5, 3}, 9)}, dir / "a.qv7m");
  // A record takes 53 fixed bytes plus 64 two-byte features, 181 in total, so two frames put the
  // payloads at 49 + 362 = 411.
  EXPECT_EQ(r.payload_start, 49u + 2 * 181);
  const std::string a = slurp(dir / "a.qv7m");
  EXPECT_EQ(a.size(), r.bytes);
  Index ix = read_index(dir / "a.qv7m");
  ASSERT_EQ(ix.records.size(), 2u);
  const Record& r0 = ix.records[0];
  const Record& r1 = ix.records[1];
  EXPECT_EQ(r0.off, 0u);
  EXPECT_EQ(r1.off, r0.ln);
  EXPECT_EQ(r0.t, 0.0);
  // The time is 1/30 stored in single precision and widened again, hence the digits beyond
  // 0.0333333.
  EXPECT_EQ(r1.t, 0.03333333507180214);
  // A two-dimensional frame is recorded with one channel.
  EXPECT_EQ((std::vector<int>{r0.H, r0.W, r0.C, r1.H, r1.W, r1.C}), (std::vector<int>{2, 2, 1, 3, 5, 3}));
  EXPECT_EQ(ix.payload_start, r.payload_start);
  EXPECT_EQ(ix.fps, 30.0);
  const std::string body = a.substr(r.payload_start);
  EXPECT_EQ(body.size(), uint64_t(r0.ln) + r1.ln);
  // The global hash covers the payloads joined in order, while a record's digest covers its own
  // payload alone. Neither includes the header or the records.
  EXPECT_EQ(ix.global_hash, detail::sha256(body));
  EXPECT_EQ(r0.sha, detail::sha256(body.substr(0, r0.ln)));
  EXPECT_EQ(read_payload(ix.file, ix.payload_start, r1), body.substr(r0.ln));
  EXPECT_EQ(png_decode(body.substr(0, r0.ln)), fr);
}

TEST(IndexReaderTest, RefusesWhatIsNotAContainer) {
  TempDir dir;
  // The inputs are an empty file, a magic cut one byte short, and a file long enough for an empty
  // container whose magic differs in the last character.
  for (const std::string& bytes : {std::string(), std::string("QV7VID0"), std::string("QV7VID02") + std::string(40, '\0')}) {
    spit(dir / "x", bytes);
    try {
      read_index(dir / "x");
      ADD_FAILURE() << "accepted " << bytes;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "not an QV-7 media container");
    }
  }
  EXPECT_THROW(read_index(dir / "missing"), IOError);
  build({pattern_frame({4, 4}, 2)}, dir / "a.qv7m");
  const std::string a = slurp(dir / "a.qv7m");
  // The first 12 bytes still hold a whole magic, so the complaint is about the layout and not
  // about the kind of file.
  spit(dir / "h", a.substr(0, 12));  // inside the header
  EXPECT_THROW(read_index(dir / "h"), LayoutError);
  spit(dir / "r", a.substr(0, 17 + 10));  // inside a record's fixed part
  EXPECT_THROW(read_index(dir / "r"), LayoutError);
  // A frame count far beyond the file: refused at the first missing record,
  // without allocating for the count.
  std::string big = a.substr(0, 17);
  // Bytes 8 to 11 are the frame count, now 4294967295, with nothing after the header.
  big[8] = big[9] = big[10] = big[11] = char(0xFF);
  spit(dir / "big", big);
  EXPECT_THROW(read_index(dir / "big"), LayoutError);
  // d = 0: records of 53 bytes with no features.
  std::string d0 = a.substr(0, 8) + std::string("\x01\x00\x00\x00\x00", 5) + a.substr(13, 4) + a.substr(17, 53) +
                   a.substr(17 + 181);
  // The feature count at byte 12 is now 0 and the record's 128 feature bytes are cut out. The
  // explicit length 5 matters when the header bytes are built, because the literal contains zero
  // bytes.
  spit(dir / "d0", d0);
  Index ix = read_index(dir / "d0");
  ASSERT_EQ(ix.records.size(), 1u);
  EXPECT_TRUE(ix.records[0].feat.empty());
  // 17 header bytes, one 53-byte record and the 32-byte hash give 102, so the record size must
  // follow the count in the header and not a fixed 181.
  EXPECT_EQ(ix.payload_start, 17u + 53 + 32);
}

TEST(PngPayloadTest, RoundTripsEveryLayout) {
  // Comparing whole frames also checks the shape: two dimensions must come back as two, and two to
  // four channels as three dimensions. One-pixel rows and columns are the edge cases.
  const std::vector<std::vector<size_t>> shapes = {{1, 1}, {1, 17}, {19, 1}, {7, 5}, {6, 4, 3}, {1, 1, 3}, {3, 2, 4},
                                                   {2, 3, 2}, {64, 48, 3}};
  for (const auto& s : shapes) {
    const Frame fr = pattern_frame(s, uint32_t(s[0] * 31 + s[1]));
    EXPECT_EQ(png_decode(png_encode(fr)), fr) << s[0] << "x" << s[1];
  }
  // One dimension, five channels, and four dimensions are each refused.
  EXPECT_THROW(png_encode(pattern_frame({5}, 1)), ValueError);
  EXPECT_THROW(png_encode(pattern_frame({2, 2, 5}, 1)), ValueError);
  EXPECT_THROW(png_encode(pattern_frame({2, 2, 1, 1}, 1)), ValueError);
  EXPECT_THROW(png_decode("not an image"), ValueError);
  // Half of a valid PNG still starts with its signature, so the decoder has to notice the missing
  // data instead of returning a partly filled frame.
  std::string cut = png_encode(pattern_frame({20, 20}, 3));
  EXPECT_THROW(png_decode(cut.substr(0, cut.size() / 2)), ValueError);
}

std::vector<float> feat_of(const Frame& f) {
  std::vector<float> out;
  for (uint16_t h : feature(f)) out.push_back(half_to_float(h));
  return out;
}

TEST(FeatureTest, ThumbnailMinusItsMean) {
  // Subtracting the mean from a flat picture leaves 64 zeros, whatever its size or brightness.
  EXPECT_EQ(feature(uniform_frame({30, 40}, 77)), std::vector<uint16_t>(64, 0));
  EXPECT_EQ(feature(uniform_frame({9, 13, 3}, 200)), std::vector<uint16_t>(64, 0));
  // An 8 x 8 frame is its own thumbnail.
  Frame one = uniform_frame({8, 8}, 0);
  one.data[19] = 255;
  const std::vector<float> f = feat_of(one);
  // The mean is 255 / 64 = 3.984375. The bright cell is 251.015625, which binary16 rounds to 251
  // because its step there is 0.125; the others are exactly -3.984375.
  for (size_t k = 0; k < 64; ++k) EXPECT_EQ(f[k], k == 19 ? 251.0f : -3.984375f) << k;
  // Channel means are truncated: (0, 0, 2) -> 0 and (1, 1, 2) -> 1.
  Frame rgb = uniform_frame({8, 8, 3}, 0);
  Frame grey = uniform_frame({8, 8}, 0);
  for (size_t i = 0; i < 64; ++i) {
    // Rounding would turn both 2/3 and 4/3 into 1 and make the picture flat with a zero feature,
    // so the alternating grey frame tells truncation from rounding.
    const bool odd = i % 2;
    rgb.data[3 * i] = rgb.data[3 * i + 1] = odd ? 1 : 0;
    rgb.data[3 * i + 2] = 2;
    grey.data[i] = odd ? 1 : 0;
  }
  EXPECT_EQ(feature(rgb), feature(grey));
  // Equal channels give the grey frame's feature, at any size.
  const Frame g = pattern_frame({37, 23}, 5);
  Frame c3 = uniform_frame({37, 23, 3}, 0);
  for (size_t i = 0; i < g.data.size(); ++i) c3.data[3 * i] = c3.data[3 * i + 1] = c3.data[3 * i + 2] = g.data[i];
  EXPECT_EQ(feature(c3), feature(g));
  // Adding a constant leaves the feature alone.
  Frame bright = g;
  Frame base = g;
  for (size_t i = 0; i < g.data.size(); ++i) {
    // Halving first keeps the brighter sample at 127 + 50 = 177 or less, so the sum cannot wrap in
    // a byte.
    base.data[i] = g.data[i] / 2;
    bright.data[i] = uint8_t(g.data[i] / 2 + 50);
  }
  EXPECT_EQ(feature(bright), feature(base));
  EXPECT_THROW(feature(pattern_frame({5}, 1)), ValueError);
}

TEST(FrameCastTest, PlainNumericCast) {
  // Integers keep their low eight bits: 300 becomes 44, -1 becomes 255 and 256 becomes 0. Nothing
  // is clamped.
  const int16_t ints[] = {300, -1, 255, 256};
  EXPECT_EQ(to_frame<int16_t>(ints, {2, 2}).data, (std::vector<uint8_t>{44, 255, 255, 0}));
  // Fractions are dropped, not rounded: 3.9 gives 3 and 254.99 gives 254.
  const double floats[] = {3.9, 0.0, 254.99, 12.5};
  EXPECT_EQ(to_frame<double>(floats, {1, 4}).data, (std::vector<uint8_t>{3, 0, 254, 12}));
  // True becomes 1 and not 255, so no scaling takes place.
  const bool flags[] = {true, false};
  EXPECT_EQ(to_frame<bool>(flags, {1, 2}).data, (std::vector<uint8_t>{1, 0}));
}

}  // namespace
}  // namespace qv7::media
