// Thread-per-connection HTTP/1.1 server; see server.h.
#include "qv7/httpd/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "qv7/common/errors.h"
#include "qv7/common/text.h"

namespace qv7::httpd {

namespace {

// Ends the sending side, then reads and drops what the peer still sends for
// a short while before the socket is closed. Closing with unread request
// bytes queued (a body refused before it was read) makes the kernel reset
// the connection, and a reset can destroy the reply before the peer has
// read it. A server shutdown cuts the wait short.
void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  // The deadline is for the whole drain, not for each read, so a peer that keeps sending small
  // pieces cannot stretch it past 2 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t dropped = 0;
  char buf[16384];
  // The second bound, 64 MiB, ends the drain early for a peer that sends fast.
  while (dropped < (size_t(64) << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, int(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    // Zero means the time ran out and a negative value is a poll error; neither leaves anything
    // worth waiting for.
    if (pr <= 0) break;
    const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    dropped += size_t(k);
  }
  ::shutdown(fd, SHUT_RDWR);
}


// Ends a connection from deep inside a read or a write.
struct ConnectionGone {};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Tells which bytes may appear in a method or a header name. Controls, blanks and bytes from 0x7f
// up are rejected first, which also keeps NUL away from strchr, where it would match the string's
// terminator.
bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

}  // namespace

// The socket of one connection with its read buffer.
class Connection {
 public:
  Connection(int fd, int read_timeout_ms, const std::string& server_name)
      : fd_(fd), timeout_ms_(read_timeout_ms), server_name_(server_name) {}

  const std::string& server_name() const { return server_name_; }

  // kEof stands for socket errors as well as an orderly close, since callers treat both as the end
  // of the connection.
  enum class Read { kOk, kEof, kTimeout, kTooLong };

  // Reads one line ending in LF into `line` (without CR LF). When the
  // buffer is empty, the first byte may take up to first_wait_ms (the read
  // time-out when negative).
  Read read_line(std::string& line, size_t max, int first_wait_ms = -1) {
    if (first_wait_ms < 0) first_wait_ms = timeout_ms_;
    line.clear();
    bool first = true;
    while (true) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        // The extra byte leaves room for the CR, which is still counted here: with max 2, "ab\r\n"
        // has its LF at offset 3 and passes, while "abc\r\n" has it at 4 and is too long.
        if (nl - pos_ > max + 1) return Read::kTooLong;
        line.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        compact();
        return Read::kOk;
      }
      // Without a line end in sight, this check stops the buffer from growing while a peer sends
      // an endless line.
      if (buf_.size() - pos_ > max + 1) return Read::kTooLong;
      // The longer first wait applies when no byte of the line has arrived yet. Once some are
      // buffered, the rest has to come at the read time-out's pace.
      Read r = fill(first && buf_.size() == pos_ ? first_wait_ms : timeout_ms_);
      first = false;
      if (r != Read::kOk) return r;
    }
  }

  // Up to n bytes; fewer only at end of stream or time-out.
  std::string read_bytes(size_t n) {
    std::string out;
    while (out.size() < n) {
      // Bytes that read_line received beyond its line are used up first, so a body that arrived
      // together with its headers is not lost.
      if (pos_ == buf_.size()) {
        if (fill(timeout_ms_) != Read::kOk) break;
      }
      size_t take = std::min(n - out.size(), buf_.size() - pos_);
      out.append(buf_, pos_, take);
      pos_ += take;
    }
    compact();
    return out;
  }

  void send_all(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the whole process.
      ssize_t k = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (k > 0) {
        data.remove_prefix(size_t(k));
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        int pr = ::poll(&p, 1, timeout_ms_);
        if (pr > 0) continue;
        if (pr < 0 && errno == EINTR) continue;
      }
      throw ConnectionGone{};
    }
  }

  int fd() const { return fd_; }

 private:
  Read fill(int wait_ms) {
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      int pr = ::poll(&p, 1, wait_ms);
      if (pr < 0 && errno == EINTR) continue;
      if (pr == 0) return Read::kTimeout;
      if (pr < 0) return Read::kEof;
      char tmp[16384];
      ssize_t k = ::recv(fd_, tmp, sizeof tmp, 0);
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (k <= 0) return Read::kEof;
      buf_.append(tmp, size_t(k));
      return Read::kOk;
    }
  }

  void compact() {
    // Consumed bytes are erased once they exceed 64 KiB and make up more than half of the buffer.
    // Each erase then moves fewer bytes than it frees, so the copying stays in proportion to the
    // data read.
    if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  int fd_;
  int timeout_ms_;
  std::string server_name_;
  std::string buf_;
  size_t pos_ = 0;
};

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

