// Branch outcomes that need a codec misbehaving on purpose, run in-process
// through the same entry the program uses.
#include <gtest/gtest.h>

#include "qv7/cli/commands.h"
#include "qv7/common/codec.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/container/registry.h"
#include "loopback_server.h"
#include "test_util.h"

namespace qv7::test {
namespace {

// Encodes the input as one stream; how it fails is chosen per test.
class FaultyCodec : public Codec {
 public:
  // The two encode faults differ in exception type, and the two decode faults in how the result is
  // wrong: one changed byte at full length, or a correct first half.
  enum class Fault { kEncodeQv7Error, kEncodeValueError, kDecodeDiffers, kDecodeShort };
  // Claims line-wise encoding so that a caller able to stream will use encode_lines.
  bool has_encode_lines() const override { return true; }
  LinesResult encode_lines(const std::vector<std::string_view>&, bool) override {
    // Thrown whatever fault was chosen. The wording differs from the message in encode, which lets
    // a test see which of the two paths ran.
    throw QV7Error("malformed record in chunk");
  }
  explicit FaultyCodec(Fault f) : fault_(f) {}
  EncodeResult encode(const std::string& path, std::optional<int64_t>) override {
    if (fault_ == Fault::kEncodeQv7Error) throw QV7Error("malformed record at line 3");
    if (fault_ == Fault::kEncodeValueError) throw ValueError("plain invalid value");
    EncodeResult r;
    r.original = read_file(path);
    // decode looks up the same key, so an encode without a fault gives back the whole input before
    // decode spoils it.
    r.streams["all"] = r.original;
    return r;
  }
  std::string decode(const StreamMap& s) override {
    std::string d = s.at("all");
    if (fault_ == Fault::kDecodeShort) return d.substr(0, d.size() / 2);
    // Flips the lowest bit of byte 12, which turns "i" into "h" and keeps the length. Inputs of 12
    // bytes or fewer have no such byte and come back unchanged, so a test needs a longer one.
    if (d.size() > 12) d[12] ^= 1;
    return d;
  }

 private:
  Fault fault_;
};

struct Captured {
  int status;
  std::string out, err;
};

Captured run_in_process(const std::vector<std::string>& words) {
  // Both captures must be running before run_main starts; fetching the text afterwards also ends
  // the capture.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = cli::run_main(words);
  Captured c{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return c;
}

class BranchTest : public ::testing::Test {
 protected:
  // Puts the faulty codec in place of "log" for as long as override_ holds the object. The factory
  // keeps its own copy of f because it is called after this method has returned.
  void with(FaultyCodec::Fault f) {
    override_ = std::make_unique<ScopedCodecOverride>(
        "log", [f](const CodecOptions&) { return std::make_unique<FaultyCodec>(f); });
  }
  std::string input() {
    // Three lines of 11, 12 and 15 bytes, 38 in all. Byte 12 is the "i" of the second "line",
    // which the expected texts below rely on.
    spit(dir_ / "in.log", "line one 1\nline two 22\nline three 333\n");
    return dir_ / "in.log";
  }
  TempDir dir_;
  std::unique_ptr<ScopedCodecOverride> override_;
};

TEST_F(BranchTest, QV7ErrorWhileCompressingIsStatusFour) {
  with(FaultyCodec::Fault::kEncodeQv7Error);
  Captured c = run_in_process({"compress", "log", input(), dir_ / "o.qv7"});
  EXPECT_EQ(c.status, 4);
  EXPECT_EQ(c.err, "error: malformed record at line 3\n");
  EXPECT_EQ(c.out, "");
  // A failed compress must leave nothing at the output path.
  EXPECT_FALSE(exists(dir_ / "o.qv7"));

  // A plain invalid value is not the branch's to handle.
  with(FaultyCodec::Fault::kEncodeValueError);
  c = run_in_process({"compress", "log", input(), dir_ / "o.qv7"});
  // The same command fails with status 1 instead of 4, because only a QV7Error gets the branch's
  // own status.
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "error: plain invalid value\n");
}

TEST_F(BranchTest, RefusedReconstructionIsStatusTwo) {
  with(FaultyCodec::Fault::kDecodeDiffers);
  Captured c = run_in_process({"compress", "log", input(), dir_ / "o.qv7"});
  EXPECT_EQ(c.status, 2);
  EXPECT_NE(c.out.find("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n"), std::string::npos)
      << c.out;
  // The refusal is reported on standard output, as part of the command's report, and not as an
  // error line.
  EXPECT_EQ(c.err, "");
  EXPECT_FALSE(exists(dir_ / "o.qv7"));
}

TEST_F(BranchTest, VerifyMismatchShowsTheFirstDifference) {
  with(FaultyCodec::Fault::kDecodeDiffers);
  Captured c = run_in_process({"verify", "log", input()});
  EXPECT_EQ(c.status, 2);
  // Checks the start of the first line only and leaves the compressed size open, as this test does
  // not depend on it.
  EXPECT_EQ(c.out.substr(0, c.out.find('\n')).rfind("[log] in.log: original=38  qv7=", 0), 0u) << c.out;
  EXPECT_NE(c.out.find("  LOSSLESS=False\n"), std::string::npos);
  // The window shows both versions around the offset; the only change is "line" against "lhne".
  // The input is short enough to appear whole.
  EXPECT_NE(c.out.find("\n  first diff @ 12: b'line one 1\\nline two 22\\nline three 333\\n' vs "
                       "b'line one 1\\nlhne two 22\\nline three 333\\n'\n"),
            std::string::npos)
      << c.out;

  // A decoded prefix has no differing position: no window, still status 2.
  with(FaultyCodec::Fault::kDecodeShort);
  c = run_in_process({"verify", "log", input()});
  EXPECT_EQ(c.status, 2);
  // Half of 38 bytes is a clean 19-byte prefix, so just the summary line is printed.
  EXPECT_EQ(std::count(c.out.begin(), c.out.end(), '\n'), 1) << c.out;

  // The same short decode makes bench stop before it prints any figures, this time with status 1
  // and an error line.
  c = run_in_process({"bench", "log", input()});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "error: QV-7 not lossless -- aborting bench\n");
}

TEST_F(BranchTest, QV7ErrorWhileFetchingIsStatusFour) {
  LoopbackServer server;
  server.on("/app.log", [](int fd, const std::string&) {
    // The body "x 1\ny\n" is exactly the 6 bytes announced, so the transfer itself succeeds and
    // the failure can come only from the codec.
    LoopbackServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nx 1\ny\n");
  });
  with(FaultyCodec::Fault::kEncodeQv7Error);
  // Without --buffer the data goes through encode_lines, with it through encode; the two messages
  // prove which one ran.
  for (bool buffer : {false, true}) {
    std::vector<std::string> words{"fetch", server.url("/app.log"), dir_ / "o.qv7"};
    if (buffer) words.push_back("--buffer");
    Captured c = run_in_process(words);
    EXPECT_EQ(c.status, 4) << c.out << c.err;
    // Cuts at the last "error: " so that anything written to standard error before it does not
    // matter.
    EXPECT_EQ(c.err.substr(c.err.rfind("error: ")), buffer ? "error: malformed record at line 3\n"
                                                           : "error: malformed record in chunk\n");
    // The whole directory must be empty, which covers temporary files as well as the output.
    EXPECT_TRUE(dir_.list().empty()) << c.out;
  }
}

}  // namespace
}  // namespace qv7::test
