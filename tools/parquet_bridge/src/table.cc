/*
 * Defines the text form of table values and the CSV layout that carries them. Parsers turn text
 * into integers such as days, ticks or unscaled decimals, renderers turn those back into one fixed
 * spelling, and normalize chains the two so that equal values of a type end up with equal text.
 * csv_record writes cells in a one-line-per-record dialect that keeps null apart from the empty
 * string; parse_csv and to_standard_csv read that dialect through a shared walker. Input that
 * doesn't fit its type is refused with ValueError and malformed CSV with CsvError.
 */
#include "qv7/parquet_bridge/table.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"

namespace qv7::parquet_bridge {

// Spells the type in Arrow's style; the error messages here and in duck.cc use it.
std::string DataType::word() const {
  switch (kind) {
    case Kind::kBool: return "bool";
    case Kind::kInt8: return "int8";
    case Kind::kInt16: return "int16";
    case Kind::kInt32: return "int32";
    case Kind::kInt64: return "int64";
    case Kind::kUInt8: return "uint8";
    case Kind::kUInt16: return "uint16";
    case Kind::kUInt32: return "uint32";
    case Kind::kUInt64: return "uint64";
    case Kind::kHalf: return "halffloat";
    case Kind::kFloat: return "float";
    case Kind::kDouble: return "double";
    case Kind::kString: return "string";
    case Kind::kLargeString: return "large_string";
    case Kind::kDate32: return "date32[day]";
    case Kind::kDate64: return "date64[ms]";
    case Kind::kTimestamp: {
      // Indexed by the enum value, so Unit must keep the order seconds, milliseconds,
      // microseconds, nanoseconds.
      static const char* units[] = {"s", "ms", "us", "ns"};
      std::string w = std::string("timestamp[") + units[int(unit)];
      if (tz) w += ", tz=" + *tz;
      return w + "]";
    }
    case Kind::kDecimal:
      return std::string(precision > 38 ? "decimal256(" : "decimal128(") + std::to_string(precision) + ", " +
             std::to_string(scale) + ")";
  }
  return "?";
}

// Compares cells as text, so 1.0 and 1.00 differ unless both sides were normalized; column order
// counts too.
bool Table::operator==(const Table& o) const {
  if (rows != o.rows || columns.size() != o.columns.size()) return false;
  for (size_t i = 0; i < columns.size(); ++i) {
    const Column &a = columns[i], &b = o.columns[i];
    if (a.name != b.name || !(a.type == b.type) || a.cells != b.cells) return false;
  }
  return true;
}

namespace {

// Marked noreturn so that normalize may end on a call to it without returning a value.
[[noreturn]] void bad_value(std::string_view text, const DataType& t) {
  throw ValueError("cannot read " + repr_str(text) + " as a value of type " + t.word());
}

bool digits_only(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads [-]digits; false on anything else or overflow of __int128.
bool read_int128(std::string_view s, __int128& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Any 38-digit number fits, since the 128-bit maximum is about 1.7e38. Leading zeros count
  // towards the 38.
  if (!digits_only(s) || s.size() > 38) return false;
  __int128 v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  out = neg ? -v : v;
  return true;
}

std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // The smallest value has no positive counterpart, so 1 is added before negating and put back
  // once the number is unsigned.
  unsigned __int128 m = neg ? (unsigned __int128)(-(v + 1)) + 1 : (unsigned __int128)v;
  std::string s;
  while (m) {
    s.insert(s.begin(), char('0' + int(m % 10)));
    m /= 10;
  }
  return neg ? "-" + s : s;
}

// Howard Hinnant's civil-date algorithms (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and
  // 584388 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// The inverse of days_from_civil. Eras of 146097 days are split off with floor division, so dates
// before the epoch work as well.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// m must already be 1 to 12, because it indexes the array directly; parse_date checks this before
// calling.
unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : dm[m - 1];
}

// The number of fraction digits for a unit. It must agree with ticks_per_second, which is 10 to
// this power.
int unit_digits(Unit u) { return u == Unit::kS ? 0 : u == Unit::kMs ? 3 : u == Unit::kUs ? 6 : 9; }

std::string two(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02u", v);
  return b;
}

// Has no overflow check; the callers pass two-character slices.
bool parse_fixed_uint(std::string_view s, unsigned& out) {
  if (!digits_only(s)) return false;
  out = 0;
  for (char c : s) out = out * 10 + unsigned(c - '0');
  return true;
}

std::string float_text(double v, bool single) {
  if (single) {
    // Shortest text that reads back to the same single-precision value.
    float f = float(v);
    if (std::isnan(f)) return "nan";
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    // Tries ever more digits until the text reads back to f; nine significant digits are enough
    // for any finite float. The result goes through py_float_repr so that singles and doubles
    // share one style.
    for (int prec = 1; prec <= 9; ++prec) {
      char b[64];
      std::snprintf(b, sizeof b, "%.*g", prec, double(f));
      if (std::strtof(b, nullptr) == f) return py_float_repr(std::strtod(b, nullptr));
    }
  }
  if (std::isnan(v)) return "nan";
  return py_float_repr(v);
}

}  // namespace

