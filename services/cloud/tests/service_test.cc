// The object-store service over real sockets: raw HTTP for the exact cases,
// curl, awscli and s3cmd as outside clients, and the qv7-cloud program.
#include "qv7/cloud/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "qv7/common/errors.h"
#include "mismatch_codec.h"
#include "qv7/common/pyfmt.h"
#include "qv7/container/registry.h"
#include "qv7/s3/sigv4.h"
#include "test_util.h"

namespace {

using qv7::Json;
using qv7::cloud::CloudService;
using qv7::cloud::ServiceOptions;
using qv7::test::RunResult;
using qv7::test::TempDir;
using qv7::test::slurp;
using qv7::test::spit;

const std::string kData = QV7_TEST_DATA_DIR;
const std::string kProgram = std::string(QV7_BIN_DIR) + "/qv7-cloud";
constexpr const char* kAccess = "AKTESTCLOUD";
constexpr const char* kSecret = "cloud-secret-for-tests";

std::string data(const std::string& name) { return slurp(kData + "/" + name); }

// ---- A raw HTTP client -------------------------------------------------------

struct Reply {
  // Stays 0 when no complete head arrives, because Conn::reply() then returns a default Reply. A
  // timeout or a dropped connection therefore shows up as a status mismatch, not as an exception.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string head;  // status line and header lines as received

  // Returns the first match, with the name compared in any case. An absent header is nullopt,
  // which compares unequal to every string, so tests can put the result straight into EXPECT_EQ.
  // Repeated headers are invisible here; use count() for those.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return std::nullopt;
  }
  // Counts repeats that header() would hide. Tests use it to show that a reply carries
  // Content-Type exactly once.
  size_t count(std::string_view name) const {
    size_t n = 0;
    for (const auto& [k, v] : headers) n += strcasecmp(k.c_str(), std::string(name).c_str()) == 0;
    return n;
  }
  Json json() const { return Json::parse(body); }
};

// One client connection that can carry several requests in turn. Whatever fill() receives goes
// into buf_, and reply() cuts one answer off the front, so bytes of a following answer survive
// until the next call. The object owns fd_ and closes it in the destructor; keep it uncopied,
// since a copy would close the same descriptor again.
class Conn {
 public:
  // A failed connect does not throw. It leaves fd_ negative and ok_ false; send() then gives up at
  // once, while reply() waits out its whole timeout, because poll() ignores a negative descriptor.
  // Ask ok() first where a connection may fail.
  explicit Conn(int port, const char* host = "127.0.0.1") {
    fd_ = qv7::test::connect_tcp(port, host);
    ok_ = fd_ >= 0;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Loops because one ::send may take only part of a large body. MSG_NOSIGNAL matters when the
  // service refuses a request early and closes: without it the next write could raise SIGPIPE and
  // end the whole test process. A write error is dropped silently, since the refusal may still be
  // there to read.
  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t k = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (k <= 0) return;
      s.remove_prefix(size_t(k));
    }
  }
  // Closes the sending half only, so the service sees the end of input in the middle of a body
  // while this side can still read an answer.
  void shut_write() { ::shutdown(fd_, SHUT_WR); }
  // One reply; `head_only` for a HEAD request (no body follows).
  Reply reply(bool head_only = false, int ms = 60000) {
    // Reads until the blank line that ends the head, then takes as many body bytes as
    // Content-Length names. The timeout applies to each wait for data, not to the whole reply.
    // Chunked answers are not decoded: without Content-Length the body is left empty.
    Reply r;
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill(ms)) return r;
    size_t end = buf_.find("\r\n\r\n");
    r.head = buf_.substr(0, end);
    // Removes the head and its four terminating bytes. Body bytes that came in the same read stay
    // at the front of buf_.
    buf_.erase(0, end + 4);
    size_t line_end = r.head.find("\r\n");
    std::string status_line = r.head.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the version takes 8 characters and a space follows, so the code is the
    // three characters from index 9. The line must hold at least 12 characters for that; a shorter
    // one leaves the status at 0.
    if (status_line.size() >= 12) r.status = std::stoi(status_line.substr(9, 3));
    // The cut at `end` also removed the last header's line ending. A head made of a status line
    // alone thus has no "\r\n" at all, and the last header line runs to the end of the string;
    // both cases are handled by falling back to r.head.size().
    size_t pos = line_end == std::string::npos ? r.head.size() : line_end + 2;
    while (pos < r.head.size()) {
      size_t e = r.head.find("\r\n", pos);
      if (e == std::string::npos) e = r.head.size();
      std::string line = r.head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), v);
      }
      pos = e + 2;
    }
    // An interim 100 has no body, so the real answer follows directly in the stream. The recursion
    // reads it and drops the interim head, which means Reply::head describes the final answer
    // alone.
    if (r.status == 100) return reply(head_only, ms);
    size_t length = 0;
    if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
    // A HEAD answer names the length of the body that GET would send, yet sends none. Waiting for
    // those bytes would block until the timeout, or swallow the start of the next reply.
    if (head_only) length = 0;
    while (buf_.size() < length)
      if (!fill(ms)) break;
    // If the peer closed or stalled, buf_ may hold less than the declared length. The body is then
    // simply shorter, and comparing it with the expected text exposes that.
    r.body = buf_.substr(0, std::min(length, buf_.size()));
    buf_.erase(0, r.body.size());
    return r;
  }
  // Whether the peer closed (nothing more arrives within `ms`).
  bool closed(int ms = 3000) {
    // Drains input until fill() fails, then uses eof_ to tell the two reasons apart: the peer
    // ended the connection, or nothing came for `ms`. Each arrival starts a new wait, so the total
    // time can exceed `ms`.
    while (fill(ms)) {
    }
    return eof_;
  }
  // Bytes that arrived and were not part of a reply.
  std::string leftover(int ms = 300) {
    // Returns once the line has been quiet for `ms`, so the call costs at least that long while
    // the peer keeps the connection open. The bytes stay in buf_ and a later reply() would still
    // see them.
    while (fill(ms)) {
    }
    return buf_;
  }

 private:
  // Waits once and reads once, up to 64 KiB. False means either a timeout, with eof_ untouched, or
  // the end of the connection; a receive error such as a reset is treated as an end too.
  bool fill(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char tmp[65536];
    ssize_t k = ::recv(fd_, tmp, sizeof tmp, 0);
    if (k <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, size_t(k));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  bool eof_ = false;
  std::string buf_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string request_text(const std::string& method, const std::string& target, const Headers& headers = {},
                         std::optional<std::string> body = std::nullopt) {
  std::string s = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) s += k + ": " + v + "\r\n";
  if (body) s += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  s += "\r\n";
  if (body) s += *body;
  return s;
}

// One request on a fresh connection, closed on return. Use Conn directly when a test needs several
// requests on one connection, malformed framing or a look at how the connection ends.
Reply call(int port, const std::string& method, const std::string& target, const Headers& headers = {},
           std::optional<std::string> body = std::nullopt) {
  Conn c(port);
  c.send(request_text(method, target, headers, body));
  return c.reply(method == "HEAD");
}

// The exact error document the service is expected to send. Both strings go in unescaped, so a
// caller whose text holds XML special characters must pass it already escaped.
std::string xml_error(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
         "</Message></Error>";
}

// ---- Signing requests ------------------------------------------------------------

std::string amz_now() {
  // SigV4 times are in UTC, hence gmtime_r. The result takes 16 characters, 8 for the date, "T", 6
  // for the time and "Z", which with the terminator fits the 20-byte buffer.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The headers of a request signed with the test key pair. `path` is sent
// as it is; `query` must be in canonical order already.
Headers signed_headers(const std::string& method, const std::string& path, const std::string& query,
                       const std::string& payload_hash, const char* secret = kSecret,
                       const std::string& amz_date = amz_now()) {
  // Computes the signature over the method, path, query, payload hash and date, then returns just
  // the headers the caller has to add. The payload hash is whatever the caller declares and is not
  // compared with a body here, which lets tests sign a hash that does not fit what they send.
  qv7::s3::SignInput in;
  in.method = method;
  in.path = path;
  for (const std::string& piece : [&] {
         std::vector<std::string> out;
         size_t pos = 0;
         // `query` is const, so this condition only decides whether the loop is entered; the break
         // at the last piece ends it. An empty query gives no pieces instead of one empty piece,
         // which would sign a parameter that was never sent.
         while (!query.empty()) {
           size_t amp = query.find('&', pos);
           // For the last piece amp is npos, and the oversized count is clamped by substr to the
           // end of the string. For example "list-type=2&prefix=t" gives "list-type=2", then
           // "prefix=t".
           out.push_back(query.substr(pos, amp - pos));
           if (amp == std::string::npos) break;
           pos = amp + 1;
         }
         return out;
       }()) {
    size_t eq = piece.find('=');
    // A piece without "=" is signed as a name with an empty value. Nothing is percent-decoded or
    // encoded on the way, so the caller must pass the pieces in the form the signer expects.
    in.query.emplace_back(piece.substr(0, eq), eq == std::string::npos ? "" : piece.substr(eq + 1));
  }
  // These three headers take part in the signature, in lower case and sorted order as SigV4 asks.
  // The host value must equal the Host line that request_text() writes.
  in.headers = {{"host", "127.0.0.1"}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", amz_date}};
  in.payload_hash = payload_hash;
  qv7::s3::SignScope scope{amz_date, "us-east-1", "s3"};
  // Host is left out because request_text() already sends it. The order is relied on elsewhere:
  // tests rename element 0, the payload hash, and read the signature from element 2,
  // Authorization. Append further headers behind these.
  return {{"x-amz-content-sha256", payload_hash},
          {"x-amz-date", amz_date},
          {"Authorization", qv7::s3::authorization(kAccess, secret, scope, in)}};
}

// ---- Services under test -----------------------------------------------------------

struct Service {
  explicit Service(ServiceOptions o = {}) : svc(dir.path() + "/root", o) { url = svc.start(); }
  int port() const { return svc.port; }
  std::string root() const { return dir.path() + "/root"; }
  // Must stay declared before svc: members are built in declaration order and svc's constructor
  // takes its root from dir. Destruction runs the other way, so the service is gone before the
  // TempDir that holds its files.
  TempDir dir;
  CloudService svc;
  std::string url;
};

// Both halves are set because the service refuses a pair with one half missing.
ServiceOptions with_keys() {
  ServiceOptions o;
  o.access_key = kAccess;
  o.secret_key = kSecret;
  return o;
}

Json stats(int port) { return call(port, "GET", "/_qv7/stats").json(); }

// The machine's first non-loopback IPv4 address, or empty.
std::string outside_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
    // An interface may have no address at all, so the null test has to come before sa_family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char host[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, host, sizeof host);
    // Loopback is recognised by the text prefix "127.", which covers the whole 127.x.x.x range.
    // The first other address ends the loop through found.empty().
    if (std::string(host).rfind("127.", 0) != 0) found = host;
  }
  freeifaddrs(list);
  return found;
}

