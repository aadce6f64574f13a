/*
 * Drives the HTTP server over real loopback sockets, sending raw request bytes so that malformed
 * and oddly framed input can be tested as easily as valid requests. The socket tests bind to port
 * 0, ask the server which port it got, connect a Client and check the raw reply text and whether
 * the connection ends. The request target picks the behaviour of the shared echo handler: throw,
 * refuse, read a body, ignore it or echo the request. The last test calls the text helpers
 * directly, with no connection.
 */
#include "qv7/httpd/server.h"

#include "qv7/common/errors.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <mutex>
#include <thread>

using namespace qv7::httpd;

namespace {

// A raw client socket: sends bytes as given and reads what comes back.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() { ::close(fd_); }
  // MSG_NOSIGNAL turns a write to a connection the server has closed into a failed assertion;
  // without it SIGPIPE could end the whole test process.
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Reads until `want` bytes, end of stream or `ms` without data.
  std::string read(size_t want = SIZE_MAX, int ms = 2000) {
    std::string out;
    // `want` is a threshold, not a cap: one recv may take up to 4096 bytes, so the result can be
    // longer than asked for.
    while (out.size() < want) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) break;
      char buf[4096];
      ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      // A receive error such as a reset also sets eof_, so closed() does not tell it from an
      // orderly end.
      if (k <= 0) { eof_ = true; break; }
      out.append(buf, size_t(k));
    }
    return out;
  }
  // Reads one reply: head plus Content-Length bytes.
  std::string reply() {
    std::string out;
    // Whatever arrives after this reply in the same recv is returned with it and not kept for the
    // next call.
    while (out.find("\r\n\r\n") == std::string::npos) {
      std::string more = read(1, 3000);
      if (more.empty()) return out;
      out += more;
    }
    size_t end = out.find("\r\n\r\n") + 4;
    size_t cl = 0;
    size_t p = out.find("Content-Length: ");
    // The `p < end` check ignores a match inside the body; 16 is the length of "Content-Length: ".
    if (p != std::string::npos && p < end) cl = std::stoul(out.substr(p + 16));
    // A HEAD reply announces a length but has no body, so this read waits out its two seconds of
    // silence and adds nothing.
    if (out.size() < end + cl) out += read(end + cl - out.size());
    return out;
  }
  // Discards whatever is still unread, then reports whether the stream ended, now or in an earlier
  // read. Server time-outs under test must stay below the 2000 ms wait.
  bool closed() {
    read(SIZE_MAX, 2000);
    return eof_;
  }

 private:
  int fd_;
  bool eof_ = false;
};

void echo(Exchange& ex) {
  const Request& r = ex.request();
  if (r.target == "/boom") throw std::runtime_error("boom");
  if (r.target == "/refuse") return ex.send_error(400, "bad thing", "bad\r\nthing");
  if (r.target == "/once") ex.close_after_reply();
  std::string body;
  if (r.target == "/chunked" || r.target == "/chunked4") {
    // Starts as true so that the "bad chunks" cases pass only if read_chunked_body clears it.
    bool too_large = true;
    auto b = ex.read_chunked_body(r.target == "/chunked4" ? 4 : 1000, &too_large);
    body = b ? "chunked:" + *b : too_large ? "too large" : "bad chunks";
  } else if (r.target == "/read" && ex.content_length()) {
    body = "got:" + ex.read_body(size_t(*ex.content_length()));
  } else if (r.target != "/ignore") {
    // The lower-case name finds the client's "X-PROBE", so lookup must ignore case. For /ignore
    // the body stays empty and nothing is read from the request.
    body = r.method + " " + r.target + " " + r.header("x-probe").value_or("-");
  }
  ex.send_response(200);
  ex.send_header("Content-Type", "text/plain");
  ex.send_header("Content-Length", std::to_string(body.size()));
  ex.end_headers();
  if (r.method != "HEAD") ex.write(body);
}

