// Decimal integers as the request parameters spell them (surrounding white
// space, one sign, "_" between digits), of any length: values beyond 64 bits
// saturate, so a clamp afterwards gives the right bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv7::s3_portal {

struct Saturated {
  int64_t value;
};

std::optional<Saturated> parse_int_saturating(std::string_view s);

}  // namespace qv7::s3_portal
