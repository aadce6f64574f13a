// Cell text: splitting, unquoting, the integer and number readings, typing.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "qv7/qtabular/queryable_columnar.h"

namespace qv7::qtabular {

namespace {

// Works on single bytes in their Latin-1 reading, so 0x85 (next line) and 0xA0 (no-break space)
// count as white space beside the ASCII ones.
bool is_ws(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_ws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Digits with single underscores between digits, appended to `out` without
// the underscores. False for an empty run or a misplaced underscore.
bool digit_run(std::string_view s, std::string& out) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (is_digit(c)) {
      // When a later character fails, the digits appended so far stay in `out`, so a caller must
      // drop `out` on false.
      out += c;
    } else if (c == '_') {
      // Both neighbours must be digits: "1_000" passes, while "_1", "1_" and "1__0" fail. The two
      // bounds tests come first because s[i - 1] and s[i + 1] do not exist at the ends.
      if (i == 0 || i + 1 >= s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Lowers ASCII letters of `a` alone, so `b` must already be lower case.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

BigInt BigInt::of(int64_t v) {
  BigInt b;
  b.neg = v < 0;
  // Negation happens in unsigned arithmetic because -v overflows for the smallest int64: it gives
  // the magnitude 9223372036854775808 here.
  uint64_t u = b.neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  b.mag = std::to_string(u);
  return b;
}

// Compares decimal text, first by length and then digit by digit, which is right as long as `mag`
// has no leading zeros. The negative limit lies one higher than the positive one.
bool BigInt::fits64() const {
  static const std::string kMax = "9223372036854775807", kMinMag = "9223372036854775808";
  const std::string& lim = neg ? kMinMag : kMax;
  if (mag.size() != lim.size()) return mag.size() < lim.size();
  return mag <= lim;
}

int64_t BigInt::clamp64() const {
  if (!fits64()) return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  // The magnitude is at most 2^63 by now, so it fits the unsigned accumulator, and 0 - u also
  // yields the smallest int64 correctly.
  uint64_t u = 0;
  for (char c : mag) u = u * 10 + static_cast<uint64_t>(c - '0');
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

std::string BigInt::str() const { return neg ? "-" + mag : mag; }

// Orders by sign, then by magnitude, where more digits means larger; this needs magnitudes without
// leading zeros and no negative zero, as of() and int_reading() produce them. For two negatives
// the magnitude order is reversed: 12 is above 7, so -12 sorts below -7.
int compare(const BigInt& a, const BigInt& b) {
  if (a.neg != b.neg) return a.neg ? -1 : 1;
  int mc;
  if (a.mag.size() != b.mag.size())
    mc = a.mag.size() < b.mag.size() ? -1 : 1;
  else
    mc = a.mag < b.mag ? -1 : (a.mag == b.mag ? 0 : 1);
  return a.neg ? -mc : mc;
}

// Yields one piece more than there are delimiters, so an empty line gives one empty piece. The
// pieces are views into `line` and live no longer than its bytes.
std::vector<std::string_view> split_plain(std::string_view line, std::string_view delim) {
  // An empty delimiter would be found at `s` again and again without moving on, and the loop would
  // not end.
  if (delim.empty()) throw ValueError("empty separator");
  std::vector<std::string_view> out;
  size_t s = 0;
  for (;;) {
    size_t p = line.find(delim, s);
    if (p == std::string_view::npos) break;
    out.push_back(line.substr(s, p - s));
    s = p + delim.size();
  }
  out.push_back(line.substr(s));
  return out;
}

namespace {

// The quote-aware field scan both the split and the record cutter make. A
// field that begins with a quote runs to its closing quote (a doubled quote
// stays inside); `inq` says the text begins inside a field opened on an
// earlier line. Calls on_delim(i) at each delimiter outside quotes and
// returns whether the text ends inside a quoted field.
template <typename OnDelim>
bool scan_quoted(std::string_view text, std::string_view delim, bool inq, OnDelim&& on_delim) {
  const size_t n = text.size(), d = delim.size();
  // Where a quote may open a field; none while the first field began earlier.
  size_t s = inq ? std::string_view::npos : 0;
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (inq) {
      // The pair is skipped as a unit; otherwise its first quote would close the field and a
      // delimiter after it would split the cell.
      if (c == '"' && i + 1 < n && text[i + 1] == '"') {
        i += 2;
      } else {
        if (c == '"') inq = false;
        i += 1;
      }
    } else if (c == '"' && i == s) {
      inq = true;
      i += 1;
    } else if (d && i + d <= n && text.compare(i, d, delim) == 0) {
      on_delim(i);
      i += d;
      // The next field starts here, and this is the one new place where a quote may open a field.
      s = i;
    } else {
      i += 1;
    }
  }
  return inq;
}

}  // namespace

// The pieces keep their quotes: `1,"x,y"` gives `1` and `"x,y"`. If a quote is not closed, the
// rest of the line becomes the last piece.
std::vector<std::string_view> _split_quote_aware(std::string_view line, std::string_view delim) {
  if (delim.empty()) throw ValueError("empty separator");
  std::vector<std::string_view> out;
  size_t start = 0;
  scan_quoted(line, delim, false, [&](size_t i) {
    out.push_back(line.substr(start, i - start));
    start = i + delim.size();
  });
  out.push_back(line.substr(start));
  return out;
}

bool quote_open_after(std::string_view text, std::string_view delim, bool inside) {
  // Text that starts outside quotes and holds none cannot end inside them, which spares the scan
  // for plain lines.
  if (!inside && text.find('"') == std::string_view::npos) return false;
  return scan_quoted(text, delim, inside, [](size_t) {});
}

// Tracks whether a quoted field is still open across lines. Outside a record a line is kSingle or
// opens one; inside, each line continues it, closes it or makes it too large.
RecordCutter::Step RecordCutter::push(std::string_view line) {
  if (!open_) {
    // A line too long to be joined stays a line.
    if (line.size() > max_ || !quote_open_after(line, delim_, false)) return kSingle;
    open_ = true;
    bytes_ = line.size();
    return kOpen;
  }
  // The extra byte is the line feed that joins this line to the record.
  bytes_ += 1 + uint64_t(line.size());
  const bool still = quote_open_after(line, delim_, true);
  // Size is tested before closure, so a line that would close the record but takes it past `max_`
  // still abandons it. Clearing `open_` lets the next push start afresh.
  if (bytes_ > max_) {
    open_ = false;
    return kAbandon;
  }
  if (still) return kContinue;
  open_ = false;
  return kClosed;
}

// Rebuilds cells that hold line feeds: the block is cut at every line feed, then a row named in
// `breaks` takes lfs + 1 pieces. Four pieces with a break of one line feed at row 1 give three
// rows, made of pieces 0, 1 to 2, and 3.
std::vector<std::string_view> block_cells(std::string_view content, const std::vector<CellBreak>* breaks) {
  std::vector<std::string_view> pieces = split_plain(content, "\n");
  if (!breaks || breaks->empty()) return pieces;
  // Summed in 128 bits so that huge counts from a damaged container cannot wrap to a small total
  // that passes the check below.
  unsigned __int128 inner = 0;
  for (const CellBreak& b : *breaks) inner += b.lfs;
  if (inner >= pieces.size()) throw ValueError("qcolumnar cell breaks: more line feeds than the block holds");
  const uint64_t rows = pieces.size() - static_cast<uint64_t>(inner);
  if (breaks->back().row >= rows) throw ValueError("qcolumnar cell breaks: row beyond the block");
  // Rows ascend and the last lies below `rows`, so the pieces suffice.
  std::vector<std::string_view> out;
  out.reserve(static_cast<size_t>(rows));
  size_t p = 0, b = 0;
  for (uint64_t r = 0; r < rows; ++r) {
    if (b < breaks->size() && (*breaks)[b].row == r) {
      const size_t last = p + static_cast<size_t>((*breaks)[b].lfs);
      const char* from = pieces[p].data();
      // The pieces are views into one buffer, so a view from the start of the first to the end of
      // the last takes in the line feeds between them.
      out.emplace_back(from, static_cast<size_t>(pieces[last].data() + pieces[last].size() - from));
      p = last + 1;
      ++b;
    } else {
      out.push_back(pieces[p++]);
    }
  }
  return out;
}

// Takes off one outer pair and leaves doubled quotes inside as they are. The length test keeps a
// lone quote from serving as both ends.
std::string_view _unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// Accepts digits of any length with an optional minus and no spare leading zero: "-0" and a
// 22-digit number pass, "+5", "007" and "1_0" do not.
bool _is_canonical_int(std::string_view v) {
  if (v.empty()) return false;
  std::string_view d = v[0] == '-' ? v.substr(1) : v;
  if (d.empty()) return false;
  for (char c : d)
    if (!is_digit(c)) return false;
  return d == "0" || d[0] != '0';
}

std::optional<BigInt> int_reading(std::string_view v) {
  v = trim(v);
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  std::string digits;
  if (!digit_run(v, digits)) return std::nullopt;
  // Leading zeros go because fits64() and compare() judge magnitudes by their length: " +007 "
  // becomes 7.
  size_t z = digits.find_first_not_of('0');
  BigInt b;
  if (z == std::string::npos) return b;  // zero, never negative
  b.mag = digits.substr(z);
  b.neg = neg;
  return b;
}

std::optional<int64_t> int_reading64(std::string_view v, bool& has_reading) {
  // Fast path: plain digits, at most 18 of them.
  std::string_view t = v;
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // Eighteen digits reach at most 999999999999999999, below 2^63, so neither the sum nor its
  // negation overflows.
  if (!t.empty() && t.size() <= 18) {
    int64_t x = 0;
    bool ok = true;
    for (char c : t) {
      if (!is_digit(c)) {
        ok = false;
        break;
      }
      x = x * 10 + (c - '0');
    }
    if (ok) {
      has_reading = true;
      return neg ? -x : x;
    }
  }
  auto b = int_reading(v);
  // The flag separates two empty results: false means the text is no integer, true means an
  // integer beyond int64.
  has_reading = b.has_value();
  if (!b || !b->fits64()) return std::nullopt;
  return b->clamp64();
}

std::optional<double> parse_number_text(std::string_view v) {
  v = trim(v);
  if (v.empty()) return std::nullopt;
  std::string_view body = v;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // These words are matched before the digit grammar, which would refuse their letters.
  if (ieq(body, "inf") || ieq(body, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (ieq(body, "nan")) return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  // digits [ "." [digits] ] | "." digits, then optional exponent.
  std::string num = neg ? "-" : "";
  size_t e = body.find_first_of("eE");
  std::string_view mant = body.substr(0, e);
  size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  // A point needs digits on at least one side: "5." and ".5" pass, "." and "e5" do not.
  if (ip.empty() && fp.empty()) return std::nullopt;
  if (!ip.empty() && !digit_run(ip, num)) return std::nullopt;
  if (dot != std::string_view::npos) {
    num += '.';
    if (!fp.empty() && !digit_run(fp, num)) return std::nullopt;
  }
  if (e != std::string_view::npos) {
    std::string_view ex = body.substr(e + 1);
    num += 'e';
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
      num += ex[0];
      ex.remove_prefix(1);
    }
    // An exponent mark without digits fails here, since digit_run refuses an empty run.
    // Underscores are gone from `num`: "1_0.5e-3" becomes "10.5e-3".
    if (!digit_run(ex, num)) return std::nullopt;
  }
  // Only digits, one point, one exponent remain: strtod reads them whole
  // (C locale in this program; no hex or nan forms can reach it).
  errno = 0;
  char* end = nullptr;
  double x = std::strtod(num.c_str(), &end);
  // The check covers syntax and not range: "1e400" comes back as infinity.
  if (end != num.c_str() + num.size()) return std::nullopt;
  return x;
}

// Quotes come off before white space, so `" 1.5 "` reads as 1.5, but a space outside the quotes
// keeps them on and the reading fails.
std::optional<double> try_as_float(std::string_view v) { return parse_number_text(_unquote(v)); }

double _as_float(std::string_view v) {
  auto x = try_as_float(v);
  if (!x) throw ValueError("could not convert string to float");
  return *x;
}

uint8_t _col_type(const std::vector<std::string_view>& vals) {
  // The first cell may be a header, so it is left out whenever there is another: "id", "3", "4" is
  // an integer column. A lone cell is typed by itself.
  size_t start = vals.size() >= 2 ? 1 : 0;
  if (start >= vals.size()) return T_TEXT;
  bool all_int = true;
  for (size_t i = start; i < vals.size(); ++i)
    if (!_is_canonical_int(vals[i])) {
      all_int = false;
      break;
    }
  if (all_int) return T_INT;
  // Reached when some cell is not a canonical integer: "007" or "1.5" still allows T_DEC, while
  // one empty cell makes the column text.
  for (size_t i = start; i < vals.size(); ++i)
    if (!try_as_float(vals[i])) return T_TEXT;
  return T_DEC;
}

}  // namespace qv7::qtabular
