/*
 * Tests the blob container, the printed benchmark report and the command-line program. The
 * container tests build blobs through serialize or byte by byte, then check the layout, the error
 * texts and the size limit. The report tests change one sample report step by step and compare the
 * printed text, so the order of the statements inside a test matters. The last tests start the
 * built program, and one also calls run directly on a fixture file.
 */
#include "qv7/osm/bench.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/core/varint.h"
#include "qv7/core/xz.h"
#include "qv7/osm/lossless_osm.h"

namespace qv7::osm {
namespace {

// Each stream holds its own name plus "-bytes", so data that ends up under the wrong name shows in
// a comparison.
StreamMap element_streams() {
  StreamMap s;
  // Deliberately not in the blob's order, and with an extra entry.
  for (const char* n : {"verbatim", "relations", "ways", "nodes", "extra", "roles", "tag_keys", "opcodes", "meta"})
    s.set(n, std::string(n) + "-bytes");
  // Covers a stream with no data, which must still come back as an entry.
  s.set("ways", "");
  return s;
}

TEST(OsmBlob, LayoutAndRoundTrip) {
  StreamMap in = element_streams();
  Serialized s = serialize(in, 6);
  // The blob opens with the stream count 8, then the name length 4 and the name. The extra ninth
  // entry is not counted.
  EXPECT_EQ(s.blob.substr(0, 6), std::string("\x08\x04meta", 6));
  std::vector<std::string> order;
  for (const auto& [k, v] : s.sizes) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>(kElementStreams.begin(), kElementStreams.end())));
  EXPECT_EQ(s.sizes.at("ways"), (std::pair<uint64_t, uint64_t>{0, 32}));  // an empty stream is a whole xz stream
  StreamMap out = deserialize(s.blob);
  ASSERT_EQ(out.size(), 8u);
  for (const auto& [k, v] : out) EXPECT_EQ(v, in.at(k));
  EXPECT_EQ(serialize(out, 6).blob, s.blob);
  // Reading stops after the stated number of entries, so bytes behind them are ignored.
  EXPECT_EQ(deserialize(s.blob + "trailing junk").size(), 8u);
  in.erase("extra");
  // Without the extra entry the blob is the same, which shows that serialize drops it silently.
  EXPECT_EQ(serialize(in, 6).blob, s.blob);
  in.erase("verbatim");
  EXPECT_THROW(serialize(in), KeyError);
  EXPECT_THROW(serialize(element_streams(), 10), LZMAError);
  EXPECT_THROW(serialize(element_streams(), -1), LZMAError);
  // Each stream is looked up before it is compressed.
  StreamMap no_meta = element_streams();
  no_meta.erase("meta");
  EXPECT_THROW(serialize(no_meta, 10), KeyError);
  // Here only "verbatim" is absent. The bad preset already fails on an earlier stream, so the
  // error is LZMAError and not KeyError.
  EXPECT_THROW(serialize(in, 10), LZMAError);
}

// One blob entry by hand: name length, name, data length, data. The data is passed as it is, so a
// test can supply bytes that are not xz.
std::string entry(std::string_view name, std::string_view data) {
  std::string e = core::encode_varint(name.size()) + std::string(name);
  return e + core::encode_varint(data.size()) + std::string(data);
}

