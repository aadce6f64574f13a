/*
 * Performs HTTP GET and POST over libcurl and lets the caller pull the body in pieces.
 * start_transfer drives a curl multi handle on the calling thread until the final response head is
 * in; the curl callbacks fill a State, and HttpResponse::read keeps stepping the same transfer
 * whenever the buffer runs empty. GET redirects are followed here hop by hop, so that credentials
 * can be dropped once the origin changes. http_post and fetch_range build on this and check how
 * many bytes come back.
 */
#include "qv7/container/ops_http.h"

#include "qv7/common/pyfmt.h"

#include <curl/curl.h>

#include <chrono>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace qv7 {

namespace {

// Both open and post call this before any curl handle is made; threads that arrive together wait
// until the one setup call has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The casts matter: tolower on a negative char is undefined, and header bytes may be above 127.
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Line ends are stripped only at the back, blanks on both sides: " text/html\r\n" becomes
// "text/html".
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

bool has_web_scheme(const std::string& url) {
  auto starts = [&](const char* p) {
    size_t n = std::strlen(p);
    if (url.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

// Most bytes of response head kept for one response.
constexpr size_t kMaxHead = 1 << 20;

// Reason phrases for replies that carry none (HTTP/2 has no reason text).
std::string standard_reason(long code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

// All that one transfer needs, shared by the curl callbacks and the reader. Curl holds raw
// pointers to this object, to errbuf and to post_body, so it must not move while the easy handle
// lives; that is why it is kept behind a unique_ptr.
struct HttpResponse::State {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* req_headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The head of the response being received (a redirect or an interim
  // response is replaced by the next one).
  std::vector<std::pair<std::string, std::string>> headers;
  size_t header_bytes = 0;  // size of `headers`, bounded by kMaxHead
  long code = 0;
  std::string reason;
  bool head_done = false;  // the final response's head is complete

  std::string post_body;  // the request body of a POST (curl reads it from here)

  std::string buf;  // body bytes received and not yet read
  // The unread bytes are buf[pos, size); pos equal to buf.size() means that nothing is waiting.
  size_t pos = 0;
  // Counts bytes taken from curl and is checked against Content-Length at the end, while `handed`
  // counts bytes copied out to the caller and so never exceeds it.
  uint64_t received = 0;
  uint64_t handed = 0;
  bool done = false;  // the transfer has ended
  // Meaningful only once `done` is set.
  CURLcode result = CURLE_OK;
  double timeout = 60;   // seconds any one wait for data may take
  double waited = 0;     // seconds waited since data last arrived
  uint64_t progress = 0;  // header and body bytes received so far

  ~State() { release(); }

  // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
  // the header list goes after the easy handle that points to it. Nulling the pointers lets
  // close() be followed by the destructor. `buf` is kept, so bytes already received stay readable.
  void release() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (req_headers) curl_slist_free_all(req_headers);
    easy = nullptr;
    multi = nullptr;
    req_headers = nullptr;
  }

  std::string error_text() const {
    if (errbuf[0]) return trim(errbuf);
    return curl_easy_strerror(result);
  }

  // Does whatever network work is ready without waiting.
  void perform() {
    int running = 0;
    // on_header and on_body run inside this call, on the calling thread, so State needs no lock.
    CURLMcode mc = curl_multi_perform(multi, &running);
    // A multi-handle failure gives no result for the transfer itself, so one is recorded here;
    // otherwise the loops that wait for `done` would go on.
    if (mc != CURLM_OK) {
      done = true;
      result = CURLE_RECV_ERROR;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      return;
    }
    int left = 0;
    // Only one easy handle is ever attached, so a DONE message can only be about this transfer.
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
  }

  // Waits up to a second for network activity (curl's own timers, the
  // time-outs included, cut the wait short), then handles it.
  // A wait that sees no data for `timeout` seconds ends the transfer.
  void step() {
    const uint64_t before = progress;
    auto t0 = std::chrono::steady_clock::now();
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    perform();
    if (progress != before) {
      waited = 0;
      return;
    }
    // Only silent steps add up, and a single byte resets the sum. With a timeout of 60 and polls
    // that each last the full second, the transfer ends after about 60 silent steps. Time the
    // caller spends between reads is not counted, as the clock runs only in here.
    waited += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Checking `done` first keeps a result that perform() has just recorded from being replaced by
    // a time-out.
    if (!done && waited >= timeout) {
      done = true;
      result = CURLE_OPERATION_TIMEDOUT;
      std::snprintf(errbuf, sizeof errbuf, "timed out (no data for %g seconds)", timeout);
    }
  }

  // Curl passes one complete header line per call, not null-terminated, hence the copy. Returning
  // anything but the full length makes curl fail the transfer.
  static size_t on_header(char* data, size_t size, size_t nitems, void* ud) {
    auto* s = static_cast<State*>(ud);
    size_t n = size * nitems;
    s->progress += n;
    std::string line(data, n);
    // A status line opens a new head, so the fields of the one before are dropped. "HTTP/1.1 404
    // Not Found" gives code 404 and reason "Not Found"; with no second space the reason is empty.
    if (line.rfind("HTTP/", 0) == 0) {
      s->headers.clear();
      s->header_bytes = 0;
      size_t sp = line.find(' ');
      s->code = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
      size_t sp2 = sp == std::string::npos ? std::string::npos : line.find(' ', sp + 1);
      s->reason = sp2 == std::string::npos ? "" : trim(line.substr(sp2 + 1));
    } else if (line == "\r\n" || line == "\n") {
      if (s->code >= 200) s->head_done = true;  // 1xx: an interim response follows
    } else {
      size_t colon = line.find(':');
      // Counted before the line is stored, and also for lines without a colon, so the stored
      // fields cannot outgrow kMaxHead.
      s->header_bytes += n;
      if (s->header_bytes > kMaxHead) {
        std::snprintf(s->errbuf, sizeof s->errbuf, "response head larger than %zu bytes", kMaxHead);
        return 0;  // ends the transfer with an error
      }
      if (colon != std::string::npos) {
        std::string name = trim(line.substr(0, colon));
        s->headers.emplace_back(name, trim(line.substr(colon + 1)));
      }
    }
    return n;
  }

  // May run several times in one perform(), so it appends to what is still unread. The buffer is
  // reset only when it has been read to the end, which avoids moving bytes.
  static size_t on_body(char* data, size_t size, size_t nmemb, void* ud) {
    auto* s = static_cast<State*>(ud);
    size_t n = size * nmemb;
    s->progress += n;
    // Body bytes mean that the head is over, so start_transfer stops waiting even if no blank line
    // was seen.
    s->head_done = true;
    if (s->pos == s->buf.size()) {
      s->buf.clear();
      s->pos = 0;
    }
    s->buf.append(data, n);
    s->received += n;
    return n;
  }
};

HttpResponse::HttpResponse(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defined here because destroying the unique_ptr needs the full State type; it ends the transfer
// through release().
HttpResponse::~HttpResponse() = default;

namespace {

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also finds the terminating zero of its string, so a NUL byte has to be excluded
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Must run before start_transfer, which joins each pair into one plain text line: a CR or LF would
// start another header, and a NUL would cut the line short at c_str().
void check_request_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty()) throw ValueError("empty HTTP header name");
    for (unsigned char c : name)
      if (!is_token_char(c)) throw ValueError("invalid HTTP header name " + repr_bytes(name));
    for (unsigned char c : value)
      if (c == '\r' || c == '\n' || c == 0) throw ValueError("invalid value of HTTP header " + repr_bytes(name));
  }
}

// Scheme, host and port of a URL, lower-cased, with the scheme's default
// port filled in; empty when curl cannot parse it.
std::string origin_of(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return "";
  std::string out;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = std::string(scheme) + "://" + host + ":" + port;
      for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    // Parts that were not fetched are still null, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(h);
  return out;
}

// `location` resolved against `base`; empty when it cannot be.
std::string resolve_location(const std::string& base, const std::string& location) {
  CURLU* h = curl_url();
  if (!h) return "";
  std::string out;
  if (curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) == CURLUE_OK) {
    char* u = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &u, 0) == CURLUE_OK) out = u;
    curl_free(u);
  }
  curl_url_cleanup(h);
  return out;
}

// `url` without its userinfo part.
std::string strip_userinfo(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return url;
  std::string out = url;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    curl_url_set(h, CURLUPART_USER, nullptr, 0);
    curl_url_set(h, CURLUPART_PASSWORD, nullptr, 0);
    char* u = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &u, 0) == CURLUE_OK) out = u;
    curl_free(u);
  }
  curl_url_cleanup(h);
  return out;
}

