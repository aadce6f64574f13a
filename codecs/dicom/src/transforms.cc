/*
 * Rearranges pixel bytes without loss so that they compress better, and undoes it. Candidates
 * hands out the raw bytes and then each transform that fits the geometry, building one per call
 * through forward, while untransform inverts a payload by its id. Both directions share the same
 * element width, two bytes at exactly 16 bits and one byte otherwise, and the same row width of
 * columns times samples; a change to either must be made on both sides.
 */
#include "qv7/dicom/transforms.h"

#include "qv7/common/errors.h"

namespace qv7::dicom {

namespace {

// Little endian whatever the file's byte order. The result stays exact because put16 and both
// directions agree on it.
inline uint16_t get16(std::string_view s, size_t i) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[2 * i]) | static_cast<uint8_t>(s[2 * i + 1]) << 8);
}
inline void put16(std::string& s, size_t i, uint16_t v) {
  s[2 * i] = static_cast<char>(v & 0xFF);
  s[2 * i + 1] = static_cast<char>(v >> 8);
}

// The argument's value is unused; its type selects the element width, so one lambda serves both.
template <typename Op>
void per_element(bool wide, Op op) {
  if (wide) op(uint16_t{});
  else op(uint8_t{});
}

template <typename T>
T get(std::string_view s, size_t i) {
  if constexpr (sizeof(T) == 2) return get16(s, i);
  else return static_cast<uint8_t>(s[i]);
}
template <typename T>
void put(std::string& s, size_t i, T v) {
  if constexpr (sizeof(T) == 2) put16(s, i, v);
  else s[i] = static_cast<char>(v);
}

}  // namespace

// Elements per row, or 0 when the region is not a whole number of rows. With 4 columns, 3 samples
// and 8 bits, a row is 12 elements, and 24 bytes make two rows.
uint64_t grid_width(uint64_t region_length, const Geometry& g) {
  const bool wide = g.bits == 16;
  if (wide && region_length % 2) return 0;
  const uint64_t count = wide ? region_length / 2 : region_length;
  unsigned __int128 w = static_cast<unsigned __int128>(g.cols) * g.samples;
  if (w == 0 || w > UINT64_MAX || count % static_cast<uint64_t>(w)) return 0;
  return static_cast<uint64_t>(w);
}

std::string forward(uint8_t tid, std::string_view region, const Geometry& g) {
  const uint64_t w = grid_width(region.size(), g);
  const bool wide = g.bits == 16;
  std::string out(region.size(), '\0');
  if (tid == T_BYTEPLANE) {
    const size_t n = region.size() / 2;
    for (size_t i = 0; i < n; ++i) {
      // High bytes go to the first half and low bytes to the second: 34 12 78 56 becomes 12 56 34
      // 78. This needs an even length, which Candidates ensures by offering it only at 16 bits
      // with a usable width.
      out[i] = region[2 * i + 1];
      out[n + i] = region[2 * i];
    }
    return out;
  }
  per_element(wide, [&](auto zero) {
    using T = decltype(zero);
    const size_t count = region.size() / sizeof(T);
    for (size_t i = 0; i < count; ++i) {
      // Needs a nonzero width; Candidates stops before the deltas when there is none.
      const size_t col = i % w;
      T prev = 0;
      if (tid == T_HDELTA && col != 0) prev = get<T>(region, i - 1);
      if (tid == T_VDELTA && i >= w) prev = get<T>(region, i - w);
      // Differences wrap at the element width: 5 - 7 is stored as 254 in a byte, and adding 7
      // gives 5 again.
      put<T>(out, i, static_cast<T>(get<T>(region, i) - prev));
    }
  });
  return out;
}

Candidates::Candidates(std::string_view region, const Geometry& g, bool only_raw)
    : region_(region), g_(g), width_(only_raw ? 0 : grid_width(region.size(), g)) {}

// The caller has to stop at the first empty result, because step_ moves on even then.
std::optional<std::pair<uint8_t, std::string>> Candidates::next() {
  for (;;) {
    const int step = step_++;
    switch (step) {
      case 0: return std::make_pair(T_RAW, std::string(region_));
      case 1:
        // An empty region still passes the width test, as 0 divides evenly, so it is excluded on
        // its own.
        if (width_ == 0 || region_.empty()) return std::nullopt;
        return std::make_pair(T_HDELTA, forward(T_HDELTA, region_, g_));
      case 2: return std::make_pair(T_VDELTA, forward(T_VDELTA, region_, g_));
      case 3:
        if (g_.bits != 16) return std::nullopt;
        return std::make_pair(T_BYTEPLANE, forward(T_BYTEPLANE, region_, g_));
      default: return std::nullopt;
    }
  }
}

std::string untransform(uint8_t tid, std::string_view payload, const Geometry& g) {
  if (tid == T_RAW) return std::string(payload);
  const bool wide = g.bits == 16;
  if (tid == T_BYTEPLANE) {
    if (payload.size() % 2) throw ValueError("dicom: byte-plane payload of odd length");
    const size_t n = payload.size() / 2;
    std::string out(wide ? 2 * n : n, '\0');
    for (size_t i = 0; i < n; ++i) {
      if (wide) {
        out[2 * i] = payload[n + i];
        out[2 * i + 1] = payload[i];
      } else {
        out[i] = payload[n + i];
      }
    }
    return out;
  }
  if (tid != T_HDELTA && tid != T_VDELTA) throw ValueError("dicom: unknown transform id " + std::to_string(tid));
  if (wide && payload.size() % 2) throw ValueError("dicom: payload is not a whole number of elements");
  const uint64_t count = wide ? payload.size() / 2 : payload.size();
  // The payload may come from any stream set, so the row width is worked out and checked again
  // before it is used as a divisor.
  const unsigned __int128 w128 = static_cast<unsigned __int128>(g.cols) * g.samples;
  if (w128 == 0 || w128 > UINT64_MAX || count % static_cast<uint64_t>(w128))
    throw ValueError("dicom: payload is not a whole number of rows");
  const uint64_t w = static_cast<uint64_t>(w128);
  std::string out(payload.size(), '\0');
  per_element(wide, [&](auto zero) {
    using T = decltype(zero);
    for (size_t i = 0; i < count; ++i) {
      T prev = 0;
      // The neighbour is taken from the output, not the payload, so elements must be rebuilt in
      // ascending order. With a row of three, 01 01 01 becomes 01 02 03.
      if (tid == T_HDELTA && i % w != 0) prev = get<T>(out, i - 1);
      if (tid == T_VDELTA && i >= w) prev = get<T>(out, i - w);
      put<T>(out, i, static_cast<T>(get<T>(payload, i) + prev));
    }
  });
  return out;
}

}  // namespace qv7::dicom
