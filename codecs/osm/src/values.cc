/*
 * Converts coordinates and timestamps between text and integers, and reads vocabularies from their
 * byte form. Coordinates become counts of 1e-7 units and timestamps become seconds since 1970.
 * Each kind of text has one parser with two front ends, one that throws and one that returns an
 * empty optional, so both accept the same inputs. The append functions write a single fixed
 * spelling, so text that was spelled differently parses to the same number but does not come back
 * as it was.
 */
#include "qv7/osm/values.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"
#include "qv7/common/text.h"
#include "qv7/core/varint.h"
#include "qv7/ssh/varint.h"

namespace qv7::osm {

SignedVarint decode_signed_varint(std::string_view buf, size_t pos) {
  ssh::Varint64 v = ssh::decode_varint64(buf, pos);
  return {core::unzigzag(v.value), v.next};
}

std::vector<std::string> decode_vocab(std::string_view buf) {
  ssh::Varint count = ssh::decode_varint(buf, 0);
  size_t p = count.next;
  std::vector<std::string> items;
  // Every item takes at least its terminator, so the loop ends within the
  // buffer whatever the count claims.
  for (ssh::uint128 i = 0; i < count.value; ++i) {
    // After the last terminator p equals the buffer size, so a count that promises more items ends
    // in the error below. Two terminators in a row give an empty item.
    size_t end = p < buf.size() ? buf.find('\0', p) : std::string_view::npos;
    if (end == std::string_view::npos) throw ValueError("vocabulary item without terminator");
    std::string_view item = buf.substr(p, end - p);
    if (!utf8_valid(item)) throw UnicodeError("'utf-8' codec can't decode vocabulary item");
    items.emplace_back(item);
    p = end + 1;
  }
  return items;
}

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Only a is folded to lower case, so b must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

// The C locale, made once, so that number reading never depends on the
// process's LC_NUMERIC.
locale_t c_locale() {
  // Initialization of a static local runs once even with several threads, and the locale is kept
  // for the life of the process.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Reads a decimal float of the grammar quant accepts; false when the text
// is not one. The value is the correctly rounded double (inf on overflow).
bool read_float(std::string_view s, double& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (iequals(body, "nan")) {
    out = std::nan("");
    return true;
  }
  // Digits on both sides of the point share one count, so "5." and ".5" pass while "." fails.
  // Checking the grammar first keeps out forms that strtod_l would take, such as hexadecimal.
  size_t i = 0, digits = 0;
  while (i < body.size() && ascii_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && ascii_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && ascii_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != body.size()) return false;
  std::string text(s);  // NUL-terminated copy for strtod_l
  char* end = nullptr;
  out = strtod_l(text.c_str(), &end, c_locale());
  return end == text.c_str() + text.size();
}

// Round half to even without consulting the floating-point environment.
double round_half_even(double x) {
  double r = std::floor(x);
  double diff = x - r;  // exact: x and r are within one unit of each other
  // 2.5 stays at 2 because 2 is even, and 3.5 goes to 4. For -2.5 the floor is -3, which is odd,
  // so the result is -2.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  return r;
}

// Reads one or two ASCII digits at `p`; false when there is none.
bool read_field(std::string_view s, size_t& p, int& value) {
  // Takes at most two digits: of "123" it reads 12 and leaves the 3, on which the caller's next
  // separator test fails.
  if (p >= s.size() || !ascii_digit(s[p])) return false;
  value = s[p++] - '0';
  if (p < s.size() && ascii_digit(s[p])) value = value * 10 + (s[p++] - '0');
  return true;
}

bool expect(std::string_view s, size_t& p, char c, bool any_case = false) {
  if (p >= s.size()) return false;
  char got = s[p];
  // Folds only the character read, so with any_case the expected c must be upper case.
  if (any_case && got >= 'a' && got <= 'z') got = static_cast<char>(got - 32);
  if (got != c) return false;
  ++p;
  return true;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With months counted from March = 0, (153 * month + 2) / 5 gives the days before the month: 0,
  // 31, 61, 92.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
  // Reverses days_from_civil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence
  // January 1 and, with the carry for months up to February, year 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Needs v in 0 to 99.
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

namespace {

enum class QuantStatus { kOk, kNotNumber, kNaN, kOverflow };

QuantStatus quant_impl(std::string_view s, int64_t& q) {
  std::string stripped = py_strip_utf8(s);
  double d = 0;
  if (!read_float(stripped, d)) return QuantStatus::kNotNumber;
  // "51.5" becomes 515000000. An infinite result stands both for infinity written in the text and
  // for a product too large for a double.
  double x = d * 10000000.0;
  if (std::isnan(x)) return QuantStatus::kNaN;
  if (std::isinf(x)) return QuantStatus::kOverflow;
  double r = round_half_even(x);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0) return QuantStatus::kOverflow;
  // The range test must come before this cast, which is undefined for values that do not fit.
  // -2^63 itself fits.
  q = static_cast<int64_t>(r);
  return QuantStatus::kOk;
}

// The year needs exactly four digits; other fields take one or two, and "T" and "Z" may be lower
// case. "2020-1-5t3:4:5z" is therefore accepted and means 2020-01-05T03:04:05Z.
std::optional<int64_t> parse_ts_impl(std::string_view ts) {
  size_t p = 0;
  if (ts.size() < 4) return std::nullopt;
  int64_t year = 0;
  for (; p < 4; ++p) {
    if (!ascii_digit(ts[p])) return std::nullopt;
    year = year * 10 + (ts[p] - '0');
  }
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!expect(ts, p, '-') || !read_field(ts, p, month) || !expect(ts, p, '-')) return std::nullopt;
  if (p < ts.size() && ts[p] == ' ') {
    // A one-digit day may be written after a space.
    ++p;
    if (p >= ts.size() || !ascii_digit(ts[p])) return std::nullopt;
    // Only one digit is taken after the space, so "- 15" fails at the test for "T".
    day = ts[p++] - '0';
  } else if (!read_field(ts, p, day)) {
    return std::nullopt;
  }
  if (!expect(ts, p, 'T', true) || !read_field(ts, p, hour) || !expect(ts, p, ':') ||
      !read_field(ts, p, minute) || !expect(ts, p, ':') || !read_field(ts, p, second) ||
      !expect(ts, p, 'Z', true) || p != ts.size())
    return std::nullopt;
  // The month is tested before days_in_month uses it as a table index. A second of 60 is refused.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

int64_t quant(std::string_view s) {
  int64_t q = 0;
  switch (quant_impl(s, q)) {
    case QuantStatus::kOk:
      return q;
    case QuantStatus::kNotNumber:
      throw ValueError("could not convert string to float: " + std::string(s));
    case QuantStatus::kNaN:
      throw ValueError("cannot convert float NaN to integer");
    case QuantStatus::kOverflow:
      break;
  }
  throw OverflowError("coordinate out of range: " + std::string(s));
}

std::optional<int64_t> try_quant(std::string_view s) {
  int64_t q = 0;
  if (quant_impl(s, q) != QuantStatus::kOk) return std::nullopt;
  return q;
}

void append_coord(std::string& out, int64_t q) {
  constexpr uint64_t kScale = 10000000;
  constexpr uint64_t kExact = 100000000000000;  // 1e14: digit arithmetic equals the double route
  // Unsigned negation also covers the smallest int64_t.
  uint64_t mag = q < 0 ? ~static_cast<uint64_t>(q) + 1 : static_cast<uint64_t>(q);
  if (mag <= kExact) {
    // The sign is written separately because the whole part may be 0: -5 gives "-0.0000005".
    if (q < 0) out += '-';
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, mag / kScale);
    out.append(buf, r.ptr);
    uint64_t frac = mag % kScale;
    if (frac != 0) {
      char f[7];
      // Fills seven places from the right, keeping leading zeros: 515000000 leaves frac 5000000
      // and prints "51.5". As frac is not zero, trimming stops at a digit.
      for (int i = 6; i >= 0; --i, frac /= 10) f[i] = static_cast<char>('0' + frac % 10);
      size_t len = 7;
      while (f[len - 1] == '0') --len;
      out += '.';
      out.append(f, len);
    }
    return;
  }
  // Larger magnitudes go through a double, which may not hold every digit of q.
  double v = static_cast<double>(q) / 10000000.0;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 7);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  while (!t.empty() && t.back() == '0') t.remove_suffix(1);
  if (!t.empty() && t.back() == '.') t.remove_suffix(1);
  out += t.empty() ? std::string_view("0") : t;
}

std::string fmt_coord(int64_t q) {
  std::string out;
  append_coord(out, q);
  return out;
}

int64_t parse_ts(std::string_view ts) {
  std::optional<int64_t> v = parse_ts_impl(ts);
  if (!v) throw ValueError("time data " + repr_str(ts) + " does not match format '%Y-%m-%dT%H:%M:%SZ'");
  return *v;
}

std::optional<int64_t> try_parse_ts(std::string_view ts) { return parse_ts_impl(ts); }

void append_ts(std::string& out, int64_t epoch) {
  // The fixed buffer has room for a four-digit year only, so the range is checked before anything
  // is written.
  if (epoch < kMinEpoch || epoch > kMaxEpoch)
    throw ValueError("timestamp out of range: " + std::to_string(epoch));
  // Floor division, so that times before 1970 fall on the day before.
  int64_t days = epoch >= 0 ? epoch / 86400 : -((-epoch + 86399) / 86400);
  // For epoch -1, days is -1 and secs is 86399, which prints 1969-12-31T23:59:59Z.
  int64_t secs = epoch - days * 86400;
  int64_t y = 0;
  int m = 0, d = 0;
  civil_from_days(days, y, m, d);
  int yy = static_cast<int>(y);
  char buf[20];
  buf[0] = static_cast<char>('0' + yy / 1000);
  buf[1] = static_cast<char>('0' + yy / 100 % 10);
  put2(buf + 2, yy % 100);
  buf[4] = '-';
  put2(buf + 5, m);
  buf[7] = '-';
  put2(buf + 8, d);
  buf[10] = 'T';
  put2(buf + 11, static_cast<int>(secs / 3600));
  buf[13] = ':';
  put2(buf + 14, static_cast<int>(secs / 60 % 60));
  buf[16] = ':';
  put2(buf + 17, static_cast<int>(secs % 60));
  buf[19] = 'Z';
  // All 20 bytes are text; the buffer holds no terminator.
  out.append(buf, sizeof buf);
}

std::string fmt_ts(int64_t epoch) {
  std::string out;
  append_ts(out, epoch);
  return out;
}

}  // namespace qv7::osm