// Other 3xx codes, such as 304, are not followed; open() reports them as status errors.
bool is_followed_redirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// A redirect received at hop 10 throws, so one open() sends at most 11 requests.
constexpr int kMaxRedirects = 10;

// Sends one GET for `url` (a POST of `post_body` when given; no redirect
// followed) and waits for the head of its final response.
std::unique_ptr<HttpResponse::State> start_transfer(const std::string& url, const HttpOptions& options,
                                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                                    const std::string* post_body = nullptr) {
  // State owns the handles from here on, so a throw anywhere below still frees them.
  auto s = std::make_unique<HttpResponse::State>();
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  if (!s->easy || !s->multi) throw HttpOpenError("URLError", "cannot start the HTTP client");
  CURL* e = s->easy;
  s->timeout = options.timeout_seconds;
  // The connect limit has millisecond steps, the low-speed check whole seconds: 0.25 s becomes 250
  // ms and 1 s. The lower bound of 1 is needed because 0 would switch the low-speed check off.
  const long timeout_ms = long(std::ceil(options.timeout_seconds * 1000));
  const long timeout_s = std::max(1L, long(std::ceil(options.timeout_seconds)));
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed by open(), origin by origin
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // Keeps logins from a .netrc file out of the requests.
  curl_easy_setopt(e, CURLOPT_NETRC, long(CURL_NETRC_IGNORED));
  if (post_body) {
    s->post_body = *post_body;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // Curl keeps this pointer and does not copy the data, so it must point into State and not at
    // the caller's string. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->post_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(s->post_body.size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  // Without this curl may use signals for time-outs, which does not suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Curl's own stall check ends with CURLE_OPERATION_TIMEDOUT, the same code step() sets, so both
  // are reported as time-outs.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, timeout_s);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::State::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::State::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  // Only what the request needs: no Accept header, and the body as sent.
  s->req_headers = curl_slist_append(s->req_headers, "Accept:");
  if (options.identity_encoding) s->req_headers = curl_slist_append(s->req_headers, "Accept-Encoding: identity");
  // The body goes out with the request, without waiting for "100 Continue".
  if (post_body) s->req_headers = curl_slist_append(s->req_headers, "Expect:");
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's spelling of a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl_slist_append copies the text, so `line` may go out of scope.
    s->req_headers = curl_slist_append(s->req_headers, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->req_headers);
  curl_multi_add_handle(s->multi, e);

  // Body bytes that arrive together with the head stay in `buf` for the first read().
  s->perform();
  while (!s->head_done && !s->done) s->step();
  // Only a missing head is an error here. If the head came in but the transfer failed afterwards,
  // read() reports it once the buffered bytes are used up.
  if (!s->head_done) {
    if (s->result == CURLE_OPERATION_TIMEDOUT) throw HttpOpenError("TimeoutError", s->error_text());
    if (s->result != CURLE_OK) throw HttpOpenError("URLError", s->error_text());
    throw HttpOpenError("URLError", "no response from server");
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code == 0) code = s->code;
  s->code = code;
  return s;
}

// Builds the error but leaves throwing to the caller. Without a reason phrase in the reply, 404
// gives "HTTP Error 404: Not Found" and 418, which standard_reason does not know, just "HTTP Error
// 418".
HttpOpenError status_error(const HttpResponse::State& s) {
  const long code = s.code;
  std::string reason = s.reason.empty() ? standard_reason(code) : s.reason;
  return HttpOpenError("HTTPError", "HTTP Error " + std::to_string(code) + (reason.empty() ? "" : ": " + reason),
                       int(code));
}

}  // namespace

