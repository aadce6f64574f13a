#include "qv7/cli/delim.h"

#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"

#ifdef QV7_HAVE_ICU
#include <unicode/uchar.h>
#endif

namespace qv7::cli {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void bad(std::string_view text, const std::string& why) {
  throw UnicodeError("cannot decode --delim " + repr_str(text) + ": " + why);
}

char32_t lookup_name(std::string_view text, const std::string& name) {
#ifdef QV7_HAVE_ICU
  UErrorCode status = U_ZERO_ERROR;
  UChar32 c = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &status);
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    c = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &status);
  }
  if (U_SUCCESS(status) && c >= 0) return char32_t(c);
#endif
  bad(text, "unknown Unicode character name " + repr_str(name));
}

}  // namespace

std::u32string decode_delim(std::string_view text) {
  std::u32string out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= n) bad(text, "\\ at end of string");
    char e = text[i + 1];
    i += 2;
    switch (e) {
      case '\\': out.push_back(U'\\'); break;
      case '\'': out.push_back(U'\''); break;
      case '"': out.push_back(U'"'); break;
      case 'a': out.push_back(0x07); break;
      case 'b': out.push_back(0x08); break;
      case 'f': out.push_back(0x0C); break;
      case 'n': out.push_back(0x0A); break;
      case 'r': out.push_back(0x0D); break;
      case 't': out.push_back(0x09); break;
      case 'v': out.push_back(0x0B); break;
      case '\n': break;
      case 'x':
      case 'u':
      case 'U': {
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t v = 0;
        for (size_t k = 0; k < digits; ++k) {
          int h = i + k < n ? hex_value(text[i + k]) : -1;
          if (h < 0) bad(text, std::string("truncated \\") + e + std::string(digits, 'X') + " escape");
          v = v * 16 + uint32_t(h);
        }
        i += digits;
        if (v > 0x10FFFF) bad(text, "illegal Unicode character");
        out.push_back(v);
        break;
      }
      case 'N': {
        size_t close = i < n && text[i] == '{' ? text.find('}', i + 1) : std::string_view::npos;
        if (close == std::string_view::npos || close == i + 1) bad(text, "malformed \\N character escape");
        out.push_back(lookup_name(text, std::string(text.substr(i + 1, close - i - 1))));
        i = close + 1;
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          uint32_t v = uint32_t(e - '0');
          for (int k = 0; k < 2 && i < n && text[i] >= '0' && text[i] <= '7'; ++k) v = v * 8 + uint32_t(text[i++] - '0');
          out.push_back(v);
        } else {
          out.push_back(U'\\');
          out.push_back(static_cast<unsigned char>(e));
        }
    }
  }
  return out;
}

std::string delim_bytes(std::string_view text) {
  std::u32string d = decode_delim(text);
  if (d.empty()) throw ValueError("--delim must not be empty (got " + repr_str(text) + ")");
  std::string out;
  for (char32_t c : d) {
    if (c > 0xFF)
      throw ValueError("--delim " + repr_str(text) + " decodes to a character outside one byte (U+" +
                       [c] {
                         char b[16];
                         snprintf(b, sizeof b, "%04X", unsigned(c));
                         return std::string(b);
                       }() +
                       ")");
    out.push_back(char(c));
  }
  return out;
}

}  // namespace qv7::cli
