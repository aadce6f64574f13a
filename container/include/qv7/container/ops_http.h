// The system's one HTTP(S) client, on libcurl: URL ingest and the remote
// reader's range requests (GET), time-stamp requests (POST).
//
// Only http:// and https:// URLs are accepted, also as redirect targets
// (301, 302, 303, 307 and 308 are followed, at most 10 of them). HTTPS
// peers are checked against the system's CA store. Every blocking step is
// bounded by the time-out: connecting (TLS handshake included) and every
// wait for data, including the wait for the response head.
//
// Credentials are sent only to the origin (scheme, host, port) of the URL
// the caller gave: the userinfo of that URL and the caller's Authorization,
// Proxy-Authorization and Cookie headers are dropped from the first
// redirect to another origin on. Other caller headers follow redirects.
//
// The body is pulled by read() in the caller's thread: nothing is read from
// the network ahead of the caller by more than one socket read burst, so
// memory stays bounded whatever the body's size. A body that ends early is
// an error, never a short success: a body shorter than its Content-Length,
// a chunked body without its last chunk, a connection reset or a stall
// longer than the time-out all make read() throw IOError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/container/chunking.h"

namespace qv7 {

// A URL that could not be opened: `kind()` is "HTTPError" (an error status),
// "TimeoutError" or "URLError" (everything else: unknown scheme, name
// resolution, connection, TLS, too many redirects).
// `status()` is the HTTP status of an "HTTPError", else 0.
class HttpOpenError : public Error {
 public:
  HttpOpenError(std::string kind, const std::string& msg, int status = 0)
      : Error(msg), kind_(std::move(kind)), status_(status) {}
  const char* kind() const noexcept override { return kind_.c_str(); }
  int status() const noexcept { return status_; }

 private:
  std::string kind_;
  int status_;
};

struct HttpOptions {
  double timeout_seconds = 60;  // per blocking step
  std::string user_agent;       // User-Agent header; empty: none
  bool identity_encoding = true;  // Accept-Encoding: identity, body never decoded
  // Extra request headers, sent in this order. A name must be an HTTP token
  // and a value must hold no CR, LF or NUL (ValueError otherwise). An empty
  // value is sent as an empty header.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Whether a request header carries credentials (dropped across origins).
bool is_credential_header(std::string_view name);

// One GET response with a success status, its body unread.
class HttpResponse : public ByteSource {
 public:
  // Sends the request and waits for the head of the final response (after
  // redirects). Throws HttpOpenError when that fails or the status is not
  // a success.
  static std::unique_ptr<HttpResponse> open(const std::string& url, const HttpOptions& options);
  // Sends one POST of `body` with the caller's headers and Content-Type
  // `content_type` (in place of any the caller gave) and waits for the head
  // of the response. No redirect is followed: every status outside 2xx is
  // an HttpOpenError "HTTPError", as are the failures of open().
  static std::unique_ptr<HttpResponse> post(const std::string& url, const HttpOptions& options,
                                            std::string_view content_type, const std::string& body);
  ~HttpResponse() override;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status() const;
  // Value of the response header `name` (case-insensitive), if present.
  std::optional<std::string> header(const std::string& name) const;
  // Up to `n` body bytes; 0 at the verified end of the body.
  size_t read(char* buf, size_t n) override;
  // Aborts any transfer still running and releases the connection.
  void close();
  uint64_t bytes_read() const;

  struct State;

 private:
  explicit HttpResponse(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;  // the curl handles and buffered body bytes
};

// A "Content-Range: bytes first-last/total" value; `total` is absent for
// "*". nullopt for anything else (an unsatisfied-range form included).
struct ContentRange {
  uint64_t first = 0, last = 0;
  std::optional<uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// The body of one single-range GET and the object size its reply stated.
struct RangeReply {
  std::string body;
  std::optional<uint64_t> total;
};

// GETs bytes start .. start + length - 1 of `url` with the caller's headers
// and one "Range: bytes=..." header (a caller's Range, in any letter case,
// gives way). The reply must be 206 with a Content-Range that starts at
// `start` and ends at the last byte asked for, or earlier only where the
// stated object size ends; the body must hold exactly those bytes, and no
// more is ever buffered. A 200 that ignores the Range, a mismatched or
// missing Content-Range and a short or long body are IOError; open failures
// are HttpOpenError as for HttpResponse::open. `length` 0 or a range past
// 2^64 is ValueError.
RangeReply fetch_range(const std::string& url, const HttpOptions& options, uint64_t start, uint64_t length);

// POSTs `body` as HttpResponse::post does and returns the whole reply body.
// A body longer than `max_body` bytes is IOError: a larger Content-Length
// fails before any body byte is read, and reading stops at the limit.
std::string http_post(const std::string& url, const HttpOptions& options, std::string_view content_type,
                      const std::string& body, uint64_t max_body);

// `url` with the userinfo part (user:password@) replaced by "***@", for
// messages; every other URL is returned unchanged.
std::string mask_url_credentials(const std::string& url);

}  // namespace qv7
