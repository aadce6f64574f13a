// Exact integer helpers shared by the encoder and the decoder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qv7/tabular/columnar_delimited.h"

namespace qv7::tabular::detail {

using uint128 = unsigned __int128;

// What the ten-byte varint reader gives back: signed values in
// [-2^69, 2^69).
inline constexpr int128 kSignedVarintMin = -(int128{1} << 69);
inline constexpr int128 kSignedVarintMax = (int128{1} << 69) - 1;
inline bool signed_varint_fits(int128 v) { return v >= kSignedVarintMin && v <= kSignedVarintMax; }

inline uint128 zigzag128(int128 v) {
  return v >= 0 ? static_cast<uint128>(v) << 1 : ((static_cast<uint128>(-(v + 1))) << 1) + 1;
}
inline int128 unzigzag128(uint128 z) {
  return (z & 1) ? -static_cast<int128>(z >> 1) - 1 : static_cast<int128>(z >> 1);
}

// Base-10 digits (optionally after one '-') to int128, skipping '.'
// characters when `skip_points`; nullopt when the value does not fit.
std::optional<int128> parse_digits(std::string_view v, bool skip_points);

// A decimal the typing may store as a number: dec_re and not a negative
// zero ("-0.00" would come back without its sign).
bool dec_ok(std::string_view v);

void append_int128(std::string& out, int128 v);
std::string int128_text(int128 v);

}  // namespace qv7::tabular::detail