TEST(OsmBlob, ReaderEdgeCases) {
  std::string a = core::xz_compress("first"), b = core::xz_compress("second");
  // The explicit length is needed because a plain literal would end at the zero byte. A count of
  // zero gives an empty map whatever follows.
  EXPECT_TRUE(deserialize(std::string("\x00", 1) + "whatever").empty());
  // A repeated name keeps its first place and the later data.
  StreamMap m = deserialize("\x03" + entry("x", a) + entry("y", a) + entry("x", b));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, "x");
  EXPECT_EQ(m.at("x"), "second");
  // A data length beyond the blob takes what remains.
  std::string cut = "\x01" + core::encode_varint(1) + "z" + core::encode_varint(1000) + a;
  EXPECT_EQ(deserialize(cut).at("z"), "first");

  // Returns "kind: message" for a library error and an empty string when nothing is thrown.
  auto msg = [](const std::string& blob) {
    try {
      deserialize(blob);
    } catch (const Error& e) {
      return std::string(e.kind()) + ": " + e.what();
    }
    return std::string();
  };
  EXPECT_EQ(msg(""), "ValueError: truncated varint");
  // The count promises two entries and the blob holds one.
  EXPECT_EQ(msg("\x02" + entry("x", a)), "ValueError: truncated varint");
  EXPECT_EQ(msg("\x01\x01"), "ValueError: truncated varint");
  std::string full = "\x01" + entry("x", a);
  // Data cut short, empty or not xz at all: the xz decoder's error.
  const std::string cut_short = "LZMAError: Compressed data ended before the end-of-stream marker was reached";
  EXPECT_EQ(msg(full.substr(0, full.size() - 3)), cut_short);
  EXPECT_EQ(msg("\x01" + entry("x", "")), cut_short);
  EXPECT_EQ(msg("\x01" + entry("x", a + a.substr(0, 20))), cut_short);  // a second stream cut short
  EXPECT_EQ(msg("\x01" + entry("x", "not xz at all")).substr(0, 10), "LZMAError:");
  // The name is well-formed UTF-8 but not ASCII, and it is still refused.
  EXPECT_EQ(msg("\x01" + entry("\xC3\xA9", a)).substr(0, 19), "UnicodeDecodeError:");
  EXPECT_NE(msg("\x01" + entry("x", "not xz at all")), "");
  EXPECT_NE(msg("\x01" + entry("x", "")), "");
  // Decoded size is bounded in total.
  std::string big = core::xz_compress(std::string(1 << 20, 'a'));
  // The two streams decode to 1 MiB each, so a limit of exactly 2 MiB passes and one byte less
  // throws. Neither stream alone would reach that limit.
  EXPECT_EQ(deserialize("\x02" + entry("p", big) + entry("q", big), 2u << 20).size(), 2u);
  EXPECT_EQ(msg("\x02" + entry("p", big) + entry("q", big)).empty(), true);
  EXPECT_THROW(deserialize("\x02" + entry("p", big) + entry("q", big), (2u << 20) - 1), core::XzOutputLimitError);
}

BenchReport sample_report() {
  BenchReport r;
  r.file_name = "x.osm";
  r.counts = Json::object();
  r.counts["verbatim"] = 3;
  r.counts["nodes"] = 1;
  r.sizes.set("meta", {1, 60});
  r.sizes.set("verbatim", {1048576, 1234});
  r.blob_size = 800;
  r.original = r.decoded = "abc";
  // The three times are readings of one running clock. The report prints differences: 0.25, 1.0 -
  // 0.25 = 0.75 and 1.5 - 1.0 = 0.5, shown as 0.2, 0.8 and 0.5.
  r.t_enc = 0.25;
  r.t_ser = 1.0;
  r.t_dec = 1.5;
  return r;
}

std::string print(const BenchReport& r) {
  std::ostringstream out;
  print_report(r, out);
  return out.str();
}

TEST(OsmReport, Rows) {
  BenchReport r = sample_report();
  EXPECT_EQ(print(r),
            "\n=== Lossless OSM: x.osm (full file) ===\n"
            "Original (scope):                 3 bytes\n"
            "Counts: {'verbatim': 3, 'nodes': 1}\n"
            "\nStreams (raw -> lzma):\n"
            "  meta                      1 ->           60\n"
            "  verbatim          1,048,576 ->        1,234\n"
            "\nQV-7 lossless:" + std::string(18, ' ') + "800 bytes  (0.00 MB)\n"
            "\nLOSSLESS (byte-for-byte): True\n"
            "timings: encode 0.2s, +serialize 0.8s, +decode/verify 0.5s\n");
  r.max_lines = 25000;
  // The percentage is relative to the smaller size: 1000 / 800 is 25% more, and below 1200 / 1000
  // is 20% more.
  r.pbf_size = 1000;
  std::string s = print(r);
  EXPECT_NE(s.find("(first 25,000 lines) ==="), std::string::npos);
  EXPECT_NE(s.find("\nPBF baseline:" + std::string(17, ' ') + "1,000 bytes  (0.00 MB)\n  QV-7 beats PBF by 25.0%\n"), std::string::npos);
  r.blob_size = 1200;
  EXPECT_NE(print(r).find("  PBF beats QV-7 by 20.0%\n"), std::string::npos);
  // Equal sizes are reported as a PBF win by 0.0%.
  r.blob_size = 1000;
  EXPECT_NE(print(r).find("  PBF beats QV-7 by 0.0%\n"), std::string::npos);
  // A PBF size of zero removes the baseline rows altogether.
  r.pbf_size = 0;
  EXPECT_EQ(print(r).find("PBF"), std::string::npos);
  // One MB in the report is 1048576 bytes.
  r.blob_size = 1048576;
  EXPECT_NE(print(r).find("     1,048,576 bytes  (1.00 MB)"), std::string::npos);
}

