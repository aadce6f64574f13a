// The numeric column container: writer, reader and bound certificate.
#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "qv7/common/errors.h"
#include "qv7/common/hex.h"
#include "qv7/optimize/optimize.h"

namespace qv7::optimize {
namespace {

// Packs a coded integer column into one byte string and reads it back, refusing a result that does
// not match the stored digest. _pack writes the header, the length-prefixed parameters and
// payload, then a SHA-256 of the values the reader must return. decompress_column goes the other
// way: it unpacks the payload into residuals, undoes the transform, multiplies by the step and
// compares digests. bound_certificate decodes the whole container before it hashes the blob and
// the stated bound. Writer and reader share the field offsets only by agreement, so a layout
// change must touch both.
std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  return std::string(reinterpret_cast<char*>(md), len);
}

// SHA-256 of the values as 8-byte little-endian integers, hashed in blocks.
std::string values_digest(const Column& v) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::bad_alloc();
  // Frees the context on every way out, including the throws below.
  struct Free {
    EVP_MD_CTX* c;
    ~Free() { EVP_MD_CTX_free(c); }
  } free_ctx{ctx};
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  unsigned char buf[8 * 4096];
  size_t fill = 0;
  for (int64_t x : v) {
    const uint64_t u = static_cast<uint64_t>(x);
    for (int i = 0; i < 8; ++i) buf[fill++] = static_cast<unsigned char>(u >> (8 * i));
    // The buffer size is a multiple of 8, so fill lands exactly on it after 4096 values and no
    // value is split between updates.
    if (fill == sizeof buf) {
      EVP_DigestUpdate(ctx, buf, fill);
      fill = 0;
    }
  }
  EVP_DigestUpdate(ctx, buf, fill);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1) throw std::bad_alloc();
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hex(std::string_view bytes) { return to_hex(bytes, "", false); }

template <class T>
void put_le(std::string& out, T v) {
  const auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (size_t i = 0; i < sizeof(T); ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
}

// Reads a fixed-width little-endian field at `at`; a blob too short for it
// is malformed.
template <class T>
T get_le(std::string_view blob, size_t at, const char* field) {
  // The first test keeps the subtraction from wrapping when `at` lies past the end.
  if (blob.size() < at || blob.size() - at < sizeof(T))
    throw QV7Error(std::string("QV7O container cut short in its ") + field + " field");
  std::make_unsigned_t<T> u = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    u |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(blob[at + i])) << (8 * i);
  return static_cast<T>(u);
}

// The next `len` bytes, or as many as remain.
std::string_view take(std::string_view blob, size_t& pos, uint64_t len) {
  // A short blob is clamped here, not refused; it comes to light at the next get_le or at the
  // trailer's size test.
  const size_t at = std::min(pos, blob.size());
  const size_t got = static_cast<size_t>(std::min<uint64_t>(len, blob.size() - at));
  pos = at + got;
  return blob.substr(at, got);
}

// The step divided by 2, rounded toward negative infinity.
int64_t half_step(int64_t step) { return step >= 0 ? step / 2 : -((-(step + 1)) / 2) - 1; }

// Nothing is escaped, so `s` must hold no quote of its own.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

std::string repr(const Meta& m) {
  return "{'mode': " + quoted(m.mode) + ", 'method': " + quoted(m.method) + ", 'codec': " + quoted(m.codec) +
         ", 'max_abs_error': " + std::to_string(m.max_abs_error) + "}";
}

std::string repr(const Certificate& c) {
  return "{'mode': " + quoted(c.mode) + ", 'max_abs_error': " + std::to_string(c.max_abs_error) +
         ", 'container_sha256': " + quoted(c.container_sha256) +
         ", 'certificate_sha256': " + quoted(c.certificate_sha256) + "}";
}

