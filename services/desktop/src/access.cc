// Host, Origin and key checks, request targets and query strings.
#include <algorithm>
#include <cctype>

#include "qv7/desktop/desktop.h"
#include "qv7/httpd/server.h"

namespace qv7::desktop {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Text of blanks alone gives an empty string: the first loop stops at e, and the second never
// moves below b.
std::string strip(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string s) {
  // The cast matters: tolower on a negative char is undefined, and header bytes above 127 may be
  // negative.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Compares exactly, so callers first lower-case the name and take off blanks, brackets and port.
bool loopback_name(std::string_view h) { return h == "127.0.0.1" || h == "localhost" || h == "::1"; }

}  // namespace

std::optional<std::string> first_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // Equal lengths also keep name[i] in range below.
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return std::nullopt;
}

// "[::1]:8181" becomes "::1" and "LocalHost:8181" becomes "localhost". An absent or empty header
// matches no loopback name and is refused.
bool host_ok(const std::optional<std::string>& host) {
  std::string h = lower(strip(host.value_or("")));
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    // Text after the closing bracket is ignored.
    h = close == std::string::npos ? h.substr(1) : h.substr(1, close - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  return loopback_name(h);
}

bool key_ok(const Config& cfg, const HeaderList& headers) {
  const std::string key = cfg.key.value_or("");
  // dev alone does not waive the check: a configured key is still demanded. With dev off and no
  // key, every request is refused below.
  if (cfg.dev && key.empty()) return true;
  const std::string sent = first_header(headers, KEY_HEADER).value_or("");
  if (key.empty()) return false;
  return httpd::constant_time_equals(sent, key);
}

bool origin_ok(const Config& cfg, const std::optional<std::string>& origin) {
  if (!origin) return true;
  const std::string o = lower(strip(*origin));
  const std::string scheme = "http://";
  // An opaque "null" origin or an https one ends here.
  if (o.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = o.substr(scheme.size());
  std::string host, port;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (!loopback_name(host)) return false;
  // Browsers leave the default port out of an Origin, so a missing port stands for 80.
  if (port.empty()) return cfg.port == 80;
  // Must come before stoi, which throws on non-digits and on numbers too large for int; five
  // digits fit.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoi(port) == cfg.port;
}

std::string mode_text(const Config& cfg) {
  // The same condition that lets key_ok pass without a key.
  return cfg.dev && cfg.key.value_or("").empty() ? "dev (no auth, loopback only)" : "key";
}

Target split_target(std::string_view target) {
  std::string_view t = target;
  // The fragment goes first, so a "?" inside it does not start a query.
  if (size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  Target out;
  std::string_view path = t;
  if (size_t q = t.find('?'); q != std::string_view::npos) {
    out.query = std::string(t.substr(q + 1));
    path = t.substr(0, q);
  }
  // Absolute form: a scheme (a letter, then letters, digits, "+", "-", ".")
  // and ":"; then an authority after "//" up to the path.
  if (!path.empty() && std::isalpha(static_cast<unsigned char>(path[0]))) {
    size_t i = 1;
    while (i < path.size() && (std::isalnum(static_cast<unsigned char>(path[i])) || path[i] == '+' ||
                               path[i] == '-' || path[i] == '.'))
      ++i;
    if (i < path.size() && path[i] == ':') path = path.substr(i + 1);
  }
  if (path.substr(0, 2) == "//") {
    const size_t slash = path.find('/', 2);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  // Parameters of the last segment (";v=1") are not part of the path.
  const size_t last = path.rfind('/');
  // Searching from the last slash leaves earlier segments whole: "/a;x/b;v=1" becomes "/a;x/b".
  if (size_t semi = path.find(';', last == std::string_view::npos ? 0 : last); semi != std::string_view::npos)
    path = path.substr(0, semi);
  out.path = std::string(path);
  return out;
}

OrderedMap<std::string, std::string> parse_params(std::string_view query) {
  OrderedMap<std::string, std::string> out;
  auto decode = [](std::string_view s) {
    std::string t(s);
    // Done before percent-decoding, so that "%2B" still yields a real plus.
    std::replace(t.begin(), t.end(), '+', ' ');
    return httpd::percent_decode(t);
  };
  size_t pos = 0;
  // Ends because pos passes the size after the last piece; an empty query makes one pass and is
  // skipped.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(pos, amp - pos);
    pos = amp + 1;
    const size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos || eq + 1 == piece.size()) continue;
    std::string name = decode(piece.substr(0, eq));
    // Names are compared decoded, so "a=1&%61=2" keeps 1. Empty values were skipped above and do
    // not claim a name: "a=&a=1" gives 1.
    if (out.contains(name)) continue;
    out.set(name, decode(piece.substr(eq + 1)));
  }
  return out;
}

}  // namespace qv7::desktop
