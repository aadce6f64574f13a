// Tiering a tree of Parquet files, the summary line, and the program's
// command line (usage errors, the serve banner and its interrupt).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fixtures.h"
#include "qv7/iceberg_portal/tier.h"
#include "test_util.h"

using qv7::iceberg::summary_line;
using qv7::iceberg::tier_dir_to_qv7;
using qv7::iceberg::TierSummary;
using qv7::test::slurp;
using qv7::test::spit;
using qv7::test::TempDir;
namespace fs = std::filesystem;
namespace fx = qv7::iceberg::test;

namespace {

std::string portal() { return std::string(QV7_BIN_DIR) + "/iceberg_portal"; }

// Lets the tests add up bytes on disk independently, so the totals the program reports are checked
// against the file system.
uint64_t size_of(const std::string& p) { return fs::file_size(p); }

}  // namespace

// Ratios go through tier_ratio and then summary_line, so rounding and text are checked together. A
// whole ratio keeps one decimal (900/300 gives 3.0). Byte counts get thousands separators but the
// ratio does not: 1234567/1000 prints as 1234.57.
TEST(IcebergPortalTier, SummaryLineAndRatios) {
  struct Case {
    uint64_t pq, qv;
    std::string line;
  } cases[] = {
      {900, 300, "tiered 1 file(s): 900 -> 300 B = 3.0x smaller"},
      {700, 300, "tiered 1 file(s): 700 -> 300 B = 2.33x smaller"},
      {200, 300, "tiered 1 file(s): 200 -> 300 B = 0.67x smaller"},
      {1, 8, "tiered 1 file(s): 1 -> 8 B = 0.12x smaller"},    // 0.125: ties go to even
      {3, 8, "tiered 1 file(s): 3 -> 8 B = 0.38x smaller"},    // 0.375
      {1234567, 1000, "tiered 1 file(s): 1,234,567 -> 1,000 B = 1234.57x smaller"},
  };
  for (const auto& c : cases) {
    TierSummary s;
    s.files = 1;
    s.parquet_bytes = c.pq;
    s.qv7_bytes = c.qv;
    s.ratio = qv7::iceberg::tier_ratio(c.pq, c.qv);
    EXPECT_EQ(summary_line(s), c.line);
  }
  // With no files the ratio prints as a bare "0x", not "0.0x". The command-line tests below expect
  // the same text for a tree with nothing to tier.
  EXPECT_EQ(summary_line(TierSummary{}), "tiered 0 file(s): 0 -> 0 B = 0x smaller");
}

TEST(IcebergPortalTier, WalkTakesEachFileOnceAndSkipsHiddenNames) {
  TempDir tmp;
  const std::string r = tmp / "lake";
  fs::create_directories(r + "/sub/deeper");
  fs::create_directories(r + "/.hidden");
  // A directory whose own name ends in .parquet must be descended into, not listed as a table.
  fs::create_directories(r + "/ds.parquet");
  // Only lower-case .parquet files outside hidden names should survive. The upper-case extension,
  // the .parquet.qv7 output name and both dot entries are there to be rejected.
  for (const char* n : {"a.parquet", "sub/b.parquet", "sub/deeper/c.parquet", ".hidden/c.parquet", ".d.parquet",
                        "e.PARQUET", "f.parquet.qv7", "ds.parquet/part-0.parquet"})
    spit(r + "/" + n, "x");
  // A relative link target resolves from the link's own directory, so sub/loop leads back to the
  // lake root.
  fs::create_directory_symlink("..", r + "/sub/loop");            // a cycle
  fs::create_directory_symlink(r + "/sub", r + "/sub-again");      // the same directory twice
  // The alias sits in a subdirectory, so the root's a.parquet is met first and is the name that
  // must be kept.
  fs::create_symlink(r + "/a.parquet", r + "/sub/alias.parquet");  // the same file twice
  // The target is never created, so the walk has to pass over a link that resolves to nothing.
  fs::create_symlink(r + "/gone", r + "/dangling.parquet");
  std::vector<std::string> got = qv7::iceberg::_parquet_candidates(r);
  // The directory reached twice is walked once, under whichever name the
  // listing gives first.
  for (auto& g : got) {
    g = g.substr(r.size() + 1);
    // rfind with position 0 is a prefix test, and "sub-again/" is 10 characters long:
    // "sub-again/b.parquet" becomes "sub/b.parquet", whichever name the walk met first.
    if (g.rfind("sub-again/", 0) == 0) g = "sub/" + g.substr(10);
  }
  // Root entries first; each directory's files before its subdirectories.
  std::vector<std::string> sorted = got;
  // Sorting a copy compares contents regardless of order, and a file listed twice would show up as
  // an extra element. The unsorted list is kept for the order checks below.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a.parquet", "ds.parquet/part-0.parquet", "sub/b.parquet",
                                              "sub/deeper/c.parquet"}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "a.parquet");
  // A name that is absent yields got.size(), so a missing sub/b.parquet would also fail the
  // comparison.
  const auto pos = [&](const std::string& n) { return std::find(got.begin(), got.end(), n) - got.begin(); };
  EXPECT_LT(pos("sub/b.parquet"), pos("sub/deeper/c.parquet"));
  // A missing directory and an empty path both give an empty list instead of an exception.
  EXPECT_TRUE(qv7::iceberg::_parquet_candidates(tmp / "missing").empty());
  EXPECT_TRUE(qv7::iceberg::_parquet_candidates("").empty());
}

