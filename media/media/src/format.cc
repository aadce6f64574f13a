/*
 * Converts between the in-memory index and the binary media container, whose integers and floats
 * are stored little-endian. The layout is a magic, a 9-byte header, one record per frame with its
 * hash and half-precision features, a global hash, and then the payload area. read_index parses
 * everything before the payloads and leaves the file open in the Index; read_payload then fetches
 * one frame's bytes from payload_start plus the record's offset. write_container builds the same
 * layout in memory, so a change to one side must be matched in the other. Hashes are loaded but
 * not compared in the reading functions.
 */
#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "format_internal.h"
#include "qv7/common/files.h"

namespace qv7::media {

using detail::OutRecord;

// Rebuilds the value from its bits, rounding to nearest with ties to even. For 1.0f the stored
// exponent 127 becomes 15 and the result is 0x3C00. The sign survives even when the value rounds
// to zero.
uint16_t float_to_half(float v) {
  const uint32_t x = std::bit_cast<uint32_t>(v);
  const uint16_t sign = uint16_t((x >> 16) & 0x8000);
  const uint32_t exp = (x >> 23) & 0xFF;
  uint32_t man = x & 0x7FFFFF;
  // The 0x200 bit keeps a NaN a NaN: without it, a mantissa with only low bits set would shift
  // down to 0 and read as infinity.
  if (exp == 0xFF) return uint16_t(sign | 0x7C00 | (man ? 0x200 | (man >> 13) : 0));
  const int e = int(exp) - 127 + 15;  // biased half exponent
  if (e >= 31) return uint16_t(sign | 0x7C00);
  if (e <= 0) {
    // Subnormal half (or zero): shift the full significand into place.
    if (e < -10) return sign;
    man |= 0x800000;
    // For 2^-24, the smallest subnormal half, e is -9 and the shift is 23, so 0x800000 becomes 1.
    const int shift = 14 - e;  // 24-bit significand to 10-bit field
    uint32_t h = man >> shift;
    const uint32_t rem = man & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    // A carry from 0x3FF to 0x400 needs no special case, because 0x400 is the pattern of the
    // smallest normal half.
    if (rem > half || (rem == half && (h & 1))) ++h;
    return uint16_t(sign | h);
  }
  uint32_t h = (uint32_t(e) << 10) | (man >> 13);
  const uint32_t rem = man & 0x1FFF;
  // 65520.0f shows the carry: e is 30, the field is 0x3FF and the remainder is exactly 0x1000, so
  // the tie rounds up to 0x7C00, infinity.
  if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) ++h;  // may carry into the exponent, up to infinity
  return uint16_t(sign | h);
}

// The conversion is exact, since every finite half value is representable as a 32-bit float.
float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1F;
  const uint32_t man = h & 0x3FF;
  if (exp == 0) {
    // Zero and subnormals have no implicit leading bit, so the value is man x 2^-24. Negating
    // afterwards keeps negative zero.
    const float v = std::ldexp(float(man), -24);
    return sign ? -v : v;
  }
  if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000 | (man << 13));
  return std::bit_cast<float>(sign | ((exp - 15 + 127) << 23) | (man << 13));
}

void Index::close() {
  if (file) std::fclose(file);
  // Clearing the pointer makes a repeated close() do nothing.
  file = nullptr;
}

// Closes the file held so far, then takes the other's handle and leaves it null, so that one
// object owns each open file. The self-check keeps a self-move from closing its own handle.
Index& Index::operator=(Index&& o) noexcept {
  if (this != &o) {
    close();
    file = std::exchange(o.file, nullptr);
    records = std::move(o.records);
    global_hash = std::move(o.global_hash);
    payload_start = o.payload_start;
    fps = o.fps;
    feature_dim = o.feature_dim;
  }
  return *this;
}

namespace {

// Assembles the value byte by byte, so neither host byte order nor alignment matters. The caller
// must have made sure that sizeof(T) bytes are there.
template <class T>
T get_le(const unsigned char* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= T(T(p[i]) << (8 * i));
  return v;
}

template <class T>
void put_le(std::string& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out += char((uint64_t(v) >> (8 * i)) & 0xFF);
}

// Reads up to n bytes (fewer at the end of the file).
std::string read_some(std::FILE* f, size_t n, const std::string& path) {
  std::string out(n, '\0');
  size_t got = std::fread(out.data(), 1, n, f);
  // A short read is an error only if the stream says so; at the end of the file the shorter string
  // is returned, and callers must check its size.
  if (got < n && std::ferror(f)) throw IOError(errno_message(errno, path));
  out.resize(got);
  return out;
}

}  // namespace