// Compares whole names without regard to case: "Cookie" matches, "X-Cookie" does not.
bool is_credential_header(std::string_view name) {
  for (const char* c : {"authorization", "proxy-authorization", "cookie"})
    if (iequals(std::string(name), c)) return true;
  return false;
}

// Returns only with a 2xx head in hand; the body is still to be read. Each hop is a fresh transfer
// with its own State.
std::unique_ptr<HttpResponse> HttpResponse::open(const std::string& url, const HttpOptions& options) {
  if (!has_web_scheme(url)) throw HttpOpenError("URLError", "unknown url type: " + mask_url_credentials(url));
  check_request_headers(options.headers);
  global_init();
  const std::string home = origin_of(url);
  std::string current = url;
  std::vector<std::pair<std::string, std::string>> headers = options.headers;
  bool crossed = false;  // a redirect has left the caller's origin
  for (int hop = 0;; ++hop) {
    std::unique_ptr<State> s = start_transfer(current, options, headers);
    const long code = s->code;
    std::optional<std::string> location;
    // When the head has several Location fields, the last one wins. It is copied, as the State it
    // comes from is freed before it is used.
    for (const auto& [k, v] : s->headers)
      if (iequals(k, "location")) location = v;
    if (is_followed_redirect(code) && location) {
      s.reset();  // the redirect's body is not needed
      if (hop == kMaxRedirects)
        throw HttpOpenError("URLError", "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
      std::string next = resolve_location(current, *location);
      if (next.empty() || !has_web_scheme(next))
        throw HttpOpenError("URLError", "redirect to a URL that is not http or https: " +
                                            mask_url_credentials(next.empty() ? *location : next));
      // Compares with the first origin, not the previous hop, and `crossed` is never cleared: on a
      // chain from a to b and back to a, the last request still goes without the credential
      // headers.
      if (!crossed && origin_of(next) != home) {
        crossed = true;
        std::erase_if(headers, [](const auto& h) { return is_credential_header(h.first); });
      }
      // Curl would turn a user and password in the URL into an Authorization header, so later
      // targets lose theirs too.
      if (crossed) next = strip_userinfo(next);
      current = next;
      continue;
    }
    // A redirect code without a Location field also ends here.
    if (code < 200 || code >= 300) throw status_error(*s);
    return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(s)));
  }
}

