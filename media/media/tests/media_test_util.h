// Helpers shared by the media tests: generated frames and Y4M files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qv7/media/media.h"

namespace qv7::media::test {

// A frame of `shape` whose samples follow a simple pattern seeded by `seed`.
inline Frame pattern_frame(std::vector<size_t> shape, uint32_t seed) {
  Frame f;
  f.shape = shape;
  size_t n = 1;
  for (size_t s : shape) n *= s;
  f.data.resize(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    f.data[i] = uint8_t(x >> 24);
  }
  return f;
}

inline Frame uniform_frame(std::vector<size_t> shape, uint8_t v) {
  Frame f;
  f.shape = shape;
  size_t n = 1;
  for (size_t s : shape) n *= s;
  f.data.assign(n, v);
  return f;
}

}  // namespace qv7::media::test
