// Live ingestion into real tables: batching by count and by age, bytes kept
// exactly, interrupts while a batch is pending and while it is being sealed,
// and the command line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/container/pipeline.h"
#include "qv7/live/live.h"
#include "test_util.h"

extern char** environ;

namespace qv7::live {
namespace {

namespace fs = std::filesystem;
using qv7::test::exists;
using qv7::test::slurp;
using qv7::test::spit;
using qv7::test::TempDir;

std::string live_exe() { return std::string(QV7_BIN_DIR) + "/qv7_live"; }

// The bytes of every segment of the table, decoded, in manifest order.
std::vector<std::string> segment_contents(const std::string& dir) {
  std::vector<std::string> out;
  const Json m = Json::parse(slurp(dir + "/_manifest.json"));
  for (const Json& rec : m["segments"]) {
    TempFile tmp(".out");
    tmp.close();
    decompress(dir + "/" + rec["file"].get<std::string>(), tmp.path());
    out.push_back(slurp(tmp.path()));
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

// Runs `run` in-process on `input` (fed through a pipe by a thread).
table::AppendableTable run_on(const Settings& s, const std::string& input) {
  // A run that fails early closes the pipe under the writer: that must be
  // an EPIPE for the writer, not a signal for the test.
  signal(SIGPIPE, SIG_IGN);
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(p[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(p[1]);
  });
  try {
    table::AppendableTable t = run(s, p[0]);
    writer.join();
    ::close(p[0]);
    return t;
  } catch (...) {
    ::close(p[0]);
    writer.join();
    throw;
  }
}

TEST(LiveRun, BatchesByCountAndBytesKeptExactly) {
  // Lines of every kind: UTF-8, Latin-1 bytes, bytes that are no text, a
  // carriage return before the line feed, commas, an empty line, a NUL, and
  // a last line without a line feed.
  const std::string lines[] = {
      "plain,1,2\n",       "caf\xC3\xA9 \xE2\x82\xAC,3\n", "latin \xE9\xE8,4\n", "\xFF\xFE\x80 raw\n",
      "crlf,5\r\n",        "\n",                           "a,b,c,d,e,f\n",      std::string("nul\0byte\n", 9),
      "last without lf",
  };
  std::string input;
  for (const auto& l : lines) input += l;

  struct Case {
    int64_t batch_lines;
    std::vector<size_t> segment_sizes;  // lines per segment
  };
  const Case cases[] = {
      {4, {4, 4, 1}},
      {9, {9}},  // exactly one batch: sealed as the last line arrives
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch_lines);
    TempDir d;
    Settings s;
    s.table_dir = d / "new/table";
    s.batch_lines = c.batch_lines;
    s.batch_secs = 3600;
    s.quiet = true;
    table::AppendableTable t = run_on(s, input);
    ASSERT_EQ(t.manifest["segments"].size(), c.segment_sizes.size());
    const auto parts = segment_contents(s.table_dir);
    size_t k = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      std::string want;
      for (size_t j = 0; j < c.segment_sizes[i]; ++j) want += lines[k++];
      EXPECT_TRUE(parts[i] == want) << i << ": " << parts[i];
      EXPECT_EQ(t.manifest["segments"][i]["rows"], int64_t(c.segment_sizes[i]));
    }
    EXPECT_TRUE(joined(parts) == input);
    EXPECT_TRUE(t.verify_chain());
  }

  // A batch of 1, 0 or less lines, or of no age: every line alone.
  for (const auto& [lines_per_batch, secs] : std::vector<std::pair<int64_t, double>>{{1, 3600}, {0, 3600}, {-5, 3600},
                                                                                    {50000, 0}}) {
    SCOPED_TRACE(lines_per_batch);
    TempDir d;
    Settings s;
    s.table_dir = d.path();
    s.batch_lines = lines_per_batch;
    s.batch_secs = secs;
    s.quiet = true;
    table::AppendableTable t = run_on(s, "x\ny\n");
    EXPECT_EQ(segment_contents(d.path()), (std::vector<std::string>{"x\n", "y\n"}));
  }
}

TEST(LiveRun, EmptyInputAndFailures) {
  TempDir d;
  Settings s;
  s.table_dir = d / "a/b";
  s.quiet = true;
  table::AppendableTable t = run_on(s, "");
  EXPECT_TRUE(fs::is_directory(s.table_dir));
  EXPECT_FALSE(exists(s.table_dir + "/_manifest.json"));
  EXPECT_TRUE(t.manifest["segments"].empty());

  // A table that cannot be opened fails before anything is read.
  fs::create_directory(d / "bad");
  spit(d / "bad/_manifest.json", "{oops");
  s.table_dir = d / "bad";
  EXPECT_THROW(run_on(s, "x\n"), ValueError);

  // A seal that cannot make its batch file ends the run with the error.
  TempDir tmp;
  s.table_dir = d / "c";
  setenv("TMPDIR", (tmp / "gone").c_str(), 1);  // no such directory
  EXPECT_THROW(run_on(s, "x\n"), IOError);
  unsetenv("TMPDIR");
  EXPECT_FALSE(exists(d / "c/_manifest.json"));
}

// ---- the program ----

// qv7_live started in a process group of its own (as a shell job is), its
// standard input a pipe the test writes and its output in files.
class LiveProcess {
 public:
  LiveProcess(const std::vector<std::string>& args, const TempDir& io) : out_(io / "out"), err_(io / "err") {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    in_ = p[1];
    int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t dfl;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> words{live_exe()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(p[0]);
    ::close(out);
    ::close(err);
    if (rc != 0) throw std::runtime_error("spawn");
    signal(SIGPIPE, SIG_IGN);
  }
  ~LiveProcess() {
    close_input();
    if (pid_ > 0) wait(30);
  }

  void write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
      ASSERT_GT(n, 0);
      off += size_t(n);
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Waits until the program has read everything written so far.
  void wait_drained() {
    for (int i = 0; i < 3000; ++i) {
      int queued = 0;
      if (::ioctl(in_, FIONREAD, &queued) == 0 && queued == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the program did not read its input";
  }
  // Waits until the program runs a child (the compression of a seal).
  bool wait_for_child() {
    const std::string path = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
    for (int i = 0; i < 6000; ++i) {
      std::ifstream f(path);
      std::string kids;
      std::getline(f, kids);
      if (!kids.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Ctrl-C on a terminal: the whole group gets SIGINT.
  void interrupt_group() { ::kill(-pid_, SIGINT); }
  void interrupt() { ::kill(pid_, SIGINT); }
  // The exit status (128 + signal when killed).
  int wait(int timeout_s) {
    const int st = qv7::test::wait_for(pid_, timeout_s);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  std::string out_, err_;
  int in_ = -1;
  pid_t pid_ = -1;
};

std::vector<std::string> status_lines(const std::string& out) {
  std::vector<std::string> got;
  for (const auto& l : qv7::test::lines_of(out))
    if (l.rfind("\r  sealed seg ", 0) == 0) got.push_back(l);
  return got;
}

TEST(LiveProgram, FastProducerSealsByCount) {
  TempDir d;
  std::string input;
  for (int i = 0; i < 2500; ++i) input += std::to_string(i) + ",h" + std::to_string(i % 3) + "\n";
  auto res = qv7::test::run_with_input(live_exe(), {d / "t", "--batch-l", "1000", "--batch-secs=3600"}, input);
  ASSERT_EQ(res.status, 0) << res.err;
  const auto lines = status_lines(res.out);
  ASSERT_EQ(lines.size(), 3u) << res.out;
  EXPECT_EQ(lines[0].rfind("\r  sealed seg 0: 1,000 rows total, ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[2].rfind("\r  sealed seg 2: 2,500 rows total, " + qv7::grouped(int64_t(input.size())) + " -> ", 0),
            0u)
      << lines[2];
  EXPECT_NE(lines[2].find(" rows/s, queryable NOW"), std::string::npos);
  EXPECT_NE(res.out.find("\n\nstream ended: 2,500 rows in 3 segment(s); chain verified: True\n"), std::string::npos)
      << res.out;
  EXPECT_TRUE(joined(segment_contents(d / "t")) == input);

  // A second run adds to the same table; the end line counts all segments.
  res = qv7::test::run_with_input(live_exe(), {d / "t"}, "tail,1\n");
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_NE(res.out.find("\nstream ended: 1 rows in 4 segment(s); chain verified: True\n"), std::string::npos);

  // A broken chain does not stop ingestion; the end line says so.
  Json m = Json::parse(slurp(d / "t/_manifest.json"));
  m["events"][0]["detail"] = "edited";
  spit(d / "t/_manifest.json", m.dump());
  res = qv7::test::run_with_input(live_exe(), {d / "t"}, "more,2\n");
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_NE(res.out.find("\nstream ended: 1 rows in 5 segment(s); chain verified: False\n"), std::string::npos);
}

TEST(LiveProgram, SlowProducerSealsByAge) {
  TempDir d, io;
  LiveProcess p({d / "t", "--batch-lines", "1000", "--batch-secs", "1"}, io);
  p.write("a,1\nb,2\nc,3\n");  // well inside the first second
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  // Nothing is sealed during a pause, however long.
  EXPECT_FALSE(exists(d / "t/_manifest.json"));
  p.write("d,4\n");  // late: sealed at once, with the waiting lines
  p.wait_drained();
  p.close_input();
  ASSERT_EQ(p.wait(60), 0) << p.err();
  const auto lines = status_lines(p.out());
  ASSERT_EQ(lines.size(), 1u) << p.out();
  EXPECT_EQ(lines[0].rfind("\r  sealed seg 0: 4 rows total, 16 -> ", 0), 0u) << lines[0];
  const auto parts = segment_contents(d / "t");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], "a,1\nb,2\nc,3\nd,4\n");
}

TEST(LiveProgram, InterruptSealsThePendingBatch) {
  TempDir d, io;
  LiveProcess p({d / "t", "--batch-lines", "3", "--batch-secs", "3600"}, io);
  p.write("1,a\n2,b\n3,c\n4,d\n5,partial");  // one seal is due; two lines and a piece wait
  p.wait_drained();
  // Let the due seal finish, then interrupt with the rest pending.
  for (int i = 0; i < 600 && status_lines(p.out()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p.interrupt();
  ASSERT_EQ(p.wait(60), 0) << p.err();
  const std::string out = p.out();
  EXPECT_EQ(status_lines(out).size(), 2u) << out;
  EXPECT_NE(out.find("\nstream ended: 5 rows in 2 segment(s); chain verified: True\n"), std::string::npos) << out;
  const auto parts = segment_contents(d / "t");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], "1,a\n2,b\n3,c\n");
  EXPECT_EQ(parts[1], "4,d\n5,partial");
}

TEST(LiveProgram, FinalSealAfterAnInterruptReportsItsFailure) {
  // Every append fails here (no row group size); after the interrupt the
  // pending batch cannot be sealed, and the run must say so.
  TempDir d, io;
  LiveProcess p({d / "t", "--row-group", "-1", "--batch-lines", "1000"}, io);
  p.write("1,a\n2,b\n");
  p.wait_drained();
  p.interrupt();
  EXPECT_EQ(p.wait(60), 1) << p.out();
  EXPECT_NE(p.err().find("qv7_live: "), std::string::npos) << p.err();
  EXPECT_EQ(p.out().find("stream ended"), std::string::npos) << p.out();
}

TEST(LiveProgram, InterruptDuringASealKeepsEveryLineOnce) {
  TempDir d, io;
  LiveProcess p({d / "t", "--batch-lines", "3", "--batch-secs", "3600"}, io);
  p.write("1,a\n2,b\n3,c\n4,d\n");
  ASSERT_TRUE(p.wait_for_child());
  p.interrupt_group();  // the compressing child gets it too
  ASSERT_EQ(p.wait(60), 0) << p.err();
  // Whether the child finished first or died, each line is stored once.
  EXPECT_EQ(joined(segment_contents(d / "t")), "1,a\n2,b\n3,c\n4,d\n");
  EXPECT_NE(p.out().find("\nstream ended: 4 rows in "), std::string::npos) << p.out();
  EXPECT_TRUE(Json::parse(slurp(d / "t/_manifest.json"))["events"].size() >= 1);
}

TEST(LiveProgram, ArgumentErrorsOpenNothing) {
  TempDir d;
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{}, "qv7_live: error: "},
      {{d / "t", "--batch-secs", "soon"}, "argument --batch-secs: invalid float value: 'soon'"},
      {{d / "t", "--batch-lines", "1.5"}, "qv7_live: error: "},
      {{d / "t", "--row-group", "x"}, "qv7_live: error: "},
      {{d / "t", "--quiet"}, "qv7_live: error: "},
  };
  for (const auto& c : cases) {
    auto res = qv7::test::run_with_input(live_exe(), c.args, "x\n");
    EXPECT_EQ(res.status, 2) << res.err;
    EXPECT_NE(res.err.find("usage: qv7_live"), std::string::npos) << res.err;
    EXPECT_NE(res.err.find(c.err), std::string::npos) << res.err;
  }
  EXPECT_FALSE(exists(d / "t"));
  auto res = qv7::test::run(live_exe(), {"--help"});
  EXPECT_EQ(res.status, 0);
  EXPECT_NE(res.out.find("--batch-secs"), std::string::npos);
  // A table that cannot be opened: status 1, the error on standard error.
  spit(d / "f", "not a directory");
  res = qv7::test::run_with_input(live_exe(), {d / "f"}, "x\n");
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.err.find("qv7_live: "), std::string::npos) << res.err;
  EXPECT_EQ(res.out.find("stream ended"), std::string::npos);
}

}  // namespace
}  // namespace qv7::live