// Sorted because a directory iterator gives entries in no fixed order. It lists one level,
// subdirectories included, so stray temporary files beside the expected ones would show up in a
// comparison.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Lifecycle and command line ---------------------------------------------------------

TEST(CloudService, StartGuardAndKeyPair) {
  TempDir dir;
  struct Case {
    std::string host;
    bool keys;
    bool token;
    bool starts;
  } cases[] = {
      {"127.0.0.1", false, false, true}, {"localhost", false, false, true}, {"0.0.0.0", false, false, false},
      {"", false, false, false},         {"0.0.0.0", false, true, false},   {"0.0.0.0", true, false, true},
      {"127.0.0.2", false, false, false},
  };
  for (const auto& c : cases) {
    ServiceOptions o = c.keys ? with_keys() : ServiceOptions{};
    o.host = c.host;
    if (c.token) o.sql_token = "tok";
    CloudService svc(dir / "root", o);
    if (c.starts) {
      std::string url = svc.start();
      // The URL repeats the host as configured, not a resolved address, and svc.port holds the
      // port really bound once start() has returned.
      EXPECT_EQ(url, "http://" + c.host + ":" + std::to_string(svc.port)) << c.host;
      EXPECT_GT(svc.port, 0);
      svc.stop();
      svc.stop();  // a second stop does nothing
    } else {
      try {
        svc.start();
        // Reached only if start() did not throw. An exception of another type is not caught here
        // and fails the test by itself.
        ADD_FAILURE() << c.host << " started";
      } catch (const qv7::cloud::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "refusing to bind non-loopback host without credentials");
      }
      svc.stop();  // never started: nothing to do
    }
  }
  // Only one of the key pair: refused before anything is created.
  for (int which = 0; which < 2; ++which) {
    // Round 0 sets the secret key alone and round 1 the access key alone, so both halves of the
    // pair rule are covered.
    ServiceOptions o;
    (which ? o.access_key : o.secret_key) = "x";
    try {
      CloudService svc(dir / "never", o);
      ADD_FAILURE();
    } catch (const qv7::ValueError& e) {
      EXPECT_STREQ(e.what(), "access_key and secret_key must be set together");
    }
    EXPECT_FALSE(qv7::test::exists(dir / "never"));
  }
  // An empty access key counts as unset.
  ServiceOptions o;
  o.access_key = "";
  CloudService open(dir / "root", o);
  EXPECT_FALSE(open.verifier.has_value());
}

// Starts the program with `args`, waits for its banner and returns it.
struct Program {
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    // Standard output and error go to files instead of pipes: the program cannot block on a full
    // pipe, and a test can read both again at any time, even after the program has ended.
    out_path = dir / "out.txt";
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid = qv7::test::spawn(kProgram, args, env, fd, err);
    ::close(fd);
    ::close(err);
    // The wait ends in one of three states. With the banner complete, port is set. If the program
    // ended by itself, pid is -1 and status holds its exit code. After 30 seconds port is still 0
    // and the process still belongs to this object. Tests therefore assert port > 0 before they go
    // on.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = slurp(out_path);
      // The banner has three lines. Waiting for all three newlines before parsing avoids reading a
      // port number whose digits are only partly written.
      if (std::count(out.begin(), out.end(), '\n') >= 3) {
        size_t at = out.find("http://127.0.0.1:");
        port = std::stoi(out.substr(at + 17));
        return;
      }
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        // waitpid has reaped the child, so its number may be given to another process. Clearing
        // pid keeps the destructor from sending a signal to it.
        pid = -1;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Program() {
    // The test is essential: kill(-1, SIGKILL) would hit every process this user may signal. A pid
    // of -1 means the child has been reaped already.
    if (pid > 0) {
      kill(pid, SIGKILL);
      qv7::test::wait_for(pid, 10);
    }
  }
  // Interrupts the program and returns its exit status.
  int interrupt() {
    // Call this only while the program runs, that is after port was found and not twice, because
    // pid is passed to kill() without a test. The child is reaped here and pid cleared, so the
    // destructor does nothing more. An end by signal is reported as -1.
    kill(pid, SIGINT);
    int st = qv7::test::wait_for(pid, 30);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string out() const { return slurp(out_path); }
  std::string err() const { return slurp(dir / "err.txt"); }

  TempDir dir;
  std::string out_path;
  int pid = -1;
  int port = 0;
  int status = -1;  // when it ended by itself
};

TEST(CloudCommand, BannerServingAndInterrupt) {
  TempDir root;
  // Port 0 lets the system choose a free port, which Program reads back from the banner. The two
  // key variables are set but empty; the banner below says S3 auth=OFF, so empty values count as
  // unset.
  Program p({"serve", root / "store", "--port", "0", "--bucket", "data"},
            {"QV7_CLOUD_TOKEN=from-env", "QV7_CLOUD_ACCESS_KEY=", "QV7_CLOUD_SECRET_KEY="});
  ASSERT_GT(p.port, 0) << p.err();
  std::string url = "http://127.0.0.1:" + std::to_string(p.port);
  EXPECT_EQ(p.out(), "QV-7 cloud: bucket 'data' over " + (root / "store") + " at " + url +
                         " (S3 auth=OFF (loopback only), SQL auth=bearer)\n"
                         "  PUT  s3://data/<key>   (writes land compressed+verified)\n"
                         "  POST /sql  {\"sql\": \"SELECT ... FROM <key> WHERE ... LIMIT ...\"}\n");
  // The token from the environment guards /sql.
  EXPECT_EQ(call(p.port, "POST", "/sql", {}, "{}").status, 401);
  // The pair of statuses shows where the token is tested. With a wrong or missing token the answer
  // is 401 whatever the body; with the right one the request gets as far as the body, and "{}" is
  // refused with 400.
  EXPECT_EQ(call(p.port, "POST", "/sql", {{"Authorization", "Bearer from-env"}}, "{}").status, 400);
  EXPECT_EQ(p.interrupt(), 0) << p.err();
  std::string out = p.out();
  // "\nstopped\n" is 9 characters, so this compares the very end of the output and also demands
  // that the word stands on a line of its own.
  EXPECT_EQ(out.substr(out.size() - 9), "\nstopped\n") << out;
}

TEST(CloudCommand, OptionsAndRefusals) {
  TempDir dir;
  {
    // An option wins over its variable; with keys the banner says SigV4.
    Program p({"serve", dir / "a", "--port", "0", "--sql-token", "opt", "--access-key", "k", "--secret-key", "s"},
              {"QV7_CLOUD_TOKEN=env"});
    ASSERT_GT(p.port, 0) << p.err();
    EXPECT_NE(p.out().find("(S3 auth=SigV4, SQL auth=bearer)"), std::string::npos);
    EXPECT_EQ(call(p.port, "POST", "/sql", {{"Authorization", "Bearer env"}}, "{}").status, 401);
    EXPECT_EQ(call(p.port, "POST", "/sql", {{"Authorization", "Bearer opt"}}, "{}").status, 400);
    // Secrets never appear in what the program prints.
    EXPECT_EQ(p.out().find("opt"), std::string::npos);
    EXPECT_EQ(p.interrupt(), 0) << p.err();
  }
  // Exit status 2 with a usage text stands for a command line that could not be understood, and 1
  // for one that was understood but whose values were refused. A non-numeric port such as "x9"
  // belongs to the first kind.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err_has;
  } cases[] = {
      {{}, {}, 2, "usage:"},
      {{"serve"}, {}, 2, "usage:"},
      {{"serve", dir / "b", "--port", "x9"}, {}, 2, "usage:"},
      {{"run", dir / "b"}, {}, 2, "usage:"},
      {{"serve", dir / "b", "--nope"}, {}, 2, "usage:"},
      {{"serve", dir / "b", "--access-key", "k"}, {}, 1, "access_key and secret_key must be set together"},
      {{"serve", dir / "c", "--host", "0.0.0.0", "--port", "0"}, {}, 1,
       "refusing to bind non-loopback host without credentials"},
      {{"serve", dir / "b", "--port", "0"}, {"QV7_CLOUD_MAX_PUT_MB=lots"}, 1, "ValueError"},
  };
  for (const auto& c : cases) {
    RunResult r = qv7::test::run(kProgram, c.args, c.env, 60);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    // A refused start prints nothing on standard output, so a script waiting for the banner cannot
    // mistake an error for it.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(qv7::test::exists(dir / "b"));
  RunResult help = qv7::test::run(kProgram, {"serve", "--help"}, {}, 60);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("bind address; non-loopback requires credentials"), std::string::npos);
}

TEST(CloudCommand, PortOutsideTheRange) {
  TempDir dir;
  // The two values lie one step outside the valid range 0 to 65535 at either end. Unlike "x9" they
  // parse as numbers, so the answer is a ValueError with status 1 and not the usage text.
  for (const char* port : {"-1", "65536"}) {
    RunResult r = qv7::test::run(kProgram, {"serve", dir / "s", "--port", port}, {}, 60);
    EXPECT_EQ(r.status, 1) << port;
    EXPECT_EQ(r.err, "ValueError: port must be 0-65535\n") << port;
    EXPECT_EQ(r.out, "") << port;
  }
  EXPECT_FALSE(qv7::test::exists(dir / "s"));
}

