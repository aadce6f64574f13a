// Column files: NPY arrays, comma-delimited numeric text, raw bytes.
#include <cmath>
#include <cstring>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/numparse.h"
#include "qv7/optimize/optimize.h"

namespace qv7::optimize {
namespace {

// Turns a column file into signed 64-bit integers and writes such a column back as NPY. _load
// chooses the reader by file suffix: NPY, comma-delimited text, or one value per byte for any
// other name. For NPY, load_npy finds the header, parse_header reduces it to an NpyHeader, and
// element decodes each stored item by that description. Reals from either format pass through
// truncate_real, which throws where no 64-bit integer exists. Arrays and tables of several
// dimensions come out flattened row by row, and the shape is not kept.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A real truncated toward zero; values that are not finite or lie outside
// the signed 64-bit range have no integer to become.
int64_t truncate_real(double v) {
  // The lower limit is the next double below -2^63, so the strict comparison still admits -2^63
  // itself, while 2^63 is shut out. Writing the test as a negation also rejects NaN, for which
  // both comparisons are false.
  if (!(v > -9223372036854777856.0 && v < 9223372036854775808.0))
    throw ValueError("value " + std::to_string(v) + " does not fit a signed 64-bit integer");
  return static_cast<int64_t>(v);  // truncates toward zero
}

double half_to_double(uint16_t h) {
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  double v;
  // Exponent 0 holds zero and the subnormals, which have no implicit leading bit. Other finite
  // values add it as 1024 and scale by the bias 15 plus 10 fraction bits: 0x3C00 has exponent 15
  // and fraction 0, so 1024 * 2^-10 = 1.
  if (exp == 0) v = std::ldexp(mant, -24);
  else if (exp == 31) v = mant ? NAN : INFINITY;
  else v = std::ldexp(mant + 1024, exp - 25);
  return (h & 0x8000) ? -v : v;
}

// ---- NPY header ----

struct NpyHeader {
  char order = '<';   // '<' little, '>' big, '|' not applicable
  char kind = 0;      // 'i', 'u', 'f', 'b'
  size_t size = 0;    // bytes per element
  bool fortran = false;
  // Empty for a zero-dimensional array, which holds one element.
  std::vector<uint64_t> shape;
};

void skip_space(std::string_view h, size_t& i) {
  while (i < h.size() && (h[i] == ' ' || h[i] == '\t' || h[i] == '\n' || h[i] == '\r')) ++i;
}

// Callers read on right after a check as if it had passed, so this must never return.
[[noreturn]] void bad_npy(const std::string& why) { throw ValueError("not a readable NPY array: " + why); }

// The header is a Python dict literal with the keys 'descr', 'fortran_order'
// and 'shape'; only the forms numpy writes for plain numeric arrays are read.
NpyHeader parse_header(std::string_view h) {
  NpyHeader out;
  bool have_descr = false, have_order = false, have_shape = false;
  size_t i = 0;
  skip_space(h, i);
  if (i >= h.size() || h[i++] != '{') bad_npy("header is not a dict");
  // Keys may come in any order. The scan stops at the closing brace, so the padding after it is
  // not looked at.
  for (;;) {
    skip_space(h, i);
    if (i < h.size() && h[i] == '}') break;
    if (i >= h.size() || (h[i] != '\'' && h[i] != '"')) bad_npy("bad header key");
    const char quote = h[i++];
    const size_t end = h.find(quote, i);
    if (end == std::string_view::npos) bad_npy("bad header key");
    const std::string key(h.substr(i, end - i));
    i = end + 1;
    skip_space(h, i);
    if (i >= h.size() || h[i++] != ':') bad_npy("bad header");
    skip_space(h, i);
    if (key == "descr") {
      // A structured type is written as a list, so it fails here for want of an opening quote.
      if (i >= h.size() || (h[i] != '\'' && h[i] != '"')) bad_npy("the element type is not a plain type");
      const char q = h[i++];
      const size_t e = h.find(q, i);
      if (e == std::string_view::npos) bad_npy("bad descr");
      const std::string d(h.substr(i, e - i));
      i = e + 1;
      if (d.size() < 3 || (d[0] != '<' && d[0] != '>' && d[0] != '|' && d[0] != '='))
        bad_npy("unsupported element type '" + d + "'");
      // Native order is read as little-endian.
      out.order = d[0] == '=' ? '<' : d[0];
      out.kind = d[1];
      const std::string digits = d.substr(2);
      // One digit is all that is allowed, which turns away wider types such as '<f16'.
      if (digits.size() != 1 || digits[0] < '1' || digits[0] > '8') bad_npy("unsupported element type '" + d + "'");
      out.size = static_cast<size_t>(digits[0] - '0');
      const bool ok = (out.kind == 'i' || out.kind == 'u')
                          ? (out.size == 1 || out.size == 2 || out.size == 4 || out.size == 8)
                      : out.kind == 'f' ? (out.size == 2 || out.size == 4 || out.size == 8)
                      : out.kind == 'b' ? out.size == 1
                                        : false;
      if (!ok) bad_npy("unsupported element type '" + d + "'");
      have_descr = true;
    } else if (key == "fortran_order") {
      // `i` never exceeds h.size() here, so substr cannot throw; at the end of the header it
      // yields an empty view that matches neither word.
      if (h.substr(i, 4) == "True") {
        out.fortran = true;
        i += 4;
      } else if (h.substr(i, 5) == "False") {
        i += 5;
      } else {
        bad_npy("bad fortran_order");
      }
      have_order = true;
    } else if (key == "shape") {
      if (i >= h.size() || h[i++] != '(') bad_npy("bad shape");
      // Reads forms such as (), (5,) and (3, 4). A comma is consumed after its number while a
      // closing parenthesis is left for the next round, which is how the trailing comma of (5,) is
      // accepted.
      for (;;) {
        skip_space(h, i);
        if (i < h.size() && h[i] == ')') {
          ++i;
          break;
        }
        uint64_t v = 0;
        size_t start = i;
        while (i < h.size() && h[i] >= '0' && h[i] <= '9') {
          // Up to this limit v * 10 + 9 still fits in 64 bits, so the next line cannot wrap.
          if (v > (UINT64_MAX - 9) / 10) bad_npy("shape too large");
          v = v * 10 + static_cast<uint64_t>(h[i++] - '0');
        }
        // No digit was consumed, as with a sign or a stray comma.
        if (i == start) bad_npy("bad shape");
        // Python 2 wrote long integers with this suffix.
        if (i < h.size() && h[i] == 'L') ++i;
        out.shape.push_back(v);
        skip_space(h, i);
        if (i < h.size() && h[i] == ',') ++i;
        else if (i < h.size() && h[i] == ')') continue;
        else bad_npy("bad shape");
      }
      have_shape = true;
    } else {
      bad_npy("unknown header key '" + key + "'");
    }
    skip_space(h, i);
    // A comma may also be the last thing before the brace; the test at the top of the loop then
    // ends the scan.
    if (i < h.size() && h[i] == ',') {
      ++i;
      continue;
    }
    skip_space(h, i);
    if (i < h.size() && h[i] == '}') break;
    bad_npy("bad header");
  }
  if (!have_descr || !have_order || !have_shape) bad_npy("header lacks descr, fortran_order or shape");
  // A single byte has no order, so any mark it carries is dropped.
  if (out.size == 1) out.order = '<';
  return out;
}

int64_t element(const unsigned char* p, const NpyHeader& h) {
  unsigned char b[8];
  // From here on the bytes run from least to most significant, whichever order the file used.
  for (size_t i = 0; i < h.size; ++i) b[i] = h.order == '>' ? p[h.size - 1 - i] : p[i];
  uint64_t u = 0;
  for (size_t i = 0; i < h.size; ++i) u |= static_cast<uint64_t>(b[i]) << (8 * i);
  switch (h.kind) {
    case 'b':
      return u != 0;
    case 'u':
      return static_cast<int64_t>(u);  // above 2^63 - 1 wraps modulo 2^64
    case 'i': {
      const unsigned bits = static_cast<unsigned>(8 * h.size);
      // Copies the sign bit into the upper bits: the byte 0xFE becomes -2. The width test comes
      // first because shifting a 64-bit value by 64 is undefined.
      if (bits < 64 && (u >> (bits - 1)) & 1) u |= ~uint64_t{0} << bits;
      return static_cast<int64_t>(u);
    }
    default: {
      double v;
      if (h.size == 8) {
        // The bits are copied from the assembled integer, not from the file bytes, so the result
        // does not depend on the machine's byte order.
        std::memcpy(&v, &u, 8);
      } else if (h.size == 4) {
        float f;
        const uint32_t w = static_cast<uint32_t>(u);
        std::memcpy(&f, &w, 4);
        v = f;
      } else {
        v = half_to_double(static_cast<uint16_t>(u));
      }
      return truncate_real(v);
    }
  }
}

}  // namespace

Column load_npy(std::string_view bytes) {
  if (bytes.size() < 10 || bytes.substr(0, 6) != std::string_view("\x93NUMPY", 6)) bad_npy("bad magic");
  // Unsigned bytes keep length bytes of 128 and more from turning negative when they are combined.
  const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
  const int major = u[6];
  size_t hlen, start;
  if (major == 1) {
    // Version 1 stores the header length in two bytes, versions 2 and 3 in four, which moves the
    // start of the header from 10 to 12.
    hlen = u[8] | (static_cast<size_t>(u[9]) << 8);
    start = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) bad_npy("cut short");
    hlen = u[8] | (static_cast<size_t>(u[9]) << 8) | (static_cast<size_t>(u[10]) << 16) |
           (static_cast<size_t>(u[11]) << 24);
    start = 12;
  } else {
    bad_npy("unknown format version " + std::to_string(major));
  }
  if (bytes.size() - start < hlen) bad_npy("header cut short");
  const NpyHeader h = parse_header(bytes.substr(start, hlen));
  uint64_t count = 1;
  for (uint64_t d : h.shape) {
    // Tests before multiplying, since a wrapped product could pass the size check below. The zero
    // test guards the division.
    if (d != 0 && count > UINT64_MAX / d) bad_npy("shape too large");
    count *= d;
  }
  const size_t data_at = start + hlen;
  // The element count is checked against the bytes present before anything
  // is allocated for it.
  if (count > (bytes.size() - data_at) / h.size) bad_npy("data shorter than its shape");
  Column out(static_cast<size_t>(count));
  const unsigned char* data = u + data_at;
  // With fewer than two dimensions both storage orders are the same.
  if (!h.fortran || h.shape.size() < 2) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = element(data + i * h.size, h);
    return out;
  }
  // Column-major storage: walk the logical indices in row-major order and
  // find each element at its stored offset.
  const size_t dims = h.shape.size();
  std::vector<uint64_t> stride(dims), idx(dims, 0);
  uint64_t s = 1;
  for (size_t d = 0; d < dims; ++d) {
    // The first index moves fastest in storage. Shape (2, 3) gets strides 1 and 2, so row 1,
    // column 2 lies at 1 * 1 + 2 * 2 = 5.
    stride[d] = s;
    s *= h.shape[d];
  }
  for (size_t i = 0; i < out.size(); ++i) {
    uint64_t off = 0;
    for (size_t d = 0; d < dims; ++d) off += idx[d] * stride[d];
    out[i] = element(data + off * h.size, h);
    // Steps the indices like an odometer, last one first, carrying to the left when one reaches
    // its extent. For shape (2, 3) the offsets visited are 0, 2, 4, 1, 3, 5.
    for (size_t d = dims; d-- > 0;) {
      if (++idx[d] < h.shape[d]) break;
      idx[d] = 0;
    }
  }
  return out;
}

