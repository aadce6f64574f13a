/*
 * Splits a line into a template and its digit-bearing words, and puts the two back together. A
 * compile-time table sorts byte values into white space, digits and the rest, and templatizing
 * makes one pass over the line with it. Filling walks the template from marker to marker and
 * consumes the variables in the same order.
 */
#include "qv7/log/templates.h"

#include <array>
#include <cstring>

namespace qv7::log {
namespace {

enum : unsigned char { kOther = 0, kSpace = 1, kDigit = 2 };

constexpr std::array<unsigned char, 256> make_classes() {
  // Zero-initialised, so bytes not set below are kOther.
  std::array<unsigned char, 256> t{};
  for (int c = 0x09; c <= 0x0D; ++c) t[c] = kSpace;
  for (int c = 0x1C; c <= 0x20; ++c) t[c] = kSpace;
  t[0x85] = kSpace;
  t[0xA0] = kSpace;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t[0xB2] = kDigit;
  t[0xB3] = kDigit;
  t[0xB9] = kDigit;
  return t;
}

// Index it with unsigned char only: a byte such as 0xA0 in a signed char would give a negative
// index.
constexpr std::array<unsigned char, 256> kClass = make_classes();

}  // namespace

bool is_space_byte(unsigned char c) { return kClass[c] == kSpace; }
bool is_digit_byte(unsigned char c) { return kClass[c] == kDigit; }

void templatize_into(std::string_view line, std::string& text, std::vector<std::string_view>& vars) {
  text.clear();
  vars.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    size_t start = i;
    if (kClass[p[i]] == kSpace) {
      while (i < n && kClass[p[i]] == kSpace) ++i;
      text.append(line.data() + start, i - start);
      continue;
    }
    bool digit = false;
    while (i < n && kClass[p[i]] != kSpace) {
      digit |= kClass[p[i]] == kDigit;
      ++i;
    }
    if (digit) {
      text.push_back(MARK);
      vars.push_back(line.substr(start, i - start));
    } else {
      // A 0x00 byte in a word without digits is copied here and then looks like a marker: "a\0b"
      // would fill back to "a". Callers must keep such lines away.
      text.append(line.data() + start, i - start);
    }
  }
}

Templated templatize(std::string_view line) {
  Templated t;
  templatize_into(line, t.text, t.vars);
  return t;
}

void fill_into(std::string& out, std::string_view tmpl, const std::vector<std::string_view>& vars) {
  size_t pos = 0;
  size_t vi = 0;
  for (;;) {
    // After a trailing marker, pos equals the template size; the search is skipped and an empty
    // last part is appended.
    const void* hit = pos < tmpl.size() ? std::memchr(tmpl.data() + pos, MARK, tmpl.size() - pos) : nullptr;
    if (hit == nullptr) {
      out.append(tmpl.data() + pos, tmpl.size() - pos);
      return;
    }
    size_t m = static_cast<const char*>(hit) - tmpl.data();
    out.append(tmpl.data() + pos, m - pos);
    // Checked after the literal part is written, so a template "a ", marker, " b" without
    // variables yields "a ".
    if (vi == vars.size()) return;
    out.append(vars[vi++]);
    pos = m + 1;
  }
}

std::string fill(std::string_view tmpl, const std::vector<std::string_view>& vars) {
  std::string out;
  out.reserve(tmpl.size());
  fill_into(out, tmpl, vars);
  return out;
}

}  // namespace qv7::log
