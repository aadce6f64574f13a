// A minimal HTTP(S) GET client for URL ingest, on libcurl.
//
// Only http:// and https:// URLs are accepted, also as redirect targets
// (at most 10 redirects). Every blocking step is bounded by the time-out:
// connecting (TLS handshake included) and every wait for data, including
// the wait for the response head. Credentials in the URL are sent only to
// the URL's own host, never to a redirect target; no credentials of any
// other kind are sent.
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

#include "qv7/common/errors.h"
#include "qv7/container/chunking.h"

namespace qv7 {

// A URL that could not be opened: `kind()` is "HTTPError" (an error status),
// "TimeoutError" or "URLError" (everything else: unknown scheme, name
// resolution, connection, TLS, too many redirects).
class HttpOpenError : public Error {
 public:
  HttpOpenError(std::string kind, const std::string& msg) : Error(msg), kind_(std::move(kind)) {}
  const char* kind() const noexcept override { return kind_.c_str(); }

 private:
  std::string kind_;
};

struct HttpOptions {
  double timeout_seconds = 60;  // per blocking step
  std::string user_agent;       // User-Agent header; empty: none
  bool identity_encoding = true;  // Accept-Encoding: identity, body never decoded
};

// One GET response with a success status, its body unread.
class HttpResponse : public ByteSource {
 public:
  // Sends the request and waits for the head of the final response (after
  // redirects). Throws HttpOpenError when that fails or the status is not
  // a success.
  static std::unique_ptr<HttpResponse> open(const std::string& url, const HttpOptions& options);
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

// `url` with the userinfo part (user:password@) replaced by "***@", for
// messages; every other URL is returned unchanged.
std::string mask_url_credentials(const std::string& url);

}  // namespace qv7