// Returns days since 1970-01-01 and throws on a malformed or impossible date.
int64_t parse_date(std::string_view s) {
  // [-]YYYY-MM-DD, the year of at least four digits.
  bool neg = !s.empty() && s[0] == '-';
  std::string_view r = neg ? s.substr(1) : s;
  size_t dash = r.find('-');
  // Positions are relative to the dash after the year: in 2024-02-29 it is at 4, the size is 10
  // and the second dash is at 7. A longer year just shifts them.
  if (dash == std::string_view::npos || dash < 4 || r.size() != dash + 6 || r[dash + 3] != '-')
    throw ValueError("malformed date " + repr_str(s));
  unsigned m = 0, d = 0;
  std::string_view ys = r.substr(0, dash);
  // Nine digits at most keep the year far from overflow. The month is checked here because
  // days_in_month relies on it.
  if (!digits_only(ys) || ys.size() > 9 || !parse_fixed_uint(r.substr(dash + 1, 2), m) ||
      !parse_fixed_uint(r.substr(dash + 4, 2), d) || m < 1 || m > 12)
    throw ValueError("malformed date " + repr_str(s));
  int64_t y = std::strtoll(std::string(ys).c_str(), nullptr, 10);
  // The sign is applied before the day check, so the leap rule sees the real year; year 0 exists
  // and is a leap year.
  if (neg) y = -y;
  if (d < 1 || d > days_in_month(y, m)) throw ValueError("malformed date " + repr_str(s));
  return days_from_civil(y, m, d);
}

std::string render_date(int64_t days) {
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char b[48];
  std::snprintf(b, sizeof b, "%s%04lld-%02u-%02u", y < 0 ? "-" : "", (long long)(y < 0 ? -y : y), m, d);
  return b;
}

int64_t ticks_per_second(Unit u) {
  return u == Unit::kS ? 1 : u == Unit::kMs ? 1000 : u == Unit::kUs ? 1000000 : 1000000000;
}

// Writes the date, the time and as many fraction digits as the unit has, zeros included, so a
// column's values share one precision.
std::string render_timestamp(int64_t ticks, Unit u, bool zoned) {
  const __int128 per_day = __int128(ticks_per_second(u)) * 86400;
  __int128 t = ticks;
  __int128 days = t / per_day, rem = t % per_day;
  // Division truncates towards zero, so times before 1970 need a borrow. At milliseconds, -1
  // becomes day -1 with 86399999 left over: 1969-12-31 23:59:59.999.
  if (rem < 0) {
    rem += per_day;
    days -= 1;
  }
  const int64_t tps = ticks_per_second(u);
  int64_t secs = int64_t(rem / tps), frac = int64_t(rem % tps);
  std::string s = render_date(int64_t(days)) + " " + two(unsigned(secs / 3600)) + ":" +
                  two(unsigned(secs / 60 % 60)) + ":" + two(unsigned(secs % 60));
  if (int nd = unit_digits(u)) {
    char b[32];
    std::snprintf(b, sizeof b, ".%0*lld", nd, (long long)frac);
    s += b;
  }
  if (zoned) s += "Z";
  return s;
}

