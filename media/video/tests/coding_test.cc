// The building blocks of the video codec: the zig-zag varint sequence, the
// gradient and block-motion predictors, and the back-end table.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "qv7/common/files.h"
#include "qv7/video/backends.h"
#include "qv7/video/predict.h"
#include "qv7/video/varint.h"
#include "test_util.h"
#include "video_test_util.h"

namespace qv7::video {
namespace {

using test::noise_frame;
// The two ends of the sample type, where differences and the zig-zag mapping would overflow in
// plain signed arithmetic.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::string hex_of(const std::string& s) {
  std::string out;
  char b[4];
  // Read as unsigned char; a negative char would be widened to eight hex digits and cut off by the
  // small buffer.
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

// Builds strings that may contain zero bytes, which a plain literal would end at.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(char(b));
  return s;
}

// Zig-zag folds signs into the low bit, so 0, -1, 1, -2, 2 become 0, 1, 2, 3, 4. Seven bits go
// into each byte, lowest first, with the high bit set while more follow: 64 maps to 128 and is
// written 80 01. The 64-bit extremes need ten bytes, the last of which carries just bit 63.
TEST(VarintTest, WritesMinimalZigZagGroups) {
  const struct {
    std::vector<int64_t> vals;
    const char* hex;
  } cases[] = {
      {{}, ""},
      {{0, -1, 1, -2, 2}, "0001020304"},
      {{63, -64, 64, -65, 128}, "7E7F8001810180 02"},
      {{kMax}, "FEFFFFFFFFFFFFFFFF01"},
      {{kMin}, "FFFFFFFFFFFFFFFFFF01"},
      {{int64_t{1} << 62}, "80808080808080808001"},
      {{-(int64_t{1} << 62) - 1}, "81808080808080808001"},
  };
  for (const auto& c : cases) {
    std::string want = c.hex;
    // The space in one expected string is there for the reader; hex_of writes none.
    std::erase(want, ' ');
    const std::string got = _varint(c.vals);
    EXPECT_EQ(hex_of(got), want);
    auto [back, next] = _unvarint(got, c.vals.size());
    EXPECT_EQ(back, c.vals);
    EXPECT_EQ(next, got.size());
  }
}

TEST(VarintTest, EveryValueRoundTripsThroughTheMapping) {
  std::vector<int64_t> vals{kMin, kMin + 1, -(int64_t{1} << 62), (int64_t{1} << 62) - 1, -1, 0, 1, kMax - 1, kMax};
  // Stops at 62, as 1 << 63 does not fit in int64_t. These values sit on the edges where the
  // encoded length changes.
  for (int s = 0; s < 63; ++s) {
    vals.push_back(int64_t{1} << s);
    vals.push_back(-(int64_t{1} << s));
  }
  for (int64_t v : vals) EXPECT_EQ(unzig(zig(v)), v) << v;
  auto [back, next] = _unvarint(_varint(vals), vals.size());
  EXPECT_EQ(back, vals);
  EXPECT_EQ(_unzig(_zig(vals)), vals);
}

TEST(VarintTest, ReadsFromAPositionAndAcceptsNonMinimalForms) {
  // 80 01 is 128, which unzigs to 64; 05 unzigs to -3.
  const std::string b = bytes({0x80, 0x01, 0x05});
  auto [two, next] = _unvarint(b, 2, 0);
  EXPECT_EQ(two, (std::vector<int64_t>{64, -3}));
  EXPECT_EQ(next, 3u);
  // Starts at the third byte. The returned position counts from the start of the buffer, so it is
  // 3 and not 1.
  auto [one, next1] = _unvarint(b, 1, 2);
  EXPECT_EQ(one, std::vector<int64_t>{-3});
  EXPECT_EQ(next1, 3u);
  // Zero groups may pad a value, even beyond ten bytes.
  auto [zero, next2] = _unvarint(bytes({0x80, 0x00}), 1);
  EXPECT_EQ(zero, std::vector<int64_t>{0});
  EXPECT_EQ(next2, 2u);
  // The value 1 followed by ten empty groups and a closing zero: twelve bytes that still mean -1,
  // because the padding adds no bits.
  auto [padded, next3] = _unvarint(bytes({0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 1);
  EXPECT_EQ(padded, std::vector<int64_t>{-1});
  EXPECT_EQ(next3, 12u);
  // No values: nothing is read, whatever the buffer.
  auto [none, same] = _unvarint("", 0, 7);
  EXPECT_TRUE(none.empty());
  // Position 7 lies beyond the empty buffer and comes back unchanged.
  EXPECT_EQ(same, 7u);
}

TEST(VarintTest, CutOrOversizedValuesAreRefused) {
  // The high bit promises another byte, but the buffer ends.
  EXPECT_THROW(_unvarint(bytes({0x80}), 1), IndexError);
  EXPECT_THROW(_unvarint(bytes({0x05}), 2), IndexError);
  // A count the buffer cannot hold fails before anything is allocated.
  EXPECT_THROW(_unvarint(bytes({0x05}), size_t{1} << 60), IndexError);
  // Nine groups fill bits 0 to 62, so the tenth may add bit 63 alone. Its value 02 would be bit
  // 64.
  EXPECT_THROW(_unvarint(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), 1), OverflowError);
  // Ten empty groups are allowed as padding, but the eleventh sets bit 70.
  EXPECT_THROW(_unvarint(bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), 1), OverflowError);
}

Frame frame_of(size_t h, size_t w, std::vector<int64_t> v) { return Frame(h, w, std::move(v)); }

TEST(GradientTest, ResidualsFollowTheBoundaryRules) {
  // The first sample is kept, the rest of the first row subtracts the left neighbour and the first
  // column the one above. Elsewhere the prediction is left + above - upper left: in the 2 x 3 case
  // the 9 is predicted as 5 + 4 - 2 = 7, leaving 2. In the last case kMax - kMin wraps to -1, and
  // the inverse must wrap back.
  const struct {
    Frame in, residual;
  } cases[] = {
      {frame_of(1, 1, {7}), frame_of(1, 1, {7})},
      {frame_of(2, 3, {1, 2, 4, 3, 5, 9}), frame_of(2, 3, {1, 1, 2, 2, 1, 2})},
      {frame_of(2, 2, {5, 5, 5, 5}), frame_of(2, 2, {5, 0, 0, 0})},
      {frame_of(1, 4, {3, 1, 4, 1}), frame_of(1, 4, {3, -2, 3, -3})},
      {frame_of(3, 1, {3, 1, 4}), frame_of(3, 1, {3, -2, 3})},
      {frame_of(0, 5, {}), frame_of(0, 5, {})},
      {frame_of(2, 0, {}), frame_of(2, 0, {})},
      {frame_of(1, 2, {kMin, kMax}), frame_of(1, 2, {kMin, -1})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_grad_fwd(c.in), c.residual);
    EXPECT_EQ(_grad_inv(c.residual), c.in);
  }
}

TEST(GradientTest, InverseRebuildsEveryFrameEvenWhenResidualsWrap) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    // Samples from the whole 64-bit range make the residuals overflow; the round trip holds
    // because both directions wrap modulo 2^64.
    const Frame f = noise_frame(9, 13, kMin, kMax, seed);
    EXPECT_EQ(_grad_inv(_grad_fwd(f)), f);
    const Frame g = noise_frame(17, 5, -300, 300, seed);
    EXPECT_EQ(_grad_inv(_grad_fwd(g)), g);
  }
}