TEST(CloudCommand, PutBodyLimitFromEnvironment) {
  TempDir dir;
  // The spaces round the number are deliberate and must be tolerated. The unit is 1048576 bytes,
  // so a value of 1 puts the limit between the two body sizes sent below.
  Program p({"serve", dir / "s", "--port", "0"}, {"QV7_CLOUD_MAX_PUT_MB= 1 "});
  ASSERT_GT(p.port, 0) << p.err();
  // Exactly the limit is read; one byte more is refused before the body.
  Reply big = call(p.port, "PUT", "/qv7/big", {}, std::string(1048577, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, xml_error("EntityTooLarge", "body"));
  Reply fits = call(p.port, "PUT", "/qv7/fits", {}, std::string(1048576, 'a'));
  EXPECT_EQ(fits.status, 200) << fits.body;
  EXPECT_EQ(fits.header("x-qv7-original-bytes"), "1048576");
  EXPECT_EQ(p.interrupt(), 0) << p.err();
}

// ---- Dispatch ------------------------------------------------------------------------------

TEST(CloudDispatch, RoutesInFixedOrder) {
  Service s;
  // The object is stored under the key "a/b" with a literal slash. The rows with %2F read it back,
  // which shows that both spellings name one key.
  ASSERT_EQ(call(s.port(), "PUT", "/qv7/a/b", {}, "ab\n").status, 200);
  const std::string listing_head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult";
  // body_has is compared as a prefix, so an empty string accepts any body and listing_head accepts
  // any listing. Rows worth knowing: DELETE on the bare bucket lists it and deletes nothing;
  // "/qv7%2Fa/b" works, so the path is decoded before bucket and key are split; "?SELECT" in
  // capitals is no select request; and "/sql" matches exactly, neither with a trailing slash nor
  // in capitals.
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
    int status;
    std::string body_has;
  } cases[] = {
      {"GET", "/", {}, 404, xml_error("NoSuchBucket", "")},
      {"GET", "/other/k", {}, 404, xml_error("NoSuchBucket", "other")},
      {"GET", "/qv7", {}, 200, listing_head},
      {"GET", "/qv7/", {}, 200, listing_head},
      {"GET", "//qv7", {}, 200, listing_head},
      {"PUT", "/qv7", std::string("ignored"), 200, listing_head},
      {"DELETE", "/qv7", {}, 200, listing_head},
      {"POST", "/qv7?delete", std::string(), 200, listing_head},
      {"GET", "/qv7/a%2Fb", {}, 200, "ab\n"},
      {"GET", "/qv7%2Fa/b", {}, 200, "ab\n"},
      {"POST", "/qv7/k", std::string(), 405, xml_error("MethodNotAllowed", "POST")},
      {"POST", "/qv7/k?SELECT", std::string(), 405, xml_error("MethodNotAllowed", "POST")},
      {"GET", "/qv7/a/b?select", {}, 200, "ab\n"},
      {"GET", "/qv7/../x", {}, 403, xml_error("AccessDenied", "invalid key")},
      {"POST", "/qv7/..%2Fx?select", std::string(), 403, xml_error("AccessDenied", "invalid key")},
      {"GET", "/sql", {}, 405, "{\"error\": \"POST /sql\"}"},
      {"PUT", "/sql", std::string("x"), 405, "{\"error\": \"POST /sql\"}"},
      {"GET", "/sql/", {}, 404, xml_error("NoSuchBucket", "sql")},
      {"POST", "/SQL", std::string(), 404, xml_error("NoSuchBucket", "SQL")},
      {"GET", "/_qv7", {}, 404, xml_error("NoSuchBucket", "_qv7")},
      {"PUT", "/qv7/x", std::string("1"), 200, ""},
      {"DELETE", "/qv7/never-there", {}, 204, ""},
  };
  for (const auto& c : cases) {
    Reply r = call(s.port(), c.method, c.target, {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    // Position 0 makes this a prefix match; a hit further inside the body would not pass.
    EXPECT_EQ(r.body.find(c.body_has), 0u) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.count("Content-Type"), 1u);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  }
  // HEAD: the headers of the same GET, Content-Length included, and no body.
  for (const char* target : {"/sql", "/other/k", "/qv7/a/b"}) {
    // The three requests of a round share one connection on purpose. Were a HEAD answer followed
    // by body bytes, they would sit in front of the stats reply, whose status line could then not
    // be read as 200.
    Conn c(s.port());
    c.send(request_text("GET", target));
    Reply get = c.reply();
    c.send(request_text("HEAD", target));
    Reply head = c.reply(true);
    EXPECT_EQ(head.status, get.status) << target;
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size())) << target;
    EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
    c.send(request_text("GET", "/_qv7/stats"));
    EXPECT_EQ(c.reply().status, 200) << "HEAD left a body behind on " << target;
  }
  // Other methods never reach the service.
  for (const char* m : {"PATCH", "OPTIONS"}) EXPECT_EQ(call(s.port(), m, "/qv7/a/b").status, 501);
}

TEST(CloudDispatch, BodiesLimitsAndTransferCodings) {
  Service s;
  // /sql and select share the POST limit: exactly 1 MiB is read.
  std::string mib(1048576, ' ');
  EXPECT_EQ(call(s.port(), "POST", "/sql", {}, mib).status, 400);
  EXPECT_EQ(call(s.port(), "POST", "/sql", {}, mib + " ").status, 413);
  EXPECT_EQ(call(s.port(), "POST", "/qv7/k?select", {}, mib + " ").body, xml_error("EntityTooLarge", "body"));
  EXPECT_EQ(call(s.port(), "PUT", "/_qv7/stats", {}, std::string(3, 'x')).status, 200);

  // A chunked PUT is decoded and stored.
  {
    Conn c(s.port());
    // The chunks carry "hello " and "world\n", 6 bytes each, so 12 bytes are stored. The second
    // size line has an extension after the semicolon, which must be skipped and must not end up in
    // the object.
    c.send("PUT /qv7/chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           "6\r\nhello \r\n6;ext=1\r\nworld\n\r\n0\r\n\r\n");
    Reply r = c.reply();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("x-qv7-original-bytes"), "12");
    EXPECT_EQ(call(s.port(), "GET", "/qv7/chunked").body, "hello world\n");
  }
  // A chunked POST over its limit, a broken chunk, and a transfer coding
  // without chunking are refused; nothing is stored.
  struct Case {
    // The requests are written out by hand because request_text() would add a Content-Length. In
    // the first, hexadecimal 100001 is 1048577, one byte over the POST limit; in the second, "zz"
    // is no hexadecimal size; the third gives neither chunking nor a length, so the end of its
    // body cannot be known.
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"POST /sql HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + std::string(1048577, 'x') +
           "\r\n0\r\n\r\n",
       413, xml_error("EntityTooLarge", "body")},
      {"PUT /qv7/bad HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400,
       xml_error("IncompleteBody", "malformed chunked body")},
      {"PUT /qv7/bad HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nxxxx", 411,
       xml_error("MissingContentLength", "content-length")},
  };
  for (const auto& c : cases) {
    Conn conn(s.port());
    conn.send(c.request);
    Reply r = conn.reply();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // The connection must end after such a refusal: the rest of the body is unread or has no known
    // end, and its bytes would otherwise be taken for the next request.
    EXPECT_TRUE(conn.closed());
  }
  EXPECT_EQ(call(s.port(), "GET", "/qv7/bad").status, 404);

  // Expect: 100-continue: the interim reply comes only when the body is
  // wanted; an oversized request is refused without it.
  {
    Conn c(s.port());
    c.send("PUT /qv7/cont HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // The client sends no body here, so the interim line is all that may arrive. leftover() waits
    // until the connection has been quiet for two seconds and compares every byte, so an early
    // final answer would fail the test too.
    EXPECT_EQ(c.leftover(2000), "HTTP/1.1 100 Continue\r\n\r\n");
  }
  {
    Conn c(s.port());
    // 2000000 is above the POST limit of 1048576 bytes and no body is ever sent, so the 413 has to
    // follow from the headers alone.
    c.send("POST /sql HTTP/1.1\r\nContent-Length: 2000000\r\nExpect: 100-continue\r\n\r\n");
    Reply r = c.reply();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.head.find("100 Continue"), std::string::npos);
  }
  // A body cut short by the peer is never stored.
  {
    Conn c(s.port());
    // Ten of the announced 100 bytes are sent before the sending half is shut, so the service
    // meets the end of input while it still expects 90.
    c.send("PUT /qv7/short HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly ten b");
    c.shut_write();
    // The result is not used. The call waits for the service to finish with this connection, so
    // that the GET below does not run ahead of it.
    c.closed();
  }
  EXPECT_EQ(call(s.port(), "GET", "/qv7/short").status, 404);
  // Of all the PUT requests above, only the chunked one was stored. The refused, the cut short and
  // the never completed uploads, and the PUT sent to the stats path, leave the counter alone.
  EXPECT_EQ(stats(s.port())["puts"], 1);
}

// ---- Authentication -------------------------------------------------------------------------