// Accepts a space or T between date and time. A UTC suffix is optional for a zoned column and
// refused for an unzoned one; other offsets are malformed.
int64_t parse_timestamp(std::string_view s, Unit u, bool zoned) {
  // Throws and never returns; the return type is there only for form.
  auto bad = [&]() -> int64_t { throw ValueError("malformed timestamp " + repr_str(s)); };
  std::string_view r = s;
  if (!r.empty() && r.back() == 'Z') {
    if (!zoned) bad();
    r.remove_suffix(1);
  } else if (r.size() > 6 && r.substr(r.size() - 6) == "+00:00") {
    if (!zoned) bad();
    r.remove_suffix(6);
  }
  size_t sp = r.find_first_of(" T");
  if (sp == std::string_view::npos) bad();
  const int64_t days = parse_date(r.substr(0, sp));
  std::string_view tm = r.substr(sp + 1);
  unsigned hh, mm, ss;
  // Seconds are required and stop at 59, so a leap second is refused.
  if (tm.size() < 8 || tm[2] != ':' || tm[5] != ':' || !parse_fixed_uint(tm.substr(0, 2), hh) ||
      !parse_fixed_uint(tm.substr(3, 2), mm) || !parse_fixed_uint(tm.substr(6, 2), ss) || hh > 23 || mm > 59 ||
      ss > 59)
    bad();
  int64_t frac = 0;
  std::string_view fs = tm.substr(8);
  const int nd = unit_digits(u);
  if (!fs.empty()) {
    if (fs[0] != '.' || !digits_only(fs.substr(1)) || fs.size() - 1 > 9) bad();
    std::string digits(fs.substr(1));
    // Digits finer than the unit must be zeros: nothing is cut silently.
    for (size_t i = size_t(nd); i < digits.size(); ++i)
      if (digits[i] != '0') bad();
    // Pads or trims to the unit's width. At milliseconds .5 becomes 500 and .1230 becomes 123,
    // while .1234 was refused by the loop above.
    digits.resize(size_t(nd), '0');
    for (char c : digits) frac = frac * 10 + (c - '0');
  }
  const __int128 tps = ticks_per_second(u);
  // Computed in 128 bits because a nine-digit year in nanoseconds is far beyond 64 bits; the range
  // check then decides. The fraction is added forwards even before 1970, matching the borrow in
  // render_timestamp.
  __int128 t = (__int128(days) * 86400 + hh * 3600 + mm * 60 + ss) * tps + frac;
  if (t > std::numeric_limits<int64_t>::max() || t < std::numeric_limits<int64_t>::min()) bad();
  return int64_t(t);
}

std::string render_decimal(__int128 unscaled, int scale) {
  bool neg = unscaled < 0;
  std::string d = int128_text(unscaled);
  if (neg) d.erase(0, 1);
  if (scale > 0) {
    // Leaves at least one digit before the point. With scale 2, 5 becomes 005 and then 0.05; the
    // sign was removed first so that it isn't counted as a digit.
    if (d.size() <= size_t(scale)) d.insert(0, size_t(scale) + 1 - d.size(), '0');
    d.insert(d.size() - size_t(scale), ".");
  }
  return neg ? "-" + d : d;
}

