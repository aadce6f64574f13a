// The video command line, run as the qv7_video program and as `qv7 video`
// (the engine loaded by the qv7 program): usage, the three operations with
// their lines, round trips of Y4M and NPY input, and failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "qv7/common/files.h"
#include "qv7/video/codec.h"
#include "qv7/video/npy.h"
#include "qv7/video/y4m.h"
#include "test_util.h"
#include "video_test_util.h"

namespace qv7::video {
namespace {

using qv7::test::lines_of;
using qv7::test::RunResult;
using qv7::test::slurp;
using qv7::test::spit;
using qv7::test::TempDir;

std::string video_program() { return std::string(QV7_BIN_DIR) + "/qv7_video"; }

// Runs the command both ways; `via_qv7` adds the subcommand word.
RunResult run_video(bool via_qv7, std::vector<std::string> words) {
  // `words` is a copy, so inserting the subcommand below leaves the caller's list as it was for
  // the next pass.
  if (!via_qv7) return qv7::test::run(video_program(), words);
  words.insert(words.begin(), "video");
  return qv7::test::run_qv7(words);
}

// Steps on by one character after a match, so overlapping matches count too.
size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Calling with no words is a success that prints the usage; an unknown word prints the same text
// on standard output but exits with 1. "help" counts as unknown, and "Compress" shows that
// operation names are case-sensitive even when file names follow.
TEST(VideoCliTest, UsageTextAndUnknownWords) {
  for (bool via_qv7 : {false, true}) {
    RunResult r = run_video(via_qv7, {});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    // The text ends in a blank line, which is the twentieth entry checked below.
    ASSERT_EQ(lines.size(), 20u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
    EXPECT_EQ(lines[0], "qv7_video \xE2\x80\x94 lossless video / frame-sequence codec (intra + temporal motion comp).");
    EXPECT_EQ(lines[5], "    raw          \xE2\x80\x94 store the frame (fallback / scene cut),");
    EXPECT_EQ(lines[16], "CLI:  qv7 video compress  in.y4m|in.npy  out.qv7v");
    EXPECT_EQ(lines[17], "      qv7 video decompress in.qv7v       out.npy");
    EXPECT_EQ(lines[18], "      qv7 video verify     in.qv7v");
    EXPECT_EQ(lines[19], "");
    EXPECT_EQ(count_of(r.out, "\xE2\x80\x94"), 5u);
    // Copied because `r` is overwritten by the runs below.
    const std::string usage = r.out;
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"help"}, {"Compress", "a.npy", "b.qv7v"}, {"frobnicate"}}) {
      r = run_video(via_qv7, words);
      EXPECT_EQ(r.status, 1) << words[0];
      EXPECT_EQ(r.out, usage);
    }
  }
}

