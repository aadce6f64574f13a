/*
 * Converts between UTF-8 bytes, code points and Latin-1, and adds Python-style white-space
 * stripping and markup escaping. Every decoding loop advances by seq_len, which judges one
 * sequence at a time and returns 0 for a bad one; the callers differ mainly in their answer to
 * that 0, which may be to throw, return false, stop, keep the raw byte or write U+FFFD. Encoding
 * goes through utf8_append. Nothing is kept between calls.
 */
#include "qv7/common/text.h"

#include "qv7/common/errors.h"

namespace qv7 {

// The payload is split into groups of six bits, low group last, and the lead byte's high bits give
// the length: U+20AC becomes E2 82 AC. There is no range check, so the caller must pass at most
// 0x10FFFF, and a surrogate is encoded like any other value.
void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// Length of the valid sequence starting at s[i], or 0 when invalid; `sub`
// receives the length of the maximal invalid subpart in that case (>= 1).
size_t seq_len(std::string_view s, size_t i, char32_t& cp, size_t& sub) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  sub = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t need;
  char32_t v;
  // Bounds for the second byte only. They are narrowed below to refuse overlong forms (after E0
  // and F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // Input ending mid-sequence is invalid too; `sub` then counts the bytes accepted so far, 2 for
    // a final E2 82.
    if (i + k >= s.size()) return 0;
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return 0;
    v = (v << 6) | (d & 0x3F);
    sub = k + 1;
  }
  // Written on success only, so callers must test the result before reading `cp`.
  cp = v;
  return need + 1;
}

}  // namespace

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t sub;
    size_t n = seq_len(s, i, cp, sub);
    // The position is a byte offset, not a count of code points.
    if (!n) throw UnicodeError("'utf-8' codec can't decode byte at position " + std::to_string(i));
    out += cp;
    i += n;
  }
  return out;
}

bool utf8_valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t sub;
    size_t n = seq_len(s, i, cp, sub);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::u32string utf8_decode_lenient(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t sub;
    size_t n = seq_len(s, i, cp, sub);
    if (!n) {
      // A bad byte becomes the code point of the same value, so this decoder never rejects input.
      // It advances by one byte rather than `sub`: a cut E2 82 gives U+00E2 and U+0082.
      out += static_cast<unsigned char>(s[i]);
      ++i;
    } else {
      out += cp;
      i += n;
    }
  }
  return out;
}

std::string utf8_replace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t sub;
    size_t n = seq_len(s, i, cp, sub);
    if (!n) {
      out += "\xEF\xBF\xBD";
      // One U+FFFD per maximal subpart: the lead byte with the
      // continuation bytes that were still valid for it.
      i += sub;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The unsigned loop variable matters: a negative char would widen to a huge code point instead
  // of 0x80..0xFF.
  for (unsigned char c : bytes) utf8_append(out, c);
  return out;
}

// On false, `out` holds the part converted before the failure. `s` must not view `out`, which is
// cleared first.
bool try_utf8_to_latin1(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t sub;
    size_t n = seq_len(s, i, cp, sub);
    if (!n || cp > 0xFF) return false;
    out += static_cast<char>(cp);
    i += n;
  }
  return true;
}

std::string utf8_to_latin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t sub;
    size_t n = seq_len(s, i, cp, sub);
    if (!n) throw UnicodeError("'utf-8' codec can't decode byte at position " + std::to_string(i));
    // Valid UTF-8 beyond Latin-1 gets its own error type, distinct from the malformed input above.
    if (cp > 0xFF)
      throw UnicodeEncodeError("'latin-1' codec can't encode character at position " + std::to_string(i) +
                               ": ordinal not in range(256)");
    out += static_cast<char>(cp);
    i += n;
  }
  return out;
}

bool is_py_space(char32_t c) {
  if (c < 0x100) return is_latin1_space(static_cast<unsigned char>(c));
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::u32string py_strip(std::u32string_view s) {
  // The kept range is [b, e); for all-space input the first loop brings b up to e and the result
  // is empty.
  size_t b = 0, e = s.size();
  while (b < e && is_py_space(s[b])) ++b;
  while (e > b && is_py_space(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

std::string py_strip_utf8(std::string_view s) {
  // Walk code points from both ends without decoding the middle.
  size_t b = 0, e = s.size();
  while (b < e) {
    char32_t cp;
    size_t sub;
    size_t n = seq_len(s, b, cp, sub);
    if (!n || !is_py_space(cp)) break;
    b += n;
  }
  while (e > b) {
    // Back up over at most three continuation bytes to a possible lead byte; for E3 80 80 this
    // lands on E3.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    char32_t cp;
    size_t sub;
    size_t n = seq_len(s, start, cp, sub);
    // The sequence must end exactly at e. With "A" followed by a stray 80, `start` reaches the
    // "A", whose length 1 falls short of e, so stripping stops and the stray byte stays.
    if (!n || start + n != e || !is_py_space(cp)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

namespace {

// & < > always; the two quotes too when the text may land in an attribute.
std::string escape_markup(std::string_view s, bool quotes) {
  std::string out;
  out.reserve(s.size());
  // Going byte by byte cannot split a character, because multi-byte UTF-8 uses only bytes from
  // 0x80 up. A single pass also keeps the "&" of an inserted entity from being escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quotes ? "&quot;" : "\""; break;
      case '\'': out += quotes ? "&#x27;" : "'"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string xml_escape(std::string_view s) { return escape_markup(s, false); }

std::string html_escape(std::string_view s) { return escape_markup(s, true); }

}  // namespace qv7