Column load_text(std::string_view text) {
  Column out;
  size_t width = 0;
  bool first = true;
  size_t pos = 0, lineno = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // On a last line without a line feed this passes the end of the text, which ends the loop.
    pos = end + 1;
    ++lineno;
    const size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    // Blank and comment-only lines add no row but have been counted, so the line numbers in errors
    // match the file.
    if (line.find_first_not_of(" \t\r\f\v") == std::string_view::npos) continue;
    size_t fields = 0;
    size_t at = 0;
    for (;;) {
      const size_t comma = line.find(',', at);
      const std::string_view field = line.substr(at, comma == std::string_view::npos ? line.npos : comma - at);
      // Integers are taken exactly; only a field with a fraction or an
      // exponent goes through a double (and is truncated).
      if (auto i = parse_py_int(field)) {
        // A double could not hold every such value: 9007199254740993 would come back as
        // 9007199254740992.
        out.push_back(*i);
      } else if (auto d = parse_py_float(field)) {
        out.push_back(truncate_real(*d));
      } else {
        throw ValueError("could not convert string to float: '" + std::string(field) + "' (line " +
                         std::to_string(lineno) + ")");
      }
      ++fields;
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    // The first line with data sets the width that later ones must match.
    if (first) {
      width = fields;
      first = false;
    } else if (fields != width) {
      throw ValueError("the number of columns changed from " + std::to_string(width) + " to " +
                       std::to_string(fields) + " at line " + std::to_string(lineno));
    }
  }
  return out;
}

