// The zig-zag varint sequence: the one serialisation of the residual and
// motion streams. Each signed 64-bit value v is mapped to the unsigned
// z = (v << 1) ^ (v >> 63) and written as unsigned LEB128 (7 bits a byte,
// low group first, 0x80 while more follow), minimal on writing, at most ten
// bytes. Values follow one another with no count, length or terminator; a
// reader is always told how many values to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv7::video {

inline uint64_t zig(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
inline int64_t unzig(uint64_t z) { return int64_t((z >> 1) ^ (0 - (z & 1))); }

// Whole-array forms of the mapping.
std::vector<uint64_t> _zig(std::span<const int64_t> v);
std::vector<int64_t> _unzig(std::span<const uint64_t> z);

// Appends the zig-zag varint sequence of `vals` to `out`.
void append_varints(std::string& out, std::span<const int64_t> vals);
// The zig-zag varint sequence of `vals`.
std::string _varint(std::span<const int64_t> vals);

// Reads `n` values from `buf` starting at byte `pos` into `out` (exactly n
// elements) and returns the position after the last one. Non-minimal
// encodings (continuation bytes with zero groups) are accepted as long as
// the value stays below 2^64.
// Errors: IndexError when `buf` ends before the n-th value is complete
// (checked before anything is allocated when fewer bytes than values
// remain); OverflowError for a value of 2^64 or more.
size_t read_varints(std::string_view buf, size_t n, size_t pos, int64_t* out);
// The same into a new array: (values, next position).
std::pair<std::vector<int64_t>, size_t> _unvarint(std::string_view buf, size_t n, size_t pos = 0);

}  // namespace qv7::video