Index read_index(const std::string& path) {
  Index ix;
  ix.file = std::fopen(path.c_str(), "rb");
  if (!ix.file) throw IOError(errno_message(errno, path));
  std::string magic = read_some(ix.file, 8, path);
  // A file shorter than 8 bytes yields a shorter string and is refused by this same comparison.
  if (magic != std::string_view(MAGIC, 8)) {
    ix.close();
    throw ValueError("not an QV-7 media container");
  }
  std::string head = read_some(ix.file, 9, path);
  if (head.size() < 9) throw LayoutError("unpack requires a buffer of 9 bytes");
  const auto* h = reinterpret_cast<const unsigned char*>(head.data());
  // The 9 header bytes are the frame count (4), the feature dimension (1) and the frame rate as a
  // 32-bit float (4).
  const uint32_t n = get_le<uint32_t>(h);
  ix.feature_dim = h[4];
  ix.fps = double(std::bit_cast<float>(get_le<uint32_t>(h + 5)));
  const size_t d = size_t(ix.feature_dim);
  // Records are read one at a time, so a frame count larger than the file
  // never makes the reader allocate beyond what the file holds.
  for (uint32_t i = 0; i < n; ++i) {
    std::string fixed = read_some(ix.file, RECORD_FIXED_SIZE, path);
    if (fixed.size() < RECORD_FIXED_SIZE) throw LayoutError("unpack requires a buffer of 21 bytes");
    const auto* p = reinterpret_cast<const unsigned char*>(fixed.data());
    Record r;
    r.off = get_le<uint64_t>(p);
    r.ln = get_le<uint32_t>(p + 8);
    r.t = double(std::bit_cast<float>(get_le<uint32_t>(p + 12)));
    r.H = get_le<uint16_t>(p + 16);
    r.W = get_le<uint16_t>(p + 18);
    r.C = p[20];
    r.sha = read_some(ix.file, 32, path);
    // When the file ends inside the features, an odd byte count is refused but an even one gives a
    // shorter vector, so feat.size() can be below feature_dim.
    std::string feat = read_some(ix.file, 2 * d, path);
    if (feat.size() % 2) throw ValueError("buffer size must be a multiple of element size");
    r.feat.resize(feat.size() / 2);
    for (size_t k = 0; k < r.feat.size(); ++k)
      r.feat[k] = half_to_float(get_le<uint16_t>(reinterpret_cast<const unsigned char*>(feat.data()) + 2 * k));
    ix.records.push_back(std::move(r));
  }
  ix.global_hash = read_some(ix.file, 32, path);
  const long pos = std::ftell(ix.file);
  ix.payload_start = pos < 0 ? 0 : uint64_t(pos);
  return ix;
}

// Reports trouble by returning fewer than r.ln bytes, possibly none, rather than by throwing, so
// the caller has to notice a short payload.
std::string read_payload(std::FILE* f, uint64_t payload_start, const Record& r) {
  const uint64_t at = payload_start + r.off;
  // The first test catches a sum that wrapped around 64 bits; the second keeps the cast to long
  // for fseek in range.
  if (at < payload_start || at > uint64_t(std::numeric_limits<long>::max())) return {};
  struct stat st;
  uint64_t avail = r.ln;
  // Limits the buffer to what the file holds, so a huge recorded length cannot force a huge
  // allocation. With 100 bytes in the file, a start at 90 and a length of 50, 10 bytes are read.
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode))
    avail = uint64_t(st.st_size) > at ? std::min<uint64_t>(r.ln, uint64_t(st.st_size) - at) : 0;
  if (std::fseek(f, long(at), SEEK_SET) != 0) return {};
  std::string out(avail, '\0');
  out.resize(std::fread(out.data(), 1, avail, f));
  return out;
}