TEST(CloudAuth, SignaturesAndPayloadHashes) {
  Service s(with_keys());
  const std::string body = "a,b\n1,2\n";
  const std::string digest = qv7::s3::sha256_hex(body);
  // The same digest in capitals. The signature made over it is valid, so the refusal expected
  // below comes from the payload hash comparison, which respects case.
  std::string upper = digest;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));

  // Unsigned: refused before the bucket is looked at; an oversized body is
  // refused before authentication.
  EXPECT_EQ(call(s.port(), "GET", "/nobucket/k").body, xml_error("AccessDenied", "missing SigV4 Authorization header"));
  // The length is passed as a plain header with no body argument, so request_text() adds no second
  // Content-Length. The status is 413 and not 403 even though the request is unsigned.
  EXPECT_EQ(call(s.port(), "PUT", "/qv7/k", {{"Content-Length", "999999999999"}}).status, 413);
  // The stats and SQL endpoints are not S3 requests.
  EXPECT_EQ(call(s.port(), "GET", "/_qv7/stats").status, 200);

  // The rows run in order against one service. The first stores t.csv, the refused uploads that
  // follow must not change it, and a later GET expects the first body again. `declared` is what
  // gets signed while `body` is what gets sent, so a mismatch can be made on purpose; a GET sends
  // nothing and must therefore declare the hash of empty input.
  struct Case {
    std::string method, path, query;
    std::string body;
    std::string declared;  // signed x-amz-content-sha256
    const char* secret;
    int status;
    std::string reply_has;
  } cases[] = {
      {"PUT", "/qv7/t.csv", "", body, digest, kSecret, 200, ""},
      {"PUT", "/qv7/t.csv", "", body, upper, kSecret, 403, xml_error("AccessDenied", "payload hash mismatch")},
      {"PUT", "/qv7/t.csv", "", body + "x", digest, kSecret, 403, xml_error("AccessDenied", "payload hash mismatch")},
      {"PUT", "/qv7/u.csv", "", body, "UNSIGNED-PAYLOAD", kSecret, 200, ""},
      {"PUT", "/qv7/e.csv", "", body, "", kSecret, 200, ""},
      {"GET", "/qv7/t.csv", "", "", qv7::s3::sha256_hex(""), kSecret, 200, body},
      {"GET", "/qv7/t.csv", "", "", digest, kSecret, 403, xml_error("AccessDenied", "payload hash mismatch")},
      // A wrong signature wins over a wrong payload hash.
      {"PUT", "/qv7/t.csv", "", body + "x", digest, "wrong", 403, xml_error("AccessDenied", "signature mismatch")},
      {"GET", "/qv7", "list-type=2&prefix=t", "", "UNSIGNED-PAYLOAD", kSecret, 200, "<?xml"},
      {"GET", "/other", "", "", "UNSIGNED-PAYLOAD", kSecret, 404, xml_error("NoSuchBucket", "other")},
  };
  for (const auto& c : cases) {
    Headers h = signed_headers(c.method, c.path, c.query, c.declared, c.secret);
    std::string target = c.path + (c.query.empty() ? "" : "?" + c.query);
    // Only PUT rows send their body. For the others, `body` is ignored and no Content-Length is
    // sent.
    Reply r = call(s.port(), c.method, target, h, c.method == "PUT" ? std::optional<std::string>(c.body) : std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.method << " " << target << " " << c.declared << ": " << r.body;
    EXPECT_EQ(r.body.find(c.reply_has), 0u) << r.body;
  }
  // Header names are matched in any case; a repeated header counts by its
  // last value.
  {
    Headers h = signed_headers("PUT", "/qv7/v.csv", "", digest);
    // Changing the case of the name after signing does no harm, since the signature was computed
    // over the lower-case name.
    h[0].first = "X-Amz-Content-Sha256";
    Headers twice = h;
    // The extra header goes in front, so the signed digest is still the last value. Taking the
    // first value, or joining both, would give a text that was not signed, and the request would
    // fail.
    twice.insert(twice.begin(), {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"});
    EXPECT_EQ(call(s.port(), "PUT", "/qv7/v.csv", h, body).status, 200);
    EXPECT_EQ(call(s.port(), "PUT", "/qv7/v.csv", twice, body).status, 200);
  }
}

// The signed chunk framing of a streaming upload.
std::string aws_chunked(const std::vector<std::string>& chunks, const std::string& seed, const std::string& amz_date,
                        const char* secret = kSecret) {
  const std::string date = amz_date.substr(0, 8);
  // The SigV4 signing key is a chain of HMACs: "AWS4" plus the secret keys the date, and each
  // result keys the next step over region, service and "aws4_request". Region and service must
  // match the scope in signed_headers().
  std::string k = qv7::s3::hmac_sha256(std::string("AWS4") + secret, date);
  k = qv7::s3::hmac_sha256(qv7::s3::hmac_sha256(qv7::s3::hmac_sha256(k, "us-east-1"), "s3"), "aws4_request");
  // `seed` is the signature from the Authorization header. Each chunk signs the signature before
  // it, so chunks cannot be changed, dropped or reordered without breaking the chain from that
  // point on.
  std::string prev = seed, out;
  std::vector<std::string> all = chunks;
  // The empty chunk appended here ends the stream. It is signed like the others and comes out with
  // size 0.
  all.emplace_back();
  for (const std::string& data : all) {
    // The text to sign holds the algorithm name, the time, the scope, the previous signature, the
    // hash of empty input and the hash of this chunk's data, one to a line. Both sides must build
    // it byte for byte alike.
    std::string to_sign = "AWS4-HMAC-SHA256-PAYLOAD\n" + amz_date + "\n" + date + "/us-east-1/s3/aws4_request\n" + prev +
                          "\n" + qv7::s3::sha256_hex("") + "\n" + qv7::s3::sha256_hex(data);
    std::string raw = qv7::s3::hmac_sha256(k, to_sign), sig;
    for (unsigned char ch : raw) {
      static const char* digits = "0123456789abcdef";
      sig += digits[ch >> 4];
      sig += digits[ch & 15];
    }
    char size[32];
    // Chunk sizes are written in hexadecimal without a prefix: the first chunk of the test below
    // has 70001 bytes and becomes "11171", the second has 10 and becomes "a".
    std::snprintf(size, sizeof size, "%zx", data.size());
    out += std::string(size) + ";chunk-signature=" + sig + "\r\n" + data + "\r\n";
    prev = sig;
  }
  return out;
}

TEST(CloudAuth, StreamingUploadsAreDecodedAndVerified) {
  const std::string stream = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
  const std::vector<std::string> chunks = {std::string(70000, 'q') + "\n", "tail line\n"};
  const std::string payload = chunks[0] + chunks[1];
  // The framing has to be removed with and without credentials. A service without keys still
  // receives the framed body and must store the plain payload.
  for (bool keys : {true, false}) {
    Service s(keys ? with_keys() : ServiceOptions{});
    // One time for both steps: the headers and every chunk sign the same amz_date, and two calls
    // to amz_now() could fall in different seconds.
    const std::string amz = amz_now();
    Headers h = signed_headers("PUT", "/qv7/stream.log", "", stream, kSecret, amz);
    // Element 2 of the signed headers is Authorization, and "Signature=" is 10 characters long, so
    // this takes the hexadecimal signature that ends the value. It becomes the seed of the chunk
    // chain.
    std::string seed = h[2].second.substr(h[2].second.find("Signature=") + 10);
    h.emplace_back("Content-Encoding", "aws-chunked");
    h.emplace_back("x-amz-decoded-content-length", std::to_string(payload.size()));
    std::string framed = aws_chunked(chunks, seed, amz);
    Reply ok = call(s.port(), "PUT", "/qv7/stream.log", h, framed);
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(call(s.port(), "GET", "/qv7/stream.log", keys ? signed_headers("GET", "/qv7/stream.log", "", "UNSIGNED-PAYLOAD") : Headers{}).body,
              payload);
    // The refusals below turn on signatures, so they are tried only against the service with keys.
    if (!keys) continue;
    // A chunk changed after signing, a chain under another key and a cut
    // framing are all refused, and nothing is stored.
    struct Case {
      int status;
      std::string reply;
    } cases[] = {
        {403, xml_error("AccessDenied", "chunk signature mismatch")},
        {403, xml_error("AccessDenied", "chunk signature mismatch")},
        {400, xml_error("IncompleteBody", "malformed aws-chunked body")},
    };
    // `which` picks both the damage and the expected answer: 0 alters a data byte, 1 signs the
    // chunks with another secret, 2 cuts the stream. The request headers are correctly signed in
    // all three, so authentication of the headers passes and the chunk handling has to find the
    // fault.
    for (int which = 0; which < 3; ++which) {
      Headers bad = signed_headers("PUT", "/qv7/bad.log", "", stream, kSecret, amz);
      std::string bad_seed = bad[2].second.substr(bad[2].second.find("Signature=") + 10);
      bad.emplace_back("Content-Encoding", "aws-chunked");
      std::string b = aws_chunked(chunks, bad_seed, amz, which == 1 ? "other" : kSecret);
      // The first "qqqq" lies in the data of the first chunk, because hexadecimal signatures hold
      // no "q". The length stays the same, so the framing remains intact and only the signature
      // fails.
      if (which == 0) b[b.find("qqqq")] = 'Q';
      // The last ten bytes are six signature digits and two line endings of the final empty chunk.
      // Without them the stream has no proper end, which is a framing error (400) and not a
      // signature error (403).
      if (which == 2) b.resize(b.size() - 10);
      Reply r = call(s.port(), "PUT", "/qv7/bad.log", bad, b);
      EXPECT_EQ(r.status, cases[which].status) << r.body;
      EXPECT_EQ(r.body, cases[which].reply);
    }
    EXPECT_EQ(call(s.port(), "HEAD", "/qv7/bad.log", signed_headers("HEAD", "/qv7/bad.log", "", "UNSIGNED-PAYLOAD")).status, 404);
    // Other streaming forms are refused rather than stored framed.
    Headers t = signed_headers("PUT", "/qv7/t.log", "", "STREAMING-UNSIGNED-PAYLOAD-TRAILER");
    t.emplace_back("Content-Encoding", "aws-chunked");
    Reply r = call(s.port(), "PUT", "/qv7/t.log", t, "5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(r.status, 501);
    EXPECT_NE(r.body.find("<Code>NotImplemented</Code>"), std::string::npos);
  }
}

// ---- Object verbs ----------------------------------------------------------------------------

TEST(CloudObjects, PutReplyAndExactReads) {
  Service s;
  const std::string csv = data("covid_head.csv");
  Reply put = call(s.port(), "PUT", "/qv7/t/covid.csv", {{"Content-Type", "text/csv"}}, csv);
  ASSERT_EQ(put.status, 200) << put.body;
  // Status line, Server, Date, then the reply's own headers in this order.
  std::vector<std::string> names;
  for (const auto& [k, v] : put.headers) names.push_back(k);
  // The comparison covers the order as well as the names, so adding or moving a header in the PUT
  // reply makes this fail.
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length", "ETag", "x-qv7-codec",
                                             "x-qv7-original-bytes", "x-qv7-compressed-bytes", "x-qv7-ratio"}));
  EXPECT_EQ(put.header("Content-Length"), "0");
  // The entity tag is the first 32 hexadecimal digits of the SHA-256 of the original bytes, in
  // quotes. It has the length of an MD5 but is not one, which matters to clients that compare it
  // with their own MD5.
  const std::string etag = "\"" + qv7::s3::sha256_hex(csv).substr(0, 32) + "\"";
  EXPECT_EQ(put.header("ETag"), etag);
  EXPECT_EQ(put.header("x-qv7-codec"), "qcolumnar");
  EXPECT_EQ(put.header("x-qv7-original-bytes"), std::to_string(csv.size()));
  const uint64_t stored = std::stoull(*put.header("x-qv7-compressed-bytes"));
  // The size announced in the header must be that of the container file on disk, without the
  // sidecar beside it.
  EXPECT_EQ(stored, qv7::test::slurp(s.root() + "/t/covid.csv.qv7").size());
  EXPECT_EQ(*put.header("x-qv7-ratio"), qv7::cloud::ratio_text(qv7::cloud::ratio_of(csv.size(), stored)));
  // No copy of the bytes as sent lands under the root.
  std::vector<std::string> under = list_dir(s.root() + "/t");
  EXPECT_EQ(under, (std::vector<std::string>{"covid.csv.qv7", "covid.csv.qv7meta"}));

  Reply get = call(s.port(), "GET", "/qv7/t/covid.csv");
  EXPECT_EQ(get.status, 200);
  // Compared inside EXPECT_TRUE so that a failure does not print two whole files into the log.
  EXPECT_TRUE(get.body == csv);
  EXPECT_EQ(get.header("ETag"), etag);
  EXPECT_EQ(get.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(get.header("x-qv7-compressed-bytes"), std::to_string(stored));
  EXPECT_EQ(get.count("Content-Type"), 1u);
  EXPECT_EQ(get.header("Content-Type"), "text/csv");
  Reply head = call(s.port(), "HEAD", "/qv7/t/covid.csv");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(csv.size()));
  EXPECT_EQ(head.header("ETag"), etag);
  // Without a Content-Type the object is stored as octet-stream.
  ASSERT_EQ(call(s.port(), "PUT", "/qv7/plain", {}, "x").status, 200);
  EXPECT_EQ(call(s.port(), "GET", "/qv7/plain").header("Content-Type"), "application/octet-stream");

  // DELETE answers 204 whether or not anything was there.
  for (int i = 0; i < 2; ++i) {
    Reply del = call(s.port(), "DELETE", "/qv7/t/covid.csv");
    EXPECT_EQ(del.status, 204);
    EXPECT_EQ(del.header("Content-Length"), "0");
  }
  Reply gone = call(s.port(), "HEAD", "/qv7/t/covid.csv");
  EXPECT_EQ(gone.status, 404);
  // A HEAD on a missing key still announces the length of the error document that the GET on the
  // next line returns.
  EXPECT_EQ(gone.header("Content-Length"), std::to_string(xml_error("NoSuchKey", "t/covid.csv").size()));
  EXPECT_EQ(call(s.port(), "GET", "/qv7/t/covid.csv").body, xml_error("NoSuchKey", "t/covid.csv"));
}