TEST(MotionTest, GridsOfWholeBlocksOnlyTryNoShift) {
  const Frame prev = noise_frame(64, 64, 0, 255, 1), cur = noise_frame(64, 64, 0, 255, 2);
  auto [pred, mvs] = _motion_predict(cur, prev);
  // Four by four blocks with two entries each, row shift then column shift. Both sides are
  // multiples of 16, so no spare rows or columns are left to shift into, and unrelated noise still
  // gives zeros.
  EXPECT_EQ(mvs, std::vector<int64_t>(32, 0));
  EXPECT_EQ(pred, prev);
}

TEST(MotionTest, FindsTheShiftTheContentMovedBy) {
  // cur[r][c] = prev[r + 2][c + 1] inside the one block.
  const Frame prev = noise_frame(18, 17, 0, 255, 3);
  // Outside the block `cur` keeps its own noise, so the reconstruction below also has to use the
  // residual in the strip no block covers.
  Frame cur = noise_frame(18, 17, 0, 255, 4);
  for (size_t r = 0; r < 16; ++r)
    for (size_t c = 0; c < 16; ++c) cur.at(r, c) = prev.at(r + 2, c + 1);
  auto [pred, mvs] = _motion_predict(cur, prev);
  // With 18 x 17 samples the block can move by up to 2 rows and 1 column, so the match lies at the
  // far corner of the search.
  EXPECT_EQ(mvs, (std::vector<int64_t>{2, 1}));
  Frame residual(18, 17);
  for (size_t i = 0; i < cur.px.size(); ++i) residual.px[i] = wrap_sub(cur.px[i], pred.px[i]);
  for (size_t r = 0; r < 16; ++r)
    for (size_t c = 0; c < 16; ++c) EXPECT_EQ(residual.at(r, c), 0);
  EXPECT_EQ(_motion_reconstruct(prev, mvs, residual), cur);
}

