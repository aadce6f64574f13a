/*
 * Reads integer NPY arrays into signed 64-bit values in C order, and writes a list of frames as
 * one three-dimensional array. Reading checks the magic and version, parses the header dict, and
 * compares the shape with the bytes present before it allocates the values. Writing first scans
 * the samples for their range, picks a compact element type that holds it, and pads the header so
 * that the data is aligned. Malformed files and unsupported types end in a ValueError.
 */
#include "qv7/video/npy.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include "qv7/common/files.h"

namespace qv7::video {

namespace {

constexpr std::string_view kMagic{"\x93NUMPY", 6};

[[noreturn]] void bad(const std::string& why) { throw ValueError("not a readable NPY file: " + why); }

// The header dict, read as the small subset of Python literals NPY uses.
class HeaderParser {
 public:
  explicit HeaderParser(std::string_view s) : s_(s) {}

  // Accepts the three keys in any order; a repeated key overwrites the earlier value. Text after
  // the closing brace is not examined, which lets the padding through.
  void parse(std::string& descr, bool& fortran, std::vector<uint64_t>& shape) {
    bool have_descr = false, have_order = false, have_shape = false;
    expect('{');
    for (;;) {
      skip_ws();
      // Tested at the top of each round, so both an empty dict and a comma before the brace reach
      // this exit.
      if (peek() == '}') break;
      const std::string key = string_lit();
      expect(':');
      if (key == "descr") {
        skip_ws();
        // Structured types have a list here instead of a string, and are refused with up to 40
        // characters of the text.
        if (peek() != '\'' && peek() != '"') bad("only plain element types are read (descr " + rest() + ")");
        descr = string_lit();
        have_descr = true;
      } else if (key == "fortran_order") {
        fortran = bool_lit();
        have_order = true;
      } else if (key == "shape") {
        shape = tuple_lit();
        have_shape = true;
      } else {
        bad("unknown header key '" + key + "'");
      }
      skip_ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      skip_ws();
      if (peek() != '}') bad("header is not a dict literal");
    }
    ++i_;
    if (!have_descr || !have_order || !have_shape) bad("header lacks 'descr', 'fortran_order' or 'shape'");
  }

 private:
  // Gives NUL at the end of the text. No accepted token matches it, so the parsing loops end in an
  // error instead of running on.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  std::string rest() const { return std::string(s_.substr(i_, 40)); }
  void skip_ws() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  void expect(char c) {
    skip_ws();
    if (peek() != c) bad(std::string("header: expected '") + c + "'");
    ++i_;
  }
  std::string string_lit() {
    skip_ws();
    const char q = peek();
    if (q != '\'' && q != '"') bad("header: expected a string");
    ++i_;
    std::string out;
    while (i_ < s_.size() && s_[i_] != q) {
      if (s_[i_] == '\\') bad("header: escapes are not read");
      out.push_back(s_[i_++]);
    }
    if (i_ >= s_.size()) bad("header: unterminated string");
    ++i_;
    return out;
  }
  bool bool_lit() {
    skip_ws();
    // Only the prefix is compared; trailing letters, as in Truex, fail at the comma or brace check
    // in parse.
    if (s_.substr(i_, 4) == "True") {
      i_ += 4;
      return true;
    }
    if (s_.substr(i_, 5) == "False") {
      i_ += 5;
      return false;
    }
    bad("header: fortran_order is not True or False");
  }
  std::vector<uint64_t> tuple_lit() {
    expect('(');
    std::vector<uint64_t> out;
    for (;;) {
      skip_ws();
      // Empty parentheses give an empty shape, which parse_npy counts as one value.
      if (peek() == ')') break;
      if (!std::isdigit(static_cast<unsigned char>(peek()))) bad("header: shape is not a tuple of integers");
      uint64_t v = 0;
      while (std::isdigit(static_cast<unsigned char>(peek()))) {
        const unsigned d = unsigned(s_[i_++] - '0');
        // Tests before multiplying. After 1844674407370955161 the digit 5 still fits, giving 2^64
        // - 1, while 6 lowers the limit to 1844674407370955160 and is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) bad("header: a dimension is too large");
        v = v * 10 + d;
      }
      if (peek() == 'L') ++i_;  // old writers marked long integers
      out.push_back(v);
      skip_ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      skip_ws();
      if (peek() != ')') bad("header: shape is not a tuple of integers");
    }
    ++i_;
    return out;
  }

