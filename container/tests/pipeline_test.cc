/*
 * Runs compress and decompress on whole files and checks the container bytes, the printed report,
 * the errors and what is left on disk. Real codecs serve for the round trips; codecs with fixed
 * answers, put in through ScopedCodecOverride, force cases that real data would rarely give. Each
 * container is a five-byte head with the codec id last, a body, and a 36-byte trailer with the
 * digest of the input, and many offsets below rest on that layout. Standard output is captured
 * around the calls, and hooks set for the whole process are reset after use.
 */
#include "qv7/container/pipeline.h"

#include <gtest/gtest.h>

#include <thread>

#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"
#include "qv7/container/backends.h"
#include "qv7/container/bundle_hook.h"
#include "qv7/container/integrity.h"
#include "qv7/container/registry.h"
#include "qv7/container/streamset.h"
#include "test_util.h"

namespace qv7 {
namespace {

using testutil::ScratchDir;

const std::string kData = QV7_TEST_DATA_DIR;

// The sample log with LF line ends (the file keeps its CRLF ends, which the
// ssh codec stores verbatim).
std::string lf_sample() {
  std::string s = read_file(kData + "/OpenSSH_head.log"), out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

// A codec whose every part is fixed by the test: what encode returns, what
// it names as stored, and what decode gives back.
struct FixedCodec : Codec {
  StreamMap streams;
  std::string original;
  // Kept apart from original, so that a test can make the codec decode to something else than it
  // was given.
  std::string decoded;
  std::vector<std::string> stored;
  Json stats = Json::object();

  // Ignores the path: the size contest and the gate work on `original`, whatever the input file
  // holds.
  EncodeResult encode(const std::string&, std::optional<int64_t>) override {
    EncodeResult r;
    r.streams = streams;
    r.original = original;
    r.stats = stats;
    return r;
  }
  std::string decode(const StreamMap&) override { return decoded; }
  std::vector<std::string> stored_streams() const override { return stored; }
};

CodecFactory fixed_codec(StreamMap streams, std::string original, std::string decoded,
                   std::vector<std::string> stored = {}) {
  // Captures by value and builds a new object on every call, because encoding and the check of the
  // result each make their own codec, and the factory outlives the arguments.
  return [=](const CodecOptions&) {
    auto c = std::make_unique<FixedCodec>();
    c->streams = streams;
    c->original = original;
    c->decoded = decoded;
    c->stored = stored;
    return c;
  };
}

// The outcome of one compress call. When it ends in an ExitRequest, exit_status is set and written
// stays 0.
struct CompressRun {
  uint64_t written = 0;
  std::optional<int> exit_status;
  std::string out;
};

CompressRun run_compress(const std::string& domain, const std::string& in, const std::string& out,
                 const CompressOptions& o = {}) {
  CompressRun r;
  testing::internal::CaptureStdout();
  try {
    r.written = compress(domain, in, out, o);
  } catch (const ExitRequest& e) {
    r.exit_status = e.status;
  } catch (...) {
    // The capture has to be closed on this path too: gtest allows one stdout capture at a time,
    // and the next CaptureStdout would abort the test program.
    testing::internal::GetCapturedStdout();
    throw;
  }
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

// Returns what decompress prints. As in run_compress, a failure ends the capture before the
// exception goes on.
std::string run_decompress(const std::string& in, const std::string& out) {
  testing::internal::CaptureStdout();
  try {
    decompress(in, out);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// The message of the error decompress raises, or "<ok>".
std::string decompress_error(const std::string& in, const std::string& out) {
  // Catches only the program's own Error hierarchy. Another exception passes through and fails the
  // test, which is how the damaged files below show an unexpected kind of failure.
  try {
    run_decompress(in, out);
  } catch (const Error& e) {
    return e.what();
  }
  return "<ok>";
}

// A newline at the end adds no empty line: "a\nb\n" gives two entries, and an empty string gives
// none. Empty lines in between are kept.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  size_t p = 0;
  while (p < s.size()) {
    size_t n = s.find('\n', p);
    if (n == std::string::npos) n = s.size();
    v.push_back(s.substr(p, n - p));
    p = n + 1;
  }
  return v;
}

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// Compresses, checks the container's frame, decompresses and compares.
void round_trip(const std::string& domain, const std::string& input, const CompressOptions& o = {}) {
  ScratchDir dir;
  std::string in = dir.put("input.log", input);
  CompressRun r = run_compress(domain, in, dir.file("c.qv7"), o);
  // A failed ASSERT returns from this helper only, and the calling test goes on with its next
  // input.
  ASSERT_FALSE(r.exit_status) << r.out;
  std::string c = read_file(dir.file("c.qv7"));
  EXPECT_EQ(r.written, c.size());
  // The least a container can have: 4 magic bytes, 1 codec id and the 36 bytes of the trailer.
  ASSERT_GE(c.size(), 41u);
  EXPECT_EQ(c.substr(0, 4), MAGIC);
  // The digest is that of the input file, not of the compressed bytes, so it can confirm a decode
  // from end to end.
  EXPECT_EQ(c.substr(c.size() - 36), sha256(input) + std::string(INTEG_MAGIC));
  std::string said = run_decompress(dir.file("c.qv7"), dir.file("back"));
  EXPECT_EQ(read_file(dir.file("back")), input) << domain;
  EXPECT_NE(said.find("  integrity: SHA-256 verified (decode == original)\n"), std::string::npos);
  EXPECT_EQ(dir.entry_count(), 3u);  // no temporary file left behind
}

TEST(Pipeline, SshSampleReportAndRoundTrip) {
  ScratchDir dir;
  std::string input = lf_sample();
  std::string in = dir.put("OpenSSH_lf.log", input);
  CompressOptions o;
  o.template_csv = kData + "/OpenSSH_2k.log_templates.csv";
  CompressRun r = run_compress("ssh", in, dir.file("ssh.qv7"), o);
  ASSERT_FALSE(r.exit_status);
  auto l = lines_of(r.out);
  ASSERT_EQ(l.size(), 6u) << r.out;
  EXPECT_EQ(l[0], "[ssh] OpenSSH_lf.log");
  EXPECT_EQ(l[1], "  original : " + pad_left(grouped(static_cast<int64_t>(input.size())), 14) + " bytes");
  // The percentage counts the whole file, trailer included.
  std::string pct = fixed(100.0 * static_cast<double>(r.written) / static_cast<double>(input.size()), 2);
  EXPECT_EQ(l[2], "  QV-7     : " + pad_left(grouped(static_cast<int64_t>(r.written)), 14) + " bytes  (" + pct +
                      "% of original)  [ssh transform]");
  // The size contest is held before the trailer is added, so the structured size is the written
  // size less 36.
  EXPECT_TRUE(starts_with(l[3], "  vs structured " + grouped(static_cast<int64_t>(r.written - 36)) + " / raw-lzma "))
      << l[3];
  EXPECT_TRUE(starts_with(l[4], "  stats    : {'")) << l[4];
  EXPECT_TRUE(starts_with(l[5], "  LOSSLESS (byte-for-byte): True   (")) << l[5];
  EXPECT_EQ(l[5].substr(l[5].size() - 2), "s)");

  std::string c = read_file(dir.file("ssh.qv7"));
  // Codec id 0 shows that the structured container won, and that the round trip below goes through
  // the ssh codec instead of the RAW fallback.
  EXPECT_EQ(c[4], 0);
  std::string said = run_decompress(dir.file("ssh.qv7"), dir.file("out.log"));
  EXPECT_EQ(said, "[ssh] decompressed -> " + dir.file("out.log") + " (" +
                      grouped(static_cast<int64_t>(input.size())) +
                      " bytes)\n  integrity: SHA-256 verified (decode == original)\n");
  EXPECT_EQ(read_file(dir.file("out.log")), input);
}

TEST(Pipeline, EdgeFilesRoundTrip) {
  const std::string sample = read_file(kData + "/OpenSSH_head.log");
  // The sample has CRLF line ends, so dropping its last two bytes removes the final line end. The
  // string with the NUL needs its length, 8, spelled out, or it would stop after the x.
  const std::pair<const char*, std::string> files[] = {
      {"empty", ""},
      {"one line without newline", "Dec 10 06:55:46 LabSZ sshd[24200]: Invalid user webmaster from 1.2.3.4"},
      {"no final newline", sample.substr(0, sample.size() - 2)},
      {"crlf and bare cr", "a\r\nb\rc\r\n\r\n"},
      {"nul and high bytes", std::string("x\0y\n\xff\xfe\x85\n", 8)},
      {"noise", testutil::noise(20000)},
  };
  std::vector<std::string> domains = {"ssh", "jsondoc", "embed"};
  // The log codec is not available everywhere; where it is missing the test runs without it and
  // does not fail.
  if (codec_available("log")) domains.push_back("log");
  for (const auto& d : domains)
    for (const auto& [what, bytes] : files) {
      SCOPED_TRACE(d + ": " + what);
      round_trip(d, bytes);
      // The first pass uses the default backend, xz; the second sends the same bytes through zstd.
      CompressOptions z;
      z.backend = B_ZSTD;
      round_trip(d, bytes, z);
    }
}

TEST(Pipeline, SampleLogsRoundTrip) {
  std::vector<std::string> domains = {"ssh", "jsondoc", "embed"};
  if (codec_available("log")) domains.push_back("log");
  for (const char* name : {"OpenSSH_head.log", "Linux_head.log"}) {
    std::string input = read_file(kData + "/" + name);
    for (const auto& d : domains) {
      SCOPED_TRACE(d + ": " + name);
      CompressOptions o;
      o.template_csv = kData + "/OpenSSH_2k.log_templates.csv";  // read by "ssh" only
      round_trip(d, input, o);
    }
  }
}

TEST(Pipeline, EmptyInputReport) {
  ScratchDir dir;
  CompressRun r = run_compress("ssh", dir.put("e", ""), dir.file("e.qv7"));
  auto l = lines_of(r.out);
  ASSERT_GE(l.size(), 3u);
  // With an input of 0 bytes there is nothing to take a percentage of, so the report says this
  // instead.
  EXPECT_NE(l[2].find("bytes  (empty input)  ["), std::string::npos) << l[2];
}

TEST(Pipeline, RawWinsOnNoiseAndDecodesWithTheXzProgram) {
  ScratchDir dir;
  // Noise does not compress, so whatever the transform adds is pure cost and the RAW container
  // comes out smaller.
  std::string input = testutil::noise(50000);
  CompressRun r = run_compress("ssh", dir.put("noise", input), dir.file("n.qv7"));
  ASSERT_FALSE(r.exit_status);
  EXPECT_NE(r.out.find("[RAW-LZMA fallback]"), std::string::npos) << r.out;
  std::string c = read_file(dir.file("n.qv7"));
  // RAW_ID is 0xff, which a signed char would hold as -1; the cast makes the two comparable.
  ASSERT_EQ(static_cast<unsigned char>(c[4]), RAW_ID);
  EXPECT_EQ(c[5], B_XZ);
  if (testutil::have_program("xz")) {
    // A RAW container has a sixth head byte, the backend, then the payload, then the trailer.
    // Cutting off 6 bytes in front and 36 behind has to leave a plain .xz file that another
    // program can read.
    dir.put("payload.xz", c.substr(6, c.size() - 6 - 36));
    ASSERT_EQ(testutil::run("xz -dc " + dir.file("payload.xz") + " > " + dir.file("payload")), 0);
    EXPECT_EQ(read_file(dir.file("payload")), input);
  }
  EXPECT_EQ(run_decompress(dir.file("n.qv7"), dir.file("back")).substr(0, 6), "[raw] ");
  EXPECT_EQ(read_file(dir.file("back")), input);
}

TEST(Pipeline, ContainerChoice) {
  ScratchDir dir;
  std::string in = dir.put("in", "unused");
  CompressOptions stored;
  // With nothing compressed, the sizes can be worked out by hand and a difference of a single byte
  // can be set up.
  stored.backend = B_STORED;

  // Equal sizes keep the structured container: 6 bytes each for empty input.
  {
    ScopedCodecOverride ov("qjson", fixed_codec({}, "", ""));
    CompressRun r = run_compress("qjson", in, dir.file("eq.qv7"), stored);
    EXPECT_NE(r.out.find("[qjson transform]"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir.file("eq.qv7"))[4], 8);
  }
  // RAW one byte shorter (8 against 9 bytes).
  ScopedCodecOverride ov("qcolumnar", fixed_codec({{"", ""}}, "ab", "ab"));
  // The original is the "ab" that encode returns, not the "unused" in the file. RAW therefore
  // takes 6 head bytes plus 2, while the one empty stream brings the structured container to 9.
  CompressOptions keep = stored;
  keep.keep_queryable = true;
  CompressRun k = run_compress("qcolumnar", in, dir.file("k.qv7"), keep);
  // The structured container is kept though it is the larger one, and the report names the size
  // that RAW would have had.
  EXPECT_NE(k.out.find("[qcolumnar transform (kept queryable; raw would be 8 B)]"), std::string::npos) << k.out;
  EXPECT_EQ(read_file(dir.file("k.qv7"))[4], 7);
  EXPECT_EQ(k.out.find("note:"), std::string::npos);

  CompressRun f = run_compress("qcolumnar", in, dir.file("f.qv7"), stored);
  // Without keep_queryable the smaller RAW wins, and the note about the lost queries comes ahead
  // of the usual report.
  EXPECT_TRUE(starts_with(f.out, "  note: RAW fallback won on size -- this file will NOT be queryable in place (use "
                                 "keep_queryable/--keep-queryable to keep the queryable encoding)\n[qcolumnar] in\n"))
      << f.out;
  EXPECT_NE(f.out.find("[RAW-LZMA fallback]"), std::string::npos);
  std::string c = read_file(dir.file("f.qv7"));
  // Head, RAW id, stored backend, then the original as it is. The literal is split because "a" and
  // "b" are hex digits and would be taken into the escape before them.
  EXPECT_EQ(c.substr(0, 8), std::string("QV7\x02\xff\x02" "ab", 8));

  CompressOptions quiet = stored;
  quiet.quiet = true;
  // Quiet drops the note as well as the report; the return value still counts the trailer.
  CompressRun q = run_compress("qcolumnar", in, dir.file("q.qv7"), quiet);
  EXPECT_EQ(q.out, "");
  EXPECT_EQ(q.written, 8u + 36u);

  // keep_queryable means nothing for a domain that is not queryable.
  ScopedCodecOverride ov2("embed", fixed_codec({{"", ""}}, "ab", "ab"));
  CompressRun e = run_compress("embed", in, dir.file("e.qv7"), keep);
  EXPECT_EQ(static_cast<unsigned char>(read_file(dir.file("e.qv7"))[4]), RAW_ID);
  EXPECT_EQ(e.out.find("note:"), std::string::npos);
}

TEST(Pipeline, StoredStreamsAreNamedAfterEncoding) {
  ScratchDir dir;
  std::string blocks = testutil::text_sample(3000);
  // The codec names "blocks" as a stored stream. It does so through stored_streams, which the
  // pipeline has to ask for once encode has run.
  ScopedCodecOverride ov("qjson", fixed_codec({{"meta", "m"}, {"blocks", blocks}}, "whole", "whole", {"blocks"}));
  CompressOptions o;
  // RAW would only have to hold the 5 bytes of "whole", so without this the structured container
  // could lose on size and there would be no stream set to compare.
  o.keep_queryable = true;
  o.quiet = true;
  run_compress("qjson", dir.put("in", "x"), dir.file("s.qv7"), o);
  std::string c = read_file(dir.file("s.qv7"));
  // The expected set is packed here directly, with the same list of stored names. Were the list
  // not passed on by the pipeline, the two bodies would differ.
  std::string set = pack(StreamMap{{"meta", "m"}, {"blocks", blocks}}, 9, B_XZ, {"blocks"}).body;
  EXPECT_EQ(c.substr(5, c.size() - 5 - 36), set);
}

TEST(Pipeline, GateRefusesAWrongDecodeAndWritesNothing) {
  ScratchDir dir;
  std::string in = dir.put("in", "payload");
  std::string existing = dir.put("existing.qv7", "keep me");
  // The decoded text has two letters swapped and the same length, so comparing sizes would not
  // catch it.
  ScopedCodecOverride ov("embed", fixed_codec({{"d", "payload"}}, "payload", "paylaod"));
  for (bool quiet : {false, true}) {
    CompressOptions o;
    o.quiet = quiet;
    CompressRun r = run_compress("embed", in, dir.file("new.qv7"), o);
    EXPECT_EQ(r.exit_status, 2);
    // The refusal is printed even when quiet is set, and nothing else is.
    EXPECT_EQ(r.out, std::string(REFUSAL_LINE) + "\n");
    EXPECT_FALSE(path_exists(dir.file("new.qv7")));
    r = run_compress("embed", in, existing, o);
    EXPECT_EQ(r.exit_status, 2);
    // A refusal must leave a file that was already at the output path as it was.
    EXPECT_EQ(read_file(existing), "keep me");
  }
  // Just the input and the existing file: no temporary file stays behind after four refusals.
  EXPECT_EQ(dir.entry_count(), 2u);
}

// A codec that rebuilds its input only when the encoder's options are given
// to the decoding object too: the gate must build its codec exactly as
// decompress does (from the domain alone) and so refuse it.
TEST(Pipeline, GateDecodesWithTheDomainAlone) {
  struct NeedsDelimiter : Codec {
    std::string delim;
    explicit NeedsDelimiter(std::string d) : delim(std::move(d)) {}
    EncodeResult encode(const std::string& path, std::optional<int64_t>) override {
      EncodeResult r;
      r.original = read_file(path);
      std::string s = r.original;
      for (auto& ch : s)
        if (ch == delim[0]) ch = '\x1f';
      // The delimiter is replaced by the byte 0x1f and is not recorded in the streams, so decode
      // has to know it from elsewhere.
      r.streams.set("cells", s);
      return r;
    }
    std::string decode(const StreamMap& streams) override {
      std::string s = streams.at("cells");
      for (auto& ch : s)
        if (ch == '\x1f') ch = delim[0];
      return s;
    }
  };
  ScopedCodecOverride ov(
      "columnar", [](const CodecOptions& o) { return std::make_unique<NeedsDelimiter>(o.delimiter); });
  ScratchDir dir;
  CompressOptions o;
  o.delimiter = ";";
  // Encoding turns "a;b" into a and b with 0x1f between them. A codec built from the domain alone
  // has the default delimiter and decodes that to "a,b", which differs from the original, and the
  // gate refuses.
  CompressRun r = run_compress("columnar", dir.put("t.csv", "a;b\n1;2\n"), dir.file("t.qv7"), o);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_FALSE(path_exists(dir.file("t.qv7")));
  // With the default delimiter the same codec is lossless end to end.
  r = run_compress("columnar", dir.put("u.csv", "a,b\n1,2\n"), dir.file("u.qv7"));
  EXPECT_FALSE(r.exit_status);
  run_decompress(dir.file("u.qv7"), dir.file("u.back"));
  EXPECT_EQ(read_file(dir.file("u.back")), "a,b\n1,2\n");
}

TEST(Pipeline, RefusalsBeforeReadingInput) {
  ScratchDir dir;
  // The input is missing in both calls. The ValueError here shows that the domain is checked
  // before the file is touched; "ssh" passes that check and fails on the file with an IOError.
  EXPECT_THROW(run_compress("qlog", dir.file("missing"), dir.file("o")), ValueError);
  EXPECT_THROW(run_compress("ssh", dir.file("missing"), dir.file("o")), IOError);
  EXPECT_FALSE(path_exists(dir.file("o")));
}

// Holds one input in two good containers, which the tests damage in copies: good_ from the ssh
// codec with the default backend, raw_ a RAW container with zstd. Between them they cover both
// ways of decoding.
class Tampered : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = lf_sample();
    CompressOptions o;
    o.quiet = true;
    o.template_csv = kData + "/OpenSSH_2k.log_templates.csv";
    run_compress("ssh", dir_.put("in.log", input_), dir_.file("good.qv7"), o);
    good_ = read_file(dir_.file("good.qv7"));
    // Which container wins depends on size. If this one became RAW, the tests would still pass but
    // no longer reach the stream set, so the kind is checked here and for raw_ below.
    ASSERT_EQ(good_[4], 0);
    o.backend = B_ZSTD;
    run_compress("embed", dir_.file("in.log"), dir_.file("raw.qv7"), o);
    raw_ = read_file(dir_.file("raw.qv7"));
    ASSERT_EQ(static_cast<unsigned char>(raw_[4]), RAW_ID);
  }

  // Decompresses `bytes`: either a clean error of the error hierarchy with
  // nothing at the output path, or exactly the input.
  void expect_clean(const std::string& bytes, const std::string& what) {
    std::string c = dir_.put("t.qv7", bytes);
    std::string out = dir_.file("t.out");
    // The path is used again for each damaged copy, and a file left by an earlier successful
    // decode would look like output of this one.
    remove_quiet(out);
    std::string e = decompress_error(c, out);
    if (e == "<ok>") {
      EXPECT_EQ(read_file(out), input_) << what << ": decoded to other bytes";
    } else {
      EXPECT_FALSE(path_exists(out)) << what;
    }
  }

  ScratchDir dir_;
  std::string input_, good_, raw_;
};

TEST_F(Tampered, FlippedBytesNeverDecodeWrongly) {
  // Every byte of the heads and the trailers, and a spread of the rest.
  for (const std::string* c : {&good_, &raw_})
    for (size_t i = 0; i < c->size(); i += (i < 80 || i + 80 > c->size()) ? 1 : 29) {
      std::string t = *c;
      // Flips one bit, a different one from byte to byte: at i = 10 it is bit 2, the value 4. An
      // XOR with a nonzero value changes the byte in every case.
      t[i] ^= static_cast<char>(1 << (i % 8));
      // A flip in the last 4 bytes spoils the trailer magic. The file then counts as one without a
      // trailer, no digest guards it, and the decoder itself has to cope with the 36 extra bytes.
      expect_clean(t, "flip at " + std::to_string(i));
    }
}

TEST_F(Tampered, CutTailsNeverDecodeWrongly) {
  // A cut takes the trailer magic away, so here the digest is no help. The steps are single bytes
  // near the end, so the cut of exactly 36 bytes is among them; it leaves a whole container
  // without a trailer, which may decode to the input.
  for (const std::string* c : {&good_, &raw_})
    for (size_t n = 0; n < c->size(); n += (n < 80 || n + 80 > c->size()) ? 1 : 23)
      expect_clean(c->substr(0, n), "cut at " + std::to_string(n));
}

TEST_F(Tampered, ExactMessages) {
  // The good container without its trailer, for cases that put another version byte or another
  // trailer on it.
  std::string body = good_.substr(0, good_.size() - 36);
  // The trailer is split off before the head is judged: 36 times x and the magic make 40 bytes, of
  // which 4 are left as core, hence "only 4 bytes". The case for "stream body out of range" takes
  // out the 4 bytes just before the trailer, so a stream reaches past the end of what is there.
  const std::pair<std::string, std::string> cases[] = {
      {"QV7\x02", "not an QV-7 file (only 4 bytes)"},
      {std::string(36, 'x') + "\xA1\x53\x36\x01", "not an QV-7 file (only 4 bytes)"},
      {std::string("PK\x03\x04\x14\x00", 6), "not an QV-7 file (bad magic b'PK\\x03\\x04')"},
      {"QV7\x01" + body.substr(4), "not an QV-7 file (bad magic b'QV7\\x01')"},
      {std::string("QV7\x02\x0d\x00", 6), "unknown codec id 13"},
      {std::string("QV7\x02\xff", 5), "truncated raw container"},
      {good_.substr(0, good_.size() - 40) + good_.substr(good_.size() - 36), "stream body out of range"},
      {body + std::string(32, '\0') + std::string(INTEG_MAGIC), std::string(INTEGRITY_FAILED)},
      {std::string("QV7\x02\xff\x00", 6) + "garbage" + _append_integrity("", "x"), "corrupt backend stream (LZMAError)"},
  };
  for (const auto& [bytes, msg] : cases) {
    std::string c = dir_.put("m.qv7", bytes);
    // The first 12 bytes are enough to tell which case failed.
    EXPECT_EQ(decompress_error(c, dir_.file("m.out")), msg) << repr_bytes(bytes.substr(0, 12));
    EXPECT_FALSE(path_exists(dir_.file("m.out")));
  }
}

TEST_F(Tampered, ExistingOutputSurvivesAFailedDecompress) {
  std::string out = dir_.put("precious", "do not lose me");
  std::string wrong = good_;
  wrong[wrong.size() - 5] ^= 0x01;  // last digest byte
  EXPECT_EQ(decompress_error(dir_.put("w.qv7", wrong), out), std::string(INTEGRITY_FAILED));
  // The cut file fails while it is being decoded and the one before it at the digest check; the
  // output must survive both.
  EXPECT_NE(decompress_error(dir_.put("c.qv7", good_.substr(0, 20)), out), "<ok>");
  EXPECT_EQ(read_file(out), "do not lose me");
  // Decompressing a container onto itself replaces it only on success.
  std::string self = dir_.put("self.qv7", good_);
  // Input and output are the same path, so the container has to be read in full before its file is
  // replaced.
  run_decompress(self, self);
  EXPECT_EQ(read_file(self), input_);
}

TEST_F(Tampered, ContainersWithoutTrailerOrOddBackends) {
  std::string out = dir_.file("o");
  // Removing the trailer leaves a valid container: it decodes, and the report says that there was
  // no hash to check.
  std::string said = run_decompress(dir_.put("nt.qv7", good_.substr(0, good_.size() - 36)), out);
  EXPECT_NE(said.find("  (no integrity hash in file)\n"), std::string::npos);
  EXPECT_EQ(read_file(out), input_);
  // RAW, stored backend, nothing stored: with the trailer of the empty
  // input an empty output file; without one it cannot be told from a cut
  // file and is refused.
  const std::string stored_head("QV7\x02\xff\x02", 6);
  run_decompress(dir_.put("e.qv7", _append_integrity(stored_head, "")), out);
  EXPECT_EQ(read_file(out), "");
  write_file_atomic(out, "kept");
  EXPECT_EQ(decompress_error(dir_.put("e0.qv7", stored_head), out), "truncated raw container");
  EXPECT_EQ(read_file(out), "kept");
  // A backend byte outside 0..2 is read as xz.
  std::string raw9 = std::string("QV7\x02\xff\x09", 6) + _backend_compress(input_, B_XZ, 6);
  // The payload is real xz data under the backend byte 9, and it decodes to the input with a
  // matching digest.
  run_decompress(dir_.put("r9.qv7", _append_integrity(raw9, input_)), out);
  EXPECT_EQ(read_file(out), input_);
}

TEST(Pipeline, BundleRoadNeedsTheEngine) {
  ScratchDir dir;
  // Codec id 12 is the bundle. The zeros after it are no real bundle, which does not matter, since
  // the extractor set below does not open the file.
  std::string b = dir.put("b.qv7", std::string("QV7\x02\x0c", 5) + std::string(10, '\0'));
  // The test depends on starting without an extractor; one left behind by another test would make
  // the first half meaningless.
  ASSERT_FALSE(bundle_extractor_installed());
  try {
    run_decompress(b, dir.file("out"));
    ADD_FAILURE() << "bundle decoded without an engine";
  } catch (const NotImplementedError& e) {
    EXPECT_EQ(std::string(e.what()), BUNDLE_NOT_INSTALLED);
  }
  // Returns two made-up names and writes nothing; the count in the message comes from the length
  // of this list.
  set_bundle_extractor([](const std::string& path, const std::string& outdir) {
    return std::vector<std::string>{path + ":1", outdir + "/2"};
  });
  EXPECT_EQ(run_decompress(b, dir.file("out")), "[bundle] extracted 2 entries -> " + dir.file("out") + "\n");
  set_bundle_extractor(nullptr);
  EXPECT_FALSE(bundle_extractor_installed());
}

TEST(Pipeline, FramedContainersGoToTheStreamReader) {
  ScratchDir dir;
  // Four bytes are too few for any container, whatever the version byte says.
  EXPECT_EQ(decompress_error(dir.put("s4", "QV7\x03"), dir.file("o")), "not an QV-7 file (only 4 bytes)");
  // With version byte 3 and more than 4 bytes, the file goes to another reader. It has to fail
  // there, with a message of that reader and not the one for a bad magic.
  std::string e = decompress_error(dir.put("s", std::string("QV7\x03\x00\x01\x05", 7)), dir.file("o"));
  EXPECT_NE(e, "<ok>");
  EXPECT_EQ(e.find("not an QV-7 file"), std::string::npos) << e;
  EXPECT_FALSE(path_exists(dir.file("o")));
}

TEST(Pipeline, ConcurrentCallsShareNothing) {
  ScratchDir dir;
  const std::string sample = read_file(kData + "/OpenSSH_head.log");
  std::vector<std::string> inputs;
  // The slices start at 0, 3000 and so on up to 15000 and overlap, so the inputs are alike but not
  // equal, and a mix-up between threads shows as a mismatch. substr shortens a slice at the end of
  // the sample but throws if its start lies beyond it.
  for (int i = 0; i < 6; ++i) inputs.push_back(sample.substr(static_cast<size_t>(i) * 3000, 20000));
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  // The results are checked after the joins.
  std::vector<std::string> errors(inputs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < inputs.size(); ++i)
    threads.emplace_back([&, i] {
      try {
        std::string n = std::to_string(i);
        std::string in = dir.put("in" + n, inputs[i]);
        CompressOptions o;
        o.quiet = true;
        o.template_csv = kData + "/OpenSSH_2k.log_templates.csv";
        const char* domain = i % 2 ? "ssh" : "embed";
        // Calls compress directly because run_compress captures stdout, which is shared by the
        // whole process and allows one capture at a time.
        compress(domain, in, dir.file("c" + n), o);
        std::string c = read_file(dir.file("c" + n));
        // decompress prints; keep it off the captured test output.
        std::string core(_split_integrity(c).core);
        // decode_container takes the container without its trailer, so the comparison with the
        // input stands in for the digest check.
        if (decode_container(core).data != inputs[i]) errors[i] = "mismatch";
      } catch (const std::exception& e) {
        errors[i] = e.what();
      } catch (const ExitRequest&) {
        // Caught on its own because it may not be a std::exception, and an exception that leaves a
        // thread's function ends the whole program.
        errors[i] = "refused";
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
}

}  // namespace
}  // namespace qv7
