// Region extraction from VCF containers: the region grammar, the line
// filter, and whole extractions checked against the bytes of the source
// lines, a plain filter and, where installed, bcftools on an indexed copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/container/pipeline.h"
#include "qv7/container/vcf_region.h"
#include "test_util.h"

namespace qv7 {
namespace {

using testutil::ScratchDir;

// The path climbs three levels out of QV7_TEST_DATA_DIR, a string macro set outside this code,
// into the vcf codec's own test data. It also goes into a shell command inside single quotes, so
// it must not contain one.
const std::string kCohort = std::string(QV7_TEST_DATA_DIR) + "/../../../codecs/vcf/tests/data/cohort.vcf";

TEST(VcfRegion, RegionGrammar) {
  // Rejected inputs leave the three texts empty, because they are compared only when `ok` is true.
  struct Case {
    std::string text;
    bool ok;
    std::string chrom = "", start = "", end = "";
  };
  // Bounds are compared as digit strings: "007" comes back as "7", "0" stays "0", and an END far
  // beyond 64 bits survives intact. One trailing newline is tolerated, two are not. The chromosome
  // may hold spaces and hyphens but no colon, and START above END is still valid grammar.
  const std::vector<Case> cases = {
      {"chr1:100-200", true, "chr1", "100", "200"},
      {"chr1:100-200\n", true, "chr1", "100", "200"},
      {"22:0-0", true, "22", "0", "0"},
      {"chr1:007-0200", true, "chr1", "7", "200"},
      {"my chr-x:5-6", true, "my chr-x", "5", "6"},
      {"chr1:5-99999999999999999999999999", true, "chr1", "5", "99999999999999999999999999"},
      {"chr1:200-100", true, "chr1", "200", "100"},
      {"chr1-100", false},
      {"chr1:100", false},
      {":1-2", false},
      {"chr1:1-2:3", false},
      {"a:b:1-2", false},
      {"chr1:a-2", false},
      {"chr1:1-2b", false},
      {"chr1:+1-2", false},
      {"chr1:1--2", false},
      {"chr1: 1-2", false},
      {"chr1:1-2 ", false},
      {"chr1:1-2\n\n", false},
      {"chr1:1-", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_vcf_region(c.text);
    // This has to be the fatal form: the checks below dereference `r`, which is empty if an
    // expected match was refused.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->chrom, c.chrom);
      EXPECT_EQ(r->start, c.start);
      EXPECT_EQ(r->end, c.end);
    }
  }
}

TEST(VcfRegion, LineFilter) {
  const VcfRegion r = *parse_vcf_region("chr1:100-200");
  const VcfRegion zero = *parse_vcf_region("chr1:0-5");
  // START here is 2^64, one more than a uint64_t can hold. A filter that parsed positions into 64
  // bits would wrap or saturate and get the rows that use this region wrong.
  const VcfRegion huge = *parse_vcf_region("chr1:18446744073709551616-99999999999999999999999");
  struct Case {
    std::string line;
    RegionLine want;
    // Null selects the default region `r`, chr1:100-200.
    const VcfRegion* region = nullptr;
  };
  using L = RegionLine;
  // The two fields follow different rules. The chromosome must match byte for byte, so "Chr1" and
  // "chr1 " are dropped. The position is read as a number: surrounding whitespace (including the
  // \r of a CRLF ending), a plus sign and leading zeros do not matter, and "-0" equals 0. Text
  // that is not a number drops the line instead of failing, and '#' marks a header only as the
  // very first byte.
  const std::vector<Case> cases = {
      {"##fileformat=VCFv4.2\n", L::Header},
      {"#CHROM\tPOS\n", L::Header},
      {"#\n", L::Header},
      {"chr1\t100\tx\n", L::Record},
      {"chr1\t200\n", L::Record},
      {"chr1\t150\r\n", L::Record},
      {"chr1\t150", L::Record},
      {"chr1\t 150 \tx", L::Record},
      {"chr1\t+150\tx", L::Record},
      {"chr1\t0150\tx", L::Record},
      {"chr1\t99\tx\n", L::Drop},
      {"chr1\t201\tx\n", L::Drop},
      {"chr1\t-150\tx\n", L::Drop},
      {"Chr1\t150\tx\n", L::Drop},
      {"1\t150\tx\n", L::Drop},
      {"chr1 \t150\tx\n", L::Drop},
      {"chr1\tabc\tx\n", L::Drop},
      {"chr1\t\tx\n", L::Drop},
      {"chr1\t1 5\tx\n", L::Drop},
      {"chr1\t1_5\tx\n", L::Drop},
      {"chr1\t150x\n", L::Drop},
      {"chr1\n", L::Drop},
      {"\n", L::Drop},
      {"", L::Drop},
      {" #x\n", L::Drop},
      {"chr1\t18446744073709551616\t.\n", L::Record, &huge},
      {"chr1\t18446744073709551615\t.\n", L::Drop, &huge},
      {"chr1\t100000000000000000000000\t.\n", L::Drop, &huge},
      {"chr1\t-0\t.\n", L::Record, &zero},
      {"chr1\t-00\t.\n", L::Record, &zero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(classify_region_line(c.line, c.region ? *c.region : r), c.want);
  }
}

// A fast preset: every stream of every container gets its own encoder.
constexpr int kPreset = 1;

// Extractions with standard output captured (the pipeline reports), under
// a temporary directory of their own, checked to be empty at the end.
class Extraction : public ::testing::Test {
 protected:
  void SetUp() override {
    // A subdirectory, so that the inputs and outputs the tests put in `dir_` do not count in the
    // emptiness check of TearDown.
    tmp_ = dir_.file("tmp");
    std::filesystem::create_directory(tmp_);
    const char* old = std::getenv("TMPDIR");
    // The value is copied before setenv runs, since the pointer from getenv may not survive a
    // change to the environment.
    if (old) old_tmp_ = old;
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  // Runs before `dir_` is destroyed, so `tmp_` still exists when it is inspected. The environment
  // is restored first, whatever the check finds.
  void TearDown() override {
    if (old_tmp_) {
      setenv("TMPDIR", old_tmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "temporary files left behind";
  }

  // A container of `text` made by the vcf codec.
  std::string container(const std::string& text) {
    // The file names are fixed, so a second call within one test replaces the container of the
    // first.
    const std::string in = dir_.put("in.vcf", text), out = dir_.file("in.qv7");
    CompressOptions co;
    co.quiet = true;
    co.preset = kPreset;
    compress("vcf", in, out, co);
    return out;
  }

  // Returns the record count and leaves the printed report in `report_`, which changes only on
  // success. The capture is ended on the error path too: GoogleTest permits one stdout capture at
  // a time, so one left open would break the next call.
  uint64_t extract(const std::string& qv7, const std::string& region, const std::string& out) {
    testing::internal::CaptureStdout();
    uint64_t n = 0;
    try {
      n = extract_vcf_region(qv7, region, out, B_XZ, kPreset);
    } catch (...) {
      testing::internal::GetCapturedStdout();
      throw;
    }
    report_ = testing::internal::GetCapturedStdout();
    return n;
  }

  std::string restored(const std::string& qv7) {
    const std::string back = dir_.file("back.vcf");
    testing::internal::CaptureStdout();
    decompress(qv7, back);
    testing::internal::GetCapturedStdout();
    std::string s = read_file(back);
    // Removed after reading, so each call decompresses to a path that does not exist yet.
    remove_quiet(back);
    return s;
  }

  ScratchDir dir_;
  std::string tmp_;
  // Absent means TMPDIR was not set at all, which TearDown restores by unsetting it instead of
  // setting it to an empty text.
  std::optional<std::string> old_tmp_;
  std::string report_;
};

TEST_F(Extraction, KeepsHeadersAndRecordsExactlyAsStored) {
  // Mixes what a text-minded reader could normalise away: LF and CRLF endings, a bare \r inside a
  // field, bytes that are not UTF-8, a header after the records, and a last line with no newline.
  const std::string text =
      "##fileformat=VCFv4.2\r\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\n"
      "chr1\t99\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|1\n"
      "chr1\t100\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|1\r\n"
      "chr1\t150\tid\xe9\xff\tA\tG\t.\tPASS\tNOTE=a\rb\tGT\t0|0\t1|1\n"
      "Chr1\t150\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|1\n"
      "chr1\tabc\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|1\n"
      "no tab here\n"
      "##late header line\n"
      "chr1\t0200\t.\tC\tT\t.\tPASS\t.\tGT\t1|1\t0|1\n"
      "chr2\t150\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|1\n"
      "chr1\t201\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|1\n"
      "chr1\t180\t.\tA\tG\t.\tPASS\t.\tGT\t0/0\t./.";
  const std::string qv7 = container(text);
  const std::string out = dir_.file("sub.qv7");
  // The four are positions 100, 150, 0200 and 180. The late header line is kept in the output but
  // not counted.
  EXPECT_EQ(extract(qv7, "chr1:100-200", out), 4u);
  EXPECT_EQ(restored(out),
            "##fileformat=VCFv4.2\r\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\n"
            "chr1\t100\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|1\r\n"
            "chr1\t150\tid\xe9\xff\tA\tG\t.\tPASS\tNOTE=a\rb\tGT\t0|0\t1|1\n"
            "##late header line\n"
            "chr1\t0200\t.\tC\tT\t.\tPASS\t.\tGT\t1|1\t0|1\n"
            "chr1\t180\t.\tA\tG\t.\tPASS\t.\tGT\t0/0\t./.");
  // The decompress report comes first, then the compress report of the
  // kept lines.
  EXPECT_NE(report_.substr(0, report_.find('\n')).find(" decompressed -> "), std::string::npos) << report_;
  // The leading newline in the pattern ties the match to the start of a line after the first,
  // which proves the order of the two reports.
  EXPECT_NE(report_.find("\n[vcf] qv7-"), std::string::npos) << report_;
  EXPECT_NE(report_.find("LOSSLESS (byte-for-byte): True"), std::string::npos) << report_;

  // START above END: the header lines only.
  EXPECT_EQ(extract(qv7, "chr1:200-100", out), 0u);
  EXPECT_EQ(restored(out),
            "##fileformat=VCFv4.2\r\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\n"
            "##late header line\n");
}

TEST_F(Extraction, CountsRecordsOnly) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "##meta" + std::to_string(i) + "\n";
  for (int i = 0; i < 5; ++i) text += "7\t" + std::to_string(1000 + i) + "\t.\tA\tG\t.\t.\t.\tGT\t0|0\t0|1\n";
  const std::string out = dir_.file("sub.qv7");
  EXPECT_EQ(extract(container(text), "7:1001-1003\n", out), 3u);
  std::string back = restored(out);
  // Ten header lines plus the records at 1001, 1002 and 1003 give 13 lines, while the returned
  // count is 3.
  EXPECT_EQ(std::count(back.begin(), back.end(), '\n'), 13);
}

// The cohort sample cut at many regions, against a filter written the
// plain way: lines with their ends, fields by tab, POS as a number.
TEST_F(Extraction, CohortMatchesAPlainFilter) {
  const std::string text = read_file(kCohort);
  const std::string qv7 = container(text);
  // Works only on well-formed input: std::stoull throws if a line that is not a header has no
  // numeric second field. Each kept line includes its newline, so the result can be compared byte
  // for byte with the restored extraction.
  auto plain = [&](const std::string& chrom, uint64_t lo, uint64_t hi, uint64_t& records) {
    std::string kept;
    records = 0;
    for (size_t p = 0; p < text.size();) {
      size_t nl = text.find('\n', p);
      size_t end = nl == std::string::npos ? text.size() : nl + 1;
      std::string line = text.substr(p, end - p);
      p = end;
      if (line[0] == '#') {
        kept += line;
        continue;
      }
      size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
      uint64_t pos = std::stoull(line.substr(t1 + 1, t2 - t1 - 1));
      if (line.substr(0, t1) == chrom && pos >= lo && pos <= hi) {
        kept += line;
        ++records;
      }
    }
    return kept;
  };
  // The fixed seed yields the same four regions on every run.
  std::mt19937_64 rng(7);
  const std::string out = dir_.file("sub.qv7");
  for (int i = 0; i < 4; ++i) {
    // START falls in 16050000 to 16449999 and END lies 0 to 199999 above it, so the range is never
    // inverted.
    uint64_t lo = 16050000 + rng() % 400000, hi = lo + rng() % 200000;
    const std::string region = "22:" + std::to_string(lo) + "-" + std::to_string(hi);
    SCOPED_TRACE(region);
    uint64_t want = 0;
    const std::string kept = plain("22", lo, hi, want);
    EXPECT_EQ(extract(qv7, region, out), want);
    EXPECT_TRUE(restored(out) == kept);
  }
}

// bcftools on a bgzipped, indexed copy prints the same records for a
// region (position-only overlap, which is what a POS range means).
TEST_F(Extraction, CohortMatchesBcftoolsOnAnIndexedCopy) {
  if (!testutil::have_program("bcftools") || !testutil::have_program("bgzip") || !testutil::have_program("tabix"))
    GTEST_SKIP() << "bcftools, bgzip or tabix not installed";
  const std::string gz = dir_.file("cohort.vcf.gz");
  // Joined with &&, so a failure of either program gives a nonzero status and stops the test
  // before the comparison.
  ASSERT_EQ(testutil::run("bgzip -c '" + kCohort + "' > '" + gz + "' && tabix -p vcf '" + gz + "'"), 0);
  const std::string qv7 = container(read_file(kCohort));
  const std::string out = dir_.file("sub.qv7"), theirs = dir_.file("theirs.txt");
  for (const char* region : {"22:16100000-16300000", "22:16050000-16060000", "22:1-99999999"}) {
    SCOPED_TRACE(region);
    // Without the pos overlap mode bcftools may also print records that start before the region
    // but reach into it: a three-base REF at 99 touches 100-200, yet its POS is outside. -H leaves
    // out the header lines.
    ASSERT_EQ(testutil::run(std::string("bcftools view -H --regions-overlap pos -r ") + region + " '" + gz +
                            "' > '" + theirs + "'"),
              0);
    const std::string want = read_file(theirs);
    uint64_t n = extract(qv7, region, out);
    EXPECT_EQ(n, static_cast<uint64_t>(std::count(want.begin(), want.end(), '\n')));
    std::string back = restored(out), records;
    for (size_t p = 0; p < back.size();) {
      size_t end = std::min(back.size(), back.find('\n', p) + 1);
      // Header lines are skipped to match the output of bcftools, which was asked for records
      // alone.
      if (back[p] != '#') records += back.substr(p, end - p);
      p = end;
    }
    EXPECT_TRUE(records == want);
  }
}

TEST_F(Extraction, FailuresLeaveNothingBehind) {
  // The output path already holds a file, so the last check can tell whether a failed extraction
  // touched it.
  const std::string out = dir_.put("sub.qv7", "previous");
  try {
    // Both arguments are bad. Expecting the region message shows that the region is checked before
    // the container is opened.
    extract(dir_.file("missing.qv7"), "chr1-100", out);
    FAIL();
  } catch (const QV7Error& e) {
    EXPECT_STREQ(e.what(), "bad region 'chr1-100', expected CHR:START-END");
  }

  // A damaged container: the decoder's error passes through.
  std::string bytes = read_file(container("#h\n1\t5\t.\tA\tG\t.\t.\t.\tGT\t0|0\n"));
  // XOR with a nonzero value always changes the byte, so the container is certain to differ from
  // the good one.
  bytes[bytes.size() / 2] ^= 0x55;
  const std::string bad = dir_.put("bad.qv7", bytes);
  EXPECT_THROW(extract(bad, "1:1-9", out), Error);
  EXPECT_THROW(extract(dir_.file("missing.qv7"), "1:1-9", out), Error);
  // Checked once after all three failures: bad region, damaged container and missing container.
  // TearDown then confirms that they left no temporary files either.
  EXPECT_EQ(read_file(out), "previous");
}

}  // namespace
}  // namespace qv7