std::string npy_bytes(const Column& values) {
  // numpy's own layout: a version 1.0 header padded with spaces (leaving
  // room to grow the length digits) so that the data starts on a 64-byte
  // boundary, ended by a line feed.
  const std::string len = std::to_string(values.size());
  std::string header = "{'descr': '<i8', 'fortran_order': False, 'shape': (" + len + ",), }";
  // Digits and padding together fill 21 places, more than any 64-bit count needs, so the header
  // has the same length for every column.
  header.append(len.size() < 21 ? 21 - len.size() : 0, ' ');
  // The 10 counts the bytes before the header and the 1 its line feed. The text is 77 long here,
  // so 88 % 64 = 24 and 40 spaces follow, putting the data at byte 128. An already aligned header
  // would gain a full 64.
  header.append(64 - ((10 + header.size() + 1) % 64), ' ');
  header += '\n';
  // The length is given because the literal contains a zero byte, at which a plain C string would
  // end.
  std::string out("\x93NUMPY\x01\x00", 8);
  out += static_cast<char>(header.size() & 0xFF);
  out += static_cast<char>(header.size() >> 8);
  out += header;
  out.reserve(out.size() + 8 * values.size());
  for (int64_t v : values) {
    const uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) out += static_cast<char>(u >> (8 * i));
  }
  return out;
}

Column _load(const std::string& path) {
  // The match is case-sensitive: a name ending in .NPY or .CSV is read as raw bytes.
  if (ends_with(path, ".npy")) return load_npy(read_file(path));
  if (ends_with(path, ".csv") || ends_with(path, ".txt")) return load_text(read_file(path));
  const std::string bytes = read_file(path);
  Column out(bytes.size());
  // Without the cast a platform with signed char would give -1 for the byte 0xFF instead of 255.
  for (size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
  return out;
}

}  // namespace qv7::optimize
