// Single HTTP byte ranges ("Range: bytes=first-last" and the suffix form
// "bytes=-n"), the one place where every service that serves bytes reads
// that header.
//
// The header value is taken as the HTTP layer hands it over: one character
// per received byte. Numbers may be arbitrarily long; a start beyond any
// entity is not satisfiable, an end beyond the entity is cut to it and a
// suffix beyond it selects the whole entity, never an overflow.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "qv7/common/errors.h"

namespace qv7::iceberg {

// The range is syntactically valid but lies outside the entity (HTTP 416).
// Derived from the general error base, not from ValueError, so a handler of
// one of the two never catches the other.
using qv7::RangeNotSatisfiable;

// An inclusive interval of byte positions: first and last.
using ByteRange = std::pair<uint64_t, uint64_t>;

// Reads the Range header value `rng` (nullopt when the request has none)
// against an entity of `total` bytes.
//   nullopt                -> serve the whole entity (no header, an empty
//                             value, or not a "bytes=" range)
//   (start, end)           -> 0 <= start <= end <= total - 1
//   ValueError             -> malformed (a list of ranges, a non-number,
//                             "suffix length must be positive")
//   RangeNotSatisfiable    -> well formed, outside the entity
// Pure; safe on any number of threads.
std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> rng, uint64_t total);

}  // namespace qv7::iceberg