__int128 parse_decimal(std::string_view s, int precision, int scale) {
  auto bad = [&]() -> __int128 {
    throw ValueError("cannot read " + repr_str(s) + " as decimal(" + std::to_string(precision) + ", " +
                     std::to_string(scale) + ")");
  };
  std::string_view r = s;
  bool neg = false;
  if (!r.empty() && (r[0] == '-' || r[0] == '+')) {
    neg = r[0] == '-';
    r.remove_prefix(1);
  }
  size_t dot = r.find('.');
  std::string ip(r.substr(0, dot)), fp = dot == std::string_view::npos ? "" : std::string(r.substr(dot + 1));
  // One side of the point may be empty, as in .5 or 5., but not both.
  if ((ip.empty() && fp.empty()) || (!ip.empty() && !digits_only(ip)) || (!fp.empty() && !digits_only(fp)))
    bad();
  while (fp.size() > size_t(scale)) {
    if (fp.back() != '0') bad();  // more fraction digits than the scale holds
    fp.pop_back();
  }
  fp.resize(size_t(scale), '0');
  std::string all = ip + fp;
  // Leading zeros don't count against the precision: 0.05 at scale 2 becomes 005 and then 5, a
  // single digit.
  size_t z = all.find_first_not_of('0');
  all = z == std::string::npos ? "0" : all.substr(z);
  if (all.size() > size_t(precision) && all != "0") bad();
  __int128 v = 0;
  // Limits the value to 38 digits even if a larger precision is given.
  if (!read_int128(all, v)) bad();
  return neg ? -v : v;
}

// Returns the one spelling used for a value of type t, or throws. Integers lose a plus sign and
// leading zeros, so +007 gives 7; strings pass through unchanged.
std::string normalize(const DataType& t, std::string_view text) {
  switch (t.kind) {
    case Kind::kString:
    case Kind::kLargeString:
      return std::string(text);
    case Kind::kBool:
      if (text == "true" || text == "True" || text == "TRUE" || text == "1") return "true";
      if (text == "false" || text == "False" || text == "FALSE" || text == "0") return "false";
      bad_value(text, t);
    case Kind::kInt8: case Kind::kInt16: case Kind::kInt32: case Kind::kInt64:
    case Kind::kUInt8: case Kind::kUInt16: case Kind::kUInt32: case Kind::kUInt64: {
      __int128 v;
      if (!read_int128(text, v)) bad_value(text, t);
      // Rows follow the order of Kind from kInt8 to kUInt64. Reordering or inserting kinds there
      // would pair a type with the wrong limits.
      static const __int128 lim[][2] = {
          {-128, 127}, {-32768, 32767}, {INT32_MIN, INT32_MAX}, {INT64_MIN, INT64_MAX},
          {0, UINT8_MAX}, {0, UINT16_MAX}, {0, UINT32_MAX}, {0, (__int128)UINT64_MAX}};
      const auto& l = lim[int(t.kind) - int(Kind::kInt8)];
      if (v < l[0] || v > l[1]) bad_value(text, t);
      return int128_text(v);
    }
    case Kind::kHalf: case Kind::kFloat: case Kind::kDouble: {
      std::string s(text);
      // strtod would skip leading blanks and read hexadecimal, so both are ruled out beforehand.
      if (s.empty() || s.find_first_of(" \t\n") != std::string::npos || s.find("0x") != std::string::npos ||
          s.find("0X") != std::string::npos)
        bad_value(text, t);
      char* end = nullptr;
      errno = 0;
      double v = std::strtod(s.c_str(), &end);
      // A number followed by anything else is refused, as strtod would stop there quietly.
      if (end != s.c_str() + s.size()) bad_value(text, t);
      return float_text(v, t.kind != Kind::kDouble);
    }
    case Kind::kDate32:
    case Kind::kDate64:
      return render_date(parse_date(text));
    case Kind::kTimestamp:
      return render_timestamp(parse_timestamp(text, t.unit, t.tz.has_value()), t.unit, t.tz.has_value());
    case Kind::kDecimal:
      return render_decimal(parse_decimal(text, t.precision, t.scale), t.scale);
  }
  bad_value(text, t);
}

