// The qv7 program on inputs that can be read only once (pipes, FIFOs), on
// outputs that are not regular files (FIFOs, devices, links, descriptors),
// when it is interrupted or loses its standard output, and on containers
// cut short: every byte read exactly once, nothing replaced that should be
// written into, no temporary file left behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "loopback_server.h"
#include "test_util.h"

namespace qv7::test {
namespace {

const std::string kMagic("QV7\x02", 4);

// Writes `data` into the FIFO at `path` on a thread of its own (opening a
// FIFO for writing waits for its reader). A reader that goes away early
// only ends the writing.
class FifoWriter {
 public:
  FifoWriter(const std::string& path, std::string data, bool keep_open = false)
      : thread_([this, path, data = std::move(data), keep_open] {
          signal(SIGPIPE, SIG_IGN);
          int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd < 0) return;
          fd_ = fd;
          size_t off = 0;
          while (off < data.size()) {
            ssize_t n = ::write(fd, data.data() + off, data.size() - off);
            if (n <= 0) break;
            off += size_t(n);
          }
          written_ = true;
          if (!keep_open) {
            fd_ = -1;
            ::close(fd);
          }
        }) {}
  ~FifoWriter() {
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool written() const { return written_; }

 private:
  std::atomic<int> fd_{-1};
  std::atomic<bool> written_{false};
  std::thread thread_;
};

// Collects everything written into the FIFO at `path` until its writer
// closes it (or 30 seconds pass without one).
class FifoReader {
 public:
  explicit FifoReader(const std::string& path)
      : thread_([this, path] {
          // Opened without waiting; on Linux the read end reports a hang-up
          // only once a writer has come and gone.
          int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) return;
          auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          char buf[65536];
          while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0)
              got_.append(buf, size_t(n));
            else if (n == 0 || errno != EAGAIN)
              break;
          }
          ::close(fd);
        }) {}
  // Waits for the writer to close.
  std::string take() {
    thread_.join();
    return got_;
  }

 private:
  std::string got_;
  std::thread thread_;
};

bool is_kind(const std::string& path, mode_t kind) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// Distinct log lines, `n` of them.
std::string log_lines(size_t n) {
  std::string out;
  char line[160];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "10.0.%zu.%zu - - [19/Dec/2026:03:%02zu:%02zu +0000] \"GET /item/%zu HTTP/1.1\" 200 %zu\n",
                  i % 251, i % 199, (i / 60) % 60, i % 60, i * 7919 % 100003, 100 + i % 9000);
    out += line;
  }
  return out;
}