  std::string_view s_;
  size_t i_ = 0;
};

struct ElementType {
  bool is_signed;
  unsigned size;
  bool big_endian;
};

// Splits an optional byte-order mark from the type code: '>i2' becomes signed, 2 bytes,
// big-endian. Floats, booleans and other codes outside the table throw.
ElementType element_type(const std::string& descr) {
  if (descr.size() < 2) bad("element type '" + descr + "'");
  size_t k = 0;
  bool big = false;
  // The native mark '=' and a missing mark are both read as little-endian.
  if (descr[0] == '<' || descr[0] == '|' || descr[0] == '=') {
    k = 1;
  } else if (descr[0] == '>') {
    big = true;
    k = 1;
  }
  const std::string body = descr.substr(k);
  static const struct {
    const char* name;
    bool is_signed;
    unsigned size;
  } kTypes[] = {{"u1", false, 1}, {"u2", false, 2}, {"u4", false, 4}, {"u8", false, 8},
                {"i1", true, 1},  {"i2", true, 2},  {"i4", true, 4},  {"i8", true, 8}};
  for (const auto& t : kTypes)
    if (body == t.name) return {t.is_signed, t.size, big && t.size > 1};
  throw ValueError("unsupported NPY element type '" + descr + "': only integer arrays are read");
}

// Reads t.size bytes at p, which the caller must have checked to exist, and widens them to 64
// bits.
int64_t element(const unsigned char* p, const ElementType& t) {
  uint64_t u = 0;
  for (unsigned b = 0; b < t.size; ++b) {
    const unsigned idx = t.big_endian ? t.size - 1 - b : b;
    u |= uint64_t(p[idx]) << (8 * b);
  }
  if (t.is_signed) {
    if (t.size < 8) {
      const uint64_t sign = uint64_t{1} << (8 * t.size - 1);
      // Sign extension without a branch: for two bytes FFFE, the XOR with 8000 gives 7FFE, and
      // subtracting 8000 gives -2.
      u = (u ^ sign) - sign;
    }
    return int64_t(u);
  }
  // An unsigned 8-byte value above 2^63 - 1 has no signed counterpart, so it throws instead of
  // turning negative.
  if (u > uint64_t(std::numeric_limits<int64_t>::max()))
    throw ValueError("NPY value " + std::to_string(u) + " is beyond the signed 64-bit range");
  return int64_t(u);
}

void put_le(std::string& out, uint64_t v, unsigned size) {
  for (unsigned b = 0; b < size; ++b) out.push_back(char((v >> (8 * b)) & 0xFF));
}

}  // namespace

NpyArray parse_npy(std::string_view file) {
  // Ten bytes cover the magic, two version bytes and the two-byte length of version 1; versions 2
  // and 3 have a four-byte length and need twelve.
  if (file.size() < 10 || file.substr(0, 6) != kMagic) bad("no NPY magic");
  const auto* p = reinterpret_cast<const unsigned char*>(file.data());
  const unsigned major = p[6];
  size_t hlen, hstart;
  if (major == 1) {
    hlen = size_t(p[8]) | size_t(p[9]) << 8;
    hstart = 10;
  } else if (major == 2 || major == 3) {
    if (file.size() < 12) bad("header cut short");
    hlen = size_t(p[8]) | size_t(p[9]) << 8 | size_t(p[10]) << 16 | size_t(p[11]) << 24;
    hstart = 12;
  } else {
    bad("format version " + std::to_string(major) + " is not read");
  }
  if (hlen > file.size() - hstart) bad("header cut short");
  std::string descr;
  bool fortran = false;
  NpyArray a;
  HeaderParser(file.substr(hstart, hlen)).parse(descr, fortran, a.shape);
  const ElementType t = element_type(descr);

  // Both factors stay within 64 bits, so 128 bits hold each product before it is tested. A zero
  // dimension makes the count zero.
  unsigned __int128 count = 1;
  for (uint64_t d : a.shape) {
    count *= d;
    if (count > std::numeric_limits<uint64_t>::max()) bad("shape too large");
  }
  const std::string_view data = file.substr(hstart + hlen);
  // Checked before resize, so a tiny file cannot request a huge array. Bytes beyond the needed
  // count are ignored.
  if (count * t.size > data.size())
    throw ValueError("NPY data holds " + std::to_string(data.size()) + " bytes, fewer than its shape needs");
  const size_t n = size_t(count);
  a.values.resize(n);
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  // With fewer than two dimensions, row-major and column-major order are the same.
  if (!fortran || a.shape.size() < 2) {
    for (size_t i = 0; i < n; ++i) a.values[i] = element(d + i * t.size, t);
    return a;
  }
  // Column-major storage: the first index varies fastest.
  const size_t dims = a.shape.size();
  std::vector<uint64_t> idx(dims, 0);
  for (size_t i = 0; i < n; ++i) {
    // For shape (2, 3), index (0, 1) is output position 1 but is read from 0 * 1 + 1 * 2 = 2.
    size_t off = 0, stride = 1;
    for (size_t k = 0; k < dims; ++k) {
      off += size_t(idx[k]) * stride;
      stride *= size_t(a.shape[k]);
    }
    a.values[i] = element(d + off * t.size, t);
    // Works like an odometer: the last index advances, and one that reaches its dimension returns
    // to zero and carries to the index before it.
    for (size_t k = dims; k-- > 0;) {  // next index in C order
      if (++idx[k] < a.shape[k]) break;
      idx[k] = 0;
    }
  }
  return a;
}

NpyArray read_npy(const std::string& path) { return parse_npy(read_file(path)); }

// Picks the narrowest type for lo to hi, unsigned when nothing is negative: 0 to 255 gives |u1,
// while -1 to 200 needs <i2.
std::string npy_descr_for(int64_t lo, int64_t hi) {
  if (lo >= 0) {
    if (hi <= 0xFF) return "|u1";
    if (hi <= 0xFFFF) return "<u2";
    if (hi <= 0xFFFFFFFFLL) return "<u4";
    return "<i8";
  }
  if (lo >= INT8_MIN && hi <= INT8_MAX) return "|i1";
  if (lo >= INT16_MIN && hi <= INT16_MAX) return "<i2";
  if (lo >= INT32_MIN && hi <= INT32_MAX) return "<i4";
  return "<i8";
}

std::string npy_encode(const std::vector<Frame>& frames) {
  if (frames.empty()) throw ValueError("need at least one array to stack");
  const size_t H = frames[0].rows, W = frames[0].cols;
  int64_t lo = 0, hi = 0;
  // Makes the first sample set both bounds; without it, the starting zeros would count as samples.
  // Frames without samples leave 0 and 0, hence |u1.
  bool any = false;
  for (const Frame& f : frames) {
    if (f.rows != H || f.cols != W) throw ValueError("all input arrays must have the same shape");
    for (int64_t v : f.px) {
      if (!any || v < lo) lo = v;
      if (!any || v > hi) hi = v;
      any = true;
    }
  }
  const std::string descr = npy_descr_for(lo, hi);
  // npy_descr_for returns strings with the byte count as their third character, and this relies on
  // it.
  const unsigned size = unsigned(descr[2] - '0');

  std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" +
                       std::to_string(frames.size()) + ", " + std::to_string(H) + ", " + std::to_string(W) + "), }";
  // Spaces and a line feed make the data start at a multiple of 64 bytes.
  const size_t unpadded = kMagic.size() + 4 + header.size() + 1;
  // A 62-character dict gives 6 + 4 + 62 + 1 = 73 bytes, so 55 spaces bring the total to 128. The
  // outer remainder turns a full 64 into no padding.
  header.append((64 - unpadded % 64) % 64, ' ');
  header.push_back('\n');

  std::string out(kMagic);
  out.push_back('\x01');
  out.push_back('\x00');
  // The stored length includes the padding and line feed, so it must be written after both are
  // added.
  put_le(out, header.size(), 2);
  out += header;
  out.reserve(out.size() + frames.size() * H * W * size);
  for (const Frame& f : frames)
    for (int64_t v : f.px) put_le(out, uint64_t(v), size);
  return out;
}

}  // namespace qv7::video
