// Our reader and writer of NumPy NPY array files (format versions 1, 2 and
// 3): a magic "\x93NUMPY", the version, a header length, a header that is
// a Python dict literal with 'descr', 'fortran_order' and 'shape', then the
// raw elements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/video/frame.h"

namespace qv7::video {

// An integer array read from an NPY file: its shape and its elements in
// row-major (C) order, widened to signed 64 bits.
struct NpyArray {
  std::vector<uint64_t> shape;
  std::vector<int64_t> values;
};

// Reads an NPY file of signed or unsigned integers of 1, 2, 4 or 8 bytes in
// either byte order and either memory order. Errors: IOError for the file;
// ValueError for a file that is not NPY, a header it cannot read, an
// element type that is not such an integer (floats and booleans
// included), an unsigned value beyond the signed 64-bit range, or data
// shorter than the shape says (checked before anything is allocated).
NpyArray read_npy(const std::string& path);
NpyArray parse_npy(std::string_view file);

// The NPY file (version 1.0, C order) of an n x H x W stack of frames,
// stored with the narrowest element type that holds every value: |u1, <u2
// or <u4 when no value is negative, else |i1, <i2, <i4 or <i8.
// ValueError for no frames ("need at least one array to stack") or frames
// of different shapes.
std::string npy_encode(const std::vector<Frame>& frames);

// The element type npy_encode picks for values in [lo, hi].
std::string npy_descr_for(int64_t lo, int64_t hi);

}  // namespace qv7::video
