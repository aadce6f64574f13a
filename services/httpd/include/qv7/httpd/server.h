// The HTTP/1.1 server layer every qv7 service runs on: an IPv4 listener,
// one thread per connection, a handler called once per request.
//
// Request targets and header values are handed over exactly as received
// (one char per byte, nothing decoded). Every wait on a peer is bounded, as
// are request lines, header blocks and the number of connections served at
// once. Replies are written the way a classic request handler writes them:
// send_response (status line, Server, Date), send_header..., end_headers,
// then the body.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv7/common/text.h"

namespace qv7::httpd {

struct ServerOptions {
  // Methods the handler serves; any other method is answered 501 here.
  std::set<std::string> methods = {"GET", "HEAD"};
  // Connections served at once; one more is answered 503 and closed.
  int max_connections = 64;
  // Longest wait for any byte of a request (line, headers, body) and for a
  // reply write to make progress.
  int read_timeout_ms = 30000;
  // Longest wait for the next request on a kept-alive connection.
  int idle_timeout_ms = 60000;
  // A longer request line is answered 414; the connection is closed.
  size_t max_request_line = 8192;
  // All header lines together; more bytes, or more than max_headers lines,
  // is answered 431 and the connection is closed.
  size_t max_header_bytes = 65536;
  size_t max_headers = 100;
  // Value of the Server header.
  std::string server_name = "qv7";
};

struct Request {
  std::string method, target, version;
  // In the order received; values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string peer_host;
  int peer_port = 0;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class Connection;

// One request and its reply.
class Exchange {
 public:
  Exchange(Connection& conn, Request req, std::optional<uint64_t> content_length);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const Request& request() const { return req_; }

  // The parsed Content-Length (digits only; a malformed one never reaches
  // the handler); absent when the request has none.
  std::optional<uint64_t> content_length() const { return content_length_; }
  // Reads up to n body bytes, sending "100 Continue" first when the client
  // asked for it. Returns fewer only when the peer closed or the read timed
  // out, so callers compare the size. Never reads past Content-Length; a
  // request without Content-Length has no body here.
  std::string read_body(size_t n);
  // Decodes a chunked body (the request's last transfer coding must be
  // "chunked"); absent when it is malformed, cut short or longer than limit.
  // `too_large`, when given, is set to whether the limit was the reason.
  std::optional<std::string> read_chunked_body(size_t limit, bool* too_large = nullptr);
  // All Content-Length bytes read (true when there is no body).
  bool body_fully_read() const;

  void send_response(int code, std::string_view reason = {});
  void send_header(std::string_view name, std::string_view value);
  void end_headers();
  void write(std::string_view bytes);
  // A small HTML error reply; the connection is closed after it. `reason`
  // replaces the standard phrase in the status line (a client that shows
  // only the status line then sees the message too).
  void send_error(int code, std::string_view message = {}, std::string_view reason = {});
  void close_after_reply() { close_ = true; }
  bool reply_started() const { return started_; }

  // For the layer: the status sent, body bytes written, whether to close.
  int status() const { return status_; }
  uint64_t bytes_written() const { return written_; }
  bool closing() const { return close_; }
  bool transfer_coding_consumed() const { return te_consumed_; }

 private:
  void continue_if_expected();

  Connection& conn_;
  Request req_;
  std::optional<uint64_t> content_length_;
  uint64_t body_read_ = 0;
  bool continue_sent_ = false;
  bool te_consumed_ = false;
  bool started_ = false;
  bool headers_ended_ = false;
  bool close_ = false;
  bool connection_sent_ = false;  // a Connection header is in head_
  int status_ = 0;
  uint64_t written_ = 0;
  std::string head_;
};

using Handler = std::function<void(Exchange&)>;

class HttpServer {
 public:
  // Binds host:port (IPv4, address reuse); port 0 takes a free port.
  // Throws IOError when the address cannot be bound.
  HttpServer(const std::string& host, int port, Handler handler,
             ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  const std::string& host() const;
  // The accept loop on a background thread.
  void start();
  // The accept loop on the calling thread, until shutdown().
  void serve_forever();
  // Ends the accept loop, wakes every connection and waits for them all.
  void shutdown();

  // Called after every request with its status and body bytes written.
  std::function<void(const Request&, int status, uint64_t bytes)> log_hook;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::time_t t);
// The standard reason phrase of a status code ("" when unknown).
std::string_view reason_phrase(int code);
// Compares in time that depends only on the lengths.
bool constant_time_equals(std::string_view a, std::string_view b);
// "%XX" runs become bytes read as UTF-8 (U+FFFD for invalid sequences);
// other bytes are taken as Latin-1 characters; "+" stays. Result is UTF-8.
std::string percent_decode(std::string_view s);
// XML and HTML text escaping (qv7/common/text.h).
using ::qv7::html_escape;
using ::qv7::xml_escape;

}  // namespace qv7::httpd
