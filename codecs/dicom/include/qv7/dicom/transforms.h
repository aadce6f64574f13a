// Reversible byte transforms of native pixel data.
//
// A pixel region is read as elements (unsigned 16-bit little endian when
// bits allocated is exactly 16, else single bytes) and cut into grid rows of
// cols x samples elements. All arithmetic wraps modulo the element width.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv7::dicom {

inline constexpr uint8_t T_RAW = 0;
inline constexpr uint8_t T_HDELTA = 1;
inline constexpr uint8_t T_VDELTA = 2;
inline constexpr uint8_t T_BYTEPLANE = 3;
inline constexpr uint8_t T_IMG_J2K = 10;
inline constexpr uint8_t T_IMG_JLS = 11;
inline constexpr uint8_t DC_BYTELEVEL = 0;
inline constexpr uint8_t DC_IMAGE = 1;

struct Geometry {
  uint64_t rows = 0, cols = 0, samples = 0, bits = 0;
};

// Elements per grid row, or 0 when the region has no usable grid: a width
// of 0, a length that is not a whole number of elements, or an element
// count the width does not divide.
uint64_t grid_width(uint64_t region_length, const Geometry& g);

// The candidate payloads of one region, one at a time: T_RAW first, then
// (with a usable grid) T_HDELTA, T_VDELTA and, for 16-bit elements,
// T_BYTEPLANE. Each payload is computed when it is asked for.
class Candidates {
 public:
  // `only_raw`: offer T_RAW alone (the caller knows no other can be used).
  Candidates(std::string_view region, const Geometry& g, bool only_raw);
  // The next (transform id, payload), or nothing at the end.
  std::optional<std::pair<uint8_t, std::string>> next();

 private:
  std::string_view region_;
  Geometry g_;
  uint64_t width_;
  int step_ = 0;
};

std::string forward(uint8_t tid, std::string_view region, const Geometry& g);

// Inverse of T_HDELTA, T_VDELTA and T_BYTEPLANE (T_RAW returns the payload).
// Throws ValueError for another id, for a payload that is not a whole number
// of elements or rows, and for a byte-plane payload of odd length.
std::string untransform(uint8_t tid, std::string_view payload, const Geometry& g);

}  // namespace qv7::dicom
