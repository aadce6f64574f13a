#include "qv7/ssh/xz.h"

#include <lzma.h>

#include <new>

#include "qv7/common/errors.h"

namespace qv7::ssh {
namespace {

constexpr size_t kChunk = 64 * 1024;

// The texts the xz bindings of the system report for each library status.
[[noreturn]] void throw_lzma(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: throw std::bad_alloc();
    case LZMA_UNSUPPORTED_CHECK: throw LZMAError("Unsupported integrity check");
    case LZMA_MEMLIMIT_ERROR: throw LZMAError("Memory usage limit exceeded");
    case LZMA_FORMAT_ERROR: throw LZMAError("Input format not supported by decoder");
    case LZMA_OPTIONS_ERROR: throw LZMAError("Invalid or unsupported options");
    case LZMA_DATA_ERROR: throw LZMAError("Corrupt input data");
    case LZMA_BUF_ERROR: throw LZMAError("Compressed data ended before the end-of-stream marker was reached");
    default: throw LZMAError("Internal error");
  }
}

// Owns an lzma_stream for one call.
class Stream {
 public:
  Stream() = default;
  ~Stream() { lzma_end(&s_); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  lzma_stream* get() { return &s_; }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
};

}  // namespace

std::string xz_compress(std::string_view data, int64_t preset) {
  if (preset < 0 || preset > UINT32_MAX) throw_lzma(LZMA_OPTIONS_ERROR);
  Stream st;
  lzma_stream* s = st.get();
  lzma_ret r = lzma_easy_encoder(s, static_cast<uint32_t>(preset), LZMA_CHECK_CRC64);
  if (r != LZMA_OK) throw_lzma(r);
  std::string out;
  s->next_in = reinterpret_cast<const uint8_t*>(data.data());
  s->avail_in = data.size();
  for (;;) {
    size_t old = out.size();
    out.resize(old + kChunk);
    s->next_out = reinterpret_cast<uint8_t*>(out.data() + old);
    s->avail_out = kChunk;
    r = lzma_code(s, LZMA_FINISH);
    out.resize(old + (kChunk - s->avail_out));
    if (r == LZMA_STREAM_END) return out;
    if (r != LZMA_OK) throw_lzma(r);
  }
}

std::string xz_decompress(std::string_view data, uint64_t max_out, uint64_t memlimit) {
  Stream st;
  lzma_stream* s = st.get();
  lzma_ret r = lzma_stream_decoder(s, memlimit, LZMA_CONCATENATED);
  if (r != LZMA_OK) throw_lzma(r);
  std::string out;
  s->next_in = reinterpret_cast<const uint8_t*>(data.data());
  s->avail_in = data.size();
  for (;;) {
    size_t old = out.size();
    // Never grow past the ceiling plus one probe byte: a larger output is
    // noticed as soon as one byte beyond the ceiling comes out.
    uint64_t left = max_out - old;
    size_t chunk = left >= kChunk ? kChunk : static_cast<size_t>(left) + 1;
    out.resize(old + chunk);
    s->next_out = reinterpret_cast<uint8_t*>(out.data() + old);
    s->avail_out = chunk;
    r = lzma_code(s, LZMA_FINISH);
    out.resize(old + (chunk - s->avail_out));
    if (out.size() > max_out) throw LZMAError("xz output exceeds decode ceiling");
    if (r == LZMA_STREAM_END) return out;
    if (r != LZMA_OK) throw_lzma(r);
  }
}

}  // namespace qv7::ssh