struct Server {
  explicit Server(ServerOptions o = {}) : srv("127.0.0.1", 0, echo, with_post(o)) { srv.start(); }
  // Replaces any method list the caller set. DELETE is not in it, which is what the 501 case
  // relies on.
  static ServerOptions with_post(ServerOptions o) {
    o.methods = {"GET", "HEAD", "POST"};
    return o;
  }
  HttpServer srv;
};

TEST(HttpServer, KeepAliveRepliesWithServerAndDate) {
  Server s;
  Client c(s.srv.port());
  c.send("GET /a%2Fb\xe9 HTTP/1.1\r\nHost: x\r\nX-PROBE:  v 1 \r\n\r\n");
  std::string r1 = c.reply();
  // rfind with position 0 yields 0 only if the text starts with the pattern.
  EXPECT_EQ(r1.rfind("HTTP/1.1 200 OK\r\nServer: qv7\r\nDate: ", 0), 0u) << r1;
  EXPECT_NE(r1.find(" GMT\r\n"), std::string::npos);
  // The 15 bytes are the whole body: the target comes back undecoded, raw 0xE9 included, and the
  // header value has lost its outer spaces but kept the inner one.
  EXPECT_TRUE(r1.size() > 15 && r1.substr(r1.size() - 15) == "GET /a%2Fb\xe9 v 1") << r1;
  c.send("HEAD /h HTTP/1.1\r\n\r\n");
  std::string r2 = c.reply();
  // Nine is the length of "HEAD /h -", the body a GET-style reply would have carried.
  EXPECT_NE(r2.find("Content-Length: 9\r\n"), std::string::npos);
  EXPECT_EQ(r2.substr(r2.size() - 4), "\r\n\r\n");  // no body for HEAD
  c.send("GET /c HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(c.reply().find("GET /c -"), std::string::npos);
  EXPECT_TRUE(c.closed());
}

TEST(HttpServer, Http10ClosesUnlessKeepAlive) {
  Server s;
  Client c(s.srv.port());
  c.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(c.reply().find("200 OK"), std::string::npos);
  EXPECT_TRUE(c.closed());
}

TEST(HttpServer, BodiesAndContinue) {
  Server s;
  {
    Client c(s.srv.port());
    c.send("POST /read HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The interim response is exactly 25 bytes and has to be consumed first, or reply() would take
    // its blank line for the end of the real head.
    EXPECT_EQ(c.read(25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("hello");
    const std::string r1 = c.reply();
    EXPECT_NE(r1.find("got:hello"), std::string::npos);
    EXPECT_EQ(r1.find("Connection:"), std::string::npos) << r1;
    // Still open: the body was read.
    c.send("POST /read HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_NE(c.reply().find("got:ok"), std::string::npos);
  }
  for (const char* req : {// A body the handler did not read closes the connection after the reply.
                          "POST /ignore HTTP/1.1\r\nContent-Length: 4\r\n\r\nGET / HTTP/1.1\r\n\r\n",
                          // So does a handler that serves one request per connection.
                          "GET /once HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"}) {
    // Either way the reply says the connection closes.
    Client c(s.srv.port());
    // In the first request the four body bytes are "GET ", so a server that went on parsing
    // without skipping them would misread body data as a request.
    c.send(req);
    const std::string r = c.reply();
    EXPECT_NE(r.find("200 OK"), std::string::npos) << req;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(c.closed()) << req;
  }
  {
    Client c(s.srv.port());
    // Sizes are hexadecimal, so "A" announces ten bytes. The extension ";x=y" and the trailer "T:
    // 1" must not show up in the decoded body.
    c.send("POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n");
    EXPECT_NE(c.reply().find("chunked:abc0123456789"), std::string::npos);
  }
  for (const char* bad : {"POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                          "POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
                          "POST /chunked HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"}) {
    Client c(s.srv.port());
    c.send(bad);
    EXPECT_NE(c.reply().find("bad chunks"), std::string::npos) << bad;
  }
  {
    // Over the limit is told apart from malformed framing.
    Client c(s.srv.port());
    // Each chunk fits the limit of 4, but 3 + 2 = 5 does not, so the limit applies to the running
    // total.
    c.send("POST /chunked4 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_NE(c.reply().find("too large"), std::string::npos);
  }
  {
    // A transfer coding the handler never read: reply, then close.
    Client c(s.srv.port());
    c.send("POST /ignore HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    EXPECT_NE(c.reply().find("200 OK"), std::string::npos);
    EXPECT_TRUE(c.closed());
  }
}

TEST(HttpServer, ReplyToAnUnreadBodySurvivesTheClose) {
  // The handler answers without reading 8 MiB of body; the client goes on
  // sending it and reads the reply afterwards. The server must not reset
  // the connection under it.
  Server s;
  for (int round = 0; round < 3; ++round) {
    Client c(s.srv.port());
    const size_t n = size_t(8) << 20;
    c.send("POST /ignore HTTP/1.1\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n");
    // send() asserts that all 8 MiB were accepted, so the server has to keep taking bytes after it
    // has replied. Closing with unread data would make TCP send a reset, which can destroy a reply
    // the client has not read yet.
    c.send(std::string(n, 'x'));
    const std::string r = c.reply();
    EXPECT_NE(r.find("HTTP/1.1 200 OK"), std::string::npos) << round;
    EXPECT_TRUE(c.closed());
  }
}

TEST(HttpServer, RefusedRequests) {
  ServerOptions o;
  // The limits are small enough for each case to hit one at a time: the 114-byte request line
  // exceeds 64, six short headers exceed 5 while staying far below 256 bytes, and the 120-byte
  // line without a colon fits both and so gets 400, not 431.
  o.max_request_line = 64;
  o.max_header_bytes = 256;
  o.max_headers = 5;
  Server s(o);
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"DELETE / HTTP/1.1\r\n\r\n", "501 Not Implemented"},
      {"GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", "414 "},
      {"GET / HTTP/1.1\r\n" + std::string(120, 'x') + "\r\n\r\n", "400 "},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: 6\r\n\r\n", "431 "},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'v') + "\r\n\r\n", "431 "},
      {"GET / HTTP/2.0\r\n\r\n", "505 "},
      {"GET /  HTTP/1.1\r\n\r\n", "400 "},
      {"GET / FTP/1.1\r\n\r\n", "400 "},
      {"POST /read HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400 "},
      {"POST /read HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400 "},
      {"POST /read HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "400 "},
      {"GET / HTTP/1.1\r\n folded: x\r\n\r\n", "400 "},
      {"GET /boom HTTP/1.1\r\n\r\n", "500 Internal Server Error"},
      // A handler's own reason phrase, never with a line break in it.
      {"GET /refuse HTTP/1.1\r\n\r\n", "400 bad  thing\r\n"},
  };
  // Each case needs its own connection, since every one of these replies, including those for
  // /boom and /refuse, ends it.
  for (const auto& cs : cases) {
    Client c(s.srv.port());
    c.send(cs.request);
    std::string r = c.reply();
    EXPECT_EQ(r.rfind("HTTP/1.1 " + cs.status, 0), 0u) << cs.request << " -> " << r;
    EXPECT_TRUE(c.closed()) << cs.request;
  }
}

TEST(HttpServer, ConnectionCapTimeoutsAndShutdown) {
  ServerOptions o;
  o.max_connections = 1;
  o.idle_timeout_ms = 300;
  o.read_timeout_ms = 300;
  auto s = std::make_unique<Server>(o);
  Client a(s->srv.port());
  a.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(a.reply().find("200 OK"), std::string::npos);
  {
    Client b(s->srv.port());
    // Client b sends nothing: the 503 comes on connecting, while a still holds the only slot. This
    // has to happen within a's 300 ms idle time.
    EXPECT_EQ(b.read().rfind("HTTP/1.1 503 ", 0), 0u);
  }
  // The idle connection is closed by the server, which frees the slot.
  EXPECT_TRUE(a.closed());
  // The client may see the close before the server has released the slot; c could then be turned
  // away with 503, which closed() would not tell from a read time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    Client c(s->srv.port());
    c.send("GET /again HTTP/1.1\r\n");  // headers never finished: read time-out
    EXPECT_TRUE(c.closed());
  }
  Client idle(s->srv.port());
  // Leaves time for the connection to be accepted, yet stays well under the 300 ms idle limit, so
  // shutdown() meets a connection that is still open.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = std::chrono::steady_clock::now();
  s->srv.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST(HttpServer, LogHookSeesEveryRequest) {
  std::vector<std::pair<std::string, int>> seen;
  std::mutex mu;
  HttpServer srv("127.0.0.1", 0, echo);
  // Set before start(), and guarded by a mutex because it runs on the server's side while the test
  // thread is busy with the client.
  srv.log_hook = [&](const Request& r, int status, uint64_t) {
    std::lock_guard<std::mutex> lk(mu);
    seen.emplace_back(r.method + " " + r.target, status);
  };
  srv.start();
  {
    Client c(srv.port());
    c.send("GET /x HTTP/1.1\r\n\r\nPUT /y HTTP/1.1\r\n\r\n");
    c.reply();
    // Both requests went out in one send, so the first call may already have taken both replies;
    // this one then returns empty, which is fine as neither result is checked.
    c.reply();
    c.closed();
  }
  // Has to come before `seen` is read below without the lock: it relies on no hook call running
  // once shutdown() has returned.
  srv.shutdown();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("GET /x"), 200));
  // A request refused before reaching the handler is logged too, with the status that was sent.
  EXPECT_EQ(seen[1], std::make_pair(std::string("PUT /y"), 501));
}

TEST(HttpServer, BindFailureIsAnError) {
  HttpServer a("127.0.0.1", 0, echo);
  // `a` was never started, so the port is already taken, and its number known, once the
  // constructor returns.
  EXPECT_THROW(HttpServer("127.0.0.1", a.port(), echo), qv7::IOError);
  EXPECT_THROW(HttpServer("not-an-address", 0, echo), qv7::IOError);
}

TEST(HttpHelpers, TextForms) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // "+" stays as it is and incomplete or non-hex escapes are kept literally. Decoded bytes that
  // are not valid UTF-8 become U+FFFD, one for the cut-off "%e2%82", while a raw 0xE9 becomes the
  // UTF-8 form of that code point. The literal before "A" is split because "A" would otherwise be
  // read as part of the hex escape.
  struct {
    std::string in, out;
  } pd[] = {
      {"a%20b+c", "a b+c"},   {"%E2%82%AC", "\xe2\x82\xac"}, {"%FF%41", "\xef\xbf\xbd" "A"},
      {"%4", "%4"},           {"%zz", "%zz"},                {"\xe9", "\xc3\xa9"},
      {"%e2%82", "\xef\xbf\xbd"},
  };
  for (const auto& c : pd) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  // Quotes pass through xml_escape unchanged, unlike html_escape, so its output does not suit a
  // quoted attribute value.
  EXPECT_EQ(xml_escape("a<b>&\"'"), "a&lt;b&gt;&amp;\"'");
  EXPECT_EQ(html_escape("<a href=\"x\">'&"), "&lt;a href=&quot;x&quot;&gt;&#x27;&amp;");
  EXPECT_TRUE(constant_time_equals("secret", "secret"));
  EXPECT_FALSE(constant_time_equals("secret", "secreT"));
  // One string is a prefix of the other here, so a comparison that stopped at the shorter length
  // would wrongly report a match.
  EXPECT_FALSE(constant_time_equals("secret", "secret2"));
  EXPECT_FALSE(constant_time_equals("", "x"));
}

}  // namespace
