// `qv7 media` end to end: the qv7 program loading the engine, and the
// qv7_media program, with their exact lines and statuses.
#include <gtest/gtest.h>

#include "media_test_util.h"
#include "qv7/media/media.h"
#include "test_util.h"

namespace qv7::media {
namespace {

using qv7::test::exists;
using qv7::test::run;
using qv7::test::run_qv7;
using qv7::test::RunResult;
using qv7::test::slurp;
using qv7::test::spit;
using qv7::test::TempDir;
using test::pattern_frame;

// Takes the list by value and puts "media" in front, so the same operation words can go either to
// qv7 or, unchanged, to the standalone program.
RunResult media(std::vector<std::string> words) {
  words.insert(words.begin(), "media");
  return run_qv7(words);
}

std::string program() { return std::string(QV7_BIN_DIR) + "/qv7_media"; }

TEST(MediaCliTest, UsageUnknownOpsAndKinds) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;
  };
  TempDir dir;
  build({pattern_frame({4, 4}, 1)}, dir / "m.qv7m");
  // An empty list gets the usage line, "Build" shows that operation names are case-sensitive, and
  // "fast" gets as far as the query operation, which answers with its own list of kinds.
  const std::vector<Case> cases = {
      {{}, 2, "usage: qv7 media build|info|query|get|clip|export|redact|verify ...\n"},
      {{"Build", "a", "b"}, 2, "unknown media op: Build\n"},
      {{"query", dir / "m.qv7m", "fast"}, 2, "query kinds: time t0 t1 | motion [z] | cuts | similar i\n"},
  };
  for (const auto& c : cases) {
    // Both programs must agree on status, stdout and stderr here. They part ways further down,
    // where qv7 prefixes a failure with "error: " and the standalone program with the exception's
    // type name.
    for (bool standalone : {false, true}) {
      RunResult r = standalone ? run(program(), c.words) : media(c.words);
      EXPECT_EQ(r.status, c.status) << standalone;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
    }
  }
  // Missing or malformed words fail before anything is read or written.
  RunResult r = media({"query", dir / "m.qv7m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  r = run(program(), {"query", dir / "m.qv7m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("IndexError: ", 0), 0u) << r.err;
  // The lists hold an empty item or a non-number. The source file does not exist either, so
  // getting ValueError shows that the list is parsed before the source is opened.
  for (const char* list : {"1,2,", ",1", "1,,2", "", "x"}) {
    r = run(program(), {"clip", dir / "missing.qv7m", dir / "out.qv7m", list});
    EXPECT_EQ(r.status, 1) << list;
    EXPECT_EQ(r.err.rfind("ValueError: ", 0), 0u) << r.err;
  }
  r = run(program(), {"info", dir / "nothing.qv7m"});
  EXPECT_EQ(r.status, 1);
  spit(dir / "x.qv7m", "hello");
  r = media({"info", dir / "x.qv7m"});
  EXPECT_EQ(r.err, "error: not an QV-7 media container\n");
  // None of the refused clip commands above may leave an output file behind.
  EXPECT_FALSE(exists(dir / "out.qv7m"));
}

TEST(MediaCliTest, EveryOperationPrintsItsLine) {
  TempDir dir;
  const std::string src = std::string(QV7_TEST_DATA_DIR) + "/bbb-160x96-2frames.y4m";
  const std::string m = dir / "m.qv7m";
  RunResult r = media({"build", src, m});
  ASSERT_EQ(r.status, 0) << r.err;
  const uint64_t bytes = slurp(m).size();
  char kb[32];
  // nearbyint rounds halves to even in the default rounding mode, so 2500 bytes would print as 2
  // KB and 3500 as 4 KB. The expected text has to be built the same way to match in such ties.
  std::snprintf(kb, sizeof kb, "%.0f", std::nearbyint(double(bytes) / 1000));
  EXPECT_EQ(r.out, "built 2 frames -> " + m + " (" + kb + " KB)\n");

  // The surplus word is ignored. The duration is the time of the last frame, 1/30 = 0.0333, shown
  // as 0.03.
  r = media({"info", m, "extra"});
  EXPECT_EQ(r.out, "{'frames': 2, 'fps': 30.0, 'duration_s': 0.03, 'resolution': '160x96', 'bytes': " +
                       std::to_string(bytes) + "}\n");
  r = media({"verify", m});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "verify: ok=True\n");

  const std::string hex = get(m, 1).second;
  // The frame number is echoed as typed, so "001" stays "001" while selecting frame 1. The digest
  // is cut to 16 hex digits and followed by a UTF-8 ellipsis, the three bytes spelled out in the
  // expected line.
  r = media({"get", m, "001", dir / "f.png"});
  EXPECT_EQ(r.out, "frame 001 -> " + (dir / "f.png") + "  sha256=" + hex.substr(0, 16) + "\xE2\x80\xA6\n");
  // Counted from the end of two frames, -2 is frame 0. With no output path the line says
  // "(in-memory)".
  r = media({"get", m, "-2"});
  EXPECT_EQ(r.out, "frame -2 -> (in-memory)  sha256=" + get(m, 0).second.substr(0, 16) + "\xE2\x80\xA6\n");

