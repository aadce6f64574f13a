#include "qv7/container/ops_http.h"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace qv7 {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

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
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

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
  bool has_location = false;
  bool head_done = false;  // the final response's head is complete

  std::string buf;  // body bytes received and not yet read
  size_t pos = 0;
  uint64_t received = 0;
  uint64_t handed = 0;
  bool done = false;  // the transfer has ended
  CURLcode result = CURLE_OK;
  double timeout = 60;   // seconds any one wait for data may take
  double waited = 0;     // seconds waited since data last arrived
  uint64_t progress = 0;  // header and body bytes received so far

  ~State() { release(); }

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
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      done = true;
      result = CURLE_RECV_ERROR;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      return;
    }
    int left = 0;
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
    waited += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!done && waited >= timeout) {
      done = true;
      result = CURLE_OPERATION_TIMEDOUT;
      std::snprintf(errbuf, sizeof errbuf, "timed out (no data for %g seconds)", timeout);
    }
  }

  static size_t on_header(char* data, size_t size, size_t nitems, void* ud) {
    auto* s = static_cast<State*>(ud);
    size_t n = size * nitems;
    s->progress += n;
    std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      s->headers.clear();
      s->header_bytes = 0;
      s->has_location = false;
      size_t sp = line.find(' ');
      s->code = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
      size_t sp2 = sp == std::string::npos ? std::string::npos : line.find(' ', sp + 1);
      s->reason = sp2 == std::string::npos ? "" : trim(line.substr(sp2 + 1));
    } else if (line == "\r\n" || line == "\n") {
      bool interim = s->code < 200;
      bool redirect = s->code >= 300 && s->code < 400 && s->has_location;
      if (!interim && !redirect) s->head_done = true;
    } else {
      size_t colon = line.find(':');
      s->header_bytes += n;
      if (s->header_bytes > kMaxHead) {
        std::snprintf(s->errbuf, sizeof s->errbuf, "response head larger than %zu bytes", kMaxHead);
        return 0;  // ends the transfer with an error
      }
      if (colon != std::string::npos) {
        std::string name = trim(line.substr(0, colon));
        s->headers.emplace_back(name, trim(line.substr(colon + 1)));
        if (iequals(name, "location")) s->has_location = true;
      }
    }
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t nmemb, void* ud) {
    auto* s = static_cast<State*>(ud);
    size_t n = size * nmemb;
    s->progress += n;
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
HttpResponse::~HttpResponse() = default;

std::unique_ptr<HttpResponse> HttpResponse::open(const std::string& url, const HttpOptions& options) {
  if (!has_web_scheme(url)) throw HttpOpenError("URLError", "unknown url type: " + mask_url_credentials(url));
  global_init();
  auto s = std::make_unique<State>();
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  if (!s->easy || !s->multi) throw HttpOpenError("URLError", "cannot start the HTTP client");
  CURL* e = s->easy;
  s->timeout = options.timeout_seconds;
  const long timeout_ms = long(std::ceil(options.timeout_seconds * 1000));
  const long timeout_s = std::max(1L, long(std::ceil(options.timeout_seconds)));
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(e, CURLOPT_NETRC, long(CURL_NETRC_IGNORED));
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, timeout_s);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  // Only what the request needs: no Accept header, and the body as sent.
  s->req_headers = curl_slist_append(s->req_headers, "Accept:");
  if (options.identity_encoding) s->req_headers = curl_slist_append(s->req_headers, "Accept-Encoding: identity");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->req_headers);
  curl_multi_add_handle(s->multi, e);

  s->perform();
  while (!s->head_done && !s->done) s->step();
  if (!s->head_done) {
    if (s->result == CURLE_OPERATION_TIMEDOUT) throw HttpOpenError("TimeoutError", s->error_text());
    if (s->result != CURLE_OK) throw HttpOpenError("URLError", s->error_text());
    throw HttpOpenError("URLError", "no response from server");
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code == 0) code = s->code;
  if (code < 200 || code >= 300) {
    std::string reason = s->reason.empty() ? standard_reason(code) : s->reason;
    throw HttpOpenError("HTTPError", "HTTP Error " + std::to_string(code) + (reason.empty() ? "" : ": " + reason));
  }
  s->code = code;
  return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(s)));
}

int HttpResponse::status() const { return int(s_->code); }

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : s_->headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

size_t HttpResponse::read(char* out, size_t n) {
  State& s = *s_;
  if (!s.easy && s.pos == s.buf.size()) throw IOError("read from a closed HTTP response");
  while (s.pos == s.buf.size()) {
    if (s.done) {
      if (s.result != CURLE_OK) {
        const char* what = s.result == CURLE_OPERATION_TIMEDOUT ? "timed out" : "failed";
        throw IOError(std::string("HTTP body read ") + what + " after " + std::to_string(s.received) +
                      " bytes: " + s.error_text());
      }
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

void HttpResponse::close() {
  if (s_) s_->release();
}

uint64_t HttpResponse::bytes_read() const { return s_->handed; }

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
