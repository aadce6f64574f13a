// Number parsing with the grammar of Python's int() and float():
// surrounding white space allowed, an optional sign, '_' only between
// digits, "inf"/"nan" for floats. C locale throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv7 {

// Base-10 integer; nullopt when the text is not one or does not fit.
std::optional<int64_t> parse_py_int(std::string_view s);
// Float; nullopt when the text is not one.
std::optional<double> parse_py_float(std::string_view s);

}  // namespace qv7
