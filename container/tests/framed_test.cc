#include "qv7/container/framed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qv7/common/codec.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/container/backends.h"
#include "qv7/container/integrity.h"
#include "qv7/container/registry.h"
#include "qv7/core/varint.h"
#include "qv7/ssh/varint.h"

namespace qv7 {
namespace {

const std::string kData = QV7_TEST_DATA_DIR;
const std::string kSshLog = kData + "/logs/OpenSSH_head.log";

// A private directory for one test's files, removed with everything in it.
class WorkDir {
 public:
  WorkDir() {
    std::string tmpl = system_temp_dir() + "/qv7-framed-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw IOError("mkdtemp");
    dir_ = buf.data();
  }
  ~WorkDir() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Names of the files in the directory.
  std::vector<std::string> entries() const;

 private:
  std::string dir_;
};

std::vector<std::string> WorkDir::entries() const {
  std::vector<std::string> out;
  std::string cmd = "ls -A '" + dir_ + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char line[4096];
  while (p && std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  if (p) ::pclose(p);
  return out;
}

struct Frame {
  int kind;
  size_t size;
};

// Walks the frames of a finished container (trailer included).
std::vector<Frame> frames_of(const std::string& container) {
  std::string_view blob(container);
  blob.remove_suffix(INTEG_LEN);
  size_t pos = ssh::decode_varint(blob, 5).next;
  std::vector<Frame> out;
  while (pos < blob.size()) {
    auto len = ssh::decode_varint(blob, pos);
    pos = len.next;
    out.push_back({static_cast<unsigned char>(blob[pos]), static_cast<size_t>(len.value)});
    pos += static_cast<size_t>(len.value);
  }
  return out;
}

// Decompresses a whole container file the way the pipeline does.
void decompress_file(const std::string& container_path, const std::string& out) {
  std::string blob = read_file(container_path);
  SplitBlob split = _split_integrity(blob);
  decompress_stream(split.core, out, split.expected);
}

std::string capture(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  try {
    fn();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

TEST(CompressStream, SshLogRoundTripsFrameByFrame) {
  WorkDir w;
  std::string input = read_file(kSshLog);
  StreamOptions opt;
  opt.chunk_lines = 64;
  uint64_t size = 0;
  std::string report = capture([&] { size = compress_stream("ssh", kSshLog, w.path("log.qv7"), opt); });
  std::string container = read_file(w.path("log.qv7"));
  EXPECT_EQ(size, container.size());
  EXPECT_EQ(container.substr(0, 6), std::string("QV7\x03\x00\x40", 6));
  EXPECT_EQ(container.substr(container.size() - 36, 32), sha256(input));
  EXPECT_EQ(container.substr(container.size() - 4), INTEG_MAGIC);

  std::vector<Frame> frames = frames_of(container);
  EXPECT_EQ(frames.size(), 7u);  // 400 lines in chunks of 64
  EXPECT_NE(report.find("[ssh/stream] OpenSSH_head.log\n"), std::string::npos) << report;
  EXPECT_NE(report.find(" bytes   (7 frames x 64 lines, "), std::string::npos) << report;
  EXPECT_NE(report.find("  LOSSLESS (byte-for-byte): True   ("), std::string::npos) << report;
  EXPECT_NE(report.find("s, peak memory ~ one chunk)\n"), std::string::npos) << report;

  std::string decoded_report = capture([&] { decompress_file(w.path("log.qv7"), w.path("log.out")); });
  EXPECT_EQ(read_file(w.path("log.out")), input);
  EXPECT_EQ(decoded_report, "[ssh/stream] decompressed -> " + w.path("log.out") +
                                "\n  integrity: SHA-256 verified (decode == original)\n");
}

TEST(CompressStream, EmptyInputIsHeaderAndTrailer) {
  WorkDir w;
  write_file_atomic(w.path("empty.log"), "");
  std::string report = capture([&] { EXPECT_EQ(compress_stream("ssh", w.path("empty.log"), w.path("e.qv7")), 44u); });
  std::string want = std::string("QV7\x03\x00\xa0\xc2\x1e", 8) + sha256("") + std::string(INTEG_MAGIC);
  EXPECT_EQ(read_file(w.path("e.qv7")), want);
  EXPECT_NE(report.find("  original :              0 bytes   (0 frames x 500,000 lines, 0 raw-fallback)\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("  QV-7     :             44 bytes  (empty input)\n"), std::string::npos) << report;
  capture([&] { decompress_file(w.path("e.qv7"), w.path("e.out")); });
  EXPECT_EQ(read_file(w.path("e.out")), "");
}

TEST(CompressStream, RawFramesWhereTheCodecDoesNotPayAndLinesWithoutFinalNewline) {
  WorkDir w;
  // The sample head is one chunk the codec structures well.
  std::string ssh = read_file(kSshLog);
  std::mt19937 rng(11);
  std::string noise;
  for (int i = 0; i < 40; ++i) {
    for (int k = 0; k < 120; ++k) noise.push_back(static_cast<char>(33 + rng() % 90));
    noise.push_back('\n');
  }
  noise.pop_back();  // the input ends without a line feed
  size_t ssh_lines = 0;
  for (char c : ssh) ssh_lines += c == '\n';
  std::string input = ssh + noise;
  write_file_atomic(w.path("mixed.log"), input);

  StreamOptions opt;
  opt.chunk_lines = static_cast<int64_t>(ssh_lines);
  std::string report = capture([&] { compress_stream("ssh", w.path("mixed.log"), w.path("m.qv7"), opt); });
  std::vector<Frame> frames = frames_of(read_file(w.path("m.qv7")));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames.front().kind, 0);
  EXPECT_EQ(frames.back().kind, 1);
  EXPECT_NE(report.find(" 1 raw-fallback)"), std::string::npos) << report;

  capture([&] { decompress_file(w.path("m.qv7"), w.path("m.out")); });
  EXPECT_EQ(read_file(w.path("m.out")), input);
}

TEST(CompressStream, OpenSourcesAndLabels) {
  WorkDir w;
  std::string input = read_file(kSshLog);
  for (int backend : {B_XZ, B_ZSTD, B_STORED}) {
    MemorySource src(input);
    StreamOptions opt;
    opt.chunk_lines = 400;  // one structured frame
    opt.backend = backend;
    if (backend == B_ZSTD) opt.label = "sshd.log";
    std::string report = capture([&] { compress_stream("ssh", src, w.path("s.qv7"), opt); });
    EXPECT_EQ(report.substr(0, report.find('\n')), backend == B_ZSTD ? "[ssh/stream] sshd.log" : "[ssh/stream] stream");
    capture([&] { decompress_file(w.path("s.qv7"), w.path("s.out")); });
    EXPECT_EQ(read_file(w.path("s.out")), input) << "backend " << backend;
  }
}

TEST(CompressStream, DomainsThatCannotStreamAreRefusedBeforeAnythingIsWritten) {
  WorkDir w;
  try {
    compress_stream("qcolumnar", kSshLog, w.path("q.qv7"));
    FAIL() << "no error";
  } catch (const QV7Error&) {
    FAIL() << "must be the plain invalid-value error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "domain 'qcolumnar' does not support streaming (use ['columnar', 'json', 'log', 'ssh', 'vcf'])");
  }
  EXPECT_TRUE(w.entries().empty());
}

// Fails after handing out `good` bytes, like a dropped download.
class BrokenSource : public ByteSource {
 public:
  BrokenSource(std::string data, size_t good) : data_(std::move(data)), good_(good) {}
  size_t read(char* buf, size_t n) override {
    if (pos_ >= good_) throw IOError("connection reset by peer");
    size_t k = std::min(n, good_ - pos_);
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t good_;
  size_t pos_ = 0;
};

TEST(CompressStream, AFailedRunLeavesNoFileAndKeepsAnOldOne) {
  WorkDir w;
  std::string input = read_file(kSshLog);
  StreamOptions opt;
  opt.chunk_lines = 10;
  opt.preset = 1;

  BrokenSource broken(input, input.size() / 2);
  EXPECT_THROW(capture([&] { compress_stream("ssh", broken, w.path("out.qv7"), opt); }), IOError);
  EXPECT_TRUE(w.entries().empty());

  write_file_atomic(w.path("out.qv7"), "previous");
  EXPECT_THROW(capture([&] { compress_stream("ssh", w.path("missing.log"), w.path("out.qv7"), opt); }), IOError);
  EXPECT_EQ(read_file(w.path("out.qv7")), "previous");
  EXPECT_EQ(w.entries(), std::vector<std::string>{"out.qv7"});
}

// A codec that drops the line feeds: its frames never rebuild their chunks.
class LossyCodec : public Codec {
 public:
  EncodeResult encode(const std::string&, std::optional<int64_t>) override { return {}; }
  bool has_encode_lines() const override { return true; }
  LinesResult encode_lines(const std::vector<std::string_view>& lines, bool) override {
    LinesResult r;
    std::string all;
    for (auto l : lines) all.append(l);
    r.streams.set("text", all);
    return r;
  }
  std::string decode(const StreamMap& s) override { return s.at("text"); }
};

// A codec that decodes correctly only with the delimiter it was built
// with (it masks the bytes with it), although a container must decode with

// The bytes a chunk stands for: its lines joined by line feeds, one more
// when it ended with one.
std::string chunk_bytes(const std::vector<std::string_view>& lines, bool trailing) {
  std::string all;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) all += '\n';
    all.append(lines[i]);
  }
  if (trailing) all += '\n';
  return all;
}

// default options.
class DelimiterBoundCodec : public Codec {
 public:
  explicit DelimiterBoundCodec(std::string delim) : mask_(delim.empty() ? '\0' : delim[0]) {}
  EncodeResult encode(const std::string&, std::optional<int64_t>) override { return {}; }
  bool has_encode_lines() const override { return true; }
  LinesResult encode_lines(const std::vector<std::string_view>& lines, bool trailing) override {
    std::string all = chunk_bytes(lines, trailing);
    LinesResult r;
    r.streams.set("masked", masked(all));
    return r;
  }
  std::string decode(const StreamMap& s) override { return masked(s.at("masked")); }

 private:
  std::string masked(std::string s) const {
    for (char& c : s) c = static_cast<char>(c ^ mask_);
    return s;
  }
  char mask_;
};

// A codec that keeps each chunk whole in one stream.
class VerbatimCodec : public Codec {
 public:
  EncodeResult encode(const std::string&, std::optional<int64_t>) override { return {}; }
  bool has_encode_lines() const override { return true; }
  LinesResult encode_lines(const std::vector<std::string_view>& lines, bool trailing) override {
    std::string all = chunk_bytes(lines, trailing);
    LinesResult r;
    r.streams.set("text", all);
    return r;
  }
  std::string decode(const StreamMap& s) override { return s.at("text"); }
};

TEST(CompressStream, RatioIsOutputOverInputTimesHundred) {
  // Five stored raw frames of 96-byte lines: 480 bytes in, 6 + 5 * 99 + 36
  // = 537 bytes out. 537 / 480 * 100 rounds to 111.87, while 537 * 100 / 480
  // would round to 111.88.
  WorkDir w;
  std::string input;
  for (int i = 0; i < 5; ++i) input += std::string(95, static_cast<char>('a' + i)) + "\n";
  write_file_atomic(w.path("in.log"), input);
  ScopedCodecOverride verbatim("log", [](const CodecOptions&) { return std::make_unique<VerbatimCodec>(); });
  StreamOptions opt;
  opt.chunk_lines = 1;
  opt.backend = B_STORED;
  uint64_t size = 0;
  std::string report = capture([&] { size = compress_stream("log", w.path("in.log"), w.path("o.qv7"), opt); });
  EXPECT_EQ(size, 537u);
  EXPECT_NE(report.find("\n  original :            480 bytes   (5 frames x 1 lines, 5 raw-fallback)\n"
                        "  QV-7     :            537 bytes  (111.87% of original)\n"),
            std::string::npos)
      << report;
}

// A codec for chunks of one line of "a"s: its one stream (named "") holds the
// chunk's length in decimal, so its stream set is 4 + digits bytes long.
class CountingCodec : public Codec {
 public:
  EncodeResult encode(const std::string&, std::optional<int64_t>) override { return {}; }
  bool has_encode_lines() const override { return true; }
  LinesResult encode_lines(const std::vector<std::string_view>& lines, bool) override {
    LinesResult r;
    r.streams.set("", std::to_string(lines.at(0).size() + 1));
    return r;
  }
  std::string decode(const StreamMap& s) override { return std::string(std::stoul(s.at("")) - 1, 'a') + "\n"; }
};

TEST(CompressStream, AStructuredFrameOneByteLongerThanTheRawPayloadIsKept) {
  // Stored backend: the raw payload is the chunk itself. "aaa\n" has a
  // 5-byte stream set against a 4-byte payload (frames of equal length:
  // structured); "aa\n" a 5-byte set against 3 bytes (raw).
  WorkDir w;
  write_file_atomic(w.path("in.log"), "aaa\naa\n");
  ScopedCodecOverride counting("log", [](const CodecOptions&) { return std::make_unique<CountingCodec>(); });
  StreamOptions opt;
  opt.chunk_lines = 1;
  opt.backend = B_STORED;
  capture([&] { compress_stream("log", w.path("in.log"), w.path("o.qv7"), opt); });
  std::vector<Frame> frames = frames_of(read_file(w.path("o.qv7")));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, 0);
  EXPECT_EQ(frames[0].size, 6u);
  EXPECT_EQ(frames[1].kind, 1);
  EXPECT_EQ(frames[1].size, 5u);
  capture([&] { decompress_file(w.path("o.qv7"), w.path("o.out")); });
  EXPECT_EQ(read_file(w.path("o.out")), "aaa\naa\n");
}

TEST(CompressStream, ARefusedRunPrintsTheVerdictAndLeavesNoFile) {
  WorkDir w;
  write_file_atomic(w.path("out.qv7"), "previous");
  ScopedCodecOverride lossy("ssh", [](const CodecOptions&) { return std::make_unique<LossyCodec>(); });
  StreamOptions opt;
  opt.chunk_lines = 100;
  testing::internal::CaptureStdout();
  try {
    compress_stream("ssh", kSshLog, w.path("out.qv7"), opt);
    ADD_FAILURE() << "no refusal";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status, 2);
  }
  std::string report = testing::internal::GetCapturedStdout();
  EXPECT_NE(report.find("  LOSSLESS (byte-for-byte): False   ("), std::string::npos) << report;
  EXPECT_NE(report.find("\n  !! REFUSING TO TRUST THIS OUTPUT\n"), std::string::npos) << report;
  EXPECT_EQ(read_file(w.path("out.qv7")), "previous");
  EXPECT_EQ(w.entries(), std::vector<std::string>{"out.qv7"});
}

TEST(CompressStream, TheGateDecodesAsDecompressionWill) {
  // Lines joined with "|" decode only with a codec built for "|"; the
  // decoder of a container is built with default options, so the frames
  // must be refused although a "|" codec would have rebuilt them.
  WorkDir w;
  ScopedCodecOverride bound("columnar", [](const CodecOptions& o) {
    return std::make_unique<DelimiterBoundCodec>(o.delimiter);
  });
  StreamOptions opt;
  opt.delimiter = "|";
  opt.chunk_lines = 1000;
  testing::internal::CaptureStdout();
  EXPECT_THROW(compress_stream("columnar", kSshLog, w.path("c.qv7"), opt), ExitRequest);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(w.entries().empty());

  // With the default delimiter both sides agree and the run passes.
  opt.delimiter = ",";
  testing::internal::CaptureStdout();
  compress_stream("columnar", kSshLog, w.path("c.qv7"), opt);
  decompress_file(w.path("c.qv7"), w.path("c.out"));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(w.path("c.out")), read_file(kSshLog));
}

class Tampering : public testing::Test {
 protected:
  void SetUp() override {
    // One structured frame (the sample head) and one raw frame (noise).
    original = read_file(kSshLog);
    uint32_t x = 99;
    for (int line = 0; line < 10; ++line) {
      for (int i = 0; i < 60; ++i) {
        x = x * 1103515245 + 12345;
        original.push_back(static_cast<char>('!' + (x >> 24) % 90));
      }
      original.push_back('\n');
    }
    write_file_atomic(w.path("in.log"), original);
    StreamOptions opt;
    opt.chunk_lines = 400;
    capture([&] { compress_stream("ssh", w.path("in.log"), w.path("good.qv7"), opt); });
    good = read_file(w.path("good.qv7"));
    remove_quiet(w.path("in.log"));
    write_file_atomic(w.path("out.log"), "keep me");
  }

