/*
 * Tests the size benchmark from its blob format up to the command. Streams go through serialize
 * and deserialize, run prints a result line for a sample table, and command_main is called with
 * several argument lists. Its decoder can be replaced, which lets a test fake a lossy round trip.
 */
#include "qv7/tabular/bench.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/core/xz.h"
#include "qv7/tabular/columnar_delimited.h"

namespace qv7::tabular {
namespace {

using std::string;

const string kSample = string(QV7_TEST_DATA_DIR) + "/unemployment_300.tsv";

TEST(TabularBlob, RoundTripAndLayout) {
  const StreamMap streams{{"meta", "\x01"}, {"värde", string(500, 'v')}, {"empty", ""}};
  Serialized s = serialize(streams, 6);
  EXPECT_EQ(deserialize(s.blob), streams);
  // Bytes after the last stream are ignored, while a blob cut short by three bytes must throw.
  EXPECT_EQ(deserialize(s.blob + "junk"), streams);
  EXPECT_EQ(s.sizes.at("empty").first, 0u);
  EXPECT_EQ(s.sizes.at("empty").second, core::xz_compress("", 6).size());
  // No streams at all is still one zero byte; an empty blob is an error.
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
  // The sizes come from the returned result, so the test checks the layout of the line and does
  // not depend on how well xz compresses.
  const string want_start = "unemployment_300.tsv: orig=2,981 QV-7=" + grouped(static_cast<int64_t>(r.blob_size)) +
                            " LZMA=" + grouped(static_cast<int64_t>(r.lzma_size)) + " (";
  EXPECT_EQ(out.str().substr(0, want_start.size()), want_start) << out.str();
  EXPECT_NE(out.str().find("x) lossless=True qa=False {'rows': 300, 'structured': 300, 'verbatim': 0, "
                           "'columns': 2, "),
            string::npos)
      << out.str();
  EXPECT_EQ(out.str().back(), '\n');
}

// Decodes like the real codec, then damages the last byte.
class OffByOne : public ColumnarDelimited {
 public:
  std::string decode(const StreamMap& s) override {
    std::string d = ColumnarDelimited().decode(s);
    // Flipping the lowest bit changes the byte whatever its value and keeps the length.
    if (!d.empty()) d.back() ^= 1;
    return d;
  }
};

int command(std::vector<string> args, string& out, string& err, Codec* decoder = nullptr) {
  // The insertion comes before the pointers are taken, because it moves the strings that argv
  // points into.
  args.insert(args.begin(), "codec_tabular");
  std::vector<char*> argv;
  for (string& a : args) argv.push_back(a.data());
  std::ostringstream o, e;
  int rc = command_main(static_cast<int>(argv.size()), argv.data(), o, e, decoder);
  out = o.str();
  err = e.str();
  return rc;
}

TEST(TabularBench, CommandLine) {
  struct Case {
    std::vector<string> args;
    int status;
    string has;  // in stdout (status 0 or 2) or stderr
    string also = "";
  };
  const std::vector<Case> cases = {
      {{kSample, "\\t", "-", "True"}, 0,
       "lossless=True qa=False {'rows': 300, 'structured': 300, 'verbatim': 0, 'columns': 2,"},
      {{kSample, "\\t", " 1_0 ", "q"}, 0, "orig=98 ", "qa=True"},
      {{}, 1, "error: "},
      {{kSample, "\\x4"}, 1, "error: "},
      {{kSample, ",", "ten"}, 1, "invalid literal for int() with base 10: 'ten'"},
      {{"/nonexistent/table.csv"}, 1, "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? string("no arguments") : c.args.back());
    string out, err;
    EXPECT_EQ(command(c.args, out, err), c.status) << out << err;
    if (c.status == 0) {
      EXPECT_NE(out.find(c.has), string::npos) << out;
      // An empty text is found in any string, so cases without a second text pass here.
      EXPECT_NE(out.find(c.also), string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
      EXPECT_NE(err.find(c.has), string::npos) << err;
    }
  }
  // A round trip that is not lossless is reported and is not a success.
  OffByOne bad;
  string out, err;
  EXPECT_EQ(command({kSample, "\\t", "5"}, out, err, &bad), 2);
  EXPECT_NE(out.find("lossless=False"), string::npos) << out;

  // The installed program reports a missing argument the same way.
  const string cmd = string(QV7_BIN_DIR) + "/codec_tabular >/dev/null 2>&1";
  // std::system returns a wait status, so the exit code is valid only after WIFEXITED.
  const int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << rc;
}

}  // namespace
}  // namespace qv7::tabular
