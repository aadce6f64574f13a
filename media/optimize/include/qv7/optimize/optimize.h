// The adaptive numeric compressor: one column of 64-bit signed integers in,
// one small self-checking numeric column container ("QV7O") out.
//
// The road of a column: `_load` reads a column file, `compress_column`
// (optionally) quantises it, runs every transform of METHODS, codes each
// residual sequence as zig-zag varints and squeezes them with every backend
// of AVAIL, keeps the smallest result (never larger than the plain varint
// baseline), packs the container with its SHA-256 trailer and decodes it
// again in memory before handing it out. `decompress_column` reads a
// container back and refuses anything whose trailer does not match.
//
// Everything here is a pure function over read-only tables built when the
// library loads; any number of threads may call it at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv7::optimize {

using Column = std::vector<int64_t>;

// ---- residual varints -----------------------------------------------------

uint64_t _zig(int64_t v);
int64_t _unzig(uint64_t z);
// Zig-zag LEB128 of every value, back to back, no count or terminator.
std::string _varint(const Column& vals);
// Reads `n` values from the start of `buf`; returns them and the bytes
// consumed. IndexError when `buf` holds fewer than `n` complete values
// (refused before allocating when `n` exceeds the byte count), OverflowError
// when a value reaches 2^64.
std::pair<Column, size_t> _unvarint(std::string_view buf, uint64_t n);

// ---- transforms -----------------------------------------------------------

struct Encoded {
  std::string params;  // side information the decoder needs
  Column resid;        // one residual per input value
};
using Encoder = Encoded (*)(const Column& x);
using Decoder = Column (*)(std::string_view params, const Column& r, uint64_t n);

Encoded m_identity_e(const Column& x);
Column m_identity_d(std::string_view p, const Column& r, uint64_t n);
Encoded m_delta_e(const Column& x);
Column m_delta_d(std::string_view p, const Column& r, uint64_t n);
Column _ddelta_pack(const Column& x);
Column _ddelta_unpack(const Column& r);
// Order-p linear prediction with Q12 coefficients (p from 1 to 255).
Encoded m_arlpc_e(const Column& x, int p = 4);
Column m_arlpc_d(std::string_view params, const Column& r, uint64_t n);
// Sparse spectrum: the k strongest bins of the real DFT, as integers.
Encoded m_fft_e(const Column& x, uint64_t k = 12);
Column m_fft_d(std::string_view params, const Column& r, uint64_t n);

struct Method {
  const char* name;
  Encoder encode;
  Decoder decode;
};
// Ids 0 to 4: "identity", "delta", "double_delta", "ar_lpc", "fft_sparse".
extern const std::array<Method, 5> METHODS;

// ---- backends -------------------------------------------------------------

using ByteOp = std::string (*)(std::string_view);
struct Codec {
  const char* name;
  ByteOp compress;
  ByteOp decompress;
};
// Ids 0 "xz" (raw LZMA2, preset 9e), 1 "zstd" (19), 2 "bz2" (9), 3 "zlib" (9),
// 4 "brotli" (11). All five are always present; an optional library that is
// missing from the build makes its entry the xz pair.
extern const std::array<Codec, 5> CODECS;
extern const bool ZSTD_PRESENT;
extern const bool BROTLI_PRESENT;
// The codec ids the search tries, in order: 0, 2, 3, then 1 and 4 when present.
extern const std::vector<uint8_t> AVAIL;
std::vector<uint8_t> avail_list(bool zstd, bool brotli);
// Ceiling on one decompressed payload.
constexpr uint64_t MAX_PAYLOAD_OUT = uint64_t{1} << 34;

// The decompress operation of codec `cid` under a ceiling below MAX_PAYLOAD_OUT.
std::string decompress_payload(uint8_t cid, std::string_view b, uint64_t cap);

std::string _xz_c(std::string_view b);
std::string _xz_d(std::string_view b);
std::string _zs_c(std::string_view b);
std::string _zs_d(std::string_view b);
std::string _bz_c(std::string_view b);
std::string _bz_d(std::string_view b);
std::string _zl_c(std::string_view b);
std::string _zl_d(std::string_view b);
std::string _br_c(std::string_view b);
std::string _br_d(std::string_view b);

// ---- container ------------------------------------------------------------

inline constexpr char MAGIC[] = "QV7O";
constexpr uint8_t VERSION = 2;

struct Meta {
  std::string mode;    // "lossless" or "bounded"
  std::string method;  // name of the transform
  std::string codec;   // name of the backend
  int64_t max_abs_error = 0;
};
// {'mode': 'lossless', 'method': 'delta', 'codec': 'xz', 'max_abs_error': 0}
std::string repr(const Meta& m);

struct Certificate {
  std::string mode;
  int64_t max_abs_error = 0;
  std::string container_sha256;    // 64 lowercase hex digits
  std::string certificate_sha256;  // of "mode|max_abs_error|container_sha256"
};
std::string repr(const Certificate& c);

std::string _pack(int64_t mode, int64_t method, int64_t codec, std::string_view params, std::string_view payload,
                  uint64_t n, int64_t bound_step, const Column& original);
// The values (dequantised in bounded mode) and the meta map, or an error:
// AssertionError "not an QV7O container", QV7Error for a cut header or a value
// count the payload cannot hold, KeyError for an unknown codec or method id,
// the backend's or transform's error, ValueError
// "integrity check failed (QV7O trailer mismatch)".
std::pair<Column, Meta> decompress_column(std::string_view blob);
// The same with the decoded payload held below `max_payload` bytes (which
// also bounds the value count).
std::pair<Column, Meta> decompress_column(std::string_view blob, uint64_t max_payload);
Certificate bound_certificate(std::string_view blob);

// ---- search ---------------------------------------------------------------

struct Candidate {
  uint64_t tot = 0;  // params + payload bytes
  uint8_t method = 0;
  uint8_t codec = 0;
  std::string params;
  std::string payload;
};
std::optional<Candidate> _try_all(const Column& x);
// The finished container. `bound_frac` > 0 quantises to a step derived from
// the value span and certifies a maximum absolute error of step/2; when
// some value cannot be represented within that bound the column is stored
// losslessly instead.
std::string compress_column(const Column& x, double bound_frac = 0.0);

// ---- column files and the command line ------------------------------------

// .npy (any numeric dtype and shape), .csv/.txt (comma-delimited numbers),
// anything else: one value per byte.
Column _load(const std::string& path);
Column load_npy(std::string_view bytes);
Column load_text(std::string_view text);
std::string npy_bytes(const Column& values);  // a 1-D '<i8' NPY file

extern const bool ARRAY_SUPPORT;
extern const char* const USAGE;

// `argv` absent: the process arguments after the program name. Returns the
// exit status; errors other than the ones it reports pass out unchanged.
int main(std::optional<std::vector<std::string>> argv = std::nullopt);

}  // namespace qv7::optimize
