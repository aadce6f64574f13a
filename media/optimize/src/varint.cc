// Zig-zag LEB128 residual coding.
#include <string>

#include "qv7/common/errors.h"
#include "qv7/optimize/optimize.h"

namespace qv7::optimize {

uint64_t _zig(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

int64_t _unzig(uint64_t z) { return static_cast<int64_t>((z >> 1) ^ (0 - (z & 1))); }

std::string _varint(const Column& vals) {
  std::string out;
  out.reserve(vals.size() * 2);
  for (int64_t v : vals) {
    uint64_t z = _zig(v);
    while (z >= 0x80) {
      out += static_cast<char>((z & 0x7F) | 0x80);
      z >>= 7;
    }
    out += static_cast<char>(z);
  }
  return out;
}

std::pair<Column, size_t> _unvarint(std::string_view buf, uint64_t n) {
  // Every value takes at least one byte: a count above the byte count can
  // never be met, and is refused before anything is allocated for it.
  if (n > buf.size()) throw IndexError("varint data holds fewer than " + std::to_string(n) + " values");
  Column out(static_cast<size_t>(n));
  size_t pos = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t val = 0;
    unsigned shift = 0;
    for (;;) {
      if (pos >= buf.size()) throw IndexError("varint data ends inside value " + std::to_string(i));
      const uint64_t bits = p[pos++] & 0x7F;
      // Redundant continuation bytes are accepted as long as they add only
      // zero bits; anything that reaches 2^64 is refused.
      if (bits != 0) {
        if (shift >= 64 || (shift > 57 && (bits >> (64 - shift)) != 0))
          throw OverflowError("varint value reaches 2^64");
        val |= bits << shift;
      }
      if ((p[pos - 1] & 0x80) == 0) break;
      if (shift < 64) shift += 7;
    }
    out[i] = _unzig(val);
  }
  return {std::move(out), pos};
}

}  // namespace qv7::optimize
