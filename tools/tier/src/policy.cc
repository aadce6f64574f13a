// Which listed objects get tiered: the name test, the age test and the two
// conversions they need.
#include <cmath>
#include <ctime>

#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"
#include "qv7/common/text.h"
#include "qv7/tier/tier.h"

namespace qv7::tier {

// Endings that should_tier refuses whatever the include list says. The comparison is
// case-sensitive, and ".qv7" is listed so that a container made by one pass is not tiered again by
// the next.
const std::vector<std::string>& ALREADY() {
  static const std::vector<std::string> v{".qv7", ".gz", ".bz2", ".xz", ".zst", ".zip", ".7z", ".br", ".lz4"};
  return v;
}

// Turns an age into whole seconds: a last letter of s, m, h, d or w, in either case, picks the
// multiplier, and a bare number counts as seconds. "1.5h" gives 1.5 * 3600 = 5400, "0.5s" is cut
// to 0, and a negative age is accepted.
double _dur(std::string_view s) {
  std::string t = py_strip_utf8(s);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  double mult = 1;
  std::string num = t;
  if (!t.empty()) {
    switch (t.back()) {
      case 's': mult = 1; num.pop_back(); break;
      case 'm': mult = 60; num.pop_back(); break;
      case 'h': mult = 3600; num.pop_back(); break;
      case 'd': mult = 86400; num.pop_back(); break;
      case 'w': mult = 604800; num.pop_back(); break;
      default: break;
    }
  }
  std::optional<double> v = parse_py_float(num);
  if (!v) throw ValueError("invalid age: " + repr_str(std::string(s)));
  double x = *v * mult;
  // Catches "inf", and also "nand", where the d is taken as the unit and "nan" is left as the
  // number.
  if (!std::isfinite(x)) throw ValueError("age is not finite: " + repr_str(std::string(s)));
  return std::trunc(x);
}

namespace {

// Reads exactly n decimal digits at pos. The length test comes first, so callers may pass a pos
// beyond the end; out is meaningful only when the result is true.
bool digits(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD[T ]HH:MM:SS[.frac][Z|+HH:MM|-HH:MM]".
std::optional<double> parse_time(const std::string& s) {
  int y, mo, d, h, mi, se;
  // The length test must stay ahead of the direct lookups from s[4] on; || stops at the first
  // failure.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t p = 19;
  double frac = 0;
  if (p < s.size() && s[p] == '.') {
    // For ".250" the digits add 2 * 0.1, 5 * 0.01 and 0 * 0.001, so frac becomes 0.25.
    double scale = 0.1;
    size_t q = ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      frac += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == q) return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  if (p == s.size()) {
    // No zone means local time, and -1 leaves mktime to decide whether daylight saving applies.
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm)) + frac;
  }
  double offset = 0;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    int oh, om;
    int sign = s[p] == '-' ? -1 : 1;
    if (!digits(s, p + 1, 2, oh)) return std::nullopt;
    size_t q = p + 3;
    if (q < s.size() && s[q] == ':') ++q;
    if (!digits(s, q, 2, om)) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
    p = q + 2;
  }
  if (p != s.size()) return std::nullopt;
  // The fields are read as if they were UTC and the offset is then taken off: 14:00+02:00 is 14:00
  // minus 7200 seconds, or 12:00 UTC, and 07:30-0430 is 07:30 plus 16200, the same instant.
  return static_cast<double>(timegm(&tm)) - offset + frac;
}

}  // namespace

double _epoch(const std::string& dt) {
  if (auto t = parse_time(dt)) return *t;
  if (auto v = parse_py_float(dt)) return *v;
  throw ValueError("invalid last-modified time: " + repr_str(dt));
}

std::vector<std::string> include_list(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    std::string piece = py_strip_utf8(text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

namespace {

// One pattern item at `p`: matches the character `c`? Sets `len` to the
// item's length in the pattern.
bool item_matches(std::string_view pat, size_t p, unsigned char c, size_t& len) {
  if (pat[p] == '?') {
    len = 1;
    return true;
  }
  if (pat[p] == '[') {
    size_t q = p + 1;
    bool negate = q < pat.size() && pat[q] == '!';
    if (negate) ++q;
    size_t start = q;
    if (q < pat.size() && pat[q] == ']') ++q;  // a leading "]" is a member
    while (q < pat.size() && pat[q] != ']') ++q;
    if (q < pat.size()) {
      bool in = false;
      for (size_t i = start; i < q; ++i) {
        // A range needs a character after the dash inside the brackets, so in "[x-]" the dash is a
        // plain member. For "[a-c]" the bounds are compared as unsigned bytes and i moves past all
        // three.
        if (i + 2 < q && pat[i + 1] == '-') {
          if (static_cast<unsigned char>(pat[i]) <= c && c <= static_cast<unsigned char>(pat[i + 2])) in = true;
          i += 2;
        } else if (static_cast<unsigned char>(pat[i]) == c) {
          in = true;
        }
      }
      len = q - p + 1;
      return in != negate;
    }
    // No closing bracket: the "[" is an ordinary character.
  }
  len = 1;
  return static_cast<unsigned char>(pat[p]) == c;
}

}  // namespace

bool name_match(std::string_view pat, std::string_view name) {
  // Greedy matching with one remembered star: every item but "*" matches
  // exactly one character, so retrying from the last star is enough.
  size_t p = 0, n = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    size_t len = 0;
    if (p < pat.size() && pat[p] == '*') {
      star_p = ++p;
      star_n = n;
      continue;
    }
    if (p < pat.size() && item_matches(pat, p, static_cast<unsigned char>(name[n]), len)) {
      p += len;
      ++n;
      continue;
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    // Let the last star swallow one more character and try again. For "*b" on "xb", b fails on x,
    // so the star takes x and b then matches.
    n = ++star_n;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool should_tier(const std::string& key, const std::vector<std::string>& includes) {
  if (key == LEDGER_KEY) return false;
  for (const auto& suf : ALREADY())
    if (key.size() >= suf.size() && key.compare(key.size() - suf.size(), suf.size(), suf) == 0) return false;
  if (includes.empty()) return true;
  size_t slash = key.rfind('/');
  std::string_view base = slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
  for (const auto& p : includes)
    if (name_match(p, base)) return true;
  return false;
}

// An object exactly threshold seconds old qualifies. A time in the future gives a negative age,
// which only a negative threshold can let through.
bool old_enough(double now, const std::string& last_modified, double threshold) {
  return now - _epoch(last_modified) >= threshold;
}

}  // namespace qv7::tier
