// Helpers of the video codec tests: generated frame sequences, hand-made
// Y4M and NPY files, and containers assembled field by field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qv7/video/frame.h"

namespace qv7::video::test {

// Deterministic pseudo-random samples in [lo, hi].
Frame noise_frame(size_t h, size_t w, int64_t lo, int64_t hi, uint64_t seed);
// A smooth picture whose content sits (dy, dx) further down and right.
Frame scene_frame(size_t h, size_t w, int64_t dy, int64_t dx);

// A Y4M file: `header` (without its LF), then per frame "FRAME\n" and
// `frame_bytes` bytes.
std::string y4m_file(const std::string& header, const std::vector<std::string>& frames);

// An NPY file (version 1.0) with the given element type, shape, element
// bytes already laid out and memory order.
std::string npy_file(const std::string& descr, const std::string& shape, const std::string& data,
                     bool fortran = false, int major = 1);

// Little-endian u32.
std::string le32(uint32_t v);

// A container from its parts; `digest` as it should stand in the trailer.
struct Parts {
  uint8_t version = 1;
  uint32_t n = 0, h = 0, w = 0;
  uint8_t rc = 0, mc = 0;
  std::string modes, mcomp, rcomp, digest;
};
std::string assemble(const Parts& p);

}  // namespace qv7::video::test