Exchange::Exchange(Connection& conn, Request req, std::optional<uint64_t> content_length)
    : conn_(conn), req_(std::move(req)), content_length_(content_length) {}

void Exchange::continue_if_expected() {
  // Once the final reply has begun, an interim status would land in the middle of it. The flag is
  // set whether or not the client asked, so the header is looked up at most once per request.
  if (continue_sent_ || started_) return;
  continue_sent_ = true;
  auto expect = req_.header("Expect");
  if (expect && iequals(trim(*expect), "100-continue") && req_.version == "HTTP/1.1")
    conn_.send_all("HTTP/1.1 100 Continue\r\n\r\n");
}

std::string Exchange::read_body(size_t n) {
  if (!content_length_) return {};
  // body_read_ does not exceed the declared length, because each read is capped at what is left,
  // so the subtraction cannot wrap. The cap also keeps the next request on the connection out of
  // this body.
  uint64_t left = *content_length_ - body_read_;
  if (left == 0 || n == 0) return {};
  continue_if_expected();
  std::string got = conn_.read_bytes(size_t(std::min<uint64_t>(left, n)));
  body_read_ += got.size();
  return got;
}

std::optional<std::string> Exchange::read_chunked_body(size_t limit, bool* too_large) {
  // Cleared up front, so that a caller who gets no body can tell a malformed one from one that was
  // too large.
  if (too_large) *too_large = false;
  auto te = req_.header("Transfer-Encoding");
  if (!te) return std::nullopt;
  std::string_view codings = *te;
  size_t comma = codings.rfind(',');
  std::string_view last = trim(comma == std::string_view::npos ? codings : codings.substr(comma + 1));
  if (!iequals(last, "chunked")) return std::nullopt;
  continue_if_expected();
  te_consumed_ = true;  // whatever happens below, the framing has been touched
  std::string body, line;
  while (true) {
    if (conn_.read_line(line, 1024) != Connection::Read::kOk) return std::nullopt;
    std::string_view size_text = line;
    size_t semi = size_text.find(';');
    if (semi != std::string_view::npos) size_text = size_text.substr(0, semi);
    size_text = trim(size_text);
    // Fifteen hex digits stay below 2^60, so the sum in the loop cannot overflow. Any chunk
    // extension after ";" has already been cut off.
    if (size_text.empty() || size_text.size() > 15) return std::nullopt;
    uint64_t size = 0;
    for (char c : size_text) {
      int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      size = size * 16 + uint64_t(d);
    }
    if (size == 0) break;
    // body.size() stays at or below limit, so the subtraction cannot wrap, whereas adding size to
    // it might. With limit 10 and 8 bytes held, a chunk of 3 is refused before any of it is read.
    if (size > limit - body.size()) {
      if (too_large) *too_large = true;
      return std::nullopt;
    }
    std::string data = conn_.read_bytes(size_t(size));
    if (data.size() != size) return std::nullopt;
    body += data;
    // Each chunk's data is followed by an empty line of its own. Anything else there means that
    // the stated size was wrong and the framing can no longer be followed.
    if (conn_.read_line(line, 2) != Connection::Read::kOk || !line.empty()) return std::nullopt;
  }
  // Trailer fields, up to the empty line.
  for (int i = 0;; ++i) {
    // Trailer lines are dropped, and their number is bounded so that a peer cannot keep the thread
    // here with endless fields.
    if (i > 100 || conn_.read_line(line, 8192) != Connection::Read::kOk) return std::nullopt;
    if (line.empty()) break;
  }
  return body;
}

bool Exchange::body_fully_read() const {
  return !content_length_ || body_read_ == *content_length_;
}