// Writes one row and its LF. A null leaves the field bare and an empty string is written as "",
// which is how they are told apart.
std::string csv_record(const Table& t, size_t row) {
  std::string out;
  for (size_t c = 0; c < t.columns.size(); ++c) {
    if (c) out += ',';
    const Column& col = t.columns[c];
    const Cell& cell = col.cells[row];
    if (!cell) continue;
    // Other types go out as they are, which relies on their text holding no comma, quote or line
    // break, as is true of normalized values.
    if (!col.type.is_string()) {
      out += *cell;
      continue;
    }
    out += '"';
    // A line break becomes \n, so a record stays on one line. Backslashes are doubled so that a
    // cell holding a backslash and an n isn't read back as a line break.
    for (char ch : *cell) {
      if (ch == '"') out += "\"\"";
      else if (ch == '\\') out += "\\\\";
      else if (ch == '\n') out += "\\n";
      else out += ch;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

std::string to_csv(const Table& t) {
  std::string out;
  for (size_t r = 0; r < t.rows; ++r) out += csv_record(t, r);
  return out;
}

namespace {

// Walks the records of container text, calling `field` for every field and
// `end` at every record's end.
template <class OnField, class OnEnd>
void walk_csv(std::string_view s, OnField field, OnEnd end) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // One record.
    for (;;) {
      Field f;
      // The first character decides: a quote later in a bare field is ordinary text.
      if (i < n && s[i] == '"') {
        f.quoted = true;
        ++i;
        for (;;) {
          if (i >= n) throw CsvError("unexpected end of data: unclosed quoted field");
          char c = s[i];
          if (c == '"') {
            if (i + 1 < n && s[i + 1] == '"') {
              f.text += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          // Pairs are consumed from left to right, so \\n yields a backslash and an n. A backslash
          // before anything else is kept as it stands.
          if (c == '\\' && i + 1 < n && (s[i + 1] == '\\' || s[i + 1] == 'n')) {
            f.text += s[i + 1] == 'n' ? '\n' : '\\';
            i += 2;
            continue;
          }
          f.text += c;
          ++i;
        }
        if (i < n && s[i] != ',' && s[i] != '\n')
          throw CsvError("text after a closing quote in a field");
      } else {
        size_t j = i;
        while (j < n && s[j] != ',' && s[j] != '\n') ++j;
        f.text.assign(s.substr(i, j - i));
        i = j;
      }
      field(std::move(f));
      // Lets the last record go without its LF. A trailing LF starts no further record, and a
      // blank line is a record with one bare empty field, as a single-column null needs.
      if (i >= n) break;
      if (s[i] == ',') {
        ++i;
        continue;
      }
      ++i;  // the record's LF
      break;
    }
    end();
  }
}

}  // namespace

// rec is moved out at the end of each record and then cleared, since a moved-from vector has no
// promised content.
std::vector<std::vector<Field>> parse_csv(std::string_view text) {
  std::vector<std::vector<Field>> out;
  std::vector<Field> rec;
  walk_csv(
      text, [&](Field&& f) { rec.push_back(std::move(f)); },
      [&] {
        out.push_back(std::move(rec));
        rec.clear();
      });
  return out;
}

std::string to_standard_csv(std::string_view container_text) {
  std::string out;
  // Decoding doesn't lengthen a field, so this is enough except for an LF added to an unterminated
  // last record.
  out.reserve(container_text.size());
  bool first = true;
  walk_csv(
      container_text,
      [&](Field&& f) {
        if (!first) out += ',';
        first = false;
        if (!f.quoted) {
          out += f.text;
          return;
        }
        out += '"';
        for (char ch : f.text) {
          if (ch == '"') out += '"';
          out += ch;
        }
        out += '"';
      },
      [&] {
        out += '\n';
        first = true;
      });
  return out;
}

}  // namespace qv7::parquet_bridge
