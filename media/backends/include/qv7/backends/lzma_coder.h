// The liblzma coder of one back-end call, and liblzma failures as errors.
#pragma once

#include <lzma.h>

namespace qv7::backends {

// The lzma_stream one encode or decode call runs on. Sanitizer allocators
// map and poison a fresh preset-9 coder's whole match finder or dictionary
// on every call (a quarter of a second for an encoder), while a coder set
// up again on the same lzma_stream keeps its buffers; so under them this is
// the calling thread's kept encoder or decoder. The normal allocator hands
// out lazily zeroed pages, so there it is a fresh coder that costs only the
// pages it touches and holds no memory after the call. Each init sets the
// coder up from the start, so the output is the same either way.
class LzmaCoder {
 public:
  explicit LzmaCoder(bool encoder);
  ~LzmaCoder();
  LzmaCoder(const LzmaCoder&) = delete;
  LzmaCoder& operator=(const LzmaCoder&) = delete;
  lzma_stream* get() { return s_; }

 private:
  lzma_stream own_ = LZMA_STREAM_INIT;
  lzma_stream* s_;
};

// Throws what a failed raw LZMA2 coder call means: std::bad_alloc for
// LZMA_MEM_ERROR, else an LZMAError ("Invalid or unsupported options",
// "Corrupt input data", "Compressed data ended before the end-of-stream
// marker was reached" for LZMA_BUF_ERROR, "Memory usage limit exceeded",
// "Internal error" for anything else).
[[noreturn]] void throw_lzma(lzma_ret ret);

}  // namespace qv7::backends
