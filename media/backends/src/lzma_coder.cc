/*
 * Chooses the lzma_stream a coder runs on, its own or one kept per thread, and maps liblzma return
 * codes to exceptions.
 */
#include "qv7/backends/lzma_coder.h"

#include <new>

#include "qv7/common/errors.h"

namespace qv7::backends {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepCoders = true;
#else
constexpr bool kKeepCoders = false;
#endif

struct Kept {
  lzma_stream s = LZMA_STREAM_INIT;
  Kept() = default;
  ~Kept() { lzma_end(&s); }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
};

lzma_stream* kept(bool encoder) {
  // Two live coders of the same direction on one thread would share a stream, so their use must
  // not overlap.
  thread_local Kept enc, dec;
  return encoder ? &enc.s : &dec.s;
}

}  // namespace

LzmaCoder::LzmaCoder(bool encoder) : s_(kKeepCoders ? kept(encoder) : &own_) {}

// With a kept stream, own_ is still LZMA_STREAM_INIT and lzma_end does nothing; Kept frees the
// other at thread exit.
LzmaCoder::~LzmaCoder() { lzma_end(&own_); }

void throw_lzma(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR: throw std::bad_alloc();
    case LZMA_MEMLIMIT_ERROR: throw LZMAError("Memory usage limit exceeded");
    case LZMA_OPTIONS_ERROR: throw LZMAError("Invalid or unsupported options");
    case LZMA_DATA_ERROR: throw LZMAError("Corrupt input data");
    case LZMA_BUF_ERROR: throw LZMAError("Compressed data ended before the end-of-stream marker was reached");
    default: throw LZMAError("Internal error");
  }
}

}  // namespace qv7::backends
