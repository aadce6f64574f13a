#include "qv7/tabular/bench.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/core/xz.h"

namespace qv7::tabular {
namespace {

using std::string;

const string kSample = string(QV7_TEST_DATA_DIR) + "/unemployment_300.tsv";

TEST(TabularBlob, RoundTripAndLayout) {
  const StreamMap streams{{"meta", "\x01"}, {"värde", string(500, 'v')}, {"empty", ""}};
  Serialized s = serialize(streams, 6);
  EXPECT_EQ(deserialize(s.blob), streams);
  EXPECT_EQ(deserialize(s.blob + "junk"), streams);
  EXPECT_EQ(s.sizes.at("empty").first, 0u);
  EXPECT_EQ(s.sizes.at("empty").second, core::xz_compress("", 6).size());
  EXPECT_EQ(serialize(StreamMap{}).blob, string(1, '\0'));
  EXPECT_TRUE(deserialize(string(1, '\0')).empty());
  EXPECT_THROW(deserialize(""), ValueError);
  EXPECT_THROW(deserialize(s.blob.substr(0, s.blob.size() - 3)), Error);
}

TEST(TabularBench, ResultLine) {
  std::ostringstream out;
  RunResult r = run(kSample, "\t", 9, std::nullopt, false, out);
  EXPECT_TRUE(r.lossless);
  const string orig = read_file(kSample);
  const string want_start = "unemployment_300.tsv: orig=2,981 QV-7=" + grouped(static_cast<int64_t>(r.blob_size)) +
                            " LZMA=" + grouped(static_cast<int64_t>(r.lzma_size)) + " (";
  EXPECT_EQ(out.str().substr(0, want_start.size()), want_start) << out.str();
  EXPECT_NE(out.str().find("x) lossless=True qa=False {'rows': 300, 'structured': 300, 'verbatim': 0, "
                           "'columns': 2, "),
            string::npos)
      << out.str();
  EXPECT_EQ(out.str().back(), '\n');
}

struct Cmd {
  int status;
  string out, err;
};

Cmd run_cmd(const string& args) {
  TempFile o(".out"), e(".err");
  const string cmd = string(QV7_BIN_DIR) + "/codec_tabular " + args + " >" + o.path() + " 2>" + e.path();
  int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(o.path()), read_file(e.path())};
}

TEST(TabularBench, CommandLine) {
  struct Case {
    string args;
    int status;
    string has;  // in stdout (status 0) or stderr
    string also = "";
  };
  const std::vector<Case> cases = {
      {"'" + kSample + "' '\\t' - True", 0, "lossless=True qa=False {'rows': 300, 'structured': 300, 'verbatim': 0, 'columns': 2,"},
      {"'" + kSample + "' '\\t' ' 1_0 ' q", 0, "orig=98 ", "qa=True"},
      {"", 1, "error: "},
      {"'" + kSample + "' '\\x4'", 1, "error: "},
      {"'" + kSample + "' , ten", 1, "invalid literal for int() with base 10: 'ten'"},
      {"/nonexistent/table.csv", 1, "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Cmd r = run_cmd(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 0) {
      EXPECT_NE(r.out.find(c.has), string::npos) << r.out;
      EXPECT_NE(r.out.find(c.also), string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.has), string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace qv7::tabular