class SpecialFiles : public ::testing::Test {
 protected:
  std::string sample() const { return data_path("Apache_2k.log"); }
  std::string tmp_env() const { return "TMPDIR=" + tmp_.path(); }
  // The sample log compressed with the given extra words, made in `out_`.
  std::string container(const std::string& name, const std::vector<std::string>& extra = {}) {
    const std::string c = out_ / name;
    std::vector<std::string> args{"compress", "log", sample(), c, "--preset", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run_qv7(args, {tmp_env()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return c;
  }
  // Decompresses `c` and returns the restored bytes.
  std::string restore(const std::string& c) {
    const std::string back = out_ / "restored";
    RunResult r = run_qv7({"decompress", c, back}, {tmp_env()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string got = exists(back) ? slurp(back) : std::string();
    ::unlink(back.c_str());
    return got;
  }
  TempDir in_;   // inputs, FIFOs
  TempDir out_;  // outputs
  TempDir tmp_;  // what the program sees as its temporary directory
};

TEST_F(SpecialFiles, OnceOnlyInputsAreReadExactlyOnce) {
  const std::string log = slurp(sample());
  const std::string ssh = slurp(std::string(QV7_SOURCE_DIR) + "/codecs/ssh/tests/data/OpenSSH_2k.log");
  struct Case {
    const char* what;
    const std::string* data;
    std::vector<std::string> words;  // after "compress" and before IN OUT
    std::vector<std::string> extra;  // after IN OUT
  };
  // Both samples are larger than the heads the codec choice reads; the ssh
  // sample makes it run a trial on a slice as well.
  const Case cases[] = {
      {"auto", &log, {"auto"}, {"--preset", "1"}},
      {"auto, two candidates", &ssh, {"auto"}, {"--preset", "1"}},
      {"auto --stream", &log, {"auto"}, {"--stream", "--chunk-lines", "700", "--preset", "1"}},
      {"auto --stream, two candidates", &ssh, {"auto"}, {"--stream", "--chunk-lines", "900", "--preset", "1"}},
      {"a named codec", &log, {"log"}, {"--preset", "1"}},
      {"a named codec --stream", &log, {"log"}, {"--stream", "--chunk-lines", "700", "--preset", "1"}},
  };
  const std::string out = out_ / "o.qv7";
  for (const auto& c : cases) {
    for (bool fifo : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (fifo ? " from a FIFO" : " from a pipe"));
      std::vector<std::string> args{"compress"};
      args.insert(args.end(), c.words.begin(), c.words.end());
      RunResult r;
      if (fifo) {
        const std::string f = in_ / "in.fifo";
        ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
        args.push_back(f);
        args.push_back(out);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        {
          FifoWriter w(f, *c.data);
          r = run(qv7(), args, {tmp_env()}, 60);
          if (!w.written()) {
            // Never opened: release the writer.
            int fd = ::open(f.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
          }
        }
        ::unlink(f.c_str());
      } else {
        args.push_back("/dev/stdin");
        args.push_back(out);
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        r = run_with_input(qv7(), args, *c.data, {tmp_env()}, 60);
      }
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      // The report names the input as given, not a copy of it.
      EXPECT_NE(r.out.find(fifo ? "] in.fifo\n" : "] stdin\n"), std::string::npos) << r.out;
      EXPECT_TRUE(restore(out) == *c.data);
      EXPECT_TRUE(tmp_.list().empty());
      ::unlink(out.c_str());
    }
  }

  // The reading commands take a container from a pipe as well.
  const std::string c = container("c.qv7");
  const std::string bytes = slurp(c);
  RunResult r = run_with_input(qv7(), {"integrity", "/dev/stdin"}, bytes, {tmp_env()}, 60);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("/dev/stdin: integrity OK  (sha256 "), std::string::npos) << r.out;
  r = run_with_input(qv7(), {"info", "/dev/stdin"}, bytes, {tmp_env()}, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("integrity   : SHA-256 trailer present\n"), std::string::npos) << r.out;
  r = run_with_input(qv7(), {"decompress", "/dev/stdin", out_ / "back"}, bytes, {tmp_env()}, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(slurp(out_ / "back") == log);
  EXPECT_TRUE(tmp_.list().empty());
}

TEST_F(SpecialFiles, OutputsThatAreNotRegularFilesAreWrittenInPlace) {
  const std::string log = slurp(sample());
  const std::string c = container("c.qv7");
  const std::string framed = container("f.qv7", {"--stream", "--chunk-lines", "500"});

  for (const std::string& input : {c, framed}) {
    SCOPED_TRACE(input);
    // A FIFO receives the bytes and stays a FIFO.
    const std::string f = out_ / "out.fifo";
    ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
    {
      FifoReader reader(f);
      RunResult r = run_qv7({"decompress", input, f}, {tmp_env()});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(reader.take() == log);
    }
    EXPECT_TRUE(is_kind(f, S_IFIFO));
    ::unlink(f.c_str());

    // A name of an open descriptor: the bytes go down the program's own
    // standard output, ahead of its report.
    RunResult r = run_qv7({"decompress", input, "/dev/fd/1"}, {tmp_env()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.substr(0, log.size()) == log);
    // ... also when that descriptor is a file the caller opened: the bytes
    // and then the report, one after the other, nothing overwritten.
    const std::string redirected = in_ / "redirected";
    int fd = ::open(redirected.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    int st = wait_for(spawn(qv7(), {"decompress", input, "/dev/stdout"}, {tmp_env()}, fd), 60);
    ::close(fd);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const std::string got = slurp(redirected);
    EXPECT_TRUE(got.substr(0, log.size()) == log);
    EXPECT_NE(got.find("] decompressed -> /dev/stdout", log.size()), std::string::npos) << got.substr(log.size());
    ::unlink(redirected.c_str());

    // A link keeps being a link; its target gets the bytes (and is made when
    // missing).
    for (bool dangling : {false, true}) {
      const std::string target = out_ / "target.log", link = out_ / "link.log";
      if (!dangling) spit(target, "old contents\n");
      ASSERT_EQ(::symlink("target.log", link.c_str()), 0);
      r = run_qv7({"decompress", input, link}, {tmp_env()});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(is_kind(link, S_IFLNK)) << dangling;
      EXPECT_TRUE(exists(target) && slurp(target) == log) << dangling;
      ::unlink(link.c_str());
      ::unlink(target.c_str());
    }
  }

  // Compression writes into a FIFO the same way.
  const std::string f = out_ / "c.fifo";
  ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
  std::string written;
  {
    FifoReader reader(f);
    RunResult r = run_qv7({"compress", "log", sample(), f, "--preset", "1"}, {tmp_env()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    written = reader.take();
  }
  EXPECT_TRUE(is_kind(f, S_IFIFO));
  ::unlink(f.c_str());
  spit(out_ / "from-fifo.qv7", written);
  EXPECT_TRUE(restore(out_ / "from-fifo.qv7") == log);

  // A character device (a null device of the test's own, where the system
  // lets one be made) stays a device.
  const std::string dev = out_ / "null";
  if (::mknod(dev.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    RunResult r = run_qv7({"decompress", c, dev}, {tmp_env()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(is_kind(dev, S_IFCHR));
    ::unlink(dev.c_str());
  }
  std::vector<std::string> left = out_.list();
  EXPECT_EQ(left, (std::vector<std::string>{"c.qv7", "f.qv7", "from-fifo.qv7"}));
  EXPECT_TRUE(tmp_.list().empty());
}

// Polls until `dir` holds an entry whose name contains `part`.
bool appears(const TempDir& dir, const std::string& part, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 2) {
    for (const auto& n : dir.list())
      if (n.find(part) != std::string::npos) return true;
    usleep(2000);
  }
  return false;
}

TEST_F(SpecialFiles, SignalsLeaveNoTemporaryFiles) {
  struct Case {
    std::vector<std::string> words;  // IN and OUT are appended
    std::vector<std::string> extra;
    int sig;
    bool in_tmp;  // where the temporary file shows: TMPDIR, or beside the output
  };
  const Case cases[] = {
      {{"compress", "log"}, {"--stream", "--chunk-lines", "1000", "--preset", "1"}, SIGTERM, false},
      {{"compress", "auto"}, {"--stream", "--chunk-lines", "1000", "--preset", "1"}, SIGINT, false},
      {{"compress", "auto"}, {"--preset", "1"}, SIGTERM, true},
      {{"compress", "auto"}, {"--preset", "1"}, SIGHUP, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back() + " " + std::to_string(c.sig));
    // The input comes from a FIFO the test keeps open, so the program is
    // surely mid-way, blocked on its input, when the signal comes. It is
    // longer than the head that the codec choice holds.
    const std::string f = in_ / "in.fifo";
    ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
    std::vector<std::string> args = c.words;
    args.push_back(f);
    args.push_back(out_ / "o.qv7");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    {
      FifoWriter w(f, log_lines(80000), /*keep_open=*/true);
      int pid = spawn(qv7(), args, {tmp_env()});
      EXPECT_TRUE(appears(c.in_tmp ? tmp_ : out_, c.in_tmp ? "qv7-" : ".tmp", 20000));
      // Let it read what there is.
      usleep(200000);
      kill(pid, c.sig);
      int st = wait_for(pid, 30);
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.sig) << st;
    }
    ::unlink(f.c_str());
    EXPECT_TRUE(out_.list().empty());
    EXPECT_TRUE(tmp_.list().empty());
  }
}

TEST_F(SpecialFiles, InterruptedDecompressionLeavesNothing) {
  // A framed container that takes a while to restore. The signal may come
  // too late for a fast machine; the input then grows and the run is tried
  // again.
  const std::string in = in_ / "big.log";
  const std::string c = in_ / "big.qv7";
  for (size_t lines = 200000; lines <= 1600000; lines *= 2) {
    spit(in, log_lines(lines));
    RunResult r = run_qv7(
        {"compress", "log", in, c, "--stream", "--chunk-lines", "50000", "--backend", "zstd", "--preset", "1"},
        {tmp_env()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string out = out_ / "big.out";
    int pid = spawn(qv7(), {"decompress", c, out}, {tmp_env()});
    bool seen = appears(out_, ".tmp", 60000);
    kill(pid, SIGTERM);
    int st = wait_for(pid, 60);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
      ::unlink(out.c_str());
      continue;  // finished before the signal
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
    EXPECT_TRUE(out_.list().empty());
    EXPECT_TRUE(tmp_.list().empty());
    return;
  }
  ADD_FAILURE() << "decompression always finished before the signal";
}

// Runs the program with a standard output whose reader is gone.
RunResult run_closed_stdout(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ::close(p[0]);
  int e[2];
  if (pipe2(e, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int pid = spawn(qv7(), args, env, p[1], e[1]);
  ::close(p[1]);
  ::close(e[1]);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(e[0], buf, sizeof buf)) > 0) r.err.append(buf, size_t(n));
  ::close(e[0]);
  int st = wait_for(pid, 60);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

TEST_F(SpecialFiles, ClosedStandardOutputEndsTheCommandCleanly) {
  const std::string c = container("c.qv7");
  const std::string framed = container("f.qv7", {"--stream", "--chunk-lines", "500"});
  const std::vector<std::vector<std::string>> commands = {
      {"integrity", c},
      {"integrity", framed},
      {"compress", "auto", sample(), out_ / "o.qv7", "--preset", "1"},
      {"compress", "log", sample(), out_ / "o.qv7", "--stream", "--preset", "1"},
      {"verify", "log", sample(), "--preset", "1"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = run_closed_stdout(args, {tmp_env()});
    // An ordinary failure status, not a death by SIGPIPE.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("error: cannot write to standard output (Broken pipe)"), std::string::npos) << r.err;
    EXPECT_TRUE(tmp_.list().empty());
    for (const auto& n : out_.list()) EXPECT_TRUE(n == "c.qv7" || n == "f.qv7" || n == "o.qv7") << n;
    ::unlink((out_ / "o.qv7").c_str());
  }
}

TEST_F(SpecialFiles, FetchWithItsReaderGoneRemovesTheSpill) {
  // The body arrives only once the test has read the first report line and
  // closed its end of the pipe: the next line can no longer be written.
  const std::string body = slurp(sample());
  std::atomic<bool> go{false};
  LoopbackServer server;
  server.on("/data", [&](int fd, const std::string&) {
    LoopbackServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + body.substr(0, 1000));
    for (int i = 0; i < 3000 && !go; ++i) usleep(10000);
    LoopbackServer::send_all(fd, body.substr(1000));
  });
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const std::string out = out_ / "o.qv7";
  int pid = spawn(qv7(), {"fetch", server.url("/data"), out, "--preset", "1"}, {tmp_env()}, p[1]);
  ::close(p[1]);
  std::string first;
  char ch;
  while (::read(p[0], &ch, 1) == 1 && ch != '\n') first += ch;
  ::close(p[0]);
  EXPECT_NE(first.find("downloading to a temp file"), std::string::npos) << first;
  go = true;
  int st = wait_for(pid, 60);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
  EXPECT_TRUE(out_.list().empty());
  EXPECT_TRUE(tmp_.list().empty());

  // An output with no directory to spill beside (a descriptor) spills into
  // the temporary directory, and the container goes down standard output.
  go = true;
  RunResult r = run_qv7({"fetch", server.url("/data"), "/dev/fd/1", "--preset", "1"}, {tmp_env()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(kMagic), std::string::npos);
  EXPECT_TRUE(tmp_.list().empty());
}

TEST_F(SpecialFiles, IntegrityNeedsNoTemporarySpace) {
  // A temporary directory that cannot take a file is no verdict on the
  // container: the check needs none.
  const std::string c = container("c.qv7");
  const std::string framed = container("f.qv7", {"--stream", "--chunk-lines", "500"});
  for (const std::string& input : {c, framed}) {
    RunResult r = run_qv7({"integrity", input}, {"TMPDIR=" + (in_ / "missing")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(input + ": integrity OK  (sha256 "), std::string::npos) << r.out;
  }
  // A container that cannot be read is an error of its own, not a verdict.
  RunResult r = run_qv7({"integrity", out_.path()}, {tmp_env()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find("INTEGRITY FAIL"), std::string::npos) << r.err;
}

TEST_F(SpecialFiles, CutContainersAreRefused) {
  const std::string trailer_of_empty =
      std::string("\xe3\xb0\xc4\x42\x98\xfc\x1c\x14\x9a\xfb\xf4\xc8\x99\x6f\xb9\x24"
                  "\x27\xae\x41\xe4\x64\x9b\x93\x4c\xa4\x95\x99\x1b\x78\x52\xb8\x55",
                  32) +
      std::string("\xA1\x53\x36\x01", 4);
  struct Case {
    std::string bytes;
    std::string message;  // empty: restores as an empty file
  };
  const Case cases[] = {
      // RAW xz and a backend read as xz, cut after the header.
      {kMagic + std::string("\xff\x00", 2), "corrupt backend stream (EOFError)"},
      {kMagic + std::string("\xff\x07", 2), "corrupt backend stream (EOFError)"},
      {kMagic + std::string("\xff\x00", 2) + trailer_of_empty, "corrupt backend stream (EOFError)"},
      // Stored RAW: without a trailer nothing tells it from a cut file.
      {kMagic + std::string("\xff\x02", 2), "truncated raw container"},
      {kMagic + std::string("\xff\x02", 2) + trailer_of_empty, ""},
      {kMagic + std::string("\xff\x01", 2), "corrupt zstd stream"},
  };
  const std::string out = out_ / "out";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    spit(in_ / "cut.qv7", k.bytes);
    spit(out, "previous contents\n");
    RunResult r = run_qv7({"decompress", in_ / "cut.qv7", out}, {tmp_env()});
    if (k.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(slurp(out), "");
      continue;
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: not a valid QV-7 file (QV7Error: " + k.message + ")\n");
    EXPECT_EQ(slurp(out), "previous contents\n");
  }

  // What the writer makes of an empty input restores as empty, by every
  // road.
  spit(in_ / "empty.log", "");
  const std::vector<std::vector<std::string>> roads = {
      {}, {"--backend", "zstd"}, {"--stream"}, {"--stream", "--backend", "zstd"}};
  for (const auto& extra : roads) {
    std::vector<std::string> args{"compress", "log", in_ / "empty.log", out_ / "e.qv7", "--preset", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run_qv7(args, {tmp_env()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    spit(out, "previous contents\n");
    r = run_qv7({"decompress", out_ / "e.qv7", out}, {tmp_env()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out), "");
    r = run_qv7({"integrity", out_ / "e.qv7"}, {tmp_env()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

}  // namespace
}  // namespace qv7::test
