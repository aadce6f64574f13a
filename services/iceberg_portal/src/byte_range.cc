#include "qv7/iceberg_portal/byte_range.h"

#include <string>

namespace qv7::iceberg {

namespace {

using Wide = __int128;

// Any number of more than this many digits is held as this bound: it lies
// far beyond every entity length (at most 2^64 - 1), so every comparison and
// difference with a length gives the result the exact value would give.
constexpr int kMaxDigits = 30;
constexpr Wide kHuge = [] {
  Wide v = 1;
  for (int i = 0; i < kMaxDigits; ++i) v *= 10;
  return v;
}();

// White space around a number: the ASCII blanks and, since each byte of the
// header stands for one character, the two Latin-1 characters that are
// Unicode white space (NEL and NO-BREAK SPACE).
bool is_blank(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0;
}

[[noreturn]] void bad_number(std::string_view text) {
  throw ValueError("invalid literal for int() with base 10: '" + std::string(text) + "'");
}

// Decimal integer: blanks, an optional sign, digits with single underscores
// between them, blanks. Values beyond kHuge saturate.
Wide to_int(std::string_view text) {
  size_t i = 0, n = text.size();
  while (i < n && is_blank(static_cast<unsigned char>(text[i]))) ++i;
  while (n > i && is_blank(static_cast<unsigned char>(text[n - 1]))) --n;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == n) bad_number(text);
  Wide v = 0;
  bool saturated = false;
  bool prev_digit = false;
  for (size_t k = i; k < n; ++k) {
    const char c = text[k];
    if (c >= '0' && c <= '9') {
      if (!saturated) {
        v = v * 10 + (c - '0');
        if (v >= kHuge) saturated = true;
      }
      prev_digit = true;
    } else if (c == '_' && prev_digit && k + 1 < n && text[k + 1] >= '0' && text[k + 1] <= '9') {
      prev_digit = false;
    } else {
      bad_number(text);
    }
  }
  if (saturated) v = kHuge;
  return negative ? -v : v;
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> rng, uint64_t total) {
  if (!rng || rng->empty()) return std::nullopt;
  constexpr std::string_view kUnit = "bytes=";
  if (rng->substr(0, kUnit.size()) != kUnit) return std::nullopt;
  const std::string_view spec = rng->substr(kUnit.size());
  const size_t dash = spec.find('-');
  const std::string_view first = spec.substr(0, dash);
  const std::string_view second = dash == std::string_view::npos ? std::string_view() : spec.substr(dash + 1);

  const Wide size = Wide(total);
  Wide start, end;
  if (first.empty()) {
    const Wide n = to_int(second);
    if (n <= 0) throw ValueError("suffix length must be positive");
    start = size - n < 0 ? 0 : size - n;
    end = size - 1;
  } else {
    start = to_int(first);
    end = second.empty() ? size - 1 : to_int(second);
  }
  if (end > size - 1) end = size - 1;
  if (start < 0 || start > end || start >= size) throw RangeNotSatisfiable();
  return ByteRange{uint64_t(start), uint64_t(end)};
}

}  // namespace qv7::iceberg