// `original` must be the column the reader will return. In bounded mode the search therefore
// passes the values already rounded to multiples of the step, because the digest is compared after
// the multiplication.
std::string _pack(int64_t mode, int64_t method, int64_t codec, std::string_view params, std::string_view payload,
                  uint64_t n, int64_t bound_step, const Column& original) {
  // Each code gets a single byte; without this test 256 would be written as 0.
  for (int64_t b : {mode, method, codec})
    if (b < 0 || b > 255) throw OverflowError("QV7O header byte out of range: " + std::to_string(b));
  if (params.size() > UINT32_MAX) throw OverflowError("QV7O parameter block of 2^32 bytes or more");
  if (payload.size() > UINT32_MAX) throw OverflowError("QV7O payload of 2^32 bytes or more");
  std::string out;
  // The fixed part is exactly 64 bytes: 4 of magic, 4 single bytes, 8 for the count, 8 for the
  // step, two 4-byte lengths and the 32-byte digest.
  out.reserve(64 + params.size() + payload.size());
  out.append(MAGIC, 4);
  out += static_cast<char>(VERSION);
  out += static_cast<char>(mode);
  out += static_cast<char>(method);
  out += static_cast<char>(codec);
  put_le<uint64_t>(out, n);
  put_le<int64_t>(out, bound_step);
  put_le<uint32_t>(out, static_cast<uint32_t>(params.size()));
  out.append(params);
  put_le<uint32_t>(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  out += values_digest(original);
  return out;
}

std::pair<Column, Meta> decompress_column(std::string_view blob) { return decompress_column(blob, MAX_PAYLOAD_OUT); }

std::pair<Column, Meta> decompress_column(std::string_view blob, uint64_t max_payload) {
  if (blob.substr(0, 4) != std::string_view(MAGIC, 4)) throw AssertionError("not an QV7O container");
  // The result is dropped: the call is a length check that makes indexing bytes 5 to 7 valid.
  get_le<uint32_t>(blob, 4, "version/mode/method/codec");
  const uint8_t mode = static_cast<uint8_t>(blob[5]);
  const uint8_t mid = static_cast<uint8_t>(blob[6]);
  const uint8_t cid = static_cast<uint8_t>(blob[7]);
  const uint64_t n = get_le<uint64_t>(blob, 8, "count");
  const int64_t step = get_le<int64_t>(blob, 16, "step");
  size_t pos = 24;
  const uint32_t plen = get_le<uint32_t>(blob, pos, "parameter length");
  pos += 4;
  const std::string_view params = take(blob, pos, plen);
  const uint32_t clen = get_le<uint32_t>(blob, pos, "payload length");
  pos += 4;
  const std::string_view payload = take(blob, pos, clen);
  const std::string_view trailer = take(blob, pos, 32);

  if (cid >= CODECS.size()) throw KeyError(std::to_string(cid));
  const std::string resid_bytes = decompress_payload(cid, payload, max_payload);
  // Every residual takes at least one byte: a count the payload cannot hold
  // is refused before anything is sized from it.
  if (n > resid_bytes.size())
    throw QV7Error("QV7O value count " + std::to_string(n) + " exceeds what its payload can hold");
  Column resid = _unvarint(resid_bytes, n).first;
  if (mid >= METHODS.size()) throw KeyError(std::to_string(mid));
  Column values = METHODS[mid].decode(params, resid, n);
  if (values.size() != n) throw QV7Error("QV7O transform returned the wrong number of values");
  // Step 0 marks values stored unscaled. The product is taken unsigned so that a hostile or
  // damaged step wraps modulo 2^64 instead of causing signed overflow.
  if (step != 0)
    for (int64_t& v : values) v = static_cast<int64_t>(static_cast<uint64_t>(v) * static_cast<uint64_t>(step));
  // The size test also catches a trailer that take() had to cut short.
  if (trailer.size() != 32 || values_digest(values) != trailer)
    throw ValueError("integrity check failed (QV7O trailer mismatch)");
  Meta meta;
  meta.mode = mode != 0 ? "bounded" : "lossless";
  meta.method = METHODS[mid].name;
  meta.codec = CODECS[cid].name;
  // Rounding to the nearest multiple misses by at most half a step, and integer errors round that
  // down: step 7 gives 3.
  meta.max_abs_error = step != 0 ? half_step(step) : 0;
  return {std::move(values), std::move(meta)};
}

Certificate bound_certificate(std::string_view blob) {
  // Decoding first means a container that fails its integrity check throws here and gets no
  // certificate.
  const Meta meta = decompress_column(blob).second;
  Certificate c;
  c.mode = meta.mode;
  c.max_abs_error = meta.max_abs_error;
  c.container_sha256 = hex(sha256(blob));
  // The certificate hash covers this exact text, such as bounded|3| followed by the hex digest, so
  // a change of order or separator changes every certificate.
  const std::string text = c.mode + "|" + std::to_string(c.max_abs_error) + "|" + c.container_sha256;
  c.certificate_sha256 = hex(sha256(text));
  return c;
}

}  // namespace qv7::optimize