// A body the pipeline cannot give back byte for byte is answered 422 and
// stored nowhere; an object already under the key keeps both its files.
TEST(CloudObjects, PutThatFailsVerificationStoresNothing) {
  Service s;
  const std::string kept = "id,note\n1,kept\n2,plain\n";
  ASSERT_EQ(call(s.port(), "PUT", "/qv7/t/kept.csv", {{"Content-Type", "text/csv"}}, kept).status, 200);
  // Both files are kept as they are before the failing uploads, so the comparison afterwards
  // covers the stored bytes and not just what a GET returns.
  const std::string container = slurp(s.root() + "/t/kept.csv.qv7");
  const std::string sidecar = slurp(s.root() + "/t/kept.csv.qv7meta");
  const std::string bad = std::string("id,note\n1,") + qv7::test::kMismatchMark + "\n2,plain\n";
  {
    // The override lives for this block alone. The final GET runs after it has been destroyed and
    // so reads the kept object without it.
    qv7::ScopedCodecOverride o("qcolumnar", qv7::test::mismatch_codec());
    for (const std::string key : {"t/kept.csv", "t/new.csv"}) {
      Reply put = call(s.port(), "PUT", "/qv7/" + key, {{"Content-Type", "text/csv"}}, bad);
      EXPECT_EQ(put.status, 422) << key;
      EXPECT_EQ(put.body, xml_error("VerifyFailed", "compressed object failed byte-exact verification")) << key;
    }
    EXPECT_EQ(call(s.port(), "GET", "/qv7/t/new.csv").status, 404);
    EXPECT_EQ(call(s.port(), "HEAD", "/qv7/t/new.csv").status, 404);
  }
  // The root may hold nothing but "t", so a failed upload must not leave temporary files at the
  // top level either. The next line says the same for the directory itself.
  EXPECT_EQ(list_dir(s.root()), std::vector<std::string>{"t"});
  EXPECT_EQ(list_dir(s.root() + "/t"), (std::vector<std::string>{"kept.csv.qv7", "kept.csv.qv7meta"}));
  EXPECT_TRUE(slurp(s.root() + "/t/kept.csv.qv7") == container);
  EXPECT_EQ(slurp(s.root() + "/t/kept.csv.qv7meta"), sidecar);
  Reply get = call(s.port(), "GET", "/qv7/t/kept.csv");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, kept);
  Json counts = stats(s.port());
  EXPECT_EQ(counts["puts"], 1);
  // Only the first upload counts: the bytes of the two refused ones appear neither here nor in
  // puts.
  EXPECT_EQ(counts["orig_bytes_in"], kept.size());
  EXPECT_EQ(counts["objects"], 1);
}

TEST(CloudObjects, ByteRanges) {
  Service s;
  ASSERT_EQ(call(s.port(), "PUT", "/qv7/ten", {}, "0123456789").status, 200);
  ASSERT_EQ(call(s.port(), "PUT", "/qv7/empty", {}, "").status, 200);
  // For the ten-byte object, "bytes=2-999" is cut to the last index and gives 2-9, "bytes=-4"
  // means the last four bytes, 6-9, and "bytes=-999" gives the whole object but still as 206. A
  // start at 10 or a reversed range is 416, and a malformed or multiple range is 400. A unit other
  // than lower-case "bytes" is ignored and answered with 200. In the empty object no range can be
  // satisfied.
  struct Case {
    std::string key, range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"ten", "bytes=0-0", 206, "0", "bytes 0-0/10"},
      {"ten", "bytes=2-999", 206, "23456789", "bytes 2-9/10"},
      {"ten", "bytes=-4", 206, "6789", "bytes 6-9/10"},
      {"ten", "bytes=-999", 206, "0123456789", "bytes 0-9/10"},
      {"ten", "bytes=0-9", 206, "0123456789", "bytes 0-9/10"},
      {"ten", "bytes=10-", 416, xml_error("InvalidRange", "unsatisfiable"), "bytes */10"},
      {"ten", "bytes=5-3", 416, xml_error("InvalidRange", "unsatisfiable"), "bytes */10"},
      {"ten", "bytes=0-1,4-5", 400, xml_error("InvalidRange", "malformed Range"), ""},
      {"ten", "bytes=a-b", 400, xml_error("InvalidRange", "malformed Range"), ""},
      {"ten", "bytes=-0", 400, xml_error("InvalidRange", "malformed Range"), ""},
      {"ten", "items=0-1", 200, "0123456789", ""},
      {"ten", "Bytes=0-1", 200, "0123456789", ""},
      {"empty", "bytes=0-", 416, xml_error("InvalidRange", "unsatisfiable"), "bytes */0"},
      {"empty", "", 200, "", ""},
  };
  for (const auto& c : cases) {
    Headers h;
    if (!c.range.empty()) h.emplace_back("Range", c.range);
    Reply r = call(s.port(), "GET", "/qv7/" + c.key, h);
    EXPECT_EQ(r.status, c.status) << c.key << " " << c.range;
    EXPECT_EQ(r.body, c.body) << c.key << " " << c.range;
    // An absent header is turned into an empty string, so rows with an empty content_range demand
    // that no Content-Range is sent.
    EXPECT_EQ(r.header("Content-Range").value_or(""), c.content_range) << c.range;
    EXPECT_EQ(r.count("Content-Type"), 1u);
    Reply head = call(s.port(), "HEAD", "/qv7/" + c.key, h);
    EXPECT_EQ(head.status, c.status);
    // HEAD must announce the length of exactly what GET sent for the same range: 4 for "bytes=-4",
    // and the length of the error document for a refused range.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(c.body.size()));
  }
}

// ---- Listing and location -----------------------------------------------------------------------

TEST(CloudListing, PagesPrefixesAndLocation) {
  ServiceOptions o;
  // The region holds characters that are special in XML, so the location answer below has to
  // escape them.
  o.region = "eu-<west>&1";
  Service s(o);
  // Written in the order in which the listing must return them, since the expected pages below are
  // compared line by line.
  const std::vector<std::string> keys = {"a/b/1", "a/b/2", "a/c", "q&<\"x", "z"};
  for (const std::string& k : keys) {
    // The special characters must be percent-encoded in the request line; the service decodes
    // them, and the key is stored and listed in its plain form.
    std::string target = "/qv7/" + (k == "q&<\"x" ? std::string("q%26%3C%22x") : k);
    ASSERT_EQ(call(s.port(), "PUT", target, {}, "v-" + k).status, 200) << k;
  }
  // Strays under the root: a bare ".qv7" (the empty key) is left out; a
  // container without its sidecar is listed from its contents.
  spit(s.root() + "/.qv7", "junk");
  // Removing the sidecar leaves only the container of "z". Its ETag and Size are still expected in
  // full below.
  ASSERT_EQ(::unlink((s.root() + "/z.qv7meta").c_str()), 0);

  // `key` must be given as it should appear in the XML, already escaped, while `value` is the
  // stored content from which ETag and Size are computed. The quotes round the ETag are written as
  // &quot;, whereas a quote inside a key stays as it is.
  auto entry = [](const std::string& key, const std::string& value) {
    return "<Contents><Key>" + key + "</Key><ETag>&quot;" + qv7::s3::sha256_hex(value).substr(0, 32) +
           "&quot;</ETag><Size>" + std::to_string(value.size()) + "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  };
  auto listing = [](const std::string& prefix, size_t count, int max, bool truncated,
                    const std::vector<std::string>& lines) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n<Name>qv7</Name>\n<Prefix>" +
                      prefix + "</Prefix>\n<KeyCount>" + std::to_string(count) + "</KeyCount><MaxKeys>" +
                      std::to_string(max) + "</MaxKeys>\n<IsTruncated>" + (truncated ? "true" : "false") +
                      "</IsTruncated>\n";
    for (const std::string& l : lines) out += l + "\n";
    return out + "</ListBucketResult>";
  };
  // Three keys start with "a/", so max-keys=2 is truncated and max-keys=3 is not: the flag says
  // that more keys match. A negative limit acts as 0 and 5000 is lowered to 1000. With max-keys=0
  // nothing is listed, yet the page is truncated because keys exist. A location request is
  // answered before max-keys is parsed, so a bad value does no harm there.
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"list-type=2", 200,
       listing("", 5, 1000, false,
               {entry("a/b/1", "v-a/b/1"), entry("a/b/2", "v-a/b/2"), entry("a/c", "v-a/c"),
                entry("q&amp;&lt;\"x", "v-q&<\"x"), entry("z", "v-z")})},
      {"prefix=a%2Fb", 200, listing("a/b", 2, 1000, false, {entry("a/b/1", "v-a/b/1"), entry("a/b/2", "v-a/b/2")})},
      {"prefix=a/&max-keys=2", 200,
       listing("a/", 2, 2, true, {entry("a/b/1", "v-a/b/1"), entry("a/b/2", "v-a/b/2")})},
      {"prefix=a/&max-keys=3", 200,
       listing("a/", 3, 3, false, {entry("a/b/1", "v-a/b/1"), entry("a/b/2", "v-a/b/2"), entry("a/c", "v-a/c")})},
      {"max-keys=0", 200, listing("", 0, 0, true, {})},
      {"max-keys=-3&prefix=nothing", 200, listing("nothing", 0, 0, false, {})},
      {"max-keys=5000&prefix=z", 200, listing("z", 1, 1000, false, {entry("z", "v-z")})},
      {"max-keys=abc", 400, xml_error("InvalidArgument", "max-keys")},
      {"max-keys=", 400, xml_error("InvalidArgument", "max-keys")},
      {"max-keys=abc&location", 200,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
       "eu-&lt;west&gt;&amp;1</LocationConstraint>"},
  };
  for (const auto& c : cases) {
    Reply r = call(s.port(), "GET", "/qv7?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    // Each listed key carries the time its container was written (what S3
    // clients read for every key), compared here by its form only.
    std::string body = r.body;
    // Cuts each time stamp out of the body so that the rest can be compared exactly. The opening
    // tag has 14 characters, the stamp 24 and the closing tag 15, hence the offsets 14 and 38 and
    // the erased length of 53. Index 10 must be "T", 19 the point before the milliseconds and 23
    // the "Z". The loop ends when no stamp is left.
    for (size_t at; (at = body.find("<LastModified>")) != std::string::npos;) {
      std::string stamp = body.substr(at + 14, 24);
      EXPECT_EQ(stamp.size(), 24u);
      EXPECT_EQ(stamp.substr(0, 2), "20");
      EXPECT_EQ(stamp.substr(10, 1) + stamp.substr(19, 1) + stamp.substr(23), "T.Z") << stamp;
      EXPECT_EQ(body.substr(at + 38, 15), "</LastModified>");
      body.erase(at, 53);
    }
    EXPECT_EQ(body, c.body) << c.query;
    EXPECT_EQ(r.header("Content-Type"), "application/xml");
  }
}

// ---- Select ------------------------------------------------------------------------------------

