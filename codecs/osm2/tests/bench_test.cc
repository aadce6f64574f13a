/*
 * Checks the benchmark at three levels: the blob format through serialize and deserialize, the
 * report text through a hand-made BenchReport, and the whole path through both the built command
 * and run. The report tests start from sample, change a few fields and print again, so they need
 * no input file and no real timing. The command test needs the fixture directory and the
 * codec_osm2 program, whose paths come from macros.
 */
#include "qv7/osm2/bench.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "qv7/common/errors.h"
#include "qv7/core/xz.h"
#include "qv7/osm2/columnar_osm.h"

namespace qv7::osm2 {
namespace {

TEST(Osm2Blob, MapOrderAndNames) {
  // An empty map is just its count, a single zero byte.
  EXPECT_EQ(serialize(StreamMap{}).blob, std::string(1, '\0'));
  EXPECT_TRUE(serialize(StreamMap{}).sizes.empty());
  EXPECT_TRUE(deserialize(std::string(1, '\0')).empty());

  StreamMap m;
  m.set("z", "last first");
  // Names of 127 and 128 bytes lie on either side of the varint step: 127 fits in the one byte 7F,
  // 128 needs 80 01.
  m.set(std::string(128, 'n'), "");
  m.set(std::string(127, 'o'), "x");
  for (int preset : {0, 9}) {
    Serialized s = serialize(m, preset);
    // Count 3, name length 1, then the name; "z" comes first because the map keeps insertion order
    // instead of sorting.
    EXPECT_EQ(s.blob.substr(0, 3), "\x03\x01z");
    EXPECT_NE(s.blob.find(std::string("\x80\x01", 2) + std::string(128, 'n')), std::string::npos);
    EXPECT_NE(s.blob.find("\x7F" + std::string(127, 'o')), std::string::npos);
    EXPECT_EQ(s.sizes.at(std::string(128, 'n')).first, 0u);
    // Even an empty stream costs bytes, as xz still writes its container.
    EXPECT_GT(s.sizes.at(std::string(128, 'n')).second, 0u);
    StreamMap back = deserialize(s.blob);
    EXPECT_EQ(back, m);
    // Reading stops after the counted streams, so extra bytes do no harm, whereas a count of 4
    // over three records runs out of input.
    EXPECT_EQ(deserialize(s.blob + "extra"), m);
    EXPECT_THROW(deserialize("\x04" + s.blob.substr(1)), ValueError);
    // Cut inside the last data field: the xz decoder's error.
    EXPECT_THROW(deserialize(s.blob.substr(0, s.blob.size() - 1)), LZMAError);
  }
  StreamMap bad;
  bad.set("caf\xC3\xA9", "x");
  EXPECT_THROW(serialize(bad), UnicodeEncodeError);
  EXPECT_THROW(serialize(m, 10), LZMAError);
  EXPECT_THROW(serialize(bad, 10), LZMAError);  // compressing comes before writing the name
  EXPECT_EQ(serialize(StreamMap{}, 10).blob, std::string(1, '\0'));  // nothing to compress, nothing refused
}

// blob_size is set by hand and is unrelated to the stream sizes. The time 1.25 is exact in binary,
// so the "1.2" expected in the report shows a tie going to the even digit.
BenchReport sample() {
  BenchReport r;
  r.file_name = "x.osm";
  r.counts = Json::object();
  r.counts["verbatim"] = 2;
  for (std::string_view n : kColumnarStreams) r.sizes.set(std::string(n), {0, 32});
  r.sizes.set("n_lat", {10, 5000});
  r.sizes.set("w_ndref", {10, 900});
  r.blob_size = 800;
  r.original = r.decoded = "abc";
  r.elapsed = 1.25;
  return r;
}

std::string print(const BenchReport& r) {
  std::ostringstream out;
  print_report(r, out);
  return out.str();
}

TEST(Osm2Report, GroupsAndRows) {
  BenchReport r = sample();
  // n: 7 x 32 + 5000; w: 7 x 32 + 900; r: 10 x 32; then the one-stream
  // groups at 32 each in stream-set order.
  EXPECT_EQ(print(r),
            "\n=== Columnar OSM v2: x.osm (full file) ===\n"
            "Original (scope):                 3 bytes\n"
            "Counts: {'verbatim': 2}\n"
            "\nStreams (lzma), grouped:\n"
            "  n                   5,224\n"
            "  w                   1,124\n"
            "  r                     320\n"
            "  meta                   32\n"
            "  opcodes                32\n"
            "  tag                    32\n"
            "  roles                  32\n"
            "  verbatim               32\n"
            "\nQV-7 v2 lossless:" + std::string(15, ' ') + "800 bytes  (0.00 MB)\n"
            "\nLOSSLESS (byte-for-byte): True\n"
            "time: 1.2s\n");
  r.max_lines = 1234567;
  r.pbf_size = 1000;
  std::string s = print(r);
  EXPECT_NE(s.find("(first 1,234,567 lines)"), std::string::npos);
  // The 17 spaces are 8 after the label plus 9 of padding, as "1,000" is set right in 14 columns.
  // The blob of 800 gives 1000 / 800 - 1 = 25.0%.
  EXPECT_NE(s.find("PBF baseline:" + std::string(17, ' ') + "1,000 bytes  (0.00 MB)\n  QV-7 v2 beats PBF by 25.0%\n"),
            std::string::npos);
  // A tie counts for PBF, with 0.0%.
  r.blob_size = 1000;
  EXPECT_NE(print(r).find("  PBF beats QV-7 v2 by 0.0%\n"), std::string::npos);
  // A size of 0 means no baseline, so both PBF lines vanish.
  r.pbf_size = 0;
  EXPECT_EQ(print(r).find("PBF"), std::string::npos);
}

TEST(Osm2Report, Mismatch) {
  BenchReport r = sample();
  r.original = std::string(100, 'a');
  r.decoded = r.original;
  // The excerpt begins at 41 - 40 = 1 and is 80 bytes long: 40 before the change, the changed byte
  // and 39 after it.
  r.decoded[41] = 'b';
  std::string s = print(r);
  EXPECT_NE(s.find("LOSSLESS (byte-for-byte): False\n"), std::string::npos);
  EXPECT_NE(s.find("  first diff @ 41: orig b'" + std::string(80, 'a') + "'\n               dec  b'" +
                   std::string(40, 'a') + "b" + std::string(39, 'a') + "'\n  len original=100 decoded=100\n"),
            std::string::npos);
  r.decoded[41] = 'a';
  r.decoded[10] = 'b';
  // With fewer than 40 bytes before the difference, the excerpt starts at 0 and has 10 + 40 = 50
  // bytes.
  EXPECT_NE(print(r).find("first diff @ 10: orig b'" + std::string(50, 'a') + "'"), std::string::npos);
  // One text is now a prefix of the other, so no position differs and the lengths carry the
  // message.
  r.decoded = r.original + "!";
  s = print(r);
  EXPECT_EQ(s.find("first diff"), std::string::npos);
  EXPECT_NE(s.find("  len original=100 decoded=101\n"), std::string::npos);
}

// Runs the program through the shell with stderr merged into out, so error messages can be
// compared too. Returns the exit status, or -1 if the program did not exit normally.
int run_command(const std::string& args, std::string& out) {
  std::string cmd = std::string(QV7_BIN_DIR) + "/codec_osm2 " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  out.clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Osm2Command, RunsAndReports) {
  std::string fixture = std::string(OSM_FIXTURE_DIR) + "/canonical.osm";
  std::string out;
  // Preset 6, line limit 0 for the full file, and a PBF size, which makes the baseline line
  // appear.
  EXPECT_EQ(run_command(fixture + " 6 0 34459", out), 0) << out;
  EXPECT_NE(out.find("=== Columnar OSM v2: canonical.osm (full file) ==="), std::string::npos);
  EXPECT_NE(out.find("LOSSLESS (byte-for-byte): True"), std::string::npos);
  EXPECT_NE(out.find("PBF baseline:"), std::string::npos);
  EXPECT_EQ(run_command(fixture + " six", out), 1);
  EXPECT_EQ(out, "error: invalid literal for int() with base 10: 'six'\n");
  EXPECT_EQ(run_command("/nonexistent.osm", out), 1);

  std::ostringstream report;
  // Calls run in this process with a 50-line limit; lossless then refers to those lines, not to
  // the whole file.
  RunResult r = run(fixture, 1, 50, std::nullopt, &report);
  EXPECT_TRUE(r.lossless);
  EXPECT_NE(report.str().find("(first 50 lines)"), std::string::npos);
}

}  // namespace
}  // namespace qv7::osm2