  r = media({"query", m, "time", "0", "1e3"});
  EXPECT_EQ(r.out, "[0, 1]\n");
  // Exponents, a leading blank, a plus sign and "inf" are accepted as times. The stored times are
  // 0 and about 0.0333, so a lower bound of 0.01 leaves only frame 1.
  r = media({"query", m, "time", " +0.01", "inf"});
  EXPECT_EQ(r.out, "[1]\n");
  r = media({"query", m, "similar", "0"});
  EXPECT_EQ(r.out, "[1]\n");
  r = media({"query", m, "cuts"});
  EXPECT_EQ(r.out, "[]\n");
  // Two frames give a single change whose score is 0, which is above -1 but not above the
  // threshold for cuts.
  r = media({"query", m, "motion", "-1"});
  EXPECT_EQ(r.out, "[1]\n");

  r = media({"clip", m, dir / "c.qv7m", "1,1,0"});
  std::snprintf(kb, sizeof kb, "%.0f", std::nearbyint(double(slurp(dir / "c.qv7m").size()) / 1000));
  EXPECT_EQ(r.out, "clip 3 frames -> " + (dir / "c.qv7m") + " (" + kb + " KB, verified)\n");
  // The count is of distinct numbers asked for: 0, 0 and 99 give 2, although the clip has three
  // frames and 99 matches none of them.
  r = media({"redact", dir / "c.qv7m", dir / "r.qv7m", "0,0,99"});
  EXPECT_EQ(r.out, "redacted 2 frames -> " + (dir / "r.qv7m") + "\n");
  r = media({"export", m, dir / "a.gif", "1"});
  EXPECT_EQ(r.out, "exported -> " + (dir / "a.gif") + "\n");
  EXPECT_EQ(run("/usr/bin/identify", {dir / "a.gif"}).status, 0);

  build({}, dir / "e.qv7m");
  r = media({"info", dir / "e.qv7m"});
  // With no frames the duration prints as the integer 0 and the resolution as a dash. The 49 bytes
  // are the 17-byte header and the 32-byte global hash.
  EXPECT_EQ(r.out, "{'frames': 0, 'fps': 30.0, 'duration_s': 0, 'resolution': '-', 'bytes': 49}\n");
  build({pattern_frame({2, 2}, 1)}, dir / "f.qv7m", 29.97);
  r = media({"info", dir / "f.qv7m"});
  // The rate is stored in single precision, so 29.97 comes back as the longer number. Only the
  // prefix is compared, because the byte count depends on the size of the PNG.
  EXPECT_EQ(r.out.rfind("{'frames': 1, 'fps': 29.969999313354492, 'duration_s': 0.0, 'resolution': '2x2', 'bytes': ", 0),
            0u)
      << r.out;
}

TEST(MediaCliTest, VerifyReportsTheTamperedFrame) {
  TempDir dir;
  std::vector<Frame> frames;
  for (uint32_t k = 0; k < 4; ++k) frames.push_back(pattern_frame({6, 6}, k));
  build(frames, dir / "m.qv7m");
  std::string b = slurp(dir / "m.qv7m");
  std::string payload = b;
  payload[b.size() - 3] ^= 1;  // inside the last frame's payload
  spit(dir / "p.qv7m", payload);
  std::string global = b;
  // Four records of 181 bytes end at 17 + 724 = 741 and the global hash fills bytes 741 to 772, so
  // this flips its last byte. The frame digests still match, which is why verify names no frame.
  global[49 + 4 * 181 - 1] ^= 1;
  spit(dir / "g.qv7m", global);
  struct Case {
    std::string file, out;
    int status;
  };
  // A container that fails verification gives status 2, whereas an operation that stops with an
  // error gives 1.
  for (const Case& c : {Case{"p.qv7m", "verify: ok=False, tampered_frame=3\n", 2},
                        Case{"g.qv7m", "verify: ok=False\n", 2}}) {
    RunResult r = media({"verify", dir / c.file});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
  }
  RunResult r = media({"get", dir / "p.qv7m", "3", dir / "x.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: frame 3 integrity check failed\n");
  // Source and destination are the same file, so a clip that fails must leave the original bytes
  // in place.
  r = media({"clip", dir / "p.qv7m", dir / "p.qv7m", "0,3"});
  EXPECT_EQ(r.err, "error: frame 3 integrity check failed\n");
  EXPECT_EQ(slurp(dir / "p.qv7m"), payload);
  EXPECT_FALSE(exists(dir / "x.png"));
}

}  // namespace
}  // namespace qv7::media
