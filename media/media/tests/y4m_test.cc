// The Y4M reader: frame sizes of every colour space, refused headers and
// frames, and the Y4M branch of the frame sources.
#include "qv7/media/y4m.h"

#include <gtest/gtest.h>

#include "qv7/media/media.h"
#include "test_util.h"

namespace qv7::media {
namespace {

using qv7::test::spit;
using qv7::test::TempDir;

// A Y4M file of `frames` frames; frame k's luma bytes are (k * 37 + i) and
// its chroma bytes 0xC0 + k, so a reader that goes out of step sees wrong
// bytes or a missing marker.
std::string y4m_file(const std::string& header, uint64_t luma, uint64_t chroma, int frames,
                     const std::string& marker = "FRAME") {
  std::string s = header + "\n";
  for (int k = 0; k < frames; ++k) {
    s += marker + "\n";
    for (uint64_t i = 0; i < luma; ++i) s += char((k * 37 + i) & 0xFF);
    s += std::string(chroma, char(0xC0 + k));
  }
  return s;
}

TEST(Y4MReaderTest, ChromaSizeFollowsTheColourSpace) {
  struct Case {
    const char* header;
    uint64_t luma, chroma;  // bytes per frame
  };
  const Case cases[] = {
      {"YUV4MPEG2 W4 H2 F25:1 C420jpeg", 8, 4},
      {"YUV4MPEG2 W5 H3 F25:1 Ip C420mpeg2", 15, 2 * 3 * 2},  // odd sizes round up
      {"YUV4MPEG2 W5 H4 C420paldv", 20, 2 * 3 * 2},
      {"YUV4MPEG2 W5 H3", 15, 12},  // no C token: 4:2:0
      {"YUV4MPEG2 W5 H3 C422", 15, 2 * 3 * 3},
      {"YUV4MPEG2 W5 H3 C411", 15, 2 * 2 * 3},
      {"YUV4MPEG2 W5 H3 C444", 15, 30},
      {"YUV4MPEG2 W5 H3 C444alpha", 15, 45},
      {"YUV4MPEG2 W5 H3 Cmono", 15, 0},
      {"YUV4MPEG2 XW9 W3 H2 XH7 Cmono", 6, 0},  // comment tokens carry no size
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    spit(dir / "a.y4m", y4m_file(c.header, c.luma, c.chroma, 3));
    Y4MReader rd(dir / "a.y4m");
    EXPECT_EQ(rd.format().luma_bytes, c.luma);
    EXPECT_EQ(rd.format().chroma_bytes, c.chroma);
    std::string luma;
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(rd.next(luma));
      ASSERT_EQ(luma.size(), c.luma);
      for (uint64_t i = 0; i < c.luma; ++i) ASSERT_EQ(uint8_t(luma[i]), uint8_t(k * 37 + i)) << k;
    }
    EXPECT_FALSE(rd.next(luma));
    EXPECT_EQ(rd.frames(), 3u);
  }
}

TEST(Y4MReaderTest, FrameMarkerParametersAreAccepted) {
  TempDir dir;
  spit(dir / "a.y4m", y4m_file("YUV4MPEG2 W2 H2 Cmono", 4, 0, 2, "FRAME Ip XJUNK"));
  Y4MReader rd(dir / "a.y4m");
  std::string luma;
  EXPECT_TRUE(rd.next(luma));
  EXPECT_TRUE(rd.next(luma));
  EXPECT_FALSE(rd.next(luma));
}

TEST(Y4MReaderTest, BadHeadersAreRefused) {
  const char* headers[] = {
      "YUV4MPEG2 H2 C420",           "YUV4MPEG2 W4 C420",     "YUV4MPEG2 W0 H2",
      "YUV4MPEG2 W-4 H2",            "YUV4MPEG2 W12a H2",     "YUV4MPEG2 W4 H99999999999",
      "YUV4MPEG2 W4 H2 C420p10",     "YUV4MPEG2 W4 H2 Cmono16", "YUV4MPEG2 W4 H2 Cfoo",
      "",
  };
  TempDir dir;
  for (const char* h : headers) {
    SCOPED_TRACE(h);
    spit(dir / "a.y4m", std::string(h) + "\nFRAME\n12345678abcd");
    EXPECT_THROW(Y4MReader rd(dir / "a.y4m"), Y4MHeaderError);
  }
  spit(dir / "b.y4m", "YUV4MPEG2 W4 H2");  // no end of line: no header
  EXPECT_THROW(Y4MReader rd(dir / "b.y4m"), Y4MHeaderError);
  EXPECT_THROW(Y4MReader rd(dir / "missing.y4m"), IOError);
}

TEST(Y4MReaderTest, BadOrCutFramesAreRefused) {
  const std::string head = "YUV4MPEG2 W4 H2 C420jpeg\n";
  const std::string frame = "FRAME\n" + std::string(8, 'y') + std::string(4, 'c');
  struct Case {
    std::string body;
    bool truncated;  // Y4MTruncated rather than a bad marker
  };
  const Case cases[] = {
      {frame + "frame\n" + std::string(12, 'x'), false},  // marker in lower case
      {frame + "FRAMEX\n" + std::string(12, 'x'), false},
      {frame + "cc" + frame, false},  // stray bytes between frames
      {frame + "FRAME\n" + std::string(5, 'y'), true},  // luma cut short
      {frame + "FRAME\n" + std::string(8, 'y') + "cc", true},  // chroma cut short
      {frame + "FRA", true},  // marker cut short
  };
  TempDir dir;
  for (const auto& c : cases) {
    spit(dir / "a.y4m", head + c.body);
    Y4MReader rd(dir / "a.y4m");
    std::string luma;
    ASSERT_TRUE(rd.next(luma));
    bool truncated = false, refused = false;
    try {
      rd.next(luma);
    } catch (const Y4MTruncated&) {
      truncated = true;
    } catch (const ValueError&) {
      refused = true;
    }
    EXPECT_EQ(truncated, c.truncated) << c.body;
    EXPECT_EQ(refused, !c.truncated) << c.body;
  }
}

TEST(Y4MReaderTest, HugeDeclaredFrameIsRefusedBeforeAllocating) {
  TempDir dir;
  spit(dir / "a.y4m", "YUV4MPEG2 W2147483647 H2147483647 C444\nFRAME\nabc");
  Y4MReader rd(dir / "a.y4m");
  std::string luma;
  EXPECT_THROW(rd.next(luma), Y4MTruncated);
}

TEST(FramesFromVideoTest, Y4MLumaPlanesLimitAndStride) {
  TempDir dir;
  const std::string file = y4m_file("YUV4MPEG2 W4 H2 F25:1 C420jpeg", 8, 4, 5);
  spit(dir / "clip.Y4M", file);
  std::vector<Frame> all = frames_from_video(dir / "clip.Y4M");
  ASSERT_EQ(all.size(), 5u);
  for (size_t k = 0; k < all.size(); ++k) {
    EXPECT_EQ(all[k].shape, (std::vector<size_t>{2, 4}));
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(all[k].data[i], uint8_t(k * 37 + i));
  }
  EXPECT_EQ(frames_from_video(dir / "clip.Y4M", 2).size(), 2u);
  EXPECT_TRUE(frames_from_video(dir / "clip.Y4M", 0).empty());
  std::vector<Frame> odd = frames_from_video(dir / "clip.Y4M", 120, -2);  // frames 0, 2, 4
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(odd[1], all[2]);
  EXPECT_EQ(odd[2], all[4]);
  EXPECT_THROW(frames_from_video(dir / "clip.Y4M", 120, 0), ZeroDivisionError);
  // A header without frames gives no frames; a header without a size fails
  // even when no frame is wanted.
  spit(dir / "empty.y4m", "YUV4MPEG2 W4 H2\n");
  EXPECT_TRUE(frames_from_video(dir / "empty.y4m").empty());
  spit(dir / "nosize.y4m", "YUV4MPEG2 W4\n");
  EXPECT_THROW(frames_from_video(dir / "nosize.y4m", 0), Y4MHeaderError);
}

}  // namespace
}  // namespace qv7::media
