// The line model: value spans, line splitting and column paths.
#include <string>

#include "qv7/qjson/queryable_json.h"

namespace qv7::qjson {

namespace {

// Bytes are taken as Latin-1, so the superscripts two, three and one (0xB2, 0xB3, 0xB9) count as
// digits and can start a number value.
bool is_digit(unsigned char c) { return (c >= '0' && c <= '9') || c == 0xB2 || c == 0xB3 || c == 0xB9; }
bool is_number_char(unsigned char c) {
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}
bool is_key_gap(unsigned char c) { return c == ' ' || c == '\t'; }
bool is_path_ws(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x20 || c == 0x85 || c == 0xA0;
}

}  // namespace

// s[i] must be an opening bracket, which takes depth from 0 to 1; the scan stops where depth is
// back at 0. The two bracket kinds are not told apart, so "[}" is balanced. Brackets inside
// strings are skipped, and without a close the result is s.size().
size_t _balanced_end(std::string_view s, size_t i) {
  const size_t n = s.size();
  size_t depth = 0, p = i;
  while (p < n) {
    const char c = s[p];
    if (c == '"') {
      ++p;
      while (p < n) {
        if (s[p] == '\\')
          p += 2;
        else if (s[p] == '"')
          break;
        else
          ++p;
      }
      ++p;
    } else if (c == '[' || c == '{') {
      ++depth;
      ++p;
    } else if (c == ']' || c == '}') {
      --depth;
      if (depth == 0) return p + 1;
      ++p;
    } else {
      ++p;
    }
  }
  return n;
}

// Spans come out in ascending order without overlap, which split_line relies on. An array is one
// span, while '{' is merely stepped over, so the members of an object outside an array yield spans
// of their own.
std::vector<Span> scan_value_spans(std::string_view s) {
  std::vector<Span> spans;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      size_t j = i + 1;
      while (j < n) {
        if (s[j] == '\\')
          j += 2;
        else if (s[j] == '"')
          break;
        else
          ++j;
      }
      // A backslash as the last byte moves j to n + 1, so an unterminated string is clamped to end
      // at n.
      const size_t end = j < n ? j + 1 : n;
      size_t k = end;
      while (k < n && is_key_gap(static_cast<unsigned char>(s[k]))) ++k;
      // A string followed by a colon is a key and stays in the surrounding segment: {"a": 1} gives
      // the single span {6, 7}.
      if (!(k < n && s[k] == ':')) spans.push_back({i, end});
      i = end;
    } else if (c == '[') {
      const size_t end = _balanced_end(s, i);
      spans.push_back({i, end});
      i = end;
    } else if (c == '-' || is_digit(c)) {
      size_t j = i + 1;
      while (j < n && is_number_char(static_cast<unsigned char>(s[j]))) ++j;
      spans.push_back({i, j});
      i = j;
    } else if (s.compare(i, 4, "true") == 0 || s.compare(i, 4, "null") == 0) {
      spans.push_back({i, i + 4});
      i += 4;
    } else if (s.compare(i, 5, "false") == 0) {
      spans.push_back({i, i + 5});
      i += 5;
    } else {
      ++i;
    }
  }
  return spans;
}

SplitLine split_line(std::string_view s) {
  SplitLine out;
  const std::vector<Span> spans = scan_value_spans(s);
  // There is one segment more than there are values, empty ones included, so writing them
  // alternately gives back the line byte for byte.
  out.segments.reserve(spans.size() + 1);
  out.values.reserve(spans.size());
  size_t prev = 0;
  for (const Span& sp : spans) {
    out.segments.push_back(s.substr(prev, sp.start - prev));
    out.values.push_back(s.substr(sp.start, sp.end - sp.start));
    prev = sp.end;
  }
  out.segments.push_back(s.substr(prev));
  return out;
}

std::string column_path(std::string_view seg, uint64_t c) {
  // The segment must end in: '"', path white space, ':', path white space.
  // That fixes the closing quote q; the path opens at the leftmost quote p
  // whose escape-aware run stops exactly at q.
  size_t e = seg.size();
  while (e > 0 && is_path_ws(static_cast<unsigned char>(seg[e - 1]))) --e;
  if (e > 0 && seg[e - 1] == ':') {
    --e;
    while (e > 0 && is_path_ws(static_cast<unsigned char>(seg[e - 1]))) --e;
    if (e >= 2 && seg[e - 1] == '"') {
      const size_t q = e - 1;
      // For the segment , "b":  the closing quote is q = 4; the run from p = 2 stops there and the
      // path is b. In {"u": {"name":  the runs from the earlier quotes stop short of q, which
      // leaves name.
      for (size_t p = seg.find('"'); p != std::string_view::npos && p < q; p = seg.find('"', p + 1)) {
        size_t j = p + 1;
        while (j < q) {
          if (seg[j] == '\\')
            j += 2;
          else if (seg[j] == '"')
            break;
          else
            ++j;
        }
        if (j == q) return std::string(seg.substr(p + 1, q - p - 1));
      }
    }
  }
  return "[" + std::to_string(c) + "]";
}

}  // namespace qv7::qjson
