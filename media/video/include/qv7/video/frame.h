// The video frame shared by every part of the video codec: an H x W array
// of signed 64-bit samples in row-major order. Arithmetic on samples wraps
// modulo 2^64 everywhere in this library (done in unsigned arithmetic, so
// it is defined behaviour); nothing saturates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qv7/common/errors.h"

namespace qv7::video {

struct Frame {
  size_t rows = 0;            // H
  size_t cols = 0;            // W
  std::vector<int64_t> px;    // rows * cols samples, row-major

  Frame() = default;
  Frame(size_t h, size_t w) : rows(h), cols(w), px(h * w, 0) {}
  Frame(size_t h, size_t w, std::vector<int64_t> samples) : rows(h), cols(w), px(std::move(samples)) {}

  int64_t& at(size_t r, size_t c) { return px[r * cols + c]; }
  int64_t at(size_t r, size_t c) const { return px[r * cols + c]; }
  bool operator==(const Frame&) const = default;
};

// "(H, W)", the form the command line prints a shape in.
std::string shape_text(size_t rows, size_t cols);

inline int64_t wrap_add(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
inline int64_t wrap_sub(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }
// |v| with two's-complement wrap-around: the magnitude of INT64_MIN is itself.
inline int64_t wrap_abs(int64_t v) { return v < 0 ? int64_t(0 - uint64_t(v)) : v; }

// Error kinds of this library beyond the shared ones.
// A fixed little-endian layout given too few bytes, or a value that does
// not fit its field.
class LayoutError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "LayoutError"; }
};
// An absent value is used (an inter frame with no frame before it).
class AttributeError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "AttributeError"; }
};

}  // namespace qv7::video