  // Decodes `container` into out.log; returns the error text, or "" on success.
  std::string decode(const std::string& container) {
    SplitBlob split = _split_integrity(container);
    try {
      capture([&] { decompress_stream(split.core, w.path("out.log"), split.expected); });
    } catch (const QV7Error& e) {
      return std::string("QV7Error: ") + e.what();
    } catch (const Error& e) {
      return std::string(e.kind()) + ": " + e.what();
    }
    return "";
  }

  void expect_untouched() {
    EXPECT_EQ(read_file(w.path("out.log")), "keep me");
    EXPECT_EQ(w.entries().size(), 2u);  // good.qv7 and out.log, no temporary file
  }

  WorkDir w;
  std::string good, original;
};

TEST_F(Tampering, NamedFaultsAreCleanQV7Errors) {
  std::vector<Frame> frames = frames_of(good);
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(frames[0].kind, 0);
  ASSERT_EQ(frames[1].kind, 1);
  std::string_view body(good);
  body.remove_suffix(INTEG_LEN);
  // End of the first complete frame.
  size_t first_end = ssh::decode_varint(body, 5).next;
  first_end = ssh::decode_varint(body, first_end).next + frames[0].size;

  std::string wrong_digest = good;
  wrong_digest[good.size() - 36] ^= 0x01;
  std::string wrong_magic = good;
  wrong_magic[good.size() - 1] ^= 0x01;
  size_t header_end = ssh::decode_varint(good, 5).next;
  std::string head = good.substr(0, header_end), frames_and_trailer = good.substr(header_end);
  std::string absurd = head + core::encode_varint(uint64_t{1} << 40) + frames_and_trailer;

  struct Case {
    const char* name;
    std::string container;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"cut after a complete frame", good.substr(0, first_end), "no integrity trailer"},
      {"trailer removed", std::string(body), "no integrity trailer"},
      {"trailer magic damaged", wrong_magic, "no integrity trailer"},
      {"wrong digest", wrong_digest, "INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; "
                                     "output discarded"},
      {"absurd frame length", absurd, "frame length out of range"},
      {"zero frame length", head + std::string(1, '\0') + frames_and_trailer, "frame length out of range"},
      {"raw frame of one byte", head + std::string("\x01\x01", 2) + frames_and_trailer, "truncated raw frame"},
      // The stream set of a structured frame is bounded by the frame without
      // its kind byte: a count equal to the frame length is already too big.
      {"stream count of the whole frame", head + std::string("\x02\x00\x02", 3) + frames_and_trailer,
       "stream count exceeds input size"},
      {"unknown codec id", good.substr(0, 4) + "\x0c" + good.substr(5), "unknown codec id 12"},
  };
  for (const auto& c : cases) {
    std::string err = decode(c.container);
    EXPECT_EQ(err.rfind("QV7Error: ", 0), 0u) << c.name << ": " << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
    expect_untouched();
  }
}

TEST_F(Tampering, FlippedBytesFailCleanly) {
  // A flip either fails with an error and leaves the old output alone, or
  // decodes the very same input (the chunk line count is informational, and
  // a decoder may not depend on every byte): the digest lets nothing else
  // through.
  size_t benign = 0, failed = 0;
  for (size_t i = 0; i < good.size(); i += i < 200 || i + 80 > good.size() ? 1 : 17) {
    std::string bad = good;
    bad[i] ^= 0x01;
    std::string err = decode(bad);
    if (err.empty()) {
      ++benign;
      EXPECT_EQ(read_file(w.path("out.log")), original) << "byte " << i;
      write_file_atomic(w.path("out.log"), "keep me");
      continue;
    }
    ++failed;
    expect_untouched();
  }
  EXPECT_GT(failed, 10 * benign);
}

}  // namespace
}  // namespace qv7