TEST(IcebergPortalTier, TreeIsTieredVerifiedAndServedNamesStay) {
  if (!fx::have_parquet()) GTEST_SKIP() << "no DuckDB in this build";
  TempDir tmp;
  const std::string r = tmp / "lake";
  fs::create_directories(r + "/sub");
  fs::create_directories(r + "/.hidden");
  fx::write_parquet_sample(r + "/a.parquet", 800, 1);
  fx::write_parquet_sample(r + "/sub/b.parquet", 300, 2);
  fx::write_parquet_sample(r + "/x.parquet", 50, 3);
  fs::copy_file(r + "/a.parquet", tmp / "a.orig.parquet");
  // These contents are not Parquet, so picking one up by mistake could not pass unnoticed.
  for (const char* n : {".hidden/c.parquet", ".d.parquet", "e.PARQUET", "f.parquet.qv7"}) spit(r + "/" + n, "keep me");
  // The output names of x.parquet are already taken, yet it must still be tiered and counted like
  // the other two.
  spit(r + "/x.parquet.qv7", "a stale container");
  spit(r + "/x.parquet.qv7.schema.json", "{}");
  // Measured before the run, because tiering removes the originals.
  const uint64_t pq = size_of(r + "/a.parquet") + size_of(r + "/sub/b.parquet") + size_of(r + "/x.parquet");

  const auto res = qv7::test::run(portal(), {"tier", r}, {}, 300);
  ASSERT_EQ(res.status, 0) << res.err;
  for (const char* n : {"a.parquet", "sub/b.parquet", "x.parquet"}) {
    EXPECT_FALSE(fs::exists(r + "/" + n)) << n;
    EXPECT_TRUE(fs::exists(r + "/" + n + ".qv7")) << n;
    EXPECT_TRUE(fs::exists(r + "/" + n + ".qv7.schema.json")) << n;
  }
  for (const char* n : {".hidden/c.parquet", ".d.parquet", "e.PARQUET", "f.parquet.qv7"})
    EXPECT_EQ(slurp(r + "/" + n), "keep me") << n;
  // Only the containers count towards the output size; the .schema.json files beside them are left
  // out.
  const uint64_t qv = size_of(r + "/a.parquet.qv7") + size_of(r + "/sub/b.parquet.qv7") + size_of(r + "/x.parquet.qv7");
  TierSummary expect;
  expect.files = 3;
  expect.parquet_bytes = pq;
  expect.qv7_bytes = qv;
  expect.ratio = qv7::iceberg::tier_ratio(pq, qv);
  const auto lines = qv7::test::lines_of(res.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), summary_line(expect));

  // A second run finds nothing left to do.
  const auto again = qv7::test::run(portal(), {"tier", r}, {}, 120);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "tiered 0 file(s): 0 -> 0 B = 0x smaller\n");
  // The library call must agree with the program that the tree holds no more candidates.
  EXPECT_EQ(tier_dir_to_qv7(r).files, 0);
}

