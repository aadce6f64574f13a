/*
 * Tests the SSH benchmark at three levels: run and print_report called directly, bench_main called
 * in-process with its output captured, and the built program started through a shell. Hand-made
 * reports pin down the layout and the percentages to the character without any encoding. The runs
 * on the sample log check line counts, losslessness and the shape of the report, but leave the
 * exact compressed sizes open.
 */
#include "qv7/ssh/bench.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "qv7/common/files.h"
#include "test_util.h"

namespace qv7::ssh {
namespace {

using namespace std::string_literals;
using testing::data_path;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline adds no empty entry after a final line feed, so the last element is the last printed
  // line.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(SshRun, ReportOnTheSample) {
  std::ostringstream out;
  RunResult r = run(data_path("OpenSSH_2k.log"), data_path("OpenSSH_2k.log_templates.csv"), 9, &out);
  EXPECT_TRUE(r.lossless);
  // Lower bounds only, so the test does not depend on the exact output size of the compressor.
  EXPECT_GT(r.blob_size, 482u);
  EXPECT_GT(r.lzma_size, 32u);
  auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "=== Lossless SSH: OpenSSH_2k.log ===");
  EXPECT_EQ(lines[2], "Original:                 225,216 bytes");
  EXPECT_EQ(lines[3], "Lines: 2,000 | templated: 636 | structured-raw: 1,364 | verbatim: 0");
  EXPECT_EQ(lines[5], "Per-stream (raw -> lzma):");
  // The three bytes are a two-byte varint for 2,000 lines and the byte for the final line feed.
  EXPECT_EQ(lines[6].substr(0, 33), "  meta" + std::string(22, ' ') + "3 -> ");
  EXPECT_EQ(lines[14].substr(0, 17), "  template_ids   ");
  // 2252.16 is one hundredth of the original 225,216 bytes, so the quotient is already a
  // percentage.
  EXPECT_EQ(lines[20], "plain LZMA (preset9): " + pad_left(grouped(static_cast<int64_t>(r.lzma_size)), 12) +
                           " bytes  (" + fixed(r.lzma_size / 2252.16, 2) + "% of original)");
  EXPECT_EQ(lines[21].substr(0, 8), "Winner: ");
  EXPECT_EQ(lines[23], "LOSSLESS (byte-for-byte): True");
}

RunReport report(std::string original, std::string decoded, uint64_t blob, uint64_t lzma) {
  RunReport r;
  r.input_path = "dir/sub/in.log";
  r.stats = Json::object();
  r.stats["lines"] = 1234567;
  r.stats["templated"] = 1;
  r.stats["structured_raw"] = 0;
  r.stats["verbatim"] = 0;
  r.sizes.set("meta", StreamSize{3, 60});
  // Both numbers are wider than their columns, 17 characters against 12 and 14 against 10; the
  // expected row shows them printed in full, pushing the row out.
  r.sizes.set("template_ids", StreamSize{1234567890123, 12345678901});
  r.blob_size = blob;
  r.lzma_size = lzma;
  r.preset = 6;
  r.original = std::move(original);
  r.decoded = std::move(decoded);
  return r;
}

