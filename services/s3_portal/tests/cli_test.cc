// The s3_portal program: usage errors, refusals before any banner, the two
// banner lines and the stop on an interrupt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fcntl.h>
#include <thread>

#include "http_client.h"
#include "test_util.h"

namespace qv7::s3_portal {
namespace {

const std::string kProgram = std::string(QV7_BIN_DIR) + "/s3_portal";
const std::vector<std::string> kNoKeys = {"QV7_S3_ACCESS_KEY=", "QV7_S3_SECRET_KEY="};

// Each case runs the program once. Status 2 marks a command line that cannot be parsed, status 1 a
// well-formed one whose settings are refused.
TEST(S3PortalCli, RefusalsAndUsage) {
  test::TempDir root, cache;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    const char* err;  // a piece of standard error
  } cases[] = {
      {{}, kNoKeys, 2, "the following arguments are required: cmd"},
      {{"serve"}, kNoKeys, 2, "the following arguments are required: root"},
      {{"serve", root.path(), "--port", "x"}, kNoKeys, 2, "invalid int value"},
      {{"serve", root.path(), "--bogus", "1"}, kNoKeys, 2, "unrecognized arguments"},
      {{"serve", root.path(), "--host", "0.0.0.0", "--cache", cache.path(), "--port", "0"}, kNoKeys, 1,
       "refusing to bind non-loopback host without credentials"},
      {{"serve", root.path(), "--access-key", "AK", "--cache", cache.path(), "--port", "0"}, kNoKeys, 1,
       "access_key and secret_key must be set together"},
      {{"serve", root.path(), "--cache", cache.path(), "--port", "0"}, {"QV7_S3_ACCESS_KEY=", "QV7_S3_SECRET_KEY=S"},
       1, "access_key and secret_key must be set together"},
  };
  for (const auto& c : cases) {
    test::RunResult r = test::run(kProgram, c.args, c.env, 30);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Empty standard output shows that the refusal came before any banner was printed.
    EXPECT_EQ(r.out, "") << r.out;
  }
  test::RunResult h = test::run(kProgram, {"serve", "--help"}, {}, 30);
  EXPECT_EQ(h.status, 0);
  // The match includes the column spacing of the help text, so a change of layout fails here too.
  EXPECT_NE(h.out.find("--host HOST           bind address; non-loopback requires credentials"), std::string::npos);
  EXPECT_NE(test::run(kProgram, {"-h"}, {}, 30).out.find("read-only S3 API over the QV-7 cold tier"), std::string::npos);
}

// Starts the program, reads its two banner lines, runs `check` with the
// first, then interrupts it and expects the stop notice and status 0.
void serve_and_stop(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::function<void(const std::string&, const std::string&)>& check) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child writes to out[1]. This process closes its own copy straight after, because while
  // that stays open the last read loop would never see the end of the output.
  const int pid = test::spawn(kProgram, args, env, out[1], -1);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // One read may bring half a line or both lines, so newlines are counted, not reads. The end of
  // the output or the deadline also ends the loop.
  while (std::count(text.begin(), text.end(), '\n') < 2 && std::chrono::steady_clock::now() < deadline) {
    ssize_t k = ::read(out[0], buf, sizeof buf);
    if (k <= 0) break;
    text.append(buf, size_t(k));
  }
  const auto lines = test::lines_of(text);
  ASSERT_GE(lines.size(), 2u) << text;
  // The server is still running here, so check may send it requests.
  check(lines[0], lines[1]);
  ::kill(pid, SIGINT);
  const int st = test::wait_for(pid, 30);
  // What the child wrote before it exited stays in the pipe and can be read after the wait. It is
  // added to the banner text so that the ending can be tested as a whole.
  while (true) {
    ssize_t k = ::read(out[0], buf, sizeof buf);
    if (k <= 0) break;
    text.append(buf, size_t(k));
  }
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_TRUE(text.ends_with("\n\nstopped\n")) << text;
}

TEST(S3PortalCli, ServeBannersAndInterrupt) {
  test::TempDir root, cache;
  test::spit(root / "a.txt", "abc");
  serve_and_stop({"serve", root.path(), "--port", "0", "--cache", cache.path(), "--bucket", "cold"}, kNoKeys,
                 [&](const std::string& l1, const std::string& l2) {
                   // Port 0 lets the system choose a free port, so the real number has to be read
                   // from the banner. Everything before it must match exactly, and stoi stops at
                   // the first character that is no digit.
                   const std::string pre = "QV-7 S3 gateway: bucket 'cold' over " + root.path() + " at http://127.0.0.1:";
                   ASSERT_EQ(l1.rfind(pre, 0), 0u) << l1;
                   const int port = std::stoi(l1.substr(pre.size()));
                   EXPECT_NE(port, 0);
                   EXPECT_TRUE(l1.ends_with(" (auth=OFF (anonymous, loopback only))")) << l1;
                   EXPECT_EQ(l2, "  DuckDB: CREATE SECRET (TYPE S3, KEY_ID ..., SECRET ..., ENDPOINT '127.0.0.1:" +
                                     std::to_string(port) + "', USE_SSL false, URL_STYLE 'path');");
                   // Fetching a file through the printed port shows that the banner names the port
                   // that really answers.
                   EXPECT_EQ(s3test::request(port, "GET", "/cold/a.txt").body, "abc");
                 });
  serve_and_stop({"serve", root.path(), "--port", "0", "--cache", cache.path(), "--host", "0.0.0.0"},
                 {"QV7_S3_ACCESS_KEY=AK", "QV7_S3_SECRET_KEY=SK"}, [&](const std::string& l1, const std::string& l2) {
                   EXPECT_TRUE(l1.ends_with(" (auth=SigV4)")) << l1;
                   EXPECT_NE(l2.find("ENDPOINT '0.0.0.0:"), std::string::npos) << l2;
                   // The DuckDB line must keep its dots in place of the key id, even when one is
                   // configured.
                   EXPECT_EQ(l2.find("AK"), std::string::npos);
                 });
}

}  // namespace
}  // namespace qv7::s3_portal
