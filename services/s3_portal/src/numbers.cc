#include "numbers.h"

#include <limits>
#include <string>

#include "qv7/common/numparse.h"
#include "qv7/common/text.h"

namespace qv7::s3_portal {

std::optional<Saturated> parse_int_saturating(std::string_view s) {
  if (auto v = parse_py_int(s)) return Saturated{*v};
  // Too long for 64 bits, or no integer: the same grammar on a copy cut to a
  // few digits tells the two apart.
  const std::string t = py_strip_utf8(s);
  size_t p = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (p >= t.size()) return std::nullopt;
  for (size_t i = p; i < t.size(); ++i) {
    const bool digit = is_ascii_digit(static_cast<unsigned char>(t[i]));
    const bool sep = t[i] == '_' && i > p && i + 1 < t.size() && is_ascii_digit(static_cast<unsigned char>(t[i - 1])) &&
                     is_ascii_digit(static_cast<unsigned char>(t[i + 1]));
    if (!digit && !sep) return std::nullopt;
  }
  return Saturated{t[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max()};
}

}  // namespace qv7::s3_portal