namespace detail {

std::string sha256(std::string_view data) {
  RunningHash h;
  h.update(data);
  return h.digest();
}

size_t position(int64_t i, size_t n, const char* what) {
  const int64_t sn = int64_t(n);
  // With n = 5, -1 maps to 4 and -5 to 0, while 5 and -6 throw. With n = 0 every index throws.
  if (i < -sn || i >= sn) throw IndexError(std::string(what) + " index out of range");
  return size_t(i < 0 ? i + sn : i);
}

void integrity_failure(int64_t i) {
  throw ValueError("frame " + std::to_string(i) + " integrity check failed");
}

// Going through float first could round twice: 1 + 2^-11 + 2^-40 would become the tie 1 + 2^-11
// and then 0x3C00, whereas rounding directly gives 0x3C01.
uint16_t double_to_half(double v) {
  const uint64_t x = std::bit_cast<uint64_t>(v);
  const uint16_t sign = uint16_t((x >> 48) & 0x8000);
  const int exp = int((x >> 52) & 0x7FF);
  uint64_t man = x & ((uint64_t(1) << 52) - 1);
  if (exp == 0x7FF) return uint16_t(sign | 0x7C00 | (man ? 0x200 | (man >> 42) : 0));
  const int e = exp - 1023 + 15;
  if (e >= 31) return uint16_t(sign | 0x7C00);
  int shift;  // bits of the 53-bit significand below the 10-bit field
  if (e <= 0) {
    if (e < -10) return sign;
    if (exp != 0) man |= uint64_t(1) << 52;
    // At e = 0 the leading bit 52 lands on bit 9 of the field. At e = -10 the shift is 53, so
    // exactly 2^-25 ties to zero and anything above it rounds to 1.
    shift = 43 - e;
  } else {
    shift = 42;
  }
  uint64_t h = man >> shift;
  const uint64_t rem = man & ((uint64_t(1) << shift) - 1);
  const uint64_t half = uint64_t(1) << (shift - 1);
  if (rem > half || (rem == half && (h & 1))) ++h;
  if (e > 0) h += uint64_t(e) << 10;  // a carry out of the field moves into the exponent
  return uint16_t(sign | h);
}

std::vector<uint16_t> half_patterns(const std::vector<float>& feat) {
  std::vector<uint16_t> out(feat.size());
  for (size_t k = 0; k < feat.size(); ++k) out[k] = float_to_half(feat[k]);
  return out;
}

namespace {

// The 32-bit float nearest to v; LayoutError when a finite v is too large.
uint32_t f32_bits(double v, const char* what) {
  const float f = float(v);
  // An infinite or NaN input passes through; only a finite value that turns infinite in the
  // narrowing is refused.
  if (std::isinf(f) && std::isfinite(v)) throw LayoutError(std::string(what) + ": float too large to pack with f format");
  return std::bit_cast<uint32_t>(f);
}

void check_range(int64_t v, int64_t hi, const char* what, size_t i) {
  if (v < 0 || v > hi)
    throw LayoutError("frame " + std::to_string(i) + ": " + what + " " + std::to_string(v) + " does not fit its field (0 <= " +
                      what + " <= " + std::to_string(hi) + ")");
}

}  // namespace

// Offsets in the records count from the start of `body`. The hashes must be 32 bytes and each
// feature vector FEATURE_DIM long; these lengths are not checked here, and a wrong one would shift
// every field that read_index reads after it.
uint64_t write_container(const std::string& out_path, double fps, const std::vector<OutRecord>& records,
                         const std::string& global_hash, const std::string& body, uint64_t* payload_start) {
  if (records.size() > std::numeric_limits<uint32_t>::max()) throw LayoutError("too many frames for one container");
  std::string head(MAGIC, 8);
  put_le<uint32_t>(head, uint32_t(records.size()));
  head += char(FEATURE_DIM);
  put_le<uint32_t>(head, f32_bits(fps, "fps"));
  // Each record takes 21 fixed bytes, a 32-byte hash and 2 bytes per feature value; the last 32
  // are the global hash.
  head.reserve(head.size() + records.size() * (53 + 2 * FEATURE_DIM) + 32);
  for (size_t i = 0; i < records.size(); ++i) {
    const OutRecord& r = records[i];
    if (r.ln > std::numeric_limits<uint32_t>::max())
      throw LayoutError("frame " + std::to_string(i) + ": a payload of 4 GiB or more does not fit its field");
    // The checks must come before the narrowing casts below, which would store a height of 65536
    // as 0.
    check_range(r.H, 65535, "H", i);
    check_range(r.W, 65535, "W", i);
    check_range(r.C, 255, "C", i);
    put_le<uint64_t>(head, r.off);
    put_le<uint32_t>(head, uint32_t(r.ln));
    put_le<uint32_t>(head, f32_bits(r.t, "time"));
    put_le<uint16_t>(head, uint16_t(r.H));
    put_le<uint16_t>(head, uint16_t(r.W));
    head += char(uint8_t(r.C));
    head += r.sha;
    for (uint16_t v : r.feat) put_le<uint16_t>(head, v);
  }
  head += global_hash;
  *payload_start = head.size();
  AtomicOutput out(out_path);
  out.write(head);
  out.write(body);
  out.commit();
  // The size is taken from out_path itself, so this has to follow commit(), which puts the
  // finished file there.
  return file_size(out_path);
}

}  // namespace detail
}  // namespace qv7::media
