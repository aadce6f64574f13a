/*
 * Drives the bounded-memory compressor over small files in a scratch directory and checks the
 * container it writes, the report it prints and the way it fails. The tests go through run, which
 * captures standard output and turns an ExitRequest into a status while other exceptions pass on.
 * Tests that need a real codec skip when the build lacks it; the refusal test swaps in a codec
 * that decodes wrongly.
 */
#include <gtest/gtest.h>

#include "qv7/common/files.h"
#include "qv7/container/integrity.h"
#include "qv7/container/pipeline.h"
#include "qv7/container/queryable_stream.h"
#include "qv7/container/registry.h"
#include "test_util.h"

namespace qv7 {
namespace {

// A queryable codec whose streaming encoder writes streams its decoder
// rebuilds wrongly.
class LyingCodec : public Codec {
 public:
  EncodeResult encode(const std::string&, std::optional<int64_t>) override { return {}; }
  std::string decode(const StreamMap&) override { return "not the input"; }
  bool has_encode_streaming() const override { return true; }
  // One stream is enough to get the run as far as comparing the rebuilt bytes with the input,
  // where decode's fixed text cannot match.
  EncodeResult encode_streaming(const std::string&, std::optional<int64_t>) override {
    EncodeResult r;
    r.streams.set("blocks", "x");
    return r;
  }
};

// A normal return leaves status empty. After an ExitRequest, written is still 0 because the
// assignment never took place.
struct StreamRun {
  uint64_t written = 0;
  std::optional<int> status;
  std::string out;
};

StreamRun run(const std::string& domain, const std::string& in, const std::string& out, const std::string& delim = ",",
        std::optional<int64_t> rg = std::nullopt) {
  StreamRun r;
  testing::internal::CaptureStdout();
  try {
    r.written = compress_queryable_streaming(domain, in, out, 9, delim, B_XZ, rg);
  } catch (const ExitRequest& e) {
    r.status = e.status;
  } catch (...) {
    // GoogleTest allows one stdout capture at a time, so it has to end before the exception
    // leaves; otherwise the next run would abort when it starts its own.
    testing::internal::GetCapturedStdout();
    throw;
  }
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

TEST(QueryableStream, WritesAVerifiedStructuredContainer) {
  if (!codec_available("qcolumnar")) GTEST_SKIP() << "qcolumnar is not in this build";
  testutil::ScratchDir dir;
  // Tiny and repetitive: RAW would be smaller, the container stays queryable.
  const std::string table = "a;b\n1;2\n1;2\n1;2\n";
  const std::string in = dir.put("t.csv", table), out = dir.file("t.qv7");
  StreamRun r = run("qcolumnar", in, out, ";", 2);
  ASSERT_FALSE(r.status);
  const std::string blob = read_file(out);
  // The returned count covers the whole file, integrity data included, not just the core that is
  // decoded below.
  EXPECT_EQ(r.written, blob.size());
  EXPECT_EQ(blob.substr(0, 5), std::string(MAGIC) + "\x07");
  EXPECT_EQ(decode_container(_split_integrity(blob).core).data, table);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "[qcolumnar stream] t.csv");
  EXPECT_NE(r.out.find("% of original)  [bounded-memory]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("'row_group': 2, 'streaming': True}"), std::string::npos) << r.out;

  // An empty input has no size to take a percentage of, so the report carries a fixed phrase
  // instead.
  StreamRun e = run("qcolumnar", dir.put("e.csv", ""), dir.file("e.qv7"));
  EXPECT_NE(e.out.find("(empty input)  [bounded-memory]"), std::string::npos) << e.out;
}

TEST(QueryableStream, NdjsonGetsTheQjsonContainer) {
  if (!codec_available("qjson")) GTEST_SKIP() << "qjson is not in this build";
  testutil::ScratchDir dir;
  // CRLF endings, a line that is not JSON and a missing final newline must all come back byte for
  // byte.
  const std::string text = "{\"a\": 1, \"b\": \"x\"}\r\n{\"a\": 2, \"b\": \"y\"}\r\nnot json\n{\"a\": 3, \"b\": \"z\"}";
  const std::string in = dir.put("t.ndjson", text), out = dir.file("t.qv7");
  StreamRun r = run("qjson", in, out, ",", 2);
  ASSERT_FALSE(r.status);
  const std::string blob = read_file(out);
  EXPECT_EQ(blob.substr(0, 5), std::string(MAGIC) + "\x08");
  EXPECT_EQ(decode_container(_split_integrity(blob).core).data, text);
  EXPECT_NE(r.out.find("'fields': ['a', 'b'], 'streaming': True}"), std::string::npos) << r.out;
}

TEST(QueryableStream, RefusesAMismatchAndCodecsWithoutTheEncoder) {
  testutil::ScratchDir dir;
  // The output path already holds content, so the read after the refused run can show that the old
  // file was left alone.
  const std::string in = dir.put("t.csv", "a,b\n"), out = dir.put("keep.qv7", "old");
  {
    // The override ends with this block; the runs after it see the real registry again.
    ScopedCodecOverride ov("qcolumnar", [](const CodecOptions&) { return std::make_unique<LyingCodec>(); });
    StreamRun r = run("qcolumnar", in, out);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n");
  }
  EXPECT_EQ(read_file(out), "old");
  EXPECT_THROW(run("nonsense", in, out), ValueError);
  if (codec_available("log")) {
    // The log codec can be built but has no streaming encoder, which is a different error from an
    // unknown domain.
    EXPECT_THROW(run("log", in, dir.file("log.qv7")), NotImplementedError);
  }
  EXPECT_FALSE(path_exists(dir.file("log.qv7")));
}

}  // namespace
}  // namespace qv7
