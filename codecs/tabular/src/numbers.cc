/*
 * Decides which texts count as numbers and converts between text and 128-bit integers without
 * rounding. The patterns accept a single spelling per integer, so 007 and -0 stay text. A decimal
 * is handled as an integer plus a digit count: parse_digits drops the point and fmt_fixed puts it
 * back.
 */
#include "numbers.h"

namespace qv7::tabular {

namespace {
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool int_re(std::string_view v) {
  if (v == "0") return true;
  size_t i = 0;
  if (i < v.size() && v[i] == '-') ++i;
  if (i >= v.size() || v[i] < '1' || v[i] > '9') return false;
  for (++i; i < v.size(); ++i)
    if (!is_digit(v[i])) return false;
  return true;
}

bool dec_re(std::string_view v) {
  size_t i = 0;
  if (i < v.size() && v[i] == '-') ++i;
  if (i >= v.size()) return false;
  if (v[i] == '0') {
    ++i;
  } else if (v[i] >= '1' && v[i] <= '9') {
    while (i < v.size() && is_digit(v[i])) ++i;
  } else {
    return false;
  }
  if (i >= v.size() || v[i] != '.') return false;
  ++i;
  if (i >= v.size()) return false;
  for (; i < v.size(); ++i)
    if (!is_digit(v[i])) return false;
  return true;
}

// Needs a text with a point, as dec_re ensures; 1.50 gives 2.
size_t dec_digits(std::string_view v) { return v.size() - v.find('.') - 1; }

std::string fmt_fixed(int128 n, unsigned d) {
  const bool neg = n < 0;
  std::string s = detail::int128_text(n);
  if (neg) s.erase(0, 1);
  if (d == 0) return neg ? "-" + s : s;
  // Pads so that one digit is left before the point: 7 with d = 3 becomes 0007 and then 0.007.
  if (s.size() <= d) s.insert(0, d - s.size() + 1, '0');
  std::string res = s.substr(0, s.size() - d) + "." + s.substr(s.size() - d);
  return neg ? "-" + res : res;
}

namespace detail {

std::optional<int128> parse_digits(std::string_view v, bool skip_points) {
  size_t i = 0;
  bool neg = false;
  if (!v.empty() && v[0] == '-') {
    neg = true;
    i = 1;
  }
  uint128 acc = 0;
  constexpr uint128 kLimit = static_cast<uint128>(1) << 127;  // |int128 min|
  for (; i < v.size(); ++i) {
    char c = v[i];
    if (c == '.' && skip_points) continue;
    if (!is_digit(c)) return std::nullopt;
    // Tested before multiplying, so acc cannot pass 2^127, the magnitude of the smallest int128.
    if (acc > (kLimit - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
    acc = acc * 10 + static_cast<unsigned>(c - '0');
  }
  if (neg) {
    // 2^127 has no positive int128, so the minimum is built from the value one above it.
    if (acc == kLimit) return static_cast<int128>(-(kLimit - 1)) - 1;
    return -static_cast<int128>(acc);
  }
  if (acc >= kLimit) return std::nullopt;
  return static_cast<int128>(acc);
}

bool dec_ok(std::string_view v) {
  if (!dec_re(v)) return false;
  if (v[0] != '-') return true;
  return v.find_first_of("123456789") != std::string_view::npos;
}

void append_int128(std::string& out, int128 v) {
  char buf[48];
  size_t p = sizeof buf;
  // Adding 1 before the negation keeps the smallest int128 from overflowing.
  uint128 m = v < 0 ? static_cast<uint128>(-(v + 1)) + 1 : static_cast<uint128>(v);
  do {
    buf[--p] = static_cast<char>('0' + static_cast<unsigned>(m % 10));
    m /= 10;
  } while (m != 0);
  if (v < 0) buf[--p] = '-';
  out.append(buf + p, sizeof buf - p);
}

std::string int128_text(int128 v) {
  std::string s;
  append_int128(s, v);
  return s;
}

}  // namespace detail
}  // namespace qv7::tabular