// Unlike open(), this follows no redirect: a 302 answer is thrown as a status error. A
// Content-Type among the caller's headers gives way to `content_type`, so only one is sent.
std::unique_ptr<HttpResponse> HttpResponse::post(const std::string& url, const HttpOptions& options,
                                                 std::string_view content_type, const std::string& body) {
  if (!has_web_scheme(url)) throw HttpOpenError("URLError", "unknown url type: " + mask_url_credentials(url));
  std::vector<std::pair<std::string, std::string>> headers = options.headers;
  std::erase_if(headers, [](const auto& h) { return iequals(h.first, "content-type"); });
  headers.emplace_back("Content-Type", std::string(content_type));
  check_request_headers(headers);
  global_init();
  std::unique_ptr<State> s = start_transfer(url, options, headers, &body);
  if (s->code < 200 || s->code >= 300) throw status_error(*s);
  return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(s)));
}

std::string http_post(const std::string& url, const HttpOptions& options, std::string_view content_type,
                      const std::string& body, uint64_t max_body) {
  std::unique_ptr<HttpResponse> r = HttpResponse::post(url, options, content_type, body);
  const std::string too_long = "HTTP reply body longer than " + std::to_string(max_body) + " bytes";
  // Lets an oversized reply fail before its body is read. A missing or malformed length is no
  // error, since the loop below counts the bytes anyway.
  if (auto cl = r->header("Content-Length")) {
    uint64_t n = 0;
    // Any number of 19 digits fits in 64 bits, so the sum below cannot overflow.
    bool digits = !cl->empty() && cl->size() <= 19;
    for (char c : *cl) {
      if (c < '0' || c > '9') digits = false;
      if (digits) n = n * 10 + uint64_t(c - '0');
    }
    if (digits && n > max_body) throw IOError(too_long);
  }
  std::string out;
  char buf[65536];
  while (size_t n = r->read(buf, sizeof buf)) {
    // Subtracting avoids overflow, and cannot wrap because out.size() never exceeds max_body. With
    // a limit of 10 and 8 bytes held, a piece of 3 is refused.
    if (n > max_body - out.size()) throw IOError(too_long);
    out.append(buf, n);
  }
  r->close();
  return out;
}

int HttpResponse::status() const { return int(s_->code); }

