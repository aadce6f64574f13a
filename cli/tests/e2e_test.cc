// The qv7 program end to end on a sample log: exit statuses, report lines
// and the bytes that come back.
#include <gtest/gtest.h>

#include "test_util.h"

namespace qv7::test {
namespace {

const std::string kMagic("QV7\x02", 4);

class CliTest : public ::testing::Test {
 protected:
  std::string sample() const { return data_path("Apache_2k.log"); }
  // A log container of the sample, made once per test.
  std::string container() {
    const std::string out = dir_ / "log.qv7";
    if (!exists(out)) {
      RunResult r = run_qv7({"compress", "log", sample(), out});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    return out;
  }
  TempDir dir_;
};

TEST_F(CliTest, VersionAndUsage) {
  RunResult r = run_qv7({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "QV-7 0.2.3\n");
  r = run_qv7({"--version", "compress"});
  EXPECT_EQ(r.out, "QV-7 0.2.3\n");
  EXPECT_EQ(r.status, 0);

  r = run_qv7({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("usage: qv7 ", 0), 0u);
  EXPECT_NE(r.err.find("qv7: error: the following arguments are required: cmd\n"), std::string::npos);

  r = run_qv7({"compress", "auto", "a", "b", "--b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("ambiguous option: --b could match --backend, --bloom, --block-backend"), std::string::npos);
  EXPECT_TRUE(dir_.list().empty());
}

TEST_F(CliTest, CompressDecompressRoundTrip) {
  for (const char* backend : {"xz", "zstd"}) {
    SCOPED_TRACE(backend);
    const std::string out = dir_ / (std::string(backend) + ".qv7");
    RunResult r = run_qv7({"compress", "auto", sample(), out, "--backend", backend});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "[auto] selected codec: log  [--optimize size]");
    r = run_qv7({"decompress", out, dir_ / "back.log"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("integrity: SHA-256 verified (decode == original)"), std::string::npos) << r.out;
    EXPECT_TRUE(slurp(dir_ / "back.log") == slurp(sample()));
  }
  // Line streaming takes the same road back.
  const std::string framed = dir_ / "framed.qv7";
  RunResult r = run_qv7({"compress", "log", sample(), framed, "--stream", "--chunk-lines", "300"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = run_qv7({"decompress", framed, dir_ / "framed.log"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(slurp(dir_ / "framed.log") == slurp(sample()));
}

TEST_F(CliTest, DecompressRefusesWhatIsNotAContainer) {
  struct Case {
    std::string bytes;
    std::string line;
  };
  const Case cases[] = {
      {"abc", "error: not a valid QV-7 file (QV7Error: not an QV-7 file (only 3 bytes))\n"},
      {std::string("PK\x03\x04\x14\x00\x00\x00", 8),
       "error: not a valid QV-7 file (QV7Error: not an QV-7 file (bad magic b'PK\\x03\\x04'))\n"},
  };
  for (const auto& c : cases) {
    spit(dir_ / "in.bin", c.bytes);
    RunResult r = run_qv7({"decompress", dir_ / "in.bin", dir_ / "out"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.line);
    EXPECT_FALSE(exists(dir_ / "out"));
  }
  // A missing input is no decoding failure: unhandled, status 1.
  RunResult r = run_qv7({"decompress", dir_ / "missing.qv7", dir_ / "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("not a valid QV-7 file"), std::string::npos) << r.err;
}

TEST_F(CliTest, InfoReports) {
  const std::string c = container();
  RunResult r = run_qv7({"info", c});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string size = [&] {
    std::string n = std::to_string(slurp(c).size());
    for (int i = int(n.size()) - 3; i > 0; i -= 3) n.insert(size_t(i), ",");
    return n;
  }();
  EXPECT_EQ(r.out, "file        : " + c + "  (" + size +
                       " bytes)\n"
                       "format      : container\n"
                       "codec       : log (3)\n"
                       "integrity   : SHA-256 trailer present\n"
                       "queryable   : no (decompress to reconstruct the original)\n");

  struct Case {
    std::string bytes;
    std::string codec_line;
    std::string last_line;
  };
  const std::string trailer = std::string(32, '\x11') + std::string("\xA1\x53\x36\x01", 4);
  const Case cases[] = {
      {kMagic, "codec       : id-1 (-1)", "queryable   : no (decompress to reconstruct the original)"},
      {kMagic + trailer, "codec       : id-1 (-1)", "queryable   : no (decompress to reconstruct the original)"},
      {kMagic + "\xFF" + "\x00" + "zz", "codec       : id255 (255)",
       "queryable   : no (decompress to reconstruct the original)"},
      {kMagic + "\x0C", "codec       : id12 (12)", "queryable   : no (decompress to reconstruct the original)"},
      {std::string("QV7\x03\x03", 5), "codec       : log (3)",
       "queryable   : no (decompress to reconstruct the original)"},
      {kMagic + "\x07", "codec       : qcolumnar (7)", "queryable   : yes, but schema read failed (ValueError: "},
  };
  for (const auto& k : cases) {
    spit(dir_ / "x.qv7", k.bytes);
    r = run_qv7({"info", dir_ / "x.qv7"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n" + k.codec_line + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n" + k.last_line), std::string::npos) << r.out;
    bool trailer_present = k.bytes.size() >= 36;
    EXPECT_NE(r.out.find(trailer_present ? "integrity   : SHA-256 trailer present" : "integrity   : none"),
              std::string::npos);
  }

  spit(dir_ / "notes.txt", "just text\n");
  r = run_qv7({"info", dir_ / "notes.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, dir_ / "notes.txt: not an QV-7 file\n");
}

TEST_F(CliTest, IntegrityVerdicts) {
  const std::string c = container();
  RunResult r = run_qv7({"integrity", c});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string ok = c + ": integrity OK  (sha256 ";
  size_t at = r.out.find(ok);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at + ok.size() + 16), "\u2026, byte-for-byte)\n");

  // No trailer: status 1, nothing decoded.
  spit(dir_ / "bare.qv7", kMagic + "\x03" + "abc");
  r = run_qv7({"integrity", dir_ / "bare.qv7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, dir_ / "bare.qv7: no integrity trailer (cannot verify)\n");

  // A digest that no longer matches: the decoder's own check fails first.
  std::string bytes = slurp(c);
  bytes[bytes.size() - 20] ^= 0x55;
  spit(dir_ / "bad.qv7", bytes);
  r = run_qv7({"integrity", dir_ / "bad.qv7"});
  EXPECT_EQ(r.status, 2);
  // The verdict names the error's kind only, never its message.
  EXPECT_EQ(r.err, dir_ / "bad.qv7: INTEGRITY FAIL \u2014 file is corrupt or not decodable (QV7Error)\n");
  r = run_qv7({"decompress", dir_ / "bad.qv7", dir_ / "bad.out"});
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(exists(dir_ / "bad.out"));

  // A body that does not decode at all.
  spit(dir_ / "junk.qv7", kMagic + "\x03" + std::string(40, '\x7f') + std::string(32, '\0') +
                              std::string("\xA1\x53\x36\x01", 4));
  r = run_qv7({"integrity", dir_ / "junk.qv7"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("INTEGRITY FAIL"), std::string::npos);
}

TEST_F(CliTest, VerifyAndBench) {
  RunResult r = run_qv7({"verify", "log", sample()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("[log] Apache_2k.log: original=171,239  qv7=", 0), 0u) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 16), "  LOSSLESS=True\n");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);

  r = run_qv7({"bench", "log", sample(), "--max-lines", "1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("\n=== QV-7 bench: log / Apache_2k.log (1,000 lines) ===\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("QV-7 lossless verified: True\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n" + std::string(62, '-') + "\n"), std::string::npos);
  for (const char* row : {"QV-7 (structure-aware)", "gzip -9", "bzip2 -9", "xz/lzma -9", "zstd -19"})
    EXPECT_NE(r.out.find("\n" + std::string(row)), std::string::npos) << row;
  size_t own = r.out.find("\nQV-7 (structure-aware)");
  EXPECT_EQ(r.out.substr(r.out.find('\n', own + 1) - 9, 9), "       --");

  // An unknown file for a codec that needs a structure it lacks, or a
  // missing input: unhandled failures.
  r = run_qv7({"verify", "log", dir_ / "missing.log"});
  EXPECT_EQ(r.status, 1);

  // A preset beyond int is refused by the backend, never cut down to a
  // valid one (2^32 + 9 would otherwise read as 9).
  for (const char* preset : {"4294967305", "-4294967287"}) {
    r = run_qv7({"verify", "log", sample(), "--preset", preset});
    EXPECT_EQ(r.status, 1) << preset;
    EXPECT_EQ(r.out, "") << preset;
  }
}

TEST_F(CliTest, CompressFailures) {
  // Streaming a codec that cannot stream: an unhandled invalid value.
  spit(dir_ / "map.osm", "<osm></osm>\n");
  RunResult r = run_qv7({"compress", "osm", dir_ / "map.osm", dir_ / "o.qv7", "--stream"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("domain 'osm' does not support streaming (use ['columnar', 'json', 'log', 'ssh', 'vcf'])"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(dir_ / "o.qv7"));

  // A --delim escape that does not decode, or decodes to nothing.
  for (const char* d : {"\\", "\\x1", ""}) {
    r = run_qv7({"compress", "log", sample(), dir_ / "o.qv7", "--delim", d});
    EXPECT_EQ(r.status, 1) << d;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_FALSE(exists(dir_ / "o.qv7"));
  }

  r = run_qv7({"compress", "log", dir_ / "missing.log", dir_ / "o.qv7"});
  EXPECT_EQ(r.status, 1);
  r = run_qv7({"compress", "auto", dir_ / "missing.log", dir_ / "o.qv7"});
  EXPECT_EQ(r.status, 1);
}

TEST_F(CliTest, QueryRegionNeedsExtract) {
  for (const std::vector<std::string>& extra :
       std::vector<std::vector<std::string>>{{}, {"--extract", ""}, {"--extract="}}) {
    std::vector<std::string> words{"query", dir_ / "t.qv7", "--region", "chr1:100-200"};
    words.insert(words.end(), extra.begin(), extra.end());
    RunResult r = run_qv7(words);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: --region requires --extract OUT.qv7\n");
  }
}

TEST_F(CliTest, QueryRegionExtractsIntoANewContainer) {
  const std::string vcf = dir_ / "g.vcf";
  std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\n";
  for (int i = 0; i < 1500; ++i) text += "chr1\t" + std::to_string(100 + i % 101) + "\t.\tA\tG\t.\t.\t.\tGT\t0|1\n";
  text += "chr2\t150\t.\tA\tG\t.\t.\t.\tGT\t0|1\n";
  spit(vcf, text);
  RunResult r = run_qv7({"compress", "vcf", vcf, dir_ / "g.qv7", "--preset", "1"});
  ASSERT_EQ(r.status, 0) << r.err;

  r = run_qv7({"query", dir_ / "g.qv7", "--region", "chr1:100-200", "--extract", dir_ / "sub.qv7"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string last = "extracted 1,500 variants in chr1:100-200 -> " + (dir_ / "sub.qv7") +
                           "  (a new verified sub-cohort .qv7)\n";
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
  EXPECT_NE(r.out.find(" decompressed -> "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("LOSSLESS (byte-for-byte): True"), std::string::npos) << r.out;
  r = run_qv7({"decompress", dir_ / "sub.qv7", dir_ / "sub.vcf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(slurp(dir_ / "sub.vcf") == text.substr(0, text.rfind("chr2")));

  // Not caught by the branch: status 1.
  r = run_qv7({"query", dir_ / "g.qv7", "--region", "chr1-100", "--extract", dir_ / "x.qv7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: bad region 'chr1-100', expected CHR:START-END\n");
  r = run_qv7({"query", dir_ / "missing.qv7", "--region", "chr1:1-2", "--extract", dir_ / "x.qv7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(dir_ / "x.qv7"));

  // An empty --region is no region: the query path runs.
  r = run_qv7({"query", dir_ / "g.qv7", "--region", "", "--where", "0:1:5"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("error: '" + dir_ / "g.qv7" + "' is not a queryable QV-7 file; ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace qv7::test
