#include "qv7/container/backends.h"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "qv7/core/xz.h"

namespace qv7 {

namespace {

// Grows `out` for the next piece of decoder output: doubles its size, never
// beyond `cap` bytes (the ceiling plus one, so that one byte too many shows).
// Returns false when `out` is already at the cap.
bool grow(std::string& out, size_t used, size_t cap) {
  if (used < out.size()) return true;
  if (out.size() >= cap) return false;
  size_t next = std::max<size_t>(out.size() * 2, 64 * 1024);
  out.resize(std::min(next, cap));
  return true;
}

size_t initial_size(size_t input, size_t cap) {
  size_t guess = input > (SIZE_MAX / 8) ? SIZE_MAX : std::max<size_t>(input * 4, 64 * 1024);
  return std::min(guess, cap);
}

std::string xz_compress(std::string_view data, int preset) {
  // Only the plain presets; a negative value must not alias a flag bit.
  if (preset < 0 || preset > 9) throw LZMAError("Invalid or unsupported options");
  return core::xz_compress(data, static_cast<uint32_t>(preset));
}

std::string xz_decompress(std::string_view data, uint64_t max_out) {
  // Even empty content compresses to a complete stream, so an empty payload
  // is one cut before its first byte.
  if (data.empty()) throw EOFError("compressed data ended before the end-of-stream marker was reached");
  try {
    return core::xz_decompress(data, max_out, core::XzDecodeOptions{XZ_DECODE_MEMLIMIT, false});
  } catch (const core::XzOutputLimitError&) {
    throw DecodeCeilingError("xz output exceeds decode ceiling");
  }
}

int zstd_level(int preset) { return preset >= 10 ? preset : 3; }

std::string zstd_compress(std::string_view data, int preset) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) throw std::bad_alloc();
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compressCCtx(cctx.get(), out.data(), out.size(), data.data(), data.size(),
                               zstd_level(preset));
  if (ZSTD_isError(n)) throw ValueError(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Decodes every frame of the payload through the streaming interface, so
// that output is grown as it is produced whatever the frame header claims.
// A declared content size above the ceiling is refused before any output
// is allocated.
std::string zstd_decompress(std::string_view data, uint64_t max_out) {
  unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) throw QV7Error("corrupt zstd stream");
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > max_out)
    throw DecodeCeilingError("zstd output exceeds decode ceiling");

  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) throw std::bad_alloc();
  const size_t cap = static_cast<size_t>(max_out) + 1;
  size_t first = declared != ZSTD_CONTENTSIZE_UNKNOWN
                     ? std::min<size_t>(static_cast<size_t>(declared) + 1, initial_size(data.size(), cap))
                     : initial_size(data.size(), cap);
  std::string out(std::max<size_t>(first, 1), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t used = 0;
  size_t pending = 1;  // nonzero while a frame is unfinished
  while (in.pos < in.size || pending != 0) {
    if (!grow(out, used, cap)) throw DecodeCeilingError("zstd output exceeds decode ceiling");
    ZSTD_outBuffer ob{out.data(), out.size(), used};
    size_t before_in = in.pos;
    pending = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(pending)) throw QV7Error("corrupt zstd stream");
    bool progressed = ob.pos != used || in.pos != before_in;
    used = ob.pos;
    // Input exhausted inside a frame, with room for output: the frame is cut.
    if (pending != 0 && in.pos == in.size && !progressed && used < out.size())
      throw QV7Error("corrupt zstd stream");
  }
  if (used > max_out) throw DecodeCeilingError("zstd output exceeds decode ceiling");
  out.resize(used);
  return out;
}

}  // namespace

std::string _backend_compress(std::string_view data, int backend, int preset) {
  if (backend == B_STORED) return std::string(data);
  if (backend == B_ZSTD) return zstd_compress(data, preset);
  return xz_compress(data, preset);
}

std::optional<std::string> _backend_compress_within(std::string_view data, int backend, int preset,
                                                    uint64_t max_size) {
  if (backend != B_STORED && backend != B_ZSTD) {
    if (preset < 0 || preset > 9) throw LZMAError("Invalid or unsupported options");
    return core::xz_compress_within(data, static_cast<uint32_t>(preset), max_size);
  }
  std::string out = _backend_compress(data, backend, preset);
  if (out.size() > max_size) return std::nullopt;
  return out;
}

std::string _backend_decompress(std::string_view data, int backend) {
  return _backend_decompress_limited(data, backend, MAX_BACKEND_OUT);
}

std::string _backend_decompress_limited(std::string_view data, int backend, uint64_t max_out) {
  max_out = std::min(max_out, MAX_BACKEND_OUT);
  try {
    if (backend == B_STORED) return std::string(data);
    if (backend == B_ZSTD) return zstd_decompress(data, max_out);
    return xz_decompress(data, max_out);
  } catch (const QV7Error&) {
    throw;
  } catch (const LZMAError&) {
    throw QV7Error("corrupt backend stream (LZMAError)");
  } catch (const std::bad_alloc&) {
    throw QV7Error("corrupt backend stream (MemoryError)");
  } catch (const IOError&) {
    throw QV7Error("corrupt backend stream (OSError)");
  } catch (const EOFError&) {
    throw QV7Error("corrupt backend stream (EOFError)");
  } catch (const ValueError&) {
    throw QV7Error("corrupt backend stream (ValueError)");
  }
}

}  // namespace qv7
