// Double-precision helpers whose results must be the same on every machine:
// the encoders and decoders of the model transforms call these and nothing
// else for their rounding and trigonometry. The build compiles this library
// with -ffp-contract=off (no fused multiply-add) and never with -ffast-math.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace qv7::optimize::numeric {

// Round half to even to an integer, or nullopt when the result does not fit
// a signed 64-bit integer (or `v` is not finite).
inline std::optional<int64_t> round_i64(double v) {
  const double r = std::nearbyint(v);  // the default mode rounds halves to even
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(r);
}

// The same, saturating at the ends of the range (NaN gives 0).
inline int64_t round_i64_saturating(double v) {
  const double r = std::nearbyint(v);
  if (r != r) return 0;
  if (r >= 9223372036854775808.0) return INT64_MAX;
  if (r < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(r);
}

// cos and sin of 2*pi*k/n for 0 <= k < n, from our own polynomial (libm's
// may pick another code path on another processor).
void unit_root(uint64_t k, uint64_t n, double& c, double& s);

}  // namespace qv7::optimize::numeric