TEST(CloudSelect, PredicatesProjectionAndLimits) {
  Service s;
  // The codec is part of the precondition, because select works on the columnar form; the refusal
  // rows show a stored log answered with 409.
  ASSERT_EQ(call(s.port(), "PUT", "/qv7/covid.csv", {}, data("covid_plain.csv")).header("x-qv7-codec"), "qcolumnar");
  ASSERT_EQ(call(s.port(), "PUT", "/qv7/plain.log", {}, data("apache_head.log")).status, 200);
  // The select parameter stands second and has an empty value, which shows that its presence
  // counts and not its place or content.
  auto select = [&](const std::string& key, const std::string& body) {
    return call(s.port(), "POST", "/qv7/" + key + "?x=1&select=", {}, body);
  };
  const std::vector<std::string> header = {"UID",     "iso2",           "iso3", "code3", "FIPS",         "Admin2",
                                           "Province_State", "Country_Region", "Lat",  "Long_", "Combined_Key", "Population"};
  {
    // Every column, the header row first (it is the first row of the table).
    for (const char* body : {"", "{}", "{\"where\": {}}", "{\"select\": []}"}) {
      Reply r = select("covid.csv", body);
      ASSERT_EQ(r.status, 200) << body << r.body;
      Json j = r.json();
      EXPECT_EQ(j["columns"], Json(header));
      // The count includes the header line, which is an ordinary row here. That is why the first
      // country is found at rows[1].
      EXPECT_EQ(j["row_count"], 199);
      EXPECT_EQ(j["truncated"], false);
      EXPECT_EQ(j["rows"][1], Json({"4", "AF", "AFG", "4", "", "", "", "Afghanistan", "33.93911", "67.709953",
                                    "Afghanistan", "38928341"}));
      std::vector<std::string> names;
      for (const auto& [k, v] : j.items()) names.push_back(k);
      // The order of the members is part of the answer's form, not just their names.
      EXPECT_EQ(names, (std::vector<std::string>{"columns", "rows", "row_count", "truncated", "stats"}));
    }
  }
  // A range is inclusive at both ends: UID [4, 12] returns 4, 8, 10 and 12. null leaves a bound
  // open. Columns can be given by name, by number or by a number in text, and a column asked for
  // twice comes twice. A limit of 2.9 is cut to 2, "1" is read as a number and -5 acts as 0.
  // truncated is true when the limit held back matching rows, which includes a limit of 0.
  struct Case {
    std::string body;
    std::string columns;  // JSON
    std::string rows;     // JSON
    int row_count;
    bool truncated;
  } cases[] = {
      {R"({"where": {"iso2": ["=", "AL"]}, "select": ["Country_Region", "Country_Region", "UID"]})",
       R"(["Country_Region", "Country_Region", "UID"])", R"([["Albania", "Albania", "8"]])", 1, false},
      {R"({"where": {"UID": [4, 12]}, "select": [0, "Population"]})", R"(["UID", "Population"])",
       R"([["4", "38928341"], ["8", "2877800"], ["10", ""], ["12", "43851043"]])", 4, false},
      {R"({"where": {"0": [null, 8]}, "select": ["11"]})", R"(["Population"])", R"([["38928341"], ["2877800"]])", 2,
       false},
      {R"({"where": {"Population": [null, 100000]}, "select": ["Combined_Key"], "limit": 2.9})",
       R"(["Combined_Key"])", R"([["Andorra"], ["Antigua and Barbuda"]])", 2, true},
      {R"({"where": {"Population": [null, 100000]}, "select": [10], "limit": "1"})", R"(["Combined_Key"])",
       R"([["Andorra"]])", 1, true},
      {R"({"where": {"UID": [4, 4]}, "limit": 0})", "null", "[]", 0, true},
      {R"({"where": {"UID": [4, 4]}, "select": [7], "limit": -5})", R"(["Country_Region"])", "[]", 0, true},
  };
  for (const auto& c : cases) {
    Reply r = select("covid.csv", c.body);
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body;
    Json j = r.json();
    // "null" marks the row that names no projection, where the column list is not compared.
    if (c.columns != "null") {
      EXPECT_EQ(j["columns"], Json::parse(c.columns)) << c.body;
    }
    EXPECT_EQ(j["rows"], Json::parse(c.rows)) << c.body;
    EXPECT_EQ(j["row_count"], c.row_count) << c.body;
    EXPECT_EQ(j["truncated"], c.truncated) << c.body;
    EXPECT_GT(j["stats"]["total_block_bytes"].get<int64_t>(), 0);
  }
  // Pushdown reads only the blocks it needs.
  Json one = select("covid.csv", R"({"where": {"iso2": ["=", "AL"]}, "select": ["UID"]})").json();
  // Both figures come from the same answer: a filter on one column with one projected column must
  // read less than the object's blocks hold in total.
  EXPECT_LT(one["stats"]["bytes_read"].get<int64_t>(), one["stats"]["total_block_bytes"].get<int64_t>());

  // The first row shows the order of the tests: an unknown object gives 409 even though its body
  // is not JSON. Of the bad predicates, a bare number, an empty list, an operator without a value
  // and a range with one bound each have their own text. The raw strings marked j need that
  // delimiter where the message itself contains a closing bracket followed by a quote.
  struct Refusal {
    std::string key, body;
    int status;
    std::string reply;
  } refusals[] = {
      {"missing", "not json", 409, R"({"error": "object is not a queryable QV-7"})"},
      {"plain.log", "{}", 409, R"({"error": "object is not a queryable QV-7"})"},
      {"covid.csv", "{nope", 400, xml_error("MalformedJSON", "select body")},
      {"covid.csv", "[1]", 400, xml_error("MalformedJSON", "select body")},
      {"covid.csv", R"({"where": {"nope": ["=", 1]}})", 400,
       R"({"error": "bad request: \"unknown column/field 'nope'; available: ['UID', 'iso2', 'iso3', 'code3', 'FIPS', 'Admin2', 'Province_State', 'Country_Region', 'Lat', 'Long_', 'Combined_Key', 'Population']\""})"},
      {"covid.csv", R"({"where": {"UID": 5}})", 400, R"({"error": "bad request: 'int' object is not subscriptable"})"},
      {"covid.csv", R"({"where": {"UID": []}})", 400, R"({"error": "bad request: list index out of range"})"},
      {"covid.csv", R"({"where": {"UID": ["="]}})", 400, R"({"error": "bad request: list index out of range"})"},
      {"covid.csv", R"({"where": {"UID": [3]}})", 400,
       R"j({"error": "query error: a range needs exactly two bounds (lo, hi), got 1 items"})j"},
      {"covid.csv", R"({"select": [99]})", 400,
       R"j({"error": "query error: projected column 99 out of range (table has 12 columns)"})j"},
      {"covid.csv", R"({"select": ["-1"]})", 400,
       R"j({"error": "query error: projected column -1 out of range (table has 12 columns)"})j"},
      {"covid.csv", R"({"select": 3})", 400, R"({"error": "bad request: 'int' object is not iterable"})"},
      {"covid.csv", R"({"limit": "many"})", 400, R"({"error": "bad request: limit must be an integer"})"},
  };
  for (const auto& c : refusals) {
    Reply r = select(c.key, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // Select traffic is not counted.
  EXPECT_EQ(stats(s.port())["sql"], 0);
  EXPECT_EQ(stats(s.port())["gets"], 0);
}

// ---- SQL ------------------------------------------------------------------------------------------

TEST(CloudSql, TokenBodiesAndErrors) {
  ServiceOptions o;
  o.sql_token = "s3cr3t";
  Service s(o);
  ASSERT_EQ(call(s.port(), "PUT", "/qv7/covid.csv", {}, data("covid_plain.csv")).status, 200);
  // A file with the container's magic and a damaged stream set.
  spit(s.root() + "/broken.qv7", std::string("QV7\x02\x07\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 16));
  const std::string good = R"({"sql": "SELECT UID FROM covid.csv WHERE iso2 = 'AL'"})";
  const std::string bearer = "Bearer s3cr3t";
  // The header has to match exactly: a lower-case scheme, a second space or a shortened token are
  // all 401, and the token is tested before the body, as the "not json" row shows. An empty
  // statement is still a string, so it passes the body test and is refused by the parser. The
  // damaged container gives 500 with a general message and no detail about the file.
  struct Case {
    std::string auth;  // "-": no header
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"-", good, 401, R"({"error": "missing or invalid bearer token"})"},
      {"bearer s3cr3t", good, 401, R"({"error": "missing or invalid bearer token"})"},
      {"Bearer  s3cr3t", good, 401, R"({"error": "missing or invalid bearer token"})"},
      {"Bearer s3cr3", good, 401, R"({"error": "missing or invalid bearer token"})"},
      {"Bearer other", "not json", 401, R"({"error": "missing or invalid bearer token"})"},
      {bearer, "", 400, R"({"error": "body must be {\"sql\": \"...\"}"})"},
      {bearer, "[]", 400, R"({"error": "body must be {\"sql\": \"...\"}"})"},
      {bearer, "null", 400, R"({"error": "body must be {\"sql\": \"...\"}"})"},
      {bearer, "{}", 400, R"({"error": "body must be {\"sql\": \"...\"}"})"},
      {bearer, R"({"sql": 5})", 400, R"({"error": "body must be {\"sql\": \"...\"}"})"},
      {bearer, R"({"sql": null})", 400, R"({"error": "body must be {\"sql\": \"...\"}"})"},
      {bearer, "{sql", 400, R"({"error": "body must be {\"sql\": \"...\"}"})"},
      {bearer, R"({"sql": ""})", 400, R"({"error": "query must start with SELECT"})"},
      {bearer, R"({"sql": "SELECT * FROM nope"})", 400, R"({"error": "object 'nope' not found or not queryable"})"},
      {bearer, R"({"sql": "SELECT x FROM covid.csv"})", 400, R"({"error": "unknown column 'x'"})"},
      {bearer, R"({"sql": "SELECT * FROM broken"})", 500, R"({"error": "internal error"})"},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.auth != "-") h.emplace_back("Authorization", c.auth);
    // The query string must not keep the path from being recognised as /sql.
    Reply r = call(s.port(), "POST", "/sql?ignored=1", h, c.body);
    EXPECT_EQ(r.status, c.status) << c.auth << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.auth << " " << c.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  Reply ok = call(s.port(), "POST", "/sql", {{"Authorization", bearer}}, good);
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json j = ok.json();
  EXPECT_EQ(j["columns"], Json({"UID"}));
  EXPECT_EQ(j["rows"], Json::parse(R"([["8"]])"));
  EXPECT_EQ(j["object"], "covid.csv");
  // The statements counted, and what the zone maps spared.
  Json st = stats(s.port());
  // Only the one successful statement counts; the refused and failed ones above add nothing. The
  // saving is what the blocks hold minus what was read, and must be above zero for this filter.
  EXPECT_EQ(st["sql"], 1);
  EXPECT_EQ(st["sql_rows"], 1);
  EXPECT_EQ(st["pushdown_bytes_saved"], st["sql_block_bytes"].get<int64_t>() - st["sql_bytes_read"].get<int64_t>());
  EXPECT_GT(st["pushdown_bytes_saved"].get<int64_t>(), 0);
  // Without a token, a loopback service answers anybody.
  Service open;
  ASSERT_EQ(call(open.port(), "PUT", "/qv7/covid.csv", {}, data("covid_plain.csv")).status, 200);
  EXPECT_EQ(call(open.port(), "POST", "/sql", {{"Authorization", "Bearer whatever"}}, good).status, 200);
}

#ifdef QV7_HAVE_DUCKDB
}  // namespace
#include "duck_text.h"
namespace {

// Every value of a DuckDB answer as text, NULL as "".
std::vector<std::vector<std::string>> duck_rows(const std::string& sql) {
  // An exception from DuckDB is turned into a recorded failure and an empty answer, so the
  // remaining statements still run. The caller also fails on the empty answer, which keeps it from
  // matching an empty result by chance.
  try {
    return qv7::test::DuckText().query(sql);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return {};
  }
}

TEST(CloudSql, AnswersOverHttpMatchDuckDbOnTheCsv) {
  Service s;
  ASSERT_EQ(call(s.port(), "PUT", "/qv7/covid.csv", {}, data("covid_plain.csv")).status, 200);
  // all_varchar makes DuckDB return each field as the text in the file, which is the form the
  // service answers in. Letting it guess types could change how numbers are written.
  const std::string src = "read_csv('" + kData + "/covid_plain.csv', header=true, all_varchar=true)";
  // Since the columns are text, numeric comparisons need a cast. TRY_CAST gives NULL for an empty
  // or non-numeric field, so such a row drops out of the filter and the query does not fail.
  auto num = [](const std::string& col) { return "TRY_CAST(" + col + " AS DOUBLE)"; };
  const std::pair<std::string, std::string> statements[] = {
      {"SELECT UID, Country_Region FROM covid.csv WHERE Population < 100000",
       "SELECT UID, Country_Region FROM " + src + " WHERE " + num("Population") + " < 100000"},
      {"SELECT iso3, Lat FROM covid.csv WHERE Lat BETWEEN 10 AND 20.5",
       "SELECT iso3, Lat FROM " + src + " WHERE " + num("Lat") + " BETWEEN 10 AND 20.5"},
      {"SELECT * FROM covid.csv WHERE iso2 = 'AL'", "SELECT * FROM " + src + " WHERE iso2 = 'AL'"},
      {"SELECT Combined_Key, Population FROM covid.csv WHERE Population >= 50000000 AND Long_ > 0",
       "SELECT Combined_Key, Population FROM " + src + " WHERE " + num("Population") + " >= 50000000 AND " +
           num("Long_") + " > 0"},
      {"SELECT UID, Country_Region FROM covid.csv WHERE Country_Region > 'S' AND UID <= 800",
       "SELECT UID, Country_Region FROM " + src + " WHERE Country_Region > 'S' AND " + num("UID") + " <= 800"},
      {"SELECT Combined_Key FROM covid.csv WHERE Combined_Key >= 'B' AND Combined_Key < 'C'",
       "SELECT Combined_Key FROM " + src + " WHERE Combined_Key >= 'B' AND Combined_Key < 'C'"},
  };
  for (const auto& [ours, theirs] : statements) {
    Reply r = call(s.port(), "POST", "/sql", {}, Json{{"sql", ours}}.dump());
    ASSERT_EQ(r.status, 200) << ours << ": " << r.body;
    std::vector<std::vector<std::string>> got;
    // The parsed answer needs a name: iterating over r.json()["rows"] directly would refer into a
    // temporary that is destroyed before the loop body runs.
    const Json answer = r.json();
    for (const Json& row : answer["rows"]) got.push_back(row.get<std::vector<std::string>>());
    std::vector<std::vector<std::string>> want = duck_rows(theirs);
    // Neither query has an ORDER BY, so the rows may come in any order. Sorting both sides
    // compares the content, with duplicates kept.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_FALSE(want.empty()) << theirs;
    EXPECT_EQ(got, want) << ours;
  }
}
#endif

// ---- Outside clients ------------------------------------------------------------------------------

const char* const kFamilies[] = {"covid_head.csv", "covid_plain.csv",  "unemployment_head.tsv", "zeek_smtp_head.ndjson",
                                 "openssh_head.log", "apache_head.log", "canonical_cut.osm",     "cohort_head.vcf",
                                 "MR_small.dcm"};

// Random bytes and an empty file beside the sample files.
void write_extra_files(const TempDir& dir) {
  // A fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 gen(7);
  std::string noise(30000, '\0');
  for (char& ch : noise) ch = char(gen());
  spit(dir / "noise.bin", noise);
  spit(dir / "empty.txt", "");
}

TEST(CloudClients, AwsCliRoundTripsEveryFamily) {
  const std::string aws = "/usr/bin/aws";
  if (access(aws.c_str(), X_OK) != 0) GTEST_SKIP() << "awscli is not installed (scripts/setup.sh)";
  Service s(with_keys());
  TempDir work;
  std::filesystem::create_directories(work / "up");
  write_extra_files(work);
  std::vector<std::string> names = {"noise.bin", "empty.txt"};
  // The files move into "up" because that whole directory is uploaded; the client's configuration,
  // written into `work` itself, must not go along.
  std::filesystem::rename(work / "noise.bin", work / "up/noise.bin");
  std::filesystem::rename(work / "empty.txt", work / "up/empty.txt");
  for (const char* f : kFamilies) {
    std::filesystem::copy_file(kData + "/" + f, work / ("up/" + std::string(f)));
    names.push_back(f);
  }
  // Path addressing is needed because the endpoint is an IP address, in front of which a bucket
  // name cannot stand as a subdomain. The high threshold makes the client send a file below 1 GB
  // as one PUT instead of a multipart upload.
  spit(work / "config", "[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n  multipart_threshold = 1GB\n");
  // Keeps the run independent of the machine: no shared credentials file, no query to the instance
  // metadata service and no pager that could wait for a key. The secret must remain the second
  // entry, because the refusal at the end replaces wrong[1].
  const std::vector<std::string> env = {std::string("AWS_ACCESS_KEY_ID=") + kAccess,
                                        std::string("AWS_SECRET_ACCESS_KEY=") + kSecret,
                                        "AWS_CONFIG_FILE=" + (work / "config"), "AWS_SHARED_CREDENTIALS_FILE=/dev/null",
                                        "AWS_EC2_METADATA_DISABLED=true", "AWS_PAGER="};
  auto run_aws = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--endpoint-url", s.url});
    return qv7::test::run(aws, args, env, 180);
  };
  RunResult up = run_aws({"s3", "cp", "--recursive", "--only-show-errors", work / "up", "s3://qv7/fam/"});
  ASSERT_EQ(up.status, 0) << up.err;
  // Downloading a whole prefix lists it first, then reads every object.
  RunResult down = run_aws({"s3", "cp", "--recursive", "--only-show-errors", "s3://qv7/fam/", work / "down"});
  ASSERT_EQ(down.status, 0) << down.err;
  for (const std::string& n : names) EXPECT_TRUE(slurp(work / ("down/" + n)) == slurp(work / ("up/" + n))) << n;

  RunResult ls = run_aws({"s3", "ls", "s3://qv7/fam/"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  for (const std::string& n : names) EXPECT_NE(ls.out.find(" " + n + "\n"), std::string::npos) << n << ls.out;

  RunResult listed = run_aws({"s3api", "list-objects-v2", "--bucket", "qv7", "--prefix", "fam/c", "--output", "json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  Json l = Json::parse(listed.out);
  // Four of the uploaded names begin with "c": canonical_cut, cohort_head, covid_head and
  // covid_plain. They are listed in sorted order, so canonical_cut.osm comes first.
  ASSERT_EQ(l["Contents"].size(), 4u);
  EXPECT_EQ(l["Contents"][0]["Key"], "fam/canonical_cut.osm");
  EXPECT_EQ(l["Contents"][0]["Size"], slurp(kData + "/canonical_cut.osm").size());

  const std::string vcf = slurp(kData + "/cohort_head.vcf");
  RunResult head = run_aws({"s3api", "head-object", "--bucket", "qv7", "--key", "fam/cohort_head.vcf", "--output", "json"});
  ASSERT_EQ(head.status, 0) << head.err;
  Json h = Json::parse(head.out);
  EXPECT_EQ(h["ContentLength"], vcf.size());
  EXPECT_EQ(h["ETag"], "\"" + qv7::s3::sha256_hex(vcf).substr(0, 32) + "\"");

  RunResult ranged = run_aws({"s3api", "get-object", "--bucket", "qv7", "--key", "fam/cohort_head.vcf", "--range",
                              "bytes=100-199", work / "part", "--output", "json"});
  ASSERT_EQ(ranged.status, 0) << ranged.err;
  // Both ends of a range count, so 100-199 is 100 bytes from offset 100.
  EXPECT_EQ(slurp(work / "part"), vcf.substr(100, 100));
  EXPECT_EQ(Json::parse(ranged.out)["ContentRange"], "bytes 100-199/" + std::to_string(vcf.size()));

  RunResult location = run_aws({"s3api", "get-bucket-location", "--bucket", "qv7", "--output", "json"});
  EXPECT_EQ(location.status, 0) << location.err;
  EXPECT_NE(location.out.find("us-east-1"), std::string::npos);

  RunResult rm = run_aws({"s3", "rm", "s3://qv7/fam/noise.bin"});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(call(s.port(), "HEAD", "/qv7/fam/noise.bin", signed_headers("HEAD", "/qv7/fam/noise.bin", "", "UNSIGNED-PAYLOAD")).status, 404);
  // A client with another secret is refused.
  std::vector<std::string> wrong = env;
  wrong[1] = "AWS_SECRET_ACCESS_KEY=not-the-secret";
  RunResult refused = qv7::test::run(aws, {"--endpoint-url", s.url, "s3", "ls", "s3://qv7/"}, wrong, 120);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("AccessDenied"), std::string::npos) << refused.err;
}

TEST(CloudClients, S3cmdReadsListsAndDeletes) {
  const std::string s3cmd = "/usr/bin/s3cmd";
  if (access(s3cmd.c_str(), X_OK) != 0) GTEST_SKIP() << "s3cmd is not installed (scripts/setup.sh)";
  Service s(with_keys());
  TempDir work;
  const std::string host = "127.0.0.1:" + std::to_string(s.port());
  // host_bucket equals host_base and has no bucket placeholder, so s3cmd puts the bucket into the
  // path. signature_v2 is off because the requests have to carry SigV4 signatures.
  spit(work / "s3cfg", std::string("[default]\naccess_key = ") + kAccess + "\nsecret_key = " + kSecret +
                           "\nhost_base = " + host + "\nhost_bucket = " + host +
                           "\nuse_https = False\nsignature_v2 = False\nbucket_location = us-east-1\n");
  auto run_s3cmd = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", work / "s3cfg", "--no-progress"});
    return qv7::test::run(s3cmd, args, {"HOME=" + work.path()}, 120);
  };
  // s3cmd's own upload lands byte-exact, but s3cmd then finds that the
  // entity tag is not the MD5 of the file (it is a SHA-256 prefix), uploads
  // again a few times and reports failure; so one file goes up through it
  // and its status is not what is checked.
  run_s3cmd({"put", "--disable-multipart", kData + "/MR_small.dcm", "s3://qv7/cmd/MR_small.dcm"});
  for (const char* f : kFamilies) {
    // This file went up through s3cmd itself. Leaving it out here means that the download below
    // compares what s3cmd sent, not a copy replaced by this loop.
    if (std::string(f) == "MR_small.dcm") continue;
    const std::string key = std::string("/qv7/cmd/") + f, body = data(f);
    ASSERT_EQ(call(s.port(), "PUT", key, signed_headers("PUT", key, "", qv7::s3::sha256_hex(body)), body).status, 200);
  }
  for (const char* f : kFamilies) {
    // Every download goes to the same local name, so --force is needed to overwrite the previous
    // one.
    RunResult get = run_s3cmd({"get", "--force", std::string("s3://qv7/cmd/") + f, work / "back"});
    ASSERT_EQ(get.status, 0) << f << ": " << get.err;
    EXPECT_TRUE(slurp(work / "back") == data(f)) << f;
  }
  RunResult ls = run_s3cmd({"ls", "s3://qv7/cmd/"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  for (const char* f : kFamilies) EXPECT_NE(ls.out.find(std::string("s3://qv7/cmd/") + f), std::string::npos) << ls.out;
  RunResult del = run_s3cmd({"del", "s3://qv7/cmd/MR_small.dcm"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(call(s.port(), "GET", "/qv7/cmd/MR_small.dcm", signed_headers("GET", "/qv7/cmd/MR_small.dcm", "", "UNSIGNED-PAYLOAD")).status, 404);
}

TEST(CloudClients, CurlRawCases) {
  const std::string curl = "/usr/bin/curl";
  if (access(curl.c_str(), X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  ServiceOptions o;
  o.sql_token = "t0ken";
  Service s(o);
  TempDir work;
  const std::string text = data("openssh_head.log");
  auto run_curl = [&](std::vector<std::string> args) {
    // -s hides the progress display and -S keeps error messages, so that r.out holds only what the
    // service sent. curl's own limit of 60 seconds is shorter than the 90 given to the runner.
    args.insert(args.begin(), {"-s", "-S", "--max-time", "60"});
    return qv7::test::run(curl, args, {}, 90);
  };
  // A chunked upload from standard input, with Expect: 100-continue.
  RunResult put = qv7::test::run_with_input(
      curl, {"-s", "-S", "-T", "-", "-H", "Expect: 100-continue", "-D", work / "h", s.url + "/qv7/ssh.log"}, text, {}, 90);
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_NE(slurp(work / "h").find("x-qv7-original-bytes: " + std::to_string(text.size())), std::string::npos);
  RunResult get = run_curl({s.url + "/qv7/ssh.log"});
  EXPECT_TRUE(get.out == text);
  RunResult range = run_curl({"-r", "10-29", s.url + "/qv7/ssh.log"});
  // The range 10-29 includes both ends, which makes 20 bytes.
  EXPECT_EQ(range.out, text.substr(10, 20));
  RunResult head = run_curl({"-I", s.url + "/qv7/ssh.log"});
  EXPECT_NE(head.out.find("Content-Length: " + std::to_string(text.size())), std::string::npos) << head.out;
  // A file upload with a length (curl sends Expect: 100-continue itself
  // for large bodies).
  spit(work / "big.log", text + text + text + text + text + text);
  // The body is thrown away and only the status code is printed, so the output can be compared
  // with "200" as a whole.
  RunResult big = run_curl({"-T", work / "big.log", "-o", "/dev/null", "-w", "%{http_code}", s.url + "/qv7/big.log"});
  EXPECT_EQ(big.out, "200");
  EXPECT_TRUE(run_curl({s.url + "/qv7/big.log"}).out == slurp(work / "big.log"));
  // /sql with and without the token; stats from loopback.
  RunResult no_token = run_curl({"-X", "POST", "-d", "{}", "-w", " %{http_code}", s.url + "/sql"});
  EXPECT_EQ(no_token.out, "{\"error\": \"missing or invalid bearer token\"} 401");
  RunResult with_token =
      run_curl({"-H", "Authorization: Bearer t0ken", "-d", "[]", "-w", " %{http_code}", s.url + "/sql"});
  EXPECT_EQ(with_token.out, "{\"error\": \"body must be {\\\"sql\\\": \\\"...\\\"}\"} 400");
  RunResult st = run_curl({s.url + "/_qv7/stats"});
  // The two uploads are ssh.log and big.log; the reads and the refused SQL requests do not count
  // as puts.
  EXPECT_EQ(Json::parse(st.out)["puts"], 2);
}

// ---- Load --------------------------------------------------------------------------------------------

TEST(CloudLoad, ConcurrentClientsReadBackExactly) {
  Service s;
  constexpr int kClients = 16;
  // All clients share one end time, so the load lasts about three seconds however many rounds each
  // manages.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::atomic<int> rounds{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the client number gives each thread its own sequence, the same in every run,
      // and avoids sharing a generator between threads.
      std::mt19937 gen{uint32_t(t)};
      Conn c(s.port());
      // The test i == 0 guarantees one round to each client even when threads start late. The
      // lower bound on rounds after the join depends on it.
      for (int i = 0; i == 0 || std::chrono::steady_clock::now() < deadline; ++i) {
        std::string body;
        size_t lines = 50 + gen() % 200;
        for (size_t l = 0; l < lines; ++l)
          body += "client=" + std::to_string(t) + " round=" + std::to_string(i) + " value=" + std::to_string(gen()) + "\n";
        // Each client writes under its own number and cycles through three names, so from round 3
        // on it overwrites its own objects. No two clients share a key, which is why a GET must
        // return precisely the body just put. At most 16 * 3 = 48 objects remain.
        const std::string key = "/qv7/load/" + std::to_string(t) + "/" + std::to_string(i % 3);
        c.send(request_text("PUT", key, {}, body));
        Reply put = c.reply();
        c.send(request_text("GET", key));
        Reply get = c.reply();
        // Workers only count; the assertions are made by the main thread after the join, when the
        // totals no longer change.
        if (put.status != 200 || get.status != 200 || get.body != body) ++failures;
        ++rounds;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(rounds.load(), kClients);
  Json st = stats(s.port());
  // Each round does one PUT and one GET, so both counters must equal the rounds. This holds only
  // if no request failed, which the failures assertion has established.
  EXPECT_EQ(st["puts"], rounds.load());
  EXPECT_EQ(st["gets"], rounds.load());
  EXPECT_LE(st["objects"].get<int>(), kClients * 3);
  // Still serving.
  EXPECT_EQ(call(s.port(), "GET", "/qv7?prefix=load/0/").status, 200);
}

// ---- Stats ------------------------------------------------------------------------------------

TEST(CloudStats, CountersFromLoopbackOnly) {
  Service s;
  Json first = stats(s.port());
  std::vector<std::string> names;
  for (const auto& [k, v] : first.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"puts", "gets", "deletes", "sql", "orig_bytes_in", "stored_bytes",
                                             "bytes_served", "sql_bytes_read", "sql_block_bytes", "sql_rows",
                                             "objects", "uptime_s", "pushdown_bytes_saved"}));
  for (const auto& [k, v] : first.items()) EXPECT_EQ(v, 0) << k;

  ASSERT_EQ(call(s.port(), "PUT", "/qv7/ten", {}, "0123456789").status, 200);
  EXPECT_EQ(call(s.port(), "HEAD", "/qv7/ten", {{"Range", "bytes=2-5"}}).status, 206);
  EXPECT_EQ(call(s.port(), "GET", "/qv7/ten").status, 200);
  EXPECT_EQ(call(s.port(), "GET", "/qv7/ten", {{"Range", "bytes=20-"}}).status, 416);
  EXPECT_EQ(call(s.port(), "GET", "/qv7/none").status, 404);
  EXPECT_EQ(call(s.port(), "DELETE", "/qv7/none").status, 204);
  // The stats path answers a POST as well and ignores both the query string and the body.
  Json after = call(s.port(), "POST", "/_qv7/stats?x=1", {}, "ignored").json();
  EXPECT_EQ(after["puts"], 1);
  EXPECT_EQ(after["gets"], 2);  // HEAD counts like GET; 404 and 416 do not
  // The ranged HEAD adds 4 bytes, 2 to 5, and the full GET adds 10. HEAD is counted by the length
  // it announces although it sends no body.
  EXPECT_EQ(after["bytes_served"], 14);
  EXPECT_EQ(after["orig_bytes_in"], 10);
  EXPECT_EQ(after["objects"], 1);

  for (const char* path : {"/_qv7/", "/_qv7/ticker", "/_qv7/stats/"}) {
    Reply r = call(s.port(), "GET", path);
    EXPECT_EQ(r.status, 404);
    // The message holds the whole path with its leading slash, unlike the errors for objects,
    // which name the key alone.
    EXPECT_EQ(r.body, xml_error("NoSuchKey", path));
  }

  // From another address of this machine the endpoint refuses, whatever the
  // path and whatever the credentials.
  std::string outside = outside_address();
  // The tests above have run by now; on a machine with no other address only the rest is skipped.
  if (outside.empty()) GTEST_SKIP() << "no non-loopback address";
  ServiceOptions o = with_keys();
  // Listening on all addresses is allowed here because the key pair is set. The same service can
  // then be reached both over loopback and over the outside address.
  o.host = "0.0.0.0";
  Service wide(o);
  for (const char* path : {"/_qv7/stats", "/_qv7/other"}) {
    Conn c(wide.port(), outside.c_str());
    ASSERT_TRUE(c.ok());
    c.send(request_text("GET", path, signed_headers("GET", path, "", "UNSIGNED-PAYLOAD")));
    Reply r = c.reply();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, xml_error("AccessDenied", "ticker is loopback-only"));
  }
  EXPECT_EQ(stats(wide.port())["puts"], 0);
  // Without a token, /sql of a service on a public address answers nobody.
  for (const char* host : {"127.0.0.1", outside.c_str()}) {
    Conn c(wide.port(), host);
    c.send(request_text("POST", "/sql", {}, std::string("{\"sql\": \"SELECT * FROM x\"}")));
    Reply r = c.reply();
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.json()["error"], "the SQL endpoint needs a token on a non-loopback address");
  }
}

}  // namespace
