// The compression backends: the only encoder and decoder of the payloads a
// container keeps in compressed form.
//
// A backend id is one byte stored beside its payload: B_XZ (0) is one .xz
// stream from liblzma's preset encoder with a CRC64 check (the same bytes
// `xz -<preset>` writes), B_ZSTD (1) one Zstandard frame that records its
// content size, B_STORED (2) the bytes unchanged. Every other id value is
// treated as xz, when compressing and when decoding.
//
// Decoding treats every payload as untrusted: output is grown as it is
// produced (never sized from what a header claims), stops at the decode
// ceiling (MAX_BACKEND_OUT, 16 GiB; exactly the ceiling is accepted) and
// every failure is a QV7Error with one of these messages:
//   "xz output exceeds decode ceiling", "zstd output exceeds decode ceiling",
//   "corrupt zstd stream", and "corrupt backend stream (<Kind>)" with Kind
//   LZMAError, MemoryError, OSError, EOFError or ValueError.
// An xz payload must reach its end-of-stream marker: a cut payload is
// "corrupt backend stream (EOFError)", never a prefix of its content. Bytes
// after the end of the xz stream are ignored. The empty payload is the one
// exception: under the xz ids it decodes to the empty byte string.
//
// All functions are stateless and may run on any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv7/common/errors.h"
#include "qv7/container/constants.h"

namespace qv7 {

// Memory the xz decoder may use for one payload. The largest xz preset
// needs about 65 MiB to decode; a header that asks for more than this is
// refused instead of being allocated.
inline constexpr uint64_t XZ_DECODE_MEMLIMIT = uint64_t{256} << 20;

// Compresses `data` with `backend`. For xz, `preset` is the xz preset
// (0..9; another value fails with LZMAError). For zstd the level is
// `preset` when it is 10 or more, else 3.
std::string _backend_compress(std::string_view data, int backend, int preset);

// _backend_compress when its result is at most `max_size` bytes long,
// otherwise nothing; xz gives up as soon as its output is too long.
std::optional<std::string> _backend_compress_within(std::string_view data, int backend, int preset,
                                                    uint64_t max_size);

// Decodes a payload exactly as stored (no length prefix, no id).
std::string _backend_decompress(std::string_view data, int backend);

// Raised when a payload decodes to more than the ceiling in force. It is a
// QV7Error in every respect (same kind, the messages above); callers that
// impose a lower ceiling of their own can tell it apart from corruption.
class DecodeCeilingError : public QV7Error {
 public:
  using QV7Error::QV7Error;
};

// _backend_decompress under a ceiling of `max_out` bytes instead of
// MAX_BACKEND_OUT (a caller's remaining budget, or a test's small limit).
// `max_out` above MAX_BACKEND_OUT is clamped to it.
std::string _backend_decompress_limited(std::string_view data, int backend, uint64_t max_out);

}  // namespace qv7
