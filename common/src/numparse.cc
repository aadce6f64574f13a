/*
 * Parses integers and floats by Python's rules, giving no value instead of throwing when the text
 * is malformed. Both parsers strip white space and underscores first, then check the remaining
 * characters themselves.
 */
#include "qv7/common/numparse.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <limits>
#include <string>

#include "qv7/common/text.h"

namespace qv7 {

namespace {

std::string_view strip_ascii_ws(std::string_view s) {
  // Bytes 85 and A0 are left alone because in UTF-8 they can be the tail of a longer character.
  auto sp = [](unsigned char c) { return is_latin1_space(c) && c < 0x80; };
  while (!s.empty() && sp(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && sp(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Removes '_' between digits; false when an underscore stands elsewhere.
bool drop_underscores(std::string_view s, std::string& out) {
  // "1_000" becomes "1000"; "_1", "1_" and "1__0" are refused.
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (i == 0 || i + 1 >= s.size() || !is_ascii_digit(static_cast<unsigned char>(s[i - 1])) ||
          !is_ascii_digit(static_cast<unsigned char>(s[i + 1])))
        return false;
      continue;
    }
    out += s[i];
  }
  return true;
}

}  // namespace

std::optional<int64_t> parse_py_int(std::string_view s) {
  s = strip_ascii_ws(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string d;
  if (s.empty() || !drop_underscores(s, d) || d.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : d) {
    if (!is_ascii_digit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v stays far below the 128-bit limit however long the text is.
    if (v > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  }
  // A magnitude of exactly 2^63 passes the loop but is valid only with a minus sign.
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

std::optional<double> parse_py_float(std::string_view s) {
  s = strip_ascii_ws(s);
  std::string d;
  if (s.empty() || !drop_underscores(s, d)) return std::nullopt;
  // Accept only what float() accepts: no hex floats, no "infinityx".
  std::string lower;
  // The lowered copy serves the checks only; strtod gets the text in its own case.
  for (char c : d) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string_view body = lower;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == "inf" || body == "infinity" || body == "nan") {
    double v = body == "nan" ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    return lower[0] == '-' ? -v : v;
  }
  for (char c : body)
    if (!(is_ascii_digit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-'))
      return std::nullopt;
  const char* b = d.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(b, &end);
  // The number must use up the whole text, so "1e5.2" is refused. A value too large is no error:
  // "1e999" gives infinity.
  if (end == b || *end != '\0') return std::nullopt;
  return v;
}

}  // namespace qv7