void Exchange::send_response(int code, std::string_view reason) {
  if (reason.empty()) reason = reason_phrase(code);
  // Set although nothing is on the wire until end_headers. If the handler throws after this point,
  // the connection is closed instead of a 500 being sent.
  started_ = true;
  status_ = code;
  // Assigns rather than appends, so headers gathered earlier but not yet sent are discarded.
  head_ = "HTTP/1.1 " + std::to_string(code) + (reason.empty() ? "" : " ") + std::string(reason) + "\r\n";
  head_ += "Server: " + conn_.server_name();
  head_ += "\r\nDate: " + http_date(std::time(nullptr)) + "\r\n";
}

void Exchange::send_header(std::string_view name, std::string_view value) {
  head_.append(name).append(": ").append(value).append("\r\n");
  // A handler that sends its own Connection header is noted, so that end_headers does not add a
  // second one; the value "close" also ends the connection after this reply.
  if (iequals(name, "Connection")) {
    connection_sent_ = true;
    if (iequals(trim(value), "close")) close_ = true;
  }
}

void Exchange::end_headers() {
  // A reply after which the connection is closed says so (HTTP/1.1 clients
  // otherwise expect to send the next request on it).
  const bool te_unread = req_.header("Transfer-Encoding").has_value() && !te_consumed_;
  // Unread body bytes would be taken for the next request line, so a reply sent before the body
  // was consumed gives up the connection.
  if (close_ || !body_fully_read() || te_unread) {
    close_ = true;
    if (!connection_sent_) head_ += "Connection: close\r\n";
  }
  head_ += "\r\n";
  headers_ended_ = true;
  conn_.send_all(head_);
  head_.clear();
}

void Exchange::write(std::string_view bytes) {
  // A handler may go straight from its headers to the body; the header block is then finished
  // here, and it has to leave before any body byte.
  if (!headers_ended_) end_headers();
  conn_.send_all(bytes);
  written_ += bytes.size();
}

void Exchange::send_error(int code, std::string_view message, std::string_view reason) {
  std::string_view phrase = reason_phrase(code);
  if (message.empty()) message = phrase;
  // A reason of the handler's own, with line breaks and other controls
  // blanked out so it cannot end the status line.
  std::string status_reason(reason.empty() ? phrase : reason);
  for (char& c : status_reason)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  // Set before end_headers and for every error reply, because the request may have been abandoned
  // at a point where the next one cannot be found.
  close_ = true;
  send_response(code, status_reason);
  send_header("Connection", "close");
  // Statuses that carry a body get the page; HEAD gets its headers only.
  const bool with_page = code >= 200 && code != 204 && code != 205 && code != 304;
  std::string body;
  if (with_page) {
    body = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
           "<p>Error code: " + std::to_string(code) + "</p>\n<p>Message: " +
           html_escape(message) + ".</p>\n</body>\n</html>\n";
    send_header("Content-Type", "text/html;charset=utf-8");
    send_header("Content-Length", std::to_string(body.size()));
  }
  end_headers();
  // A HEAD reply states the length of the page it leaves out.
  if (with_page && req_.method != "HEAD") write(body);
}

// Shared by the server object, the accept loop and the connection threads through a shared_ptr, so
// it lives until the last of them is done. The mutex mu guards open_fds, active, stopping,
// serving, workers and finished.
struct HttpServer::State {
  std::string host;
  int port = 0;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  Handler handler;
  ServerOptions options;
  std::function<void(const Request&, int, uint64_t)>* log_hook = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<int> open_fds;
  int active = 0;
  bool stopping = false;
  bool serving = false;
  std::thread accept_thread;
  // Connection threads by serial number while they run; a thread that is
  // done moves its own handle to `finished`, to be joined by the accept
  // loop or by shutdown. Joining (rather than detaching) means a stopped
  // server has no thread left, not even one running its thread-exit work.
  std::unordered_map<uint64_t, std::thread> workers;
  std::vector<std::thread> finished;
  uint64_t next_serial = 0;

  // Joins the threads that are done; call without holding `mu`.
  void reap() {
    // The handles are swapped out under the lock and joined after it is released, so a slow thread
    // exit does not hold up connections that need mu.
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lk(mu);
      done.swap(finished);
    }
    for (std::thread& t : done) t.join();
  }

  // Also cleans up after a constructor that threw halfway, as descriptors not yet opened are still
  // -1.
  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
};