TEST(OsmReport, MismatchDiagnostics) {
  BenchReport r = sample_report();
  r.original = std::string(200, 'a');
  r.decoded = r.original;
  // A single quote in the excerpt makes the bytes print in double quotes, as Python does.
  r.decoded[5] = '\'';
  std::string s = print(r);
  EXPECT_NE(s.find("LOSSLESS (byte-for-byte): False\n"), std::string::npos);
  // The excerpt runs from 40 bytes before the difference to 40 after it. At byte 5 it is cut at
  // the start and shows 45 bytes; at byte 100 it shows the full 80.
  EXPECT_NE(s.find("  first diff at byte 5:\n    orig: b'" + std::string(45, 'a') + "'\n    dec : b\"aaaaa'" +
                   std::string(39, 'a') + "\"\n  len original=200 decoded=200\n"),
            std::string::npos);
  r.decoded = r.original;
  r.decoded[100] = '\n';
  s = print(r);
  EXPECT_NE(s.find("  first diff at byte 100:\n    orig: b'" + std::string(80, 'a') + "'\n"), std::string::npos);
  // The decoded text is a pure prefix, so no byte differs and only the lengths tell of the
  // mismatch.
  r.decoded = r.original.substr(0, 150);
  s = print(r);
  EXPECT_EQ(s.find("first diff"), std::string::npos);
  EXPECT_NE(s.find("  len original=200 decoded=150\n"), std::string::npos);
}

struct Command {
  int status;
  std::string out;
};

Command run_command(const std::string& args) {
  // Error output is merged into the same pipe, so tests see both kinds of text in out.
  std::string cmd = std::string(QV7_BIN_DIR) + "/codec_osm " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  Command c{-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) c.out.append(buf, n);
  int st = pclose(p);
  // -1 marks a program that did not exit normally, for example one ended by a signal.
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return c;
}

TEST(OsmCommand, RoundTripsAFixture) {
  std::string fixture = std::string(QV7_TEST_DATA_DIR) + "/canonical.osm";
  // The arguments are the preset, a line limit of 0, which the report shows as the full file, and
  // the PBF size.
  Command c = run_command(fixture + " 6 0 34459");
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_NE(c.out.find("=== Lossless OSM: canonical.osm (full file) ==="), std::string::npos);
  EXPECT_NE(c.out.find("Counts: {'verbatim': 3, 'nodes': 500, 'ways': 60, 'relations': 8}"), std::string::npos);
  EXPECT_NE(c.out.find("PBF baseline:" + std::string(16, ' ') + "34,459 bytes"), std::string::npos);
  EXPECT_NE(c.out.find("LOSSLESS (byte-for-byte): True"), std::string::npos);

  std::ostringstream out;
  // A limit of 100 lines cuts the fixture, and the round trip is then judged against the cut text.
  RunResult r = run(fixture, 9, 100, std::nullopt, &out);
  EXPECT_TRUE(r.lossless);
  EXPECT_NE(out.str().find("(first 100 lines)"), std::string::npos);
}

TEST(OsmCommand, Failures) {
  Command bad = run_command("x.osm nine");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "error: invalid literal for int() with base 10: 'nine'\n");
  Command missing = run_command("/nonexistent/x.osm");
  EXPECT_EQ(missing.status, 1);
  // A missing input must fail before any report heading is printed.
  EXPECT_EQ(missing.out.find("==="), std::string::npos);
  EXPECT_EQ(missing.out.substr(0, 16), "error: [Errno 2]");
}

}  // namespace
}  // namespace qv7::osm
