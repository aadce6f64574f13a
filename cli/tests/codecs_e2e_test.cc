// Every registered codec through the real qv7 program on the sample files
// the codec libraries keep: whole-file and, where the codec streams, framed
// at a small chunk size; the bytes that come back must be the input's.
#include <gtest/gtest.h>

#include "test_util.h"

namespace qv7::test {
namespace {

// One row of the table at the end. extra is appended to the compress command, and stream says
// whether a second, framed round trip is run as well.
struct Sample {
  std::string codec;
  std::string path;  // relative to the source tree
  std::vector<std::string> extra;
  bool stream;
  std::vector<std::string> env = {};  // added to the program's environment
};

class CodecsE2E : public ::testing::TestWithParam<Sample> {
 protected:
  TempDir dir_;
};

// Compresses, decompresses, compares the bytes and then checks the integrity trailer. The compress
// arguments must name "c.qv7" in dir as their output, because the later steps read that path. A
// failed ASSERT leaves only this helper, so the caller carries on with its next round trip.
void round_trip(const TempDir& dir, const std::vector<std::string>& compress_args, const std::string& input,
                const std::vector<std::string>& env = {}) {
  const std::string out = dir / "c.qv7", back = dir / "back";
  std::vector<std::string> args = compress_args;
  RunResult r = run_qv7(args, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("LOSSLESS"), std::string::npos) << r.out;
  // Runs without env on purpose of the check: a file made with special settings must decode in a
  // plain environment.
  r = run_qv7({"decompress", out, back});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("integrity: SHA-256 verified (decode == original)"), std::string::npos) << r.out;
  // Compares inside EXPECT_TRUE, so a mismatch does not print two whole files, some of them
  // binary.
  EXPECT_TRUE(slurp(back) == slurp(input));
  r = run_qv7({"integrity", out});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_P(CodecsE2E, RoundTripsThroughTheProgram) {
  const Sample& s = GetParam();
  const std::string input = std::string(QV7_SOURCE_DIR) + "/" + s.path;
  const std::string out = dir_ / "c.qv7";
  std::vector<std::string> whole{"compress", s.codec, input, out};
  whole.insert(whole.end(), s.extra.begin(), s.extra.end());
  {
    // Names the pass in any failure message, as both passes go through the same lines of
    // round_trip.
    SCOPED_TRACE("whole file");
    round_trip(dir_, whole, input, s.env);
  }
  if (s.stream) {
    SCOPED_TRACE("framed");
    // Starts from the full command, so the codec's extra options stay in force when framed.
    std::vector<std::string> framed = whole;
    // A small chunk makes even a sample of a few hundred lines span several frames.
    framed.insert(framed.end(), {"--stream", "--chunk-lines", "97"});
    round_trip(dir_, framed, input);
  }
}

TEST(CodecsE2E, AutoSelectionPicksVcfForAVcfFile) {
  TempDir dir;
  RunResult r = run_qv7({"compress", "auto", std::string(QV7_SOURCE_DIR) + "/codecs/vcf/tests/data/cohort.vcf",
                         dir / "c.qv7", "--preset", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Requires the output to begin with these two lines: the choice and its policy first, then the
  // report under the chosen codec's name and not under "auto".
  EXPECT_EQ(r.out.rfind("[auto] selected codec: vcf  [--optimize size]\n[vcf] cohort.vcf\n", 0), 0u) << r.out;
}

// VCF files at the edges of the codec's model, whole and framed in chunks
// of two lines.
TEST(CodecsE2E, VcfEdgeFilesRoundTrip) {
  // Declares three samples, S1 to S3, which is the number the records below keep to or break.
  const std::string head =
      "##fileformat=VCFv4.3\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\n";
  // The part of a record between its position and its samples. It begins and ends with a tab, so
  // "1\t5" + f + "0/1:3" gives ten columns. The two alternatives C and T make 0, 1 and 2 the
  // allele numbers that exist.
  const std::string f = "\t.\tA\tC,T\t50\tPASS\tDP=9\tGT:DP\t";
  struct Case {
    const char* name;
    std::string text;
  };
  // The rows bend one rule each. "ragged" has two, three and one samples under a header of three.
  // "multi_allelic" includes allele 3, which the two alternatives do not define. "huge_pos" has a
  // position too large for 64 bits. "crlf" ends its lines with \r\n except the last, which has no
  // ending at all. "header_only" has no records and "empty" no bytes. None may be refused, and
  // each must come back byte for byte.
  const std::vector<Case> cases = {
      {"header_only", head},
      {"no_samples", "##fileformat=VCFv4.3\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n1\t10\t.\tA\tG\t.\t.\t.\n"},
      {"ragged", head + "1\t5" + f + "0/1:3\t0/0:4\n1\t6" + f + "0/1:3\t0/0:4\t1/1:2\n1\t7" + f + "0/0:1\n"},
      {"phased_unphased_missing", head + "1\t5" + f + "0|1:3\t./.:.\t1/1:2\n1\t6" + f + ".:.\t0/0:4\t.|.:0\n1\t7" +
                                      f + "0|0:3\t0/0:4\t0|0:2\n"},
      {"multi_allelic", head + "2\t5" + f + "1/2:3\t0/2:4\t2|2:2\n2\t9" + f + "0/3:1\t3/3:9\t0/0:7\n"},
      {"huge_pos", head + "1\t5" + f + "0|0:1\t0|0:1\t0|1:1\n1\t99999999999999999999999" + f + "0|0:1\t0|0:1\t0|1:1\n"},
      {"crlf", "##fileformat=VCFv4.3\r\n#CHROM\tPOS\r\n1\t5" + f + "0/1:3\t0/0:4\t1/1:2\r\n1\t6" + f +
                   "0/1:3\t0/0:4\t1/1:2\r\n1\t7" + f + "0/1:3\t0/0:4\t1/1:2"},
      {"empty", ""},
  };
  TempDir dir;
  // The same c.qv7 is written again for each case and pass; round_trip reads it back before the
  // next one replaces it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = dir / (std::string(c.name) + ".vcf");
    spit(input, c.text);
    round_trip(dir, {"compress", "vcf", input, dir / "c.qv7", "--preset", "1"}, input);
    round_trip(dir, {"compress", "vcf", input, dir / "c.qv7", "--preset", "1", "--stream", "--chunk-lines", "2"},
               input);
  }
}

// Some files appear twice to reach different code: the Linux log under its own codec and under
// "auto", and one DICOM image with and without an environment setting. The "auto" rows are
// whole-file only. The rows with --keep-queryable rule out the RAW fallback, which could otherwise
// replace the queryable encoding on samples this small.
INSTANTIATE_TEST_SUITE_P(
    Samples, CodecsE2E,
    ::testing::Values(
        Sample{"log", "codecs/log/tests/data/Apache_2k.log", {}, true},
        Sample{"log", "codecs/log/tests/data/HDFS_2k.log", {}, true},
        Sample{"log", "codecs/log/tests/data/Linux_2k.log", {}, true},
        Sample{"log", "codecs/ssh/tests/data/OpenSSH_2k.log", {}, true},
        Sample{"auto", "codecs/log/tests/data/Linux_2k.log", {}, false},
        Sample{"ssh",
               "codecs/ssh/tests/data/OpenSSH_2k.log",
               {"--templates", std::string(QV7_SOURCE_DIR) + "/codecs/ssh/tests/data/OpenSSH_2k.log_templates.csv"},
               true},
        Sample{"osm", "codecs/osm/tests/data/canonical.osm", {}, false},
        Sample{"osm", "codecs/osm/tests/data/josm_cut.osm", {}, false},
        Sample{"dicom", "codecs/dicom/tests/data/MR_small.dcm", {}, false},
        Sample{"dicom", "codecs/dicom/tests/data/MR_small.dcm", {}, false, {"QV7_DICOM_IMAGE_CODECS=1"}},
        Sample{"dicom", "codecs/dicom/tests/data/gen_mr_jpegls.dcm", {}, false},
        Sample{"auto", "codecs/dicom/tests/data/gen_mr_big_endian.dcm", {}, false},
        // A low preset keeps the xz encoders' set-up cost down; the codec's
        // streams are the same at every preset.
        Sample{"vcf", "codecs/vcf/tests/data/cohort.vcf", {"--preset", "1"}, true},
        Sample{"json", "codecs/json3/tests/data/gharchive_30.ndjson", {}, true},
        Sample{"json", "codecs/json3/tests/data/zeek_smtp_150.ndjson", {}, true},
        Sample{"json", "codecs/json3/tests/data/conformance.ndjson", {}, true},
        Sample{"auto", "codecs/json3/tests/data/zeek_smtp_150.ndjson", {}, false},
        Sample{"columnar", "codecs/tabular/tests/data/covid_reference_300.csv", {}, true},
        Sample{"columnar", "codecs/tabular/tests/data/unemployment_300.tsv", {"--delim", "\\t"}, true},
        Sample{"columnar", "codecs/tabular/tests/data/edge_mixed.csv", {"--quoted"}, true},
        Sample{"auto", "codecs/tabular/tests/data/covid_reference_300.csv", {}, false},
        // --stream on a queryable codec is the bounded-memory encoder.
        Sample{"qcolumnar",
               "codecs/qtabular/tests/data/covid_reference_head.csv",
               {"--row-group", "100", "--bloom", "--keep-queryable"},
               true},
        Sample{"qcolumnar",
               "codecs/qtabular/tests/data/unemployment_head.tsv",
               {"--delim", "\\t", "--block-backend", "zstd", "--keep-queryable"},
               true},
        Sample{"qjson", "codecs/qjson/tests/data/zeek-smtp-200.ndjson", {"--row-group", "64", "--keep-queryable"},
               true},
        Sample{"qjson", "codecs/qjson/tests/data/gharchive-15.ndjson", {"--block-backend", "zstd", "--keep-queryable"},
               true},
        Sample{"qjson", "codecs/qjson/tests/data/edge.ndjson", {"--row-group", "2", "--keep-queryable"}, true}),
    [](const ::testing::TestParamInfo<Sample>& info) {
      // The codec alone would repeat, and test names must be unique, so the position in the list
      // is added: the first row is log_0 and the ssh row ssh_5. Inserting a row renumbers those
      // after it, which matters to anyone filtering tests by name.
      std::string name = info.param.codec + "_" + std::to_string(info.index);
      return name;
    });

}  // namespace
}  // namespace qv7::test
