// Text output in the exact forms the system prints: Python-style reprs of
// texts, byte strings and stats maps, grouped integers, fixed-point numbers,
// padded fields, shortest round-trip floats and json.dumps-compatible JSON.
// Every printed report goes through these helpers; call sites never
// hand-format such values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv7 {

using Json = nlohmann::ordered_json;

// Python repr of a text given as UTF-8 ('abc', "it's"). Bytes that are not
// valid UTF-8 are taken as Latin-1 characters.
std::string repr_str(std::string_view utf8);

// Python repr of a list of texts: ['a', "it's"].
std::string repr_str_list(const std::vector<std::string>& items);

// Python repr of a byte string: b'PK\x03\x04'.
std::string repr_bytes(std::string_view bytes);

// Decimal with a comma between groups of three digits ("{:,}").
std::string grouped(int64_t v);
std::string grouped_u128(unsigned __int128 v);
// Plain decimal form of a 128-bit unsigned value.
std::string u128_to_string(unsigned __int128 v);

// Fixed point with `prec` digits, correctly rounded (ties to even), C locale.
std::string fixed(double v, int prec);

// Field padding by code points; longer text is returned whole.
std::string pad_left(std::string_view s, size_t width);   // right-aligned
std::string pad_right(std::string_view s, size_t width);  // left-aligned
std::string pad_center(std::string_view s, size_t width);

// Python repr/str of a float: 2.0, 1e+16, 1000000000000000.0, nan, inf.
std::string py_float_repr(double v);

// Python literal form of a JSON-like value: {'lines': 3, 'ok': True}.
std::string py_repr(const Json& v);

struct JsonDumpOptions {
  int indent = -1;          // < 0: single line
  bool sort_keys = false;
  bool ensure_ascii = true;
  std::string item_sep = ", ";
  std::string key_sep = ": ";
};
// json.dumps with Python's defaults (", " and ": " separators, ensure_ascii).
std::string json_dumps(const Json& v, const JsonDumpOptions& opt = {});

}  // namespace qv7
