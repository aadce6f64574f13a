#include "qv7/video/varint.h"

#include "qv7/common/errors.h"

namespace qv7::video {

std::vector<uint64_t> _zig(std::span<const int64_t> v) {
  std::vector<uint64_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = zig(v[i]);
  return out;
}

std::vector<int64_t> _unzig(std::span<const uint64_t> z) {
  std::vector<int64_t> out(z.size());
  for (size_t i = 0; i < z.size(); ++i) out[i] = unzig(z[i]);
  return out;
}

void append_varints(std::string& out, std::span<const int64_t> vals) {
  char buf[10];
  for (int64_t v : vals) {
    uint64_t z = zig(v);
    size_t k = 0;
    while (z >= 0x80) {
      buf[k++] = char((z & 0x7F) | 0x80);
      z >>= 7;
    }
    buf[k++] = char(z);
    out.append(buf, k);
  }
}

std::string _varint(std::span<const int64_t> vals) {
  std::string out;
  out.reserve(vals.size());
  append_varints(out, vals);
  return out;
}

size_t read_varints(std::string_view buf, size_t n, size_t pos, int64_t* out) {
  const size_t size = buf.size();
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
  for (size_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    unsigned shift = 0;  // saturates at 70: past 63 only zero groups may come
    for (;;) {
      if (pos >= size) throw IndexError("index out of range");
      const unsigned b = p[pos++];
      const uint64_t group = b & 0x7F;
      if (group != 0) {
        // The group must land below bit 64 without losing a bit.
        if (shift >= 64 || (shift > 57 && (group >> (64 - shift)) != 0))
          throw OverflowError("varint value does not fit in 64 bits");
        v |= group << shift;
      }
      if (!(b & 0x80)) break;
      if (shift < 70) shift += 7;
    }
    out[i] = unzig(v);
  }
  return pos;
}

std::pair<std::vector<int64_t>, size_t> _unvarint(std::string_view buf, size_t n, size_t pos) {
  // Every value takes at least one byte: a count the rest of the buffer
  // cannot hold fails before the output is allocated.
  if (n > 0 && (pos >= buf.size() || n > buf.size() - pos)) throw IndexError("index out of range");
  std::vector<int64_t> vals(n);
  size_t next = read_varints(buf, n, pos, vals.data());
  return {std::move(vals), next};
}

}  // namespace qv7::video
