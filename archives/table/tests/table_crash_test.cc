// Crash safety: a table change killed at each of its steps leaves a table
// that verifies, keeps every committed row, and takes the next change.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "table_fixture.h"

namespace qv7::table::test {
namespace {

namespace fs = std::filesystem;

class TableCrash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base = new TempDir();
    AppendableTable t(*base / "t");
    for (int i = 0; i < 3; ++i) {
      const std::string batch = generated_batch(i * 10, 10);
      append_text(t, base->path(), "b" + std::to_string(i) + ".csv", batch);
      for (auto& r : structured_rows(batch)) committed.push_back(r);
    }
    const std::string extra = generated_batch(100, 10);
    qv7::test::spit(*base / "extra.csv", extra);
    extra_rows = structured_rows(extra);
  }
  static void TearDownTestSuite() {
    delete base;
    base = nullptr;
  }

  // A copy of the three-segment table, killed at the n-th `step` of `args`.
  std::string crashed_copy(const std::string& step, int n, const std::vector<std::string>& args) {
    const std::string dir = tmp / "t";
    fs::copy(*base / "t", dir, fs::copy_options::recursive);
    std::vector<std::string> argv = {step, std::to_string(n)};
    argv.insert(argv.end(), args.begin(), args.end());
    for (auto& a : argv)
      if (a == "DIR") a = dir;
    auto r = qv7::test::run(step_kill_program(), argv);
    EXPECT_EQ(r.status, 128 + SIGKILL) << step << " " << n << "\n" << r.err;
    return dir;
  }

  // The table verifies, holds `want` (in any order: compaction moves rows
  // to the front), and every event still replays.
  void expect_sound(AppendableTable& t, std::vector<Row> want, const std::string& what) {
    EXPECT_TRUE(t.verify_chain()) << what;
    EXPECT_TRUE(t.verify_immutable()) << what;
    std::vector<Row> got = t.scan().rows;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << what;
    EXPECT_EQ(t.stats()["rows"], want.size()) << what;
    const int64_t n = static_cast<int64_t>(t.manifest["events"].size());
    EXPECT_NO_THROW(t.segments_as_of(n - 1)) << what;
  }

  TempDir tmp;
  static TempDir* base;
  static std::vector<Row> committed, extra_rows;
};
TempDir* TableCrash::base = nullptr;
std::vector<Row> TableCrash::committed, TableCrash::extra_rows;

TEST_F(TableCrash, AppendKilledAtEachStep) {
  struct Case {
    const char* step;
    bool committed;  // the new manifest is in place when the process dies
  } cases[] = {
      {"append:child", false}, {"append:written", false}, {"save:synced", false}, {"save:renamed", true}};
  for (const auto& c : cases) {
    const std::string dir = crashed_copy(c.step, 1, {"append", "DIR", *base / "extra.csv"});
    std::vector<Row> want = committed;
    if (c.committed) want.insert(want.end(), extra_rows.begin(), extra_rows.end());
    {
      AppendableTable t(dir);
      expect_sound(t, want, c.step);
      EXPECT_EQ(t.manifest["segments"].size(), c.committed ? 4u : 3u) << c.step;
      // The next append takes an id no record uses, whatever the crash left.
      Json rec = t.append_csv(*base / "extra.csv");
      EXPECT_EQ(rec["id"], c.committed ? 4 : 3) << c.step;
      want.insert(want.end(), extra_rows.begin(), extra_rows.end());
    }
    AppendableTable reopened(dir);
    expect_sound(reopened, want, c.step);
    fs::remove_all(dir);
  }
}

TEST_F(TableCrash, CompactKilledAtEachStep) {
  struct Case {
    const char* step;
    int n;
    bool switched;
  } cases[] = {
      {"compact:merged", 1, false}, {"compact:encoded", 1, false}, {"compact:checked", 1, false},
      {"save:synced", 1, false},    {"save:renamed", 1, true},     {"compact:saved", 1, true},
      {"compact:removed", 1, true}, {"compact:removed", 2, true},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.step) + " #" + std::to_string(c.n);
    const std::string dir = crashed_copy(c.step, c.n, {"compact", "DIR", "2"});
    {
      AppendableTable t(dir);
      expect_sound(t, committed, what);
      EXPECT_EQ(t.manifest["segments"].size(), c.switched ? 2u : 3u) << what;
      EXPECT_EQ(t.manifest["events"].back()["op"], c.switched ? "compact" : "append") << what;
      // The table takes further changes.
      ASSERT_TRUE(t.compact()) << what;
      t.append_csv(*base / "extra.csv");
    }
    std::vector<Row> want = committed;
    want.insert(want.end(), extra_rows.begin(), extra_rows.end());
    AppendableTable reopened(dir);
    expect_sound(reopened, want, what);
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace qv7::table::test