namespace {

void serve_connection(const std::shared_ptr<HttpServer::State>& st, uint64_t serial, int fd,
                      std::string peer_host, int peer_port,
                      std::function<void(const Request&, int, uint64_t)> log) {
  const ServerOptions& o = st->options;
  Connection conn(fd, o.read_timeout_ms, o.server_name);
  // Replies the layer writes itself, before a handler sees the request.
  auto plain_error = [&](const Request& r, int code) {
    // Built without a content length because the headers have not been accepted at this point.
    // Every caller leaves the connection loop afterwards.
    Exchange ex(conn, r, std::nullopt);
    ex.send_error(code);
    if (log) log(r, code, ex.bytes_written());
  };
  try {
    bool first = true;
    while (true) {
      Request req;
      req.peer_host = peer_host;
      req.peer_port = peer_port;
      std::string line;
      // Empty lines before a request line are skipped.
      Connection::Read r;
      // Up to seven empty lines are passed over. An eighth leaves line empty, and the connection
      // is then closed without a reply.
      int skipped = 0;
      do {
        // The first request has to arrive within the read time-out; later ones on a kept-alive
        // connection may take the idle time-out.
        r = conn.read_line(line, o.max_request_line, first ? o.read_timeout_ms : o.idle_timeout_ms);
      } while (r == Connection::Read::kOk && line.empty() && ++skipped < 8);
      first = false;
      if (r == Connection::Read::kTooLong) {
        plain_error(req, 414);
        break;
      }
      if (r != Connection::Read::kOk || line.empty()) break;

      // METHOD SP target SP version
      size_t a = line.find(' ');
      // Exactly two spaces and three non-empty parts are accepted: "GET / HTTP/1.1" has them at 3
      // and 5. A target containing a blank gives a third space and a 400.
      size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
      if (a == std::string::npos || b == std::string::npos || line.find(' ', b + 1) != std::string::npos ||
          a == 0 || b == a + 1 || b + 1 == line.size()) {
        plain_error(req, 400);
        break;
      }
      req.method = line.substr(0, a);
      req.target = line.substr(a + 1, b - a - 1);
      req.version = line.substr(b + 1);
      bool method_ok = true;
      for (char c : req.method) method_ok = method_ok && is_token_char(static_cast<unsigned char>(c));
      std::string_view v = req.version;
      // The length test comes first because the indexes 5 to 7 are read after it. In "HTTP/1.1"
      // they hold "1", "." and "1".
      if (!method_ok || v.size() < 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.' ||
          !is_ascii_digit(static_cast<unsigned char>(v[5])) ||
          !is_ascii_digit(static_cast<unsigned char>(v[7])) || v.size() != 8) {
        plain_error(req, 400);
        break;
      }
      if (v[5] != '1') {
        plain_error(req, 505);
        break;
      }

      // Header block.
      size_t header_bytes = 0;
      bool bad = false, too_big = false;
      while (true) {
        r = conn.read_line(line, o.max_header_bytes);
        if (r == Connection::Read::kTooLong) { too_big = true; break; }
        if (r != Connection::Read::kOk) { bad = true; break; }
        if (line.empty()) break;
        header_bytes += line.size() + 2;
        // The two added bytes stand for the line end that read_line removed. The count is tested
        // before the header is stored, so with max_headers 100 the 101st line is the one refused.
        if (header_bytes > o.max_header_bytes || req.headers.size() >= o.max_headers) { too_big = true; break; }
        size_t colon = line.find(':');
        // A line that starts with a blank is an old-style continuation of the previous header and
        // is refused rather than joined. A blank between name and colon fails the token check
        // below.
        if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') { bad = true; break; }
        std::string name = line.substr(0, colon);
        for (char c : name) bad = bad || !is_token_char(static_cast<unsigned char>(c));
        if (bad) break;
        req.headers.emplace_back(std::move(name), std::string(trim(std::string_view(line).substr(colon + 1))));
      }
      if (too_big) { plain_error(req, 431); break; }
      // If the peer went away or timed out in the middle of the headers, there is nobody to
      // answer; a 400 goes out when a complete line was malformed.
      if (bad) { if (r == Connection::Read::kOk) plain_error(req, 400); break; }

      // Content-Length: digits only; repeated copies must agree; never with
      // a transfer coding.
      std::optional<uint64_t> length;
      bool length_bad = false;
      for (const auto& [k, val] : req.headers) {
        if (!iequals(k, "Content-Length")) continue;
        // Eighteen digits stay below 10^18, which fits in 64 bits, so the sum cannot overflow.
        // Signs and inner blanks fail the digit check, and an empty value is refused here.
        if (val.empty() || val.size() > 18) { length_bad = true; break; }
        uint64_t n = 0;
        for (char c : val) {
          if (!is_ascii_digit(static_cast<unsigned char>(c))) { length_bad = true; break; }
          n = n * 10 + uint64_t(c - '0');
        }
        if (length && *length != n) length_bad = true;
        length = n;
      }
      bool has_te = req.header("Transfer-Encoding").has_value();
      // With both headers present there would be two answers to where the body ends, and a proxy
      // in front might choose the other one.
      if (length_bad || (has_te && length)) { plain_error(req, 400); break; }

      if (!o.methods.count(req.method)) {
        Exchange ex(conn, req, length);
        ex.send_error(501, "Unsupported method ('" + req.method + "')");
        if (log) log(ex.request(), 501, ex.bytes_written());
        break;
      }

      auto conn_hdr = req.header("Connection");
      // HTTP/1.0 closes unless the client asks for keep-alive, and later 1.x versions stay open
      // unless it asks for close. This is read before req is moved into the Exchange below.
      bool wants_close = req.version == "HTTP/1.0"
                             ? !(conn_hdr && iequals(trim(*conn_hdr), "keep-alive"))
                             : (conn_hdr && iequals(trim(*conn_hdr), "close"));

      Exchange ex(conn, std::move(req), length);
      try {
        st->handler(ex);
        if (!ex.reply_started()) ex.send_error(500);
      } catch (const ConnectionGone&) {
        throw;
      } catch (...) {
        if (!ex.reply_started()) ex.send_error(500);
        else ex.close_after_reply();
      }
      if (log) log(ex.request(), ex.status(), ex.bytes_written());
      // The connection is reused only if the handler consumed the whole body, by length or by
      // chunks. Otherwise its remaining bytes would be parsed as a request.
      if (wants_close || ex.closing() || !ex.body_fully_read() ||
          (has_te && !ex.transfer_coding_consumed()))
        break;
      {
        std::lock_guard<std::mutex> lk(st->mu);
        if (st->stopping) break;
      }
    }
  } catch (const ConnectionGone&) {
  } catch (...) {
  }
  linger_close(fd);
  {
    std::lock_guard<std::mutex> lk(st->mu);
    // The descriptor leaves open_fds before it is closed. Once closed, its number can be given to
    // a new socket, and shutdown() would then cut off a stranger.
    st->open_fds.erase(fd);
    --st->active;
  }
  ::close(fd);
  {
    std::lock_guard<std::mutex> lk(st->mu);
    // A thread cannot join itself, so it hands its own handle over for others to join. The accept
    // loop still holds mu while it stores the handle, so the lookup waits until it is there.
    auto self = st->workers.find(serial);
    if (self != st->workers.end()) {
      st->finished.push_back(std::move(self->second));
      st->workers.erase(self);
    }
  }
  st->cv.notify_all();
}

void accept_loop(const std::shared_ptr<HttpServer::State>& st,
                 std::function<void(const Request&, int, uint64_t)> log) {
  while (true) {
    pollfd p[2] = {{st->listen_fd, POLLIN, 0}, {st->wake[0], POLLIN, 0}};
    int pr = ::poll(p, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    // Checked before the listener, so a stop request wins over waiting connections. The wake byte
    // is left in the pipe, and the stop is therefore seen even if it was written before this poll
    // began.
    if (p[1].revents) break;
    if (pr <= 0 || !(p[0].revents & POLLIN)) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(st->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    st->reap();
    if (fd < 0) {
      // Out of descriptors, the pending connection stays queued and keeps the listener readable,
      // so without the pause this loop would spin.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char host[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
    {
      std::unique_lock<std::mutex> lk(st->mu);
      // Tested under the same lock that registers the connection. Once shutdown() has set the
      // flag, no new descriptor can join the set it walks.
      if (st->stopping) {
        ::close(fd);
        break;
      }
      if (st->active >= st->options.max_connections) {
        // The lock is not needed for the refusal, and MSG_DONTWAIT keeps a slow peer from blocking
        // the accept loop.
        lk.unlock();
        static const char busy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        continue;
      }
      ++st->active;
      st->open_fds.insert(fd);
      // Started under the lock, so the handle is in `workers` before the
      // thread can look for it.
      try {
        const uint64_t serial = st->next_serial++;
        st->workers.emplace(serial, std::thread(serve_connection, st, serial, fd, std::string(host),
                                                int(ntohs(addr.sin_port)), log));
      } catch (...) {
        // No thread was started, so its bookkeeping is undone here; a count left too high would
        // make shutdown() wait forever.
        st->open_fds.erase(fd);
        --st->active;
        ::close(fd);
      }
    }
  }
}

}  // namespace

HttpServer::HttpServer(const std::string& host, int port, Handler handler, ServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->host = host;
  state_->handler = std::move(handler);
  state_->options = std::move(options);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Only numeric IPv4 addresses are understood, as no name lookup takes place; "localhost" and the
  // empty host are mapped by hand. host() still returns the text that was passed in.
  std::string h = host.empty() ? "0.0.0.0" : host == "localhost" ? "127.0.0.1" : host;
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, h.c_str(), &addr.sin_addr) != 1)
    throw IOError("cannot bind " + host + ":" + std::to_string(port) + ": invalid address");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw IOError(std::string("socket: ") + std::strerror(errno));
  // Handed to State at once, so that a throw further down closes the socket through its
  // destructor.
  state_->listen_fd = fd;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0)
    throw IOError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket because port 0 lets the kernel choose; port() then reports the
  // actual number.
  state_->port = ntohs(addr.sin_port);
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) throw IOError(std::string("pipe: ") + std::strerror(errno));
}

