// Every registered codec through the real qv7 program on the sample files
// the codec libraries keep: whole-file and, where the codec streams, framed
// at a small chunk size; the bytes that come back must be the input's.
#include <gtest/gtest.h>

#include "test_util.h"

namespace qv7::test {
namespace {

struct Sample {
  std::string codec;
  std::string path;  // relative to the source tree
  std::vector<std::string> extra;
  bool stream;
};

class CodecsE2E : public ::testing::TestWithParam<Sample> {
 protected:
  TempDir dir_;
};

void round_trip(const TempDir& dir, const std::vector<std::string>& compress_args, const std::string& input) {
  const std::string out = dir / "c.qv7", back = dir / "back";
  std::vector<std::string> args = compress_args;
  RunResult r = run_qv7(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("LOSSLESS"), std::string::npos) << r.out;
  r = run_qv7({"decompress", out, back});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("integrity: SHA-256 verified (decode == original)"), std::string::npos) << r.out;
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
    SCOPED_TRACE("whole file");
    round_trip(dir_, whole, input);
  }
  if (s.stream) {
    SCOPED_TRACE("framed");
    std::vector<std::string> framed = whole;
    framed.insert(framed.end(), {"--stream", "--chunk-lines", "97"});
    round_trip(dir_, framed, input);
  }
}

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
      std::string name = info.param.codec + "_" + std::to_string(info.index);
      return name;
    });

}  // namespace
}  // namespace qv7::test