TEST(MotionTest, RemainderStripKeepsThePreviousFrame) {
  const Frame prev = noise_frame(20, 37, 0, 255, 5), cur = noise_frame(20, 37, 0, 255, 6);
  auto [pred, mvs] = _motion_predict(cur, prev);
  // One row of two blocks fits in 20 x 37, which makes two pairs. Five columns are left over, yet
  // no shift goes above 4.
  ASSERT_EQ(mvs.size(), 4u);
  for (int64_t v : mvs) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 4);
  }
  for (size_t r = 0; r < 20; ++r)
    for (size_t c = 0; c < 37; ++c)
      if (r >= 16 || c >= 32) {
        EXPECT_EQ(pred.at(r, c), prev.at(r, c));
      }
  // Equal samples: every shift ties and the first, (0, 0), stays.
  const Frame flat(20, 37);
  EXPECT_EQ(_motion_predict(flat, flat).second, std::vector<int64_t>(4, 0));
  // No search at all: the prediction is the previous frame.
  auto [p0, v0] = _motion_predict(cur, prev, BLOCK, -1);
  EXPECT_EQ(v0, std::vector<int64_t>(4, 0));
  EXPECT_EQ(p0, prev);
}

TEST(MotionTest, ReconstructionInvertsPredictionForAnyFrames) {
  // A single exact block, one spare row, and two shapes with spare samples on both sides.
  const std::pair<size_t, size_t> shapes[] = {{16, 16}, {17, 16}, {20, 37}, {33, 50}};
  for (auto [h, w] : shapes) {
    const Frame prev = noise_frame(h, w, kMin, kMax, h), cur = noise_frame(h, w, kMin, kMax, w);
    auto [pred, mvs] = _motion_predict(cur, prev);
    Frame residual(h, w);
    for (size_t i = 0; i < cur.px.size(); ++i) residual.px[i] = wrap_sub(cur.px[i], pred.px[i]);
    std::vector<int64_t> extra = mvs;
    extra.push_back(99);  // entries beyond the grid are ignored
    EXPECT_EQ(_motion_reconstruct(prev, extra, residual), cur);
  }
}

