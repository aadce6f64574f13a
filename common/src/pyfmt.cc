/*
 * Renders values as the text Python would print. The repr functions pick quotes and escape what is
 * not printable, the number functions handle grouping, fixed point and shortest floats, and the
 * padding functions measure width in code points. py_repr and dump both walk a JSON value
 * recursively and share the float form, but differ in literals, quoting and layout. Text is
 * decoded leniently, so invalid UTF-8 still prints.
 */
#include "qv7/common/pyfmt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qv7/common/text.h"

namespace qv7 {

namespace {

void append_hex2(std::string& out, unsigned v) {
  static const char* hex = "0123456789abcdef";
  out += "\\x";
  out += hex[(v >> 4) & 0xF];
  out += hex[v & 0xF];
}

// Characters Python's str.isprintable() rejects, for the ranges we meet:
// controls, separators other than the space, format characters, surrogates
// and private use.
bool py_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x2064) || c == 0x3000 || c == 0xFEFF)
    return false;
  if (c >= 0xD800 && c <= 0xF8FF) return false;
  if (c >= 0xF0000) return false;
  return true;
}

}  // namespace

// Single quotes are used unless the text holds single quotes and no double ones: it's is shown in
// double quotes. With both kinds present, single quotes are used and the inner ones escaped.
std::string repr_str(std::string_view s) {
  std::u32string cps = utf8_decode_lenient(s);
  bool has_sq = false, has_dq = false;
  for (char32_t c : cps) {
    if (c == '\'') has_sq = true;
    if (c == '"') has_dq = true;
  }
  char q = (has_sq && !has_dq) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += q;
  for (char32_t c : cps) {
    if (c == static_cast<char32_t>(q) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (py_printable(c)) {
      utf8_append(out, c);
    } else if (c < 0x100) {
      // Two hex digits suffice below U+0100: U+0085 becomes \x85.
      append_hex2(out, c);
    } else {
      char buf[16];
      if (c < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out += q;
  return out;
}

std::string repr_str_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += repr_str(items[i]);
  }
  return out + "]";
}

// Same quoting rule as repr_str, but byte by byte without decoding, so a non-ASCII character shows
// as several \x escapes.
std::string repr_bytes(std::string_view b) {
  bool has_sq = b.find('\'') != std::string_view::npos;
  bool has_dq = b.find('"') != std::string_view::npos;
  char q = (has_sq && !has_dq) ? '"' : '\'';
  std::string out = "b";
  out += q;
  for (unsigned char c : b) {
    if (c == static_cast<unsigned char>(q) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      append_hex2(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

std::string u128_to_string(unsigned __int128 v) {
  // The loop below yields no digit for zero.
  if (v == 0) return "0";
  std::string s;
  while (v) {
    // Digits come out lowest first, hence the reversal at the end.
    s += static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

static std::string group_digits(const std::string& digits) {
  std::string out;
  size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    // A comma goes where the digits left are a multiple of three. In 1234567 that is at i = 1 (six
    // left) and i = 4 (three left), giving 1,234,567.
    if (i && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string grouped_u128(unsigned __int128 v) { return group_digits(u128_to_string(v)); }

std::string grouped(int64_t v) {
  if (v < 0) {
    // Widened before the negation, because the smallest int64_t has no positive counterpart in 64
    // bits.
    unsigned __int128 m = static_cast<unsigned __int128>(-(static_cast<__int128>(v)));
    std::string out = "-";
    out += grouped_u128(m);
    return out;
  }
  return grouped_u128(static_cast<unsigned __int128>(v));
}

std::string fixed(double v, int prec) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The largest double has 309 integer digits; 512 bytes hold it with up
  // to 100 decimals.
  if (prec < 0) prec = 0;
  if (prec > 100) prec = 100;
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", prec, v);
  if (n < 0) return std::string();
  // snprintf returns the length it wanted to write, so the count is capped at what the buffer
  // holds.
  return std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

// Counts code points by skipping UTF-8 continuation bytes (80 to BF): a two-byte letter counts as
// one.
static size_t cp_len(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string pad_left(std::string_view s, size_t width) {
  size_t n = cp_len(s);
  if (n >= width) return std::string(s);
  return std::string(width - n, ' ') + std::string(s);
}

std::string pad_right(std::string_view s, size_t width) {
  size_t n = cp_len(s);
  if (n >= width) return std::string(s);
  return std::string(s) + std::string(width - n, ' ');
}

std::string pad_center(std::string_view s, size_t width) {
  size_t n = cp_len(s);
  if (n >= width) return std::string(s);
  // An odd space goes to the right: "abc" in width 6 gets one space before it and two after.
  size_t total = width - n, left = total / 2;
  return std::string(left, ' ') + std::string(s) + std::string(total - left, ' ');
}

// Finds the fewest significant digits that read back as the same value, then lays them out by
// Python's rules. For 1500.0, two digits suffice: "1.5e+03" gives digits "15" and exponent 3, so
// four integer places are filled as "1500" and ".0" is added.
std::string py_float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Zero is settled here so that its sign survives.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest digit string that round-trips.
  char buf[64];
  // Seventeen significant digits are enough for any finite double, so the loop finds a match by
  // then.
  int prec = 1;
  for (; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  // buf is d.ddde[+-]XX; split mantissa digits and exponent.
  std::string m(buf);
  size_t epos = m.find('e');
  int exp10 = std::atoi(m.c_str() + epos + 1);
  std::string mant = m.substr(0, epos);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  // Python switches to exponent form at these bounds: 0.0001 stays as it is, while 0.00001 becomes
  // 1e-05 and 10 to the 16th becomes 1e+16.
  if (exp10 < -4 || exp10 >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += eb;
    return out;
  }
  if (exp10 < 0) {
    out += "0.";
    // For 0.0015 the exponent is -3, so two zeros stand between the point and "15".
    out += std::string(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
    return out;
  }
  size_t intlen = static_cast<size_t>(exp10) + 1;
  if (digits.size() <= intlen) {
    out += digits + std::string(intlen - digits.size(), '0') + ".0";
  } else {
    // For 12.25 the digits are "1225" and intlen is 2, which puts the point after "12".
    out += digits.substr(0, intlen) + "." + digits.substr(intlen);
  }
  return out;
}

// Containers recurse for their elements, and object members keep the order in which the value
// stores them.
std::string py_repr(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      // Read as unsigned because values above the int64_t maximum would not survive the signed
      // read.
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return py_float_repr(v.get<double>());
    case Json::value_t::string:
      return repr_str(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += repr_str(it.key());
        out += ": ";
        out += py_repr(it.value());
      }
      return out + "}";
    }
    case Json::value_t::binary:
      return repr_bytes(std::string(v.get_binary().begin(), v.get_binary().end()));
    default:
      return "None";
  }
}

namespace {

void dump_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  std::u32string cps = utf8_decode_lenient(s);
  for (char32_t c : cps) {
    switch (c) {
      // continue moves on to the next character, so the general escaping below is skipped for
      // those with a short form.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    char buf[16];
    // Control characters are escaped in both modes. With ensure_ascii everything from 7F up is
    // too, so the output is plain ASCII.
    if (c < 0x20 || (ensure_ascii && c >= 0x7F)) {
      if (c >= 0x10000) {
        char32_t v = c - 0x10000;
        std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + static_cast<unsigned>(v >> 10),
                      0xDC00 + static_cast<unsigned>(v & 0x3FF));
      } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      }
      out += buf;
    } else {
      utf8_append(out, c);
    }
  }
  out += '"';
}

// level is the nesting depth of v itself: its children are indented one step deeper, and its
// closing bracket returns to level.
void dump(std::string& out, const Json& v, const JsonDumpOptions& o, int level) {
  auto newline = [&](int lvl) {
    out += '\n';
    // An indent of 0 still breaks the line but adds no spaces.
    out += std::string(static_cast<size_t>(o.indent * lvl), ' ');
  };
  // When lines are broken, the default separator loses its space so that lines do not end in one.
  // A separator set to something else is used unchanged.
  std::string item_sep = o.indent >= 0 && o.item_sep == ", " ? "," : o.item_sep;
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // These are the words Python's json.dumps writes, although strict JSON has no such numbers.
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else out += py_float_repr(d);
      return;
    }
    case Json::value_t::string: dump_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); return;
    case Json::value_t::array: {
      // An empty container stays on one line even when indenting.
      if (v.empty()) { out += "[]"; return; }
      out += '[';
      bool first = true;
      for (auto& e : v) {
        if (!first) out += item_sep;
        first = false;
        if (o.indent >= 0) newline(level + 1);
        dump(out, e, o, level + 1);
      }
      if (o.indent >= 0) newline(level);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      out += '{';
      // Holds pointers to the values rather than copies, so v must stay unchanged while they are
      // in use.
      std::vector<std::pair<std::string, const Json*>> items;
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
      // Keys are compared by code point, as Python orders its strings. Sorting applies at each
      // level, since the options are passed down.
      if (o.sort_keys)
        std::stable_sort(items.begin(), items.end(),
                         [](auto& a, auto& b) { return utf8_decode_lenient(a.first) < utf8_decode_lenient(b.first); });
      bool first = true;
      for (auto& [k, e] : items) {
        if (!first) out += item_sep;
        first = false;
        if (o.indent >= 0) newline(level + 1);
        dump_string(out, k, o.ensure_ascii);
        out += o.key_sep;
        dump(out, *e, o, level + 1);
      }
      if (o.indent >= 0) newline(level);
      out += '}';
      return;
    }
    default: out += "null"; return;
  }
}

}  // namespace

std::string json_dumps(const Json& v, const JsonDumpOptions& opt) {
  std::string out;
  dump(out, v, opt, 0);
  return out;
}

}  // namespace qv7
