// The JSON reader and the compact JSON writer of the NDJSON codecs.
//
// Texts are Latin-1: every byte is one character (U+0000 to U+00FF). The
// reader takes such a text and gives a value tree; `cdump` writes a tree back
// in the one compact form the codecs compare lines against:
//   - no white space outside strings, "," between items, ":" after a key,
//     members in their stored order (never sorted);
//   - strings escape only '"', '\\' and the characters below U+0020 ("\b",
//     "\f", "\n", "\r", "\t", otherwise "\u00xx" in lower-case hex); "/",
//     U+007F and every character from U+0080 up are written as themselves;
//   - integers keep every digit ("-0" is written "0");
//   - floats use the shortest digits that read back to the same double,
//     fixed notation when the decimal exponent E (value = 0.ddd x 10^E)
//     satisfies -4 < E <= 16 ("1.0", "0.0001", "1e+16", "1e-05", "-0.0"),
//     and "NaN", "Infinity", "-Infinity" for the non-finite values.
//
// Reading rules:
//   - white space is space, tab, line feed and carriage return only;
//     anything after the value is an error;
//   - numbers follow the JSON grammar; one without fraction and exponent is
//     an integer of any length, kept as its digits; any other number is the
//     nearest double (too large reads as an infinity);
//   - the tokens NaN, Infinity and -Infinity are read as floats;
//   - strings: the escapes \" \\ \/ \b \f \n \r \t and \uXXXX (either case);
//     a high surrogate escape followed by a low surrogate escape is one
//     character, a lone surrogate is kept as it is; a raw character below
//     U+0020 inside a string is an error;
//   - a repeated key keeps one member, at its first position, with the last
//     value;
//   - arrays and objects nest at most kMaxJsonDepth levels; a deeper text is
//     refused like a malformed one, so no input can exhaust the stack.
//
// A "\u" escape can make a character above U+00FF. Such a string is marked
// `wide` and holds its characters as UTF-8; its compact text is not a Latin-1
// text, so `cdump` reports that it has none instead of writing one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv7::json3 {

inline constexpr size_t kMaxJsonDepth = 1000;

struct Member;

struct Value {
  enum Kind : uint8_t { kNull, kFalse, kTrue, kInt, kFloat, kString, kArray, kObject };
  Kind kind = kNull;
  // kString: the characters hold a code point above U+00FF; `text` is then
  // UTF-8 instead of Latin-1.
  bool wide = false;
  double num = 0;              // kFloat
  std::string text;            // kInt: optional "-" and digits; kString: the characters
  std::vector<Value> items;    // kArray
  std::vector<Member> members; // kObject, in order of first appearance
};

struct Member {
  std::string key;    // the name's characters, as Value::text of a string
  bool wide = false;  // as Value::wide
  Value value;
};

// Reads `text` as exactly one JSON value. On failure returns false and, when
// `error` is given, stores a short reason there.
bool read_json(std::string_view text, Value& out, std::string* error = nullptr);

// The same, throwing ValueError with the reason.
Value parse_json(std::string_view text);

// Reads one JSON string token that starts at `text[pos]` (a double quote)
// and appends its characters to `out`; returns the position after the
// closing quote, or npos when the token is malformed. `wide` is set when a
// character above U+00FF was met; the characters this call appended are
// then all UTF-8 (lone surrogates as three-byte sequences).
size_t read_json_string(std::string_view text, size_t pos, std::string& out, bool& wide);

// The compact text of `v`; absent when the text would hold a character
// above U+00FF (a wide string or key anywhere in the tree). The writer
// recurses once per nesting level: trees from read_json are at most
// kMaxJsonDepth deep.
std::optional<std::string> cdump(const Value& v);
// Appends the compact text of `v` to `out`; false (with `out` holding a
// partial text) when it would hold a character above U+00FF.
bool cdump_into(const Value& v, std::string& out);

// Appends the compact form of one string (quotes included) to `out`.
void cdump_string(std::string_view latin1, std::string& out);

// The compact form of a double ("1.5", "1e+16", "NaN", "-0.0").
std::string float_text(double v);

}  // namespace qv7::json3