TEST(MotionTest, VectorsOutsideThePreviousFrameAreRefused) {
  const Frame prev = noise_frame(40, 40, 0, 255, 7);
  const Frame residual(40, 40);
  // Two rows of two blocks; block (1, 1) starts at (16, 16) and may move
  // by -16..8 either way.
  const std::vector<int64_t> inside{0, 0, 0, 0, 0, 0, -16, 8};
  EXPECT_NO_THROW(_motion_reconstruct(prev, inside, residual));
  // Each list has one component out of range. The 9 in the first row of lists moves block (0, 1)
  // from column 16 to 25, so it would end at 41 of 40. kMin and kMax check that the range test
  // itself does not overflow.
  const std::vector<std::vector<int64_t>> outside{
      {-1, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 9, 0, 0, 0, 0},     {0, 0, 0, 0, 0, 0, -17, 0},
      {0, 0, 0, 0, 0, 0, 0, 9},  {kMin, 0, 0, 0, 0, 0, 0, 0},  {0, kMax, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& mvs : outside) EXPECT_THROW(_motion_reconstruct(prev, mvs, residual), ValueError);
  // Four blocks need eight entries. The next line gives a residual whose shape differs from the
  // previous frame.
  EXPECT_THROW(_motion_reconstruct(prev, std::vector<int64_t>{0, 0, 0}, residual), IndexError);
  EXPECT_THROW(_motion_reconstruct(prev, inside, Frame(40, 39)), ValueError);
  // Frames smaller than a block have no grid: prev + residual.
  const Frame small = noise_frame(15, 40, 0, 9, 8);
  EXPECT_EQ(_motion_reconstruct(small, {}, Frame(15, 40)), small);
}

TEST(BackendTest, EveryBackendRoundTripsWithinItsLimit) {
  std::string pattern;
  // A 13-byte cycle that rises by one every 1000 bytes: compressible but not constant. The largest
  // value is 12 + 99 = 111, which fits in a signed char.
  for (int i = 0; i < 100000; ++i) pattern.push_back(char((i * 7) % 13 + (i / 1000)));
  const std::string inputs[] = {"", "x", pattern, std::string(70000, '\0')};
  for (int id = 0; id <= 4; ++id) {
    const Backend& b = codec_of(id);
    for (const auto& in : inputs) {
      const std::string c = b.compress(in);
      // The limit equals the true size, so output that exactly reaches it must be accepted.
      EXPECT_EQ(b.decompress(c, in.size()), in) << id;
      // For empty input, size() - 1 would wrap to the largest size_t and set no limit at all.
      if (!in.empty()) {
        // One byte beyond the limit is refused, as is a stream cut short.
        EXPECT_THROW(b.decompress(c, in.size() - 1), Error) << id;
        EXPECT_THROW(b.decompress(c.substr(0, c.size() / 2), in.size()), Error) << id;
      }
    }
    EXPECT_THROW(b.decompress("not a compressed stream at all", 1000), Error) << id;
  }
  EXPECT_THROW(codec_of(5), KeyError);
  EXPECT_THROW(codec_of(-1), KeyError);
}

TEST(BackendTest, RawLzma2StreamIsReadByTheXzTool) {
  const std::string data = std::string(5000, 'a') + "tail";
  const std::string c = _xz_c(data);
  ASSERT_FALSE(c.empty());
  // A raw stream does not start with the .xz magic. The literal is split because the 7 would
  // otherwise be read as part of the hex escape, and the length 6 keeps its final zero byte.
  EXPECT_NE(c.substr(0, 6), std::string("\xFD" "7zXZ\0", 6));
  qv7::test::TempDir dir;
  qv7::test::spit(dir / "s.raw", c);
  // A raw stream does not name its filter, so the tool has to be told lzma2 and a preset that can
  // read what _xz_c writes. The test needs xz on the PATH.
  auto r = qv7::test::run("/bin/sh", {"-c", "xz --format=raw --lzma2=preset=9 -dc " + (dir / "s.raw") + " > " +
                                                (dir / "out")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qv7::test::slurp(dir / "out"), data);
}

TEST(BackendTest, TheShortestOutputWinsInTableOrder) {
  // Nothing to compress yields id 0 with no bytes.
  EXPECT_EQ(best_codec(""), (std::pair<int, std::string>{0, ""}));
  EXPECT_EQ(available_backends(), (std::vector<int>{0, 2, 3, 1, 4}));
  // Values in -20..20 take one byte each, so this is 1600 bytes of noise followed by a long run
  // that compresses well.
  const std::string blob = _varint(noise_frame(40, 40, -20, 20, 9).px) + std::string(3000, '\x01');
  auto [id, out] = best_codec(blob);
  size_t shortest = SIZE_MAX;
  int first = -1;
  for (int k : available_backends()) {
    const size_t len = codec_of(k).compress(blob).size();
    // Strictly shorter, so on a tie the back-end listed earlier stays. The order is that of
    // available_backends(), 0, 2, 3, 1, 4, and not the numeric one.
    if (len < shortest) {
      shortest = len;
      first = k;
    }
  }
  EXPECT_EQ(id, first);
  EXPECT_EQ(out.size(), shortest);
  EXPECT_EQ(codec_of(id).decompress(out, blob.size()), blob);
}

}  // namespace
}  // namespace qv7::video
