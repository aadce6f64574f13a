// The input and output files of the video command line: the Y4M luma
// reader and the NPY reader and writer.
#include <gtest/gtest.h>

#include <limits>

#include "qv7/common/files.h"
#include "qv7/video/npy.h"
#include "qv7/video/y4m.h"
#include "test_util.h"
#include "video_test_util.h"

namespace qv7::video {
namespace {

using qv7::test::TempDir;
using test::npy_file;
using test::y4m_file;

// Builds the bytes of Y4M and NPY files in memory, feeds them to the readers and checks the
// samples, shapes or error texts that come back. Y4M bytes first go to a file in a temporary
// directory, because that reader takes a path, while NPY bytes are parsed straight from the
// string. The NPY writer is checked by parsing its output again.
std::vector<Frame> read_y4m_bytes(const std::string& bytes) {
  TempDir dir;
  qv7::test::spit(dir / "in.y4m", bytes);
  return _read_y4m(dir / "in.y4m");
}

// The values count up from start and wrap after 255, so a sample tells its own place: ramp(8, 200)
// runs from 200 to 207.
std::string ramp(size_t n, int start) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(char((start + int(i)) & 0xFF));
  return s;
}

TEST(Y4mTest, ReadsLumaRowByRow) {
  // A 4 x 2 picture in 4:2:0 has two chroma planes of 2 x 1, hence four filler bytes after eight
  // luma bytes. Sample (1, 3) is luma byte 1 * 4 + 3 = 7, so 207 in the second frame.
  const auto frames = read_y4m_bytes(
      y4m_file("YUV4MPEG2 W4 H2 F25:1 Ip C420jpeg", {ramp(8, 1) + std::string(4, 'c'), ramp(8, 200) + "cccc"}));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], Frame(2, 4, {1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(frames[1].at(1, 3), 207);
  EXPECT_EQ(frames[1].at(0, 0), 200);
}

TEST(Y4mTest, ChromaSizeFollowsTheColourSpaceWithOddSizesRoundedUp) {
  // Halving 5 x 3 gives 3 x 2, and two such planes are 12 bytes. C422 keeps all three rows (18),
  // C411 takes a quarter of the width, rounded up to 2 (12), and C444alpha adds a third full plane
  // (45).
  const struct {
    const char* tag;  // C token, "" for none
    size_t chroma;    // bytes after each 5 x 3 luma plane
  } cases[] = {
      {"", 2 * 3 * 2},        {" C420jpeg", 12}, {" C420paldv", 12}, {" C420mpeg2", 12}, {" C420", 12},
      {" C422", 2 * 3 * 3},   {" C444", 30},     {" C444alpha", 45}, {" Cmono", 0},     {" C411", 2 * 2 * 3},
  };
  for (const auto& c : cases) {
    // Three frames: a wrong chroma size puts the second one out of step.
    std::vector<std::string> frames;
    // Each ramp starts 10 higher, so a plane taken from the wrong frame shows; the last luma byte
    // is number 14, giving 10 * i + 14.
    for (int i = 0; i < 3; ++i) frames.push_back(ramp(15, 10 * i) + std::string(c.chroma, char(0x80)));
    const auto got = read_y4m_bytes(y4m_file(std::string("YUV4MPEG2 W5 H3 F30:1") + c.tag, frames));
    ASSERT_EQ(got.size(), 3u) << c.tag;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(got[size_t(i)].rows, 3u);
      EXPECT_EQ(got[size_t(i)].cols, 5u);
      EXPECT_EQ(got[size_t(i)].at(2, 4), 10 * i + 14) << c.tag;
    }
  }
}

TEST(Y4mTest, HeaderAndFrameLineVariants) {
  const std::string plane = ramp(8, 0) + "cccc";
  // No signature; the last W wins; X tokens do not count; frame parameters.
  EXPECT_EQ(read_y4m_bytes(y4m_file("W4 H2", {plane})).size(), 1u);
  EXPECT_EQ(read_y4m_bytes(y4m_file("YUV4MPEG2 W9 H2 XWH9 W4", {plane}))[0].cols, 4u);
  EXPECT_EQ(read_y4m_bytes("YUV4MPEG2 W4 H2\nFRAME Ip XA=1\n" + plane)[0].rows, 2u);
  EXPECT_TRUE(read_y4m_bytes("YUV4MPEG2 W4 H2\n").empty());
  // A width of 0 leaves no bytes after a marker, so two bare markers are still two frames.
  EXPECT_EQ(read_y4m_bytes("YUV4MPEG2 W0 H2\nFRAME\nFRAME\n").size(), 2u);
}

TEST(Y4mTest, RefusesWhatItCannotRead) {
  const std::string plane = ramp(8, 0) + "cccc";
  // The cuts after 5 and 10 of the 12 plane bytes fall in the luma and in the chroma: chroma is
  // not returned but must be present. FRAMES shows that a marker running on into another letter
  // does not count.
  const struct {
    std::string bytes;
    const char* text;
  } value_errors[] = {
      {"", "no end of line"},
      {"YUV4MPEG2 W4 H2", "no end of line"},
      {"YUV4MPEG2 W12a H2\n", "'12a'"},
      {"YUV4MPEG2 W-4 H2\n", "negative"},
      {"YUV4MPEG2 W4 H2 C420p10\n", "colour space 'C420p10'"},
      {"YUV4MPEG2 W4 H2 Cyuv\n", "colour space"},
      {"YUV4MPEG2 W4 H2\nFRAMX\n" + plane, "frame 0 does not begin with a FRAME marker"},
      {"YUV4MPEG2 W4 H2\nFRAME\n" + plane + "FRAMES\n" + plane, "frame 1 does not begin"},
      {"YUV4MPEG2 W4 H2\nFRAME\n" + plane + plane, "frame 1 does not begin"},
      {"YUV4MPEG2 W4 H2\nFRAME\n" + plane.substr(0, 5), "frame 0 is cut short"},
      {"YUV4MPEG2 W4 H2\nFRAME\n" + plane.substr(0, 10), "frame 0 is cut short"},
      {"YUV4MPEG2 W4 H2\nFRAME\n" + plane + "FRAME", "frame 1 is cut short"},
      // A size no file of this length holds: refused without allocating it.
      {"YUV4MPEG2 W4000000000 H4000000000\nFRAME\nabc", "frame 0 is cut short"},
  };
  for (const auto& c : value_errors) {
    try {
      read_y4m_bytes(c.bytes);
      ADD_FAILURE() << "read: " << c.bytes.substr(0, 40);
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(read_y4m_bytes("YUV4MPEG2 W4\n"), TypeError);
  EXPECT_THROW(read_y4m_bytes("YUV4MPEG2 H4\n"), TypeError);
  EXPECT_THROW(_read_y4m("/nonexistent/clip.y4m"), IOError);
}

TEST(Y4mTest, SampleClipCutGivesItsLumaPlanes) {
  const std::string path = qv7::test::data_path("bbb-45x35-2frames.y4m");
  const std::string file = qv7::read_file(path);
  const auto frames = _read_y4m(path);
  ASSERT_EQ(frames.size(), 2u);
  // 45 x 35 rounds up to chroma planes of 23 x 18, so a frame takes 6 + 1575 + 828 = 2409 bytes,
  // its marker line included.
  const size_t header = file.find('\n') + 1, ysz = 45 * 35, csz = 2 * 23 * 18;
  for (size_t i = 0; i < 2; ++i) {
    const size_t luma = header + i * (6 + ysz + csz) + 6;
    ASSERT_EQ(file.substr(luma - 6, 6), "FRAME\n");
    ASSERT_EQ(frames[i].rows, 35u);
    ASSERT_EQ(frames[i].cols, 45u);
    // The cast matters where char is signed: a byte above 127 would otherwise compare as negative.
    for (size_t k = 0; k < ysz; ++k) ASSERT_EQ(frames[i].px[k], uint8_t(file[luma + k])) << i << " " << k;
  }
}

// Takes the low bytes of v, so a negative value cast to uint64_t comes out in two's complement.
// 300 in two bytes is 2C 01, or 01 2C when big.
std::string le(uint64_t v, int size, bool big = false) {
  std::string s;
  for (int b = 0; b < size; ++b) s.push_back(char((v >> (8 * (big ? size - 1 - b : b))) & 0xFF));
  return s;
}

TEST(NpyTest, ReadsIntegerTypesInBothOrders) {
  const struct {
    const char* descr;
    int size;
    bool big;
    std::vector<int64_t> values;
  } cases[] = {
      {"|u1", 1, false, {0, 255, 7}},        {"|i1", 1, false, {-128, 127, -1}},
      {"<u2", 2, false, {0, 65535, 300}},    {">u2", 2, true, {0, 65535, 300}},
      {"<i2", 2, false, {-32768, 32767, -2}}, {"<u4", 4, false, {0, 4294967295, 9}},
      {"<i4", 4, false, {INT32_MIN, INT32_MAX, -3}},
      {"<i8", 8, false, {INT64_MIN, INT64_MAX, -4}}, {">i8", 8, true, {INT64_MIN, INT64_MAX, -4}},
      {"<u8", 8, false, {0, INT64_MAX, 5}},
  };
  for (const auto& c : cases) {
    std::string data;
    for (int64_t v : c.values) data += le(uint64_t(v), c.size, c.big);
    for (int major : {1, 2}) {
      const NpyArray a = parse_npy(npy_file(c.descr, "(3,)", data, false, major));
      EXPECT_EQ(a.shape, std::vector<uint64_t>{3}) << c.descr;
      EXPECT_EQ(a.values, c.values) << c.descr;
    }
  }
  // Column-major data of a 2 x 3 x 2 array comes back in row-major order.
  std::string f;
  for (int k = 0; k < 12; ++k) {
    const int i = k % 2, r = (k / 2) % 3, c = k / 6;  // first index fastest
    // Each value spells out its index, so a misplaced one shows: k = 1 is element (1, 0, 0), value
    // 100, which belongs at row-major place 6.
    f += le(uint64_t(100 * i + 10 * r + c), 2);
  }
  const NpyArray fa = parse_npy(npy_file("<u2", "(2, 3, 2)", f, true));
  EXPECT_EQ(fa.values, (std::vector<int64_t>{0, 1, 10, 11, 20, 21, 100, 101, 110, 111, 120, 121}));
}

TEST(NpyTest, RefusesWhatItCannotRead) {
  // Sixteen two-byte elements need 32 bytes and get 31. The last entry announces a header of 255
  // bytes and has one; its explicit length of 11 is needed because the literal holds zero bytes.
  const struct {
    std::string file;
    const char* text;
  } cases[] = {
      {"not an array", "no NPY magic"},
      {npy_file("<f4", "(2,)", std::string(8, '\0')), "element type '<f4'"},
      {npy_file("|b1", "(2,)", std::string(2, '\0')), "element type '|b1'"},
      {npy_file("<u2", "(4, 4)", std::string(31, '\0')), "fewer than its shape needs"},
      {npy_file("|u1", "(65536, 65536, 65536)", "x"), "fewer than its shape needs"},
      {npy_file("<u8", "(1,)", std::string(8, '\xFF')), "beyond the signed 64-bit range"},
      {std::string("\x93NUMPY\x01\x00\xFF\x00{", 11), "header cut short"},
  };
  for (const auto& c : cases) {
    try {
      parse_npy(c.file);
      ADD_FAILURE() << "read " << c.text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST(NpyTest, WritesTheNarrowestTypeThatHoldsEveryValue) {
  // Without negatives the unsigned types serve up to 4294967295, and beyond that comes <i8. One
  // step past a limit moves on: 127 fits |i1, but 128 beside a negative needs <i2.
  const struct {
    int64_t lo, hi;
    const char* descr;
  } cases[] = {
      {0, 255, "|u1"},       {0, 256, "<u2"},         {0, 65535, "<u2"},          {3, 65536, "<u4"},
      {0, 4294967295, "<u4"}, {0, 4294967296, "<i8"}, {-1, 127, "|i1"},           {-128, 0, "|i1"},
      {-1, 128, "<i2"},      {-32769, 0, "<i4"},      {INT32_MIN, INT32_MAX, "<i4"}, {-1, 1ll << 40, "<i8"},
      {INT64_MIN, INT64_MAX, "<i8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(npy_descr_for(c.lo, c.hi), c.descr) << c.lo << " " << c.hi;
    std::vector<Frame> frames{Frame(1, 2, {c.lo, c.hi}), Frame(1, 2, {c.hi, c.lo})};
    const std::string file = npy_encode(frames);
    EXPECT_EQ(file.find("'descr': '" + std::string(c.descr) + "'"), 11u) << file.substr(0, 80);
    // Bytes 8 and 9 hold the header length, low byte first; the data has to start on a multiple of
    // 64.
    const size_t data_start = 10 + (uint8_t(file[8]) | uint8_t(file[9]) << 8);
    EXPECT_EQ(data_start % 64, 0u);
    const NpyArray back = parse_npy(file);
    EXPECT_EQ(back.shape, (std::vector<uint64_t>{2, 1, 2}));
    EXPECT_EQ(back.values, (std::vector<int64_t>{c.lo, c.hi, c.hi, c.lo}));
  }
  EXPECT_THROW(npy_encode({}), ValueError);
}

}  // namespace
}  // namespace qv7::video
