/*
 * Makes test pictures by arithmetic alone, so equal arguments give equal samples, and lays out
 * Y4M, NPY and container bytes by hand instead of through the library's writers.
 */
#include "video_test_util.h"

namespace qv7::video::test {

Frame noise_frame(size_t h, size_t w, int64_t lo, int64_t hi, uint64_t seed) {
  Frame f(h, w);
  // The + 1 gives seed 0 a nonzero state; the xorshift steps would never leave 0.
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  const uint64_t span = uint64_t(hi) - uint64_t(lo) + 1;  // 0: the whole range
  for (auto& v : f.px) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    v = int64_t(uint64_t(lo) + (span ? s % span : s));
  }
  return f;
}

Frame scene_frame(size_t h, size_t w, int64_t dy, int64_t dx) {
  Frame f(h, w);
  for (size_t r = 0; r < h; ++r)
    for (size_t c = 0; c < w; ++c) {
      // A sample depends only on its offset from (dy, dx), so another shift moves the same content
      // unchanged.
      const int64_t y = int64_t(r) - dy, x = int64_t(c) - dx;
      f.at(r, c) = (y * y + 3 * x * y + 5 * x + 7 * ((x / 5 + y / 3) % 4) + 1000) % 256;
    }
  return f;
}

std::string y4m_file(const std::string& header, const std::vector<std::string>& frames) {
  std::string out = header + "\n";
  for (const auto& f : frames) out += "FRAME\n" + f;
  return out;
}

std::string npy_file(const std::string& descr, const std::string& shape, const std::string& data, bool fortran,
                     int major) {
  std::string header = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                       ", 'shape': " + shape + ", }";
  const size_t pre = major == 1 ? 10 : 12;
  // Pads so that preamble, header and LF fill a multiple of 64: 10 + 61 + 1 = 72 needs 56 spaces,
  // and an exact fit needs none.
  header.append((64 - (pre + header.size() + 1) % 64) % 64, ' ');
  header += "\n";
  std::string out("\x93NUMPY", 6);
  out.push_back(char(major));
  out.push_back('\0');
  out.push_back(char(header.size() & 0xFF));
  out.push_back(char(header.size() >> 8));
  // Other versions have a four-byte length; its upper half is zero for headers below 65536 bytes.
  if (major != 1) out += std::string(2, '\0');
  return out + header + data;
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char((v >> (8 * i)) & 0xFF);
  return s;
}

std::string assemble(const Parts& p) {
  std::string out("QV7V");
  out.push_back(char(p.version));
  out += le32(p.n) + le32(p.h) + le32(p.w);
  out.push_back(char(p.rc));
  out.push_back(char(p.mc));
  out += p.modes + le32(uint32_t(p.mcomp.size())) + p.mcomp + le32(uint32_t(p.rcomp.size())) + p.rcomp + p.digest;
  return out;
}

}  // namespace qv7::video::test