TEST(VideoCliTest, SampleClipRoundTripsThroughQv7) {
  TempDir dir;
  const std::string clip = qv7::test::data_path("bbb-45x35-2frames.y4m");
  RunResult r = run_video(true, {"compress", clip, dir / "c.qv7v"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string blob = slurp(dir / "c.qv7v");
  char ratio[32];
  // The divisor is the luma sample count, 2 frames of 45 x 35 = 3150, as chroma is not stored. A
  // container of 1575 bytes would print 0.500.
  std::snprintf(ratio, sizeof ratio, "%.3f", double(blob.size()) / (2 * 45 * 35));
  // The header takes 19 bytes and is followed by one mode byte per frame, so bytes 19 and 20
  // describe the two frames. The value 2 marks a motion-compensated one. Counting them here keeps
  // the test independent of which mode the encoder picks for this clip.
  const size_t m = size_t(std::count(blob.begin() + 19, blob.begin() + 21, '\2'));
  EXPECT_EQ(r.out, "wrote " + (dir / "c.qv7v") + "  " + std::to_string(blob.size()) + " bytes  2 frames (" +
                       std::to_string(m) + " motion-compensated)  " + ratio + " bytes/px\n");

  r = run_video(true, {"verify", dir / "c.qv7v"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Shapes print as rows, then columns, so a clip 45 wide and 35 high reads (35, 45).
  EXPECT_EQ(r.out, "OK  integrity verified  2 frames (35, 45)\n");

  r = run_video(true, {"decompress", dir / "c.qv7v", dir / "back.npy"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote " + (dir / "back.npy") + "  2 frames (35, 45)\n");
  const NpyArray back = read_npy(dir / "back.npy");
  // Luma samples fit in 0..255, so the array is written with one unsigned byte per sample.
  EXPECT_NE(slurp(dir / "back.npy").find("'descr': '|u1'"), std::string::npos);
  EXPECT_EQ(back.shape, (std::vector<uint64_t>{2, 35, 45}));
  const auto luma = _read_y4m(clip);
  // The frames laid end to end, row by row, match the order of a (2, 35, 45) array.
  std::vector<int64_t> want = luma[0].px;
  want.insert(want.end(), luma[1].px.begin(), luma[1].px.end());
  EXPECT_EQ(back.values, want);
}

// Writes each sample as two bytes, low byte first, as '<u2' needs: 0x1234 becomes 34 12. Samples
// must lie in 0..65535, or the upper bits are lost.
std::string u2_data(const std::vector<Frame>& frames) {
  std::string d;
  for (const auto& f : frames)
    for (int64_t v : f.px) {
      d.push_back(char(v & 0xFF));
      d.push_back(char(v >> 8));
    }
  return d;
}

TEST(VideoCliTest, SixteenBitArraysRoundTripExactly) {
  TempDir dir;
  // Three 20 x 17 frames of 16-bit noise, the last two equal: the second
  // and third are motion-compensated.
  const Frame a = test::noise_frame(20, 17, 0, 65535, 1), b = test::noise_frame(20, 17, 250, 65535, 2);
  const std::string in = test::npy_file("<u2", "(3, 20, 17)", u2_data({a, b, b}));
  spit(dir / "in.npy", in);
  // The two extra words check that compress ignores arguments after the output name.
  RunResult r = run_video(false, {"compress", dir / "in.npy", dir / "c.qv7v", "ignored", "words"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" 3 frames (2 motion-compensated)  "), std::string::npos) << r.out;
  r = run_video(false, {"decompress", dir / "c.qv7v", dir / "out.npy"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Our writer lays the header out as the input had it, so the file
  // comes back byte for byte.
  EXPECT_EQ(slurp(dir / "out.npy"), in);

  // Negative samples come back signed, not modulo 256.
  Frame neg = a;
  // An unsigned input array cannot hold -1, so this container is made with encode_frames directly
  // and not by the compress command. The 300 below also rules out a one-byte output type.
  neg.at(0, 0) = -1;
  neg.at(1, 1) = 300;
  spit(dir / "neg.qv7v", encode_frames({neg}));
  r = run_video(false, {"decompress", dir / "neg.qv7v", dir / "neg.npy"});
  ASSERT_EQ(r.status, 0) << r.err;
  const NpyArray back = read_npy(dir / "neg.npy");
  // Four-byte signed samples, which hold both the -1 and the 16-bit noise around it.
  EXPECT_NE(slurp(dir / "neg.npy").find("'descr': '<i4'"), std::string::npos);
  EXPECT_EQ(back.values, neg.px);
}

TEST(VideoCliTest, FailuresAreReportedAndWriteNothing) {
  TempDir dir;
  const std::string clip = qv7::test::data_path("bbb-45x35-2frames.y4m");
  spit(dir / "flat.npy", test::npy_file("|u1", "(16, 16)", std::string(256, '\1')));
  // 1 * 2 * 4 * 4 = 32 bytes, so the data agrees with the shape and the number of dimensions is
  // the sole reason to refuse it.
  spit(dir / "four.npy", test::npy_file("|u1", "(1, 2, 4, 4)", std::string(32, '\1')));
  // The bytes of a valid clip under an upper-case suffix: the suffix test is case-sensitive, so
  // the file is taken for NPY and fails on its magic.
  spit(dir / "clip.Y4M", slurp(clip));
  std::string bad = encode_frames({test::noise_frame(8, 8, 0, 255, 3)});
  // The last byte belongs to the trailer digest. The streams stay whole, so the failure comes from
  // the comparison and not from decompression.
  bad[bad.size() - 1] ^= 0x40;
  spit(dir / "bad.qv7v", bad);
  test::Parts none;
  // With the digest of an empty list this container decodes to no frames. The commands then fail
  // in their own steps: decompress when it stacks the arrays, verify when it takes the first
  // frame.
  none.digest = frames_digest({});
  spit(dir / "none.qv7v", test::assemble(none));
  // `text` needs to be just a part of the message. The last row has no output name but expects the
  // integrity error, which fixes the order: the container is decoded before the output word is
  // looked up.
  const struct {
    std::vector<std::string> words;
    const char* text;
  } cases[] = {
      {{"compress", clip}, "list index out of range"},
      {{"compress"}, "list index out of range"},
      {{"verify"}, "list index out of range"},
      {{"compress", dir / "missing.npy", dir / "out"}, "No such file or directory"},
      {{"compress", dir / "flat.npy", dir / "out"}, "expect .y4m or a 3-D .npy (frames x H x W)"},
      {{"compress", dir / "four.npy", dir / "out"}, "expect .y4m or a 3-D .npy (frames x H x W)"},
      {{"compress", dir / "clip.Y4M", dir / "out"}, "no NPY magic"},
      {{"decompress", dir / "bad.qv7v", dir / "out"}, "integrity check failed (QV7V trailer mismatch)"},
      {{"decompress", clip, dir / "out"}, "not an QV7V container"},
      {{"decompress", dir / "none.qv7v", dir / "out"}, "need at least one array to stack"},
      {{"verify", dir / "none.qv7v"}, "list index out of range"},
      {{"decompress", dir / "bad.qv7v"}, "integrity check failed"},
  };
  for (bool via_qv7 : {false, true}) {
    for (const auto& c : cases) {
      const RunResult r = run_video(via_qv7, c.words);
      EXPECT_EQ(r.status, 1) << c.text << ": " << r.out;
      EXPECT_EQ(r.out, "") << c.text;
      EXPECT_NE(r.err.find(c.text), std::string::npos) << via_qv7 << " " << r.err;
      if (via_qv7) {
        // rfind with position 0 can match at the very start alone, so this is a prefix test. It
        // applies to runs through qv7.
        EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
      }
      // All cases share this output path, so a file left behind by one of them would fail the
      // later ones as well.
      EXPECT_FALSE(qv7::test::exists(dir / "out")) << c.text;
    }
  }
}

}  // namespace
}  // namespace qv7::video
