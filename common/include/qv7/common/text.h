// Conversions between bytes, Latin-1 and UTF-8, and the character classes
// the system uses (Python's notion of white space, not the C locale's).
#pragma once

#include <string>
#include <string_view>

namespace qv7 {

// Appends the UTF-8 form of one code point.
void utf8_append(std::string& out, char32_t c);

// Strict UTF-8 decoding; throws UnicodeError on an invalid sequence
// (overlong forms, surrogates and code points above U+10FFFF included).
std::u32string utf8_decode(std::string_view s);
bool utf8_valid(std::string_view s);

// Decoding that never fails: an invalid byte becomes the Latin-1 character
// of the same value. For printing only.
std::u32string utf8_decode_lenient(std::string_view s);

// Decoding with U+FFFD for each maximal invalid subpart (Python's
// errors="replace"); the result is UTF-8.
std::string utf8_replace(std::string_view s);

std::string utf8_encode(std::u32string_view s);

// Each byte as the code point of the same value, written as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// UTF-8 text to one byte per character; throws UnicodeEncodeError for a
// code point above U+00FF and UnicodeError for invalid UTF-8.
std::string utf8_to_latin1(std::string_view utf8);
// Same conversion without throwing; false when it cannot be done.
bool try_utf8_to_latin1(std::string_view utf8, std::string& out);

// White space as Python's str.isspace() defines it (29 code points).
bool is_py_space(char32_t c);
// The same set restricted to one byte taken as a Latin-1 character:
// 09-0D, 1C-1F, 20, 85, A0.
inline bool is_latin1_space(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
}
inline bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// str.strip() with Python's white space, on code points.
std::u32string py_strip(std::u32string_view s);
// The same on UTF-8 text (invalid sequences are kept as they are).
std::string py_strip_utf8(std::string_view s);

// Escapes & < > for XML text.
std::string xml_escape(std::string_view s);
// Escapes & < > " ' (as &#x27;) for HTML text and attributes.
std::string html_escape(std::string_view s);

}  // namespace qv7