// Returns the first match when a name is repeated.
std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : s_->headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Blocks until at least one byte is there, then returns what is buffered, up to n, so short reads
// are normal. For a nonzero n, 0 means that the body is complete.
size_t HttpResponse::read(char* out, size_t n) {
  State& s = *s_;
  // After close() the bytes still buffered can be read; only then does this throw.
  if (!s.easy && s.pos == s.buf.size()) throw IOError("read from a closed HTTP response");
  while (s.pos == s.buf.size()) {
    if (s.done) {
      // Reached only with an empty buffer, so everything received before a failure is handed out
      // first.
      if (s.result != CURLE_OK) {
        const char* what = s.result == CURLE_OPERATION_TIMEDOUT ? "timed out" : "failed";
        throw IOError(std::string("HTTP body read ") + what + " after " + std::to_string(s.received) +
                      " bytes: " + s.error_text());
      }
      // `cl` stays negative when the reply gave no length, and the check is skipped.
      curl_off_t cl = -1;
      curl_easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
      if (cl >= 0 && uint64_t(cl) != s.received)
        throw IOError("HTTP body cut short: got " + std::to_string(s.received) + " of " + std::to_string(cl) +
                      " bytes");
      return 0;
    }
    s.step();
  }
  size_t k = std::min(n, s.buf.size() - s.pos);
  std::memcpy(out, s.buf.data() + s.pos, k);
  s.pos += k;
  s.handed += k;
  return k;
}

// Ends the transfer even in mid-body. status(), header() and bytes_read() still work, as their
// data stays in State.
void HttpResponse::close() {
  if (s_) s_->release();
}

uint64_t HttpResponse::bytes_read() const { return s_->handed; }

std::optional<ContentRange> parse_content_range(std::string_view v) {
  auto digits = [](std::string_view t, uint64_t& out) {
    if (t.empty() || t.size() > 19) return false;
    out = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + uint64_t(c - '0');
    }
    return true;
  };
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() < 6 || !iequals(std::string(v.substr(0, 6)), "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  ContentRange r;
  if (!digits(v.substr(0, dash), r.first) || !digits(v.substr(dash + 1, slash - dash - 1), r.last)) return std::nullopt;
  std::string_view total = v.substr(slash + 1);
  if (total != "*") {
    uint64_t t = 0;
    if (!digits(total, t)) return std::nullopt;
    r.total = t;
  }
  // `last` is inclusive, so it must lie below the total.
  if (r.last < r.first || (r.total && r.last >= *r.total)) return std::nullopt;
  return r;
}

// Returns the bytes from `start` on, at most `length` of them: start 100 and length 50 ask for
// "bytes=100-149".
RangeReply fetch_range(const std::string& url, const HttpOptions& options, uint64_t start, uint64_t length) {
  if (length == 0) throw ValueError("empty byte range");
  // Written without adding, so the test itself cannot wrap; after it, want_last fits in 64 bits.
  if (length - 1 > UINT64_MAX - start) throw ValueError("byte range beyond 2^64");
  const uint64_t want_last = start + (length - 1);
  const std::string asked = "bytes=" + std::to_string(start) + "-" + std::to_string(want_last);
  HttpOptions o = options;
  std::erase_if(o.headers, [](const auto& h) { return iequals(h.first, "range"); });
  o.headers.emplace_back("Range", asked);
  std::unique_ptr<HttpResponse> r = HttpResponse::open(url, o);
  // A 200 reply would carry the object from its beginning, not from `start`.
  if (r->status() != 206)
    throw IOError("range request " + asked + " answered with status " + std::to_string(r->status()) +
                  " instead of 206 (the server does not honour Range requests)");
  const std::string cr_text = r->header("Content-Range").value_or("");
  const std::optional<ContentRange> cr = parse_content_range(cr_text);
  const bool ends_at_object_end = cr && cr->total && cr->last + 1 == *cr->total;
  if (!cr || cr->first != start || cr->last > want_last || (cr->last < want_last && !ends_at_object_end))
    throw IOError("range request " + asked + " answered with Content-Range " + repr_str(cr_text));
  const uint64_t expect = cr->last - cr->first + 1;
  RangeReply out;
  out.total = cr->total;
  char buf[65536];
  while (size_t n = r->read(buf, sizeof buf)) {
    if (n > expect - out.body.size())
      throw IOError("range reply for " + asked + " is longer than its Content-Range " + repr_str(cr_text));
    out.body.append(buf, n);
  }
  // With the check in the loop, this ensures that the body is exactly as long as its Content-Range
  // says.
  if (out.body.size() != expect)
    throw IOError("range reply for " + asked + " cut short: got " + std::to_string(out.body.size()) + " of " +
                  std::to_string(expect) + " bytes");
  r->close();
  return out;
}

std::string mask_url_credentials(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

}  // namespace qv7