TEST(IcebergPortalTier, TableThatDoesNotComeBackKeepsItsParquet) {
  if (!fx::have_parquet()) GTEST_SKIP() << "no DuckDB in this build";
  TempDir tmp;
  const std::string r = tmp / "lake";
  fs::create_directories(r);
  fx::write_parquet_sample(r + "/good.parquet", 100, 1);
  fx::write_parquet_sample(r + "/lossy.parquet", 100, 2);
  const std::string lossy = slurp(r + "/lossy.parquet");
  const uint64_t good_size = size_of(r + "/good.parquet");
  // Replaces the table check with one that fails for a path containing "lossy", so a mismatch can
  // be forced on one of two sound files.
  qv7::iceberg::_set_table_check([](const std::string& parquet, const std::string&) {
    return parquet.find("lossy") == std::string::npos;
  });
  std::vector<std::string> reported;
  testing::internal::CaptureStdout();
  const TierSummary s = tier_dir_to_qv7(r, 40, [&](const std::string& l) { reported.push_back(l); });
  testing::internal::GetCapturedStdout();
  // The installed check outlives the tiering call. It is cleared before the assertions because a
  // failing ASSERT returns early and would leave it active for later tests.
  qv7::iceberg::_set_table_check({});
  // The rejected table counts in neither the file total nor the byte totals, and it does not stop
  // the other file from being tiered.
  EXPECT_EQ(s.files, 1);
  EXPECT_EQ(s.parquet_bytes, good_size);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "  !! VERIFY FAILED, not tiering: " + r + "/lossy.parquet");
  EXPECT_EQ(slurp(r + "/lossy.parquet"), lossy);
  EXPECT_FALSE(fs::exists(r + "/lossy.parquet.qv7"));
  EXPECT_FALSE(fs::exists(r + "/lossy.parquet.qv7.schema.json"));
  EXPECT_FALSE(fs::exists(r + "/good.parquet"));
  EXPECT_TRUE(fs::exists(r + "/good.parquet.qv7"));
  EXPECT_EQ(s.qv7_bytes, size_of(r + "/good.parquet.qv7"));
  // The row-group setting reached the conversion: 100 rows in groups of 40.
  const auto info = qv7::test::run_qv7({"info", r + "/good.parquet.qv7"});
  // 100 rows split as 40, 40 and 20, hence three groups.
  EXPECT_NE(info.out.find("row-groups: 3 (size 40)"), std::string::npos) << info.out;
}

TEST(IcebergPortalTier, UnreadableParquetEndsTheRunWithStatusOne) {
  if (!fx::have_parquet()) GTEST_SKIP() << "no DuckDB in this build";
  TempDir tmp;
  const std::string r = tmp / "lake";
  fs::create_directories(r);
  // The text starts with Parquet's magic bytes but has no valid footer, so the failure comes from
  // reading it. Unlike a failed table check, this ends the whole run without a summary line.
  spit(r + "/broken.parquet", "PAR1 not really");
  const auto res = qv7::test::run(portal(), {"tier", r}, {}, 120);
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.out.find("tiered "), std::string::npos);
  EXPECT_EQ(res.err.rfind("iceberg_portal: ", 0), 0u) << res.err;
  EXPECT_EQ(slurp(r + "/broken.parquet"), "PAR1 not really");
  EXPECT_FALSE(fs::exists(r + "/broken.parquet.qv7"));
}

