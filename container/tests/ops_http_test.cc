// The HTTP client of URL ingest against canned responses from a one-shot
// loopback server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "qv7/common/errors.h"
#include "qv7/container/ops_http.h"

namespace qv7 {
namespace {

// Serves one canned response to one connection, then optionally keeps the
// connection open (a stall) for `hold` before closing.
class OneShotServer {
 public:
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns; the kernel queues the connection until serve accepts it.
  OneShotServer(std::string response, std::chrono::milliseconds hold = std::chrono::milliseconds(0))
      : response_(std::move(response)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // The address was bound with port 0, which lets the kernel choose a free port; getsockname is
    // how the test learns which one.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    // The join comes before the close because serve still polls and accepts on fd_. If no client
    // ever connects, it waits until the ten-second poll in serve runs out.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // The request head and whatever body bytes came with it, once served.
  std::string request() {
    // The thread writes request_ without a lock, and the join is what orders that write before
    // this read. The destructor then finds the thread no longer joinable and skips its own join.
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  std::string url(const std::string& path = "/x") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    // Bounded, so that a client that fails before connecting cannot block the destructor for good.
    if (::poll(&p, 1, 10000) <= 0) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    // The head, and a body of Content-Length bytes when there is one.
    auto complete = [&req] {
      size_t end = req.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      size_t cl = req.find("Content-Length: ");
      // No length in the head means no body to wait for; a match beyond the head would be body
      // text and does not count.
      if (cl == std::string::npos || cl > end) return true;
      // The body starts at end + 4, and the header name with its colon and space has 16
      // characters. For "Content-Length: 9" stoul reads 9 and stops at the line end, so the
      // request is complete at end + 4 + 9 bytes.
      return req.size() >= end + 4 + std::stoul(req.substr(cl + 16));
    };
    while (!complete()) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // The client closed or the read failed: answer with what has come so far.
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    request_ = req;
    ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
    // A client that closes its end makes the socket readable, so the poll below returns early and
    // the full hold is not waited out.
    if (hold_.count()) {
      // Hold the connection until the client gives up (or the hold ends).
      pollfd q{c, POLLIN, 0};
      ::poll(&q, 1, int(hold_.count()));
    }
    ::close(c);
  }

  std::string response_;
  std::string request_;
  std::chrono::milliseconds hold_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Reads in pieces of at most 1000 bytes until read returns 0, the end of the body. Errors of read
// pass through to the caller.
std::string read_all(HttpResponse& r) {
  std::string out;
  char buf[1000];
  while (size_t n = r.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

HttpOptions quick() {
  HttpOptions o;
  // Shorter than the 5 and 8 seconds for which the stalling servers hold on, so it is the client's
  // own limit that ends those waits, not a closed connection.
  o.timeout_seconds = 1;
  o.user_agent = "qv7-fetch/1.0";
  return o;
}

TEST(HttpResponseTest, BodiesThatArriveWhole) {
  const std::string body(100000, 'x');
  struct Case {
    const char* name;
    std::string response;
  };
  // The odd case of Content-TYPE is deliberate: the lookup of "content-type" below has to find it
  // all the same.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-TYPE: text/csv\r\n\r\n";
  // Makes chunks of 30000, 30000, 30000 and 10000 bytes. Chunk sizes are written in hex, so their
  // size lines are 7530 three times and then 2710.
  for (size_t i = 0; i < body.size(); i += 30000) {
    std::string piece = body.substr(i, 30000);
    char len[16];
    std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
    chunked += len + piece + "\r\n";
  }
  // The chunk of size zero is what marks the end of the body; without it the reply would count as
  // cut short.
  chunked += "0\r\n\r\n";
  // The three ways a reply can show where its body ends: a stated length, the close of the
  // connection, and a last chunk.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Type: text/csv\r\nContent-Length: 100000\r\n\r\n" + body},
      {"close-delimited", "HTTP/1.0 200 OK\r\nContent-Type: text/csv\r\n\r\n" + body},
      {"chunked", chunked},
  };
  for (const auto& c : cases) {
    OneShotServer s(c.response);
    auto r = HttpResponse::open(s.url(), quick());
    EXPECT_EQ(r->status(), 200) << c.name;
    EXPECT_EQ(r->header("content-type"), "text/csv") << c.name;
    EXPECT_EQ(r->header("X-Missing"), std::nullopt);
    // Compared inside EXPECT_TRUE so that a failure does not print 100000 bytes twice.
    EXPECT_TRUE(read_all(*r) == body) << c.name;
    // Asking for nothing after the end gives 0 again and does not touch the null buffer.
    EXPECT_EQ(r->read(nullptr, 0), 0u);
  }
}

TEST(HttpResponseTest, BodiesCutShortAreErrors) {
  const std::string part(5000, 'y');
  // In the first reply 5000 of the promised 10000 bytes come. In the second the one chunk is whole
  // (1388 hex is 5000), and what is missing is the closing chunk of size zero.
  const std::string cases[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + part,
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + part + "\r\n",
  };
  for (const auto& resp : cases) {
    OneShotServer s(resp);
    // The heads are in order, so open succeeds and the error has to come from reading the body.
    auto r = HttpResponse::open(s.url(), quick());
    EXPECT_THROW(read_all(*r), IOError);
  }
  // A stall after part of the body: the time-out ends the read.
  OneShotServer s("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + part, std::chrono::milliseconds(8000));
  auto r = HttpResponse::open(s.url(), quick());
  try {
    read_all(*r);
    ADD_FAILURE() << "a stalled body read to its end";
  } catch (const IOError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
}

TEST(HttpResponseTest, CredentialsMasked) {
  // An @ marks credentials only between the scheme and the path. Here the first one does, while
  // the one in the query (c@d) stays, as does the port.
  EXPECT_EQ(mask_url_credentials("https://u:p@h:8/a?b=c@d"), "https://***@h:8/a?b=c@d");
  EXPECT_EQ(mask_url_credentials("https://token@h/a"), "https://***@h/a");
  EXPECT_EQ(mask_url_credentials("https://h/a@b"), "https://h/a@b");
  // Text without a scheme comes back as it was.
  EXPECT_EQ(mask_url_credentials("not a url"), "not a url");
}

TEST(HttpResponseTest, OpenFailures) {
  {
    OneShotServer s("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    try {
      // An error status is thrown by open itself, so the caller gets no response object to read
      // from.
      HttpResponse::open(s.url(), quick());
      ADD_FAILURE();
    } catch (const HttpOpenError& e) {
      EXPECT_STREQ(e.kind(), "HTTPError");
      EXPECT_STREQ(e.what(), "HTTP Error 503: Service Unavailable");
    }
  }
  {
    OneShotServer s("", std::chrono::milliseconds(5000));  // accepts, never answers
    try {
      HttpResponse::open(s.url(), quick());
      ADD_FAILURE();
    } catch (const HttpOpenError& e) {
      EXPECT_STREQ(e.kind(), "TimeoutError") << e.what();
    }
  }
  // No server is needed, as the URL alone is refused: three have a scheme other than HTTP and one
  // has none. The file scheme matters most, since a fetch must not turn into reading a local file.
  for (const char* bad : {"ftp://127.0.0.1/x", "file:///etc/passwd", "127.0.0.1/x", "gopher://h/"}) {
    try {
      HttpResponse::open(bad, quick());
      ADD_FAILURE() << bad;
    } catch (const HttpOpenError& e) {
      EXPECT_STREQ(e.kind(), "URLError") << bad;
    }
  }
}

TEST(HttpPostTest, SendsTheBodyAndReadsTheWholeReply) {
  // Holds a zero byte and a byte that is not text, so any handling as a C string would cut it at
  // two bytes; hence also the explicit length 9.
  const std::string body("\x30\x39\x00\xff body", 9);
  const std::string reply(5000, 'r');
  OneShotServer s("HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: 5000\r\n\r\n" +
                  reply);
  HttpOptions o = quick();
  // The content type is given here in lower case as well as in the argument of http_post. The
  // argument must win, and the other must not be sent beside it.
  o.headers = {{"content-type", "text/plain"}, {"X-Extra", "1"}};
  // The limit equals the length of the reply, so a body of exactly the limit is still accepted.
  EXPECT_TRUE(http_post(s.url("/tsr"), o, "application/timestamp-query", body, 5000) == reply);
  // request() waits for the server thread, so the whole request is there to look at.
  const std::string req = s.request();
  EXPECT_EQ(req.rfind("POST /tsr HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nContent-Type: application/timestamp-query\r\n"), std::string::npos) << req;
  EXPECT_EQ(req.find("text/plain"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nX-Extra: 1\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nContent-Length: 9\r\n"), std::string::npos) << req;
  // A client that sends "Expect: 100-continue" may hold its body back for an interim answer, which
  // this server does not give.
  EXPECT_EQ(req.find("Expect:"), std::string::npos) << req;
  EXPECT_TRUE(req.substr(req.size() - body.size()) == body);
}

TEST(HttpPostTest, Failures) {
  struct Case {
    const char* name;
    std::string response;
    const char* kind;
    const char* message;  // start of the message
  };
  const std::string big(3000, 'b');
  // The limit passed below is 2048. One reply of 3000 bytes states its length and the other does
  // not, so the second can only be caught by counting what arrives. Failures in the status line
  // have the kind HTTPError, those in the body OSError.
  const Case cases[] = {
      {"error status", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\nno", "HTTPError",
       "HTTP Error 500: Internal Server Error"},
      {"redirect not followed", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
       "HTTPError", "HTTP Error 302: Found"},
      {"declared too long", "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + big, "OSError",
       "HTTP reply body longer than 2048 bytes"},
      {"too long without a length", "HTTP/1.0 200 OK\r\n\r\n" + big, "OSError",
       "HTTP reply body longer than 2048 bytes"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc", "OSError",
       "HTTP body read failed after 3 bytes"},
  };
  for (const auto& c : cases) {
    OneShotServer s(c.response);
    try {
      http_post(s.url(), quick(), "application/timestamp-query", "x", 2048);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.name;
      // Compares the start only, since more detail may follow the fixed part of the message.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
    }
  }
  // Nobody listening on the port.
  try {
    // Relies on nothing listening on port 1 of the loopback address; the refused connection is a
    // URLError, not a TimeoutError.
    http_post("http://127.0.0.1:1/x", quick(), "application/timestamp-query", "x", 2048);
    ADD_FAILURE();
  } catch (const HttpOpenError& e) {
    EXPECT_STREQ(e.kind(), "URLError") << e.what();
  }
}

}  // namespace
}  // namespace qv7