TEST(SshReport, Lines) {
  const std::string in(200, 'a');
  // The winner's margin is the difference divided by the smaller size: 40 against 50 gives 10 / 40
  // = 25.0%, and 60 against 50 gives 10 / 50 = 20.0%. Equal sizes count as a win for LZMA by 0.0%.
  // A decoded text that is a mere prefix has no differing byte to show, so only the two lengths
  // are printed.
  struct Case {
    const char* what;
    RunReport r;
    std::string tail;  // from the blank line before "QV-7 lossless:"
  } cases[] = {
      {"equal sizes", report(in, in, 50, 50),
       "\nQV-7 lossless:                 50 bytes  (25.00% of original)\n"
       "plain LZMA (preset6):           50 bytes  (25.00% of original)\n"
       "Winner: LZMA WINS by 0.0%\n\nLOSSLESS (byte-for-byte): True\n"},
      {"codec wins", report(in, in, 40, 50),
       "\nQV-7 lossless:                 40 bytes  (20.00% of original)\n"
       "plain LZMA (preset6):           50 bytes  (25.00% of original)\n"
       "Winner: QV-7 WINS by 25.0%\n\nLOSSLESS (byte-for-byte): True\n"},
      {"decoded is a prefix", report(in, in.substr(0, 150), 60, 50),
       "\nQV-7 lossless:                 60 bytes  (30.00% of original)\n"
       "plain LZMA (preset6):           50 bytes  (25.00% of original)\n"
       "Winner: LZMA WINS by 20.0%\n\nLOSSLESS (byte-for-byte): False\n"
       "  len original=200 decoded=150\n"},
      {"first difference at byte 5", report("0123456789'\n\x85" + std::string(60, 'x'), "01234X", 3, 1234567890123),
       "\nQV-7 lossless:                  3 bytes  (4.11% of original)\n"
       "plain LZMA (preset6): 1,234,567,890,123 bytes  (1691188890579.45% of original)\n"
       "Winner: QV-7 WINS by 41152263004000.0%\n\nLOSSLESS (byte-for-byte): False\n"
       "  first diff at byte 5: orig=b\"56789'\\n\\x85xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\" dec=b'X'\n"
       "  len original=73 decoded=6\n"},
      {"empty input", report("", "", 482, 32),
       "\nQV-7 lossless:                482 bytes  (0.00% of original)\n"
       "plain LZMA (preset6):           32 bytes  (0.00% of original)\n"
       "Winner: LZMA WINS by 1406.2%\n\nLOSSLESS (byte-for-byte): True\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out;
    print_report(out, c.r);
    // This part is the same for all cases except for the original size, which is why the table
    // holds only the tail. The input path is cut down to its file name.
    const std::string head = "\n=== Lossless SSH: in.log ===\nOriginal:            " +
                             pad_left(grouped(static_cast<int64_t>(c.r.original.size())), 12) +
                             " bytes\n"
                             "Lines: 1,234,567 | templated: 1 | structured-raw: 0 | verbatim: 0\n"
                             "\nPer-stream (raw -> lzma):\n"
                             "  meta                      3 ->         60\n"
                             "  template_ids   1,234,567,890,123 -> 12,345,678,901\n";
    EXPECT_EQ(out.str(), head + c.tail);
  }
}

// Runs the command in-process with standard output and error captured.
int bench(std::vector<std::string> args, std::string& out, std::string& err) {
  // Inserted before the pointers are collected, since growing the vector could move the strings
  // they point into.
  args.insert(args.begin(), "codec_ssh");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status = bench_main(static_cast<int>(argv.size()), argv.data());
  // Fetching the text also ends the capture. Both have to end here, because gtest allows one
  // capture per stream at a time and the next call starts new ones.
  out = ::testing::internal::GetCapturedStdout();
  err = ::testing::internal::GetCapturedStderr();
  return status;
}

TEST(SshBenchCommand, PresetAndErrors) {
  const std::string log = data_path("OpenSSH_2k.log"), csv = data_path("OpenSSH_2k.log_templates.csv");
  std::string out, err;
  // The extra fourth argument must not make the command fail.
  EXPECT_EQ(bench({log, csv, "6", "ignored"}, out, err), 0);
  EXPECT_NE(out.find("\nplain LZMA (preset6): "), std::string::npos);
  EXPECT_EQ(err, "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{log, csv, "six"}, "error: invalid literal for int() with base 10: 'six'\n"},
      {{log, csv, "10"}, "error: Invalid or unsupported options\n"},
      {{log, "/nonexistent.csv"}, "error: [Errno 2] No such file or directory: '/nonexistent.csv'\n"},
      {{"/nonexistent.log", csv}, "error: [Errno 2] No such file or directory: '/nonexistent.log'\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bench(c.args, out, err), 1);
    // Nothing may reach standard output before the failure, so no partial report is left behind.
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.err);
  }
}

TEST(SshBenchCommand, RunsAsAProgramWithDefaultPaths) {
  // A writable array, because mkdtemp replaces the Xs in place.
  char tmpl[] = "/tmp/qv7-ssh-bench-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(mkdir((dir + "/data_sets").c_str(), 0700), 0);
  // The program gets no arguments, so the files must lie where its default paths look, relative to
  // the working directory.
  write_file_atomic(dir + "/data_sets/SSH.log", read_file(data_path("OpenSSH_2k.log")));
  write_file_atomic(dir + "/data_sets/OpenSSH_2k.log_templates.csv", read_file(data_path("OpenSSH_2k.log_templates.csv")));
  // Standard error joins the same pipe, so an error message shows up in the output printed when a
  // check fails.
  std::string cmd = "cd '" + dir + "' && '" QV7_BIN_DIR "/codec_ssh' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  // Cleaned up before the checks, since a failing ASSERT leaves the test at once. The files go
  // first because rmdir removes only empty directories.
  remove_quiet(dir + "/data_sets/SSH.log");
  remove_quiet(dir + "/data_sets/OpenSSH_2k.log_templates.csv");
  rmdir((dir + "/data_sets").c_str());
  rmdir(dir.c_str());
  // WEXITSTATUS has a meaning only for a program that exited normally.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out.substr(0, 34), "\n=== Lossless SSH: SSH.log ===\nOri");
  // The same count as in the direct run shows that the default template file was found and used.
  EXPECT_NE(out.find("| templated: 636 |"), std::string::npos);
  EXPECT_NE(out.find("\nplain LZMA (preset9): "), std::string::npos);
  EXPECT_TRUE(out.ends_with("\nLOSSLESS (byte-for-byte): True\n")) << out;
}

}  // namespace
}  // namespace qv7::ssh