TEST(IcebergPortalCli, UsageErrors) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"tier"}, 2},
      {{"serve"}, 2},
      {{"serve", tmp.path(), "--port", "eighty"}, 2},
      {{"serve", tmp.path(), "--max-cache-mb", "1.5"}, 2},
      {{"tier", tmp.path(), "--row-group", "x"}, 2},
      {{"tier", tmp.path(), "--bogus"}, 2},
      {{"--help"}, 0},
      {{"serve", "--help"}, 0},
      {{"tier", tmp / "empty"}, 0},
  };
  for (const auto& c : cases) {
    const auto r = qv7::test::run(portal(), c.args, {}, 60);
    // The conditional keeps args[0] from being read in the case that passes no arguments.
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "(none)" : c.args[0]) << "\n" << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("iceberg_portal"), std::string::npos);
    }
  }
  const auto help = qv7::test::run(portal(), {"--help"}, {}, 60);
  // Requested help goes to standard output, whereas usage errors are looked for on standard error.
  EXPECT_NE(help.out.find("QV-7 cold-tier gateway: store Parquet 2-7x smaller as QV-7, serve it on read."),
            std::string::npos);
  EXPECT_EQ(qv7::test::run(portal(), {"tier", tmp / "empty"}, {}, 60).out,
            "tiered 0 file(s): 0 -> 0 B = 0x smaller\n");
}

// Both values are well-formed integers, so they get past argument parsing and fail the range check
// with status 1; "eighty" above is a usage error with status 2.
TEST(IcebergPortalCli, ServePortOutsideTheRange) {
  TempDir tmp;
  for (const char* port : {"-1", "65536"}) {
    const auto r = qv7::test::run(portal(), {"serve", tmp.path(), "--port", port}, {}, 60);
    EXPECT_EQ(r.status, 1) << port;
    EXPECT_EQ(r.err, std::string("iceberg_portal: ValueError: port must be 0-65535: ") + port + "\n");
    EXPECT_EQ(r.out, "") << port;
  }
}

TEST(IcebergPortalCli, ServeBannerAndInterrupt) {
  TempDir tmp;
  fs::create_directory(tmp / "lake");
  spit(tmp / "lake/hello.txt", "hi");
  const std::string cache = tmp / "cache";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The root as typed (relative) is what the banner shows.
  const fs::path here = fs::current_path();
  // The working directory belongs to the whole process: the child inherits it at spawn, and the
  // test restores it straight afterwards.
  fs::current_path(tmp.path());
  // Port 0 lets the system pick a free port, so the real one has to be taken from the banner.
  const int pid = qv7::test::spawn(portal(), {"serve", "lake", "--port", "0", "--cache", cache},
                                   {}, out[1], -1);
  fs::current_path(here);
  ::close(out[1]);
  // The two banner lines, then the service answers.
  std::string text;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A pipe read may return part of a line or several lines, so text accumulates until two newlines
  // have arrived.
  while (std::count(text.begin(), text.end(), '\n') < 2 && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  const auto lines = qv7::test::lines_of(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  const std::string prefix = "QV-7 cold-tier gateway serving lake at http://127.0.0.1:";
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  const std::string url = lines[0].substr(std::string("QV-7 cold-tier gateway serving lake at ").size());
  EXPECT_NE(url, "http://127.0.0.1:0");
  EXPECT_EQ(lines[1], "  e.g.  DuckDB:  SELECT * FROM '" + url + "/<name>.parquet';   (cache: " + cache + ")");
  const auto got = qv7::test::run("/usr/bin/curl", {"-s", url + "/hello.txt"}, {}, 30);
  EXPECT_EQ(got.out, "hi");

  ::kill(pid, SIGINT);
  const int st = qv7::test::wait_for(pid, 30);
  // Collects what was printed after the banner. The loop ends at end of file, which needs the
  // parent's copy of the write end to be closed already.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  // Tells a normal exit from death by the signal: the program must handle SIGINT and return 0
  // itself.
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // "\nstopped\n" is 9 characters, and its leading newline proves the word starts a line of its
  // own. The banner checked above guarantees the text is longer than that.
  EXPECT_EQ(text.substr(text.size() - 9), "\nstopped\n");

  // A cache directory that cannot be made: status 1, no banner.
  spit(tmp / "file", "x");
  const auto bad = qv7::test::run(portal(), {"serve", "lake", "--port", "0", "--cache", tmp / "file"}, {}, 60);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
}