HttpServer::~HttpServer() { shutdown(); }

int HttpServer::port() const { return state_->port; }
const std::string& HttpServer::host() const { return state_->host; }

void HttpServer::start() {
  std::lock_guard<std::mutex> lk(state_->mu);
  // A server runs once: serving is not cleared again, so a second start, or one after shutdown,
  // does nothing.
  if (state_->serving || state_->stopping) return;
  state_->serving = true;
  // The hook is copied here, so it has to be set before start(); later changes do not reach the
  // running loop.
  state_->accept_thread = std::thread(accept_loop, state_, log_hook);
}

void HttpServer::serve_forever() {
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->serving || state_->stopping) return;
    state_->serving = true;
  }
  accept_loop(state_, log_hook);
}

void HttpServer::shutdown() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    // The wake byte is written once, however many times shutdown runs; the destructor calls it
    // again after an explicit call.
    if (!state_->stopping) {
      state_->stopping = true;
      char c = 1;
      (void)!::write(state_->wake[1], &c, 1);
    }
    // Shutting a socket down makes a thread blocked in poll or recv on it return at once, where it
    // would otherwise sit out its time-out.
    for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
    t = std::move(state_->accept_thread);
  }
  // Joined without holding mu, because the accept loop takes that lock before it can finish.
  if (t.joinable()) t.join();
  {
    std::unique_lock<std::mutex> lk(state_->mu);
    state_->cv.wait(lk, [&] {
      for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
      // Both conditions are needed: a thread lowers active before it moves its handle out of
      // workers, and reap() below has to find every handle in finished.
      return state_->active == 0 && state_->workers.empty();
    });
  }
  state_->reap();
}

std::string http_date(std::time_t t) {
  // Fixed English names, since strftime would follow the process locale and the HTTP date format
  // does not. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string_view reason_phrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // The length difference is recorded separately because missing bytes are compared as 0: "a" and
  // "a" followed by a NUL would otherwise look equal. The loop has no early exit, so the time does
  // not show where the first difference lies.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Consecutive escapes are gathered in run and decoded together, because one character may span
  // several: "%C3%A9" becomes é, while each byte alone would be invalid.
  std::string out, run;
  for (size_t i = 0; i < s.size();) {
    // A "%" without two hex digits after it is not an error; it falls through and is kept as an
    // ordinary character.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      run.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 3;
      continue;
    }
    if (!run.empty()) {
      out += utf8_replace(run);
      run.clear();
    }
    // A raw byte from 0x80 up becomes the character of the same number, so E9 is written as C3 A9
    // and the result is still valid UTF-8.
    out += latin1_to_utf8(s.substr(i, 1));
    ++i;
  }
  if (!run.empty()) out += utf8_replace(run);
  return out;
}

}  // namespace qv7::httpd
