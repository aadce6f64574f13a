// Hexadecimal text of byte strings and back, as tests and diagnostics write
// them: "AC 02" (upper case, blank-separated) by default.
#pragma once

#include <string>
#include <string_view>

namespace qv7 {

inline std::string to_hex(std::string_view bytes, std::string_view sep = " ", bool upper = true) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += sep;
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Bytes of a text of two-digit groups separated by one character
// ("ac 02" or "AC 02"). REQUIRES: the text is well formed.
inline std::string from_hex(std::string_view text) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 3)
    out += static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1]));
  return out;
}

}  // namespace qv7
