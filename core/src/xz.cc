#include "qv7/core/xz.h"

#include <lzma.h>

#include <algorithm>
#include <new>

namespace qv7::core {
namespace {

// Owns one liblzma coder for the length of a call.
class LzmaStream {
 public:
  LzmaStream() = default;
  ~LzmaStream() { lzma_end(&s_); }
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  lzma_stream* get() { return &s_; }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
};

const char kTruncated[] = "Compressed data ended before the end-of-stream marker was reached";

// Turns a liblzma failure into our error kinds. Never returns.
[[noreturn]] void throw_lzma(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      throw std::bad_alloc();
    case LZMA_MEMLIMIT_ERROR:
      throw LZMAError("Memory usage limit exceeded");
    case LZMA_FORMAT_ERROR:
      throw LZMAError("Input format not supported by decoder");
    case LZMA_OPTIONS_ERROR:
      throw LZMAError("Invalid or unsupported options");
    case LZMA_DATA_ERROR:
      throw LZMAError("Corrupt input data");
    case LZMA_UNSUPPORTED_CHECK:
      throw LZMAError("Unsupported integrity check");
    case LZMA_BUF_ERROR:
      throw LZMAError("Insufficient buffer space");
    default:
      throw LZMAError("Internal error");
  }
}

// Decodes one stream from the start of `in`, appending its output to `out`
// without letting `out` grow beyond `cap` bytes in total. Returns the number
// of input bytes the stream took.
size_t decode_one(std::string_view in, std::string& out, uint64_t max_out, uint64_t cap,
                  uint64_t memlimit) {
  LzmaStream st;
  lzma_stream* s = st.get();
  lzma_ret ret = lzma_auto_decoder(s, memlimit, 0);
  if (ret != LZMA_OK) throw_lzma(ret);
  s->next_in = reinterpret_cast<const uint8_t*>(in.data());
  s->avail_in = in.size();

  size_t used = out.size();
  for (;;) {
    if (used == out.size()) {
      if (used >= cap) {
        out.resize(used);
        throw XzOutputLimitError("decoded output exceeds " + std::to_string(max_out) + " bytes");
      }
      // Grow geometrically, driven by what the stream really produces, so a
      // small hostile input cannot make us allocate the whole ceiling.
      uint64_t step = std::max<uint64_t>({uint64_t{64} << 10, out.size(), uint64_t{in.size()} * 2});
      out.resize(static_cast<size_t>(std::min<uint64_t>(cap, used + step)));
    }
    s->next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    s->avail_out = out.size() - used;
    ret = lzma_code(s, LZMA_FINISH);
    used = out.size() - s->avail_out;
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_OK) continue;
    out.resize(used);
    // With all input given and output space left, "no progress possible"
    // means the input ended inside the stream.
    if (ret == LZMA_BUF_ERROR) throw EOFError(kTruncated);
    throw_lzma(ret);
  }
  out.resize(used);
  if (used > max_out) {
    throw XzOutputLimitError("decoded output exceeds " + std::to_string(max_out) + " bytes");
  }
  return in.size() - s->avail_in;
}

}  // namespace

std::string xz_compress(std::string_view data, uint32_t preset) {
  LzmaStream st;
  lzma_stream* s = st.get();
  lzma_ret ret = lzma_easy_encoder(s, preset, LZMA_CHECK_CRC64);
  if (ret != LZMA_OK) throw_lzma(ret);
  s->next_in = reinterpret_cast<const uint8_t*>(data.data());
  s->avail_in = data.size();

  std::string out;
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(std::max<size_t>(4096, out.size() ? out.size() * 2 : data.size() / 4));
    s->next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    s->avail_out = out.size() - used;
    ret = lzma_code(s, LZMA_FINISH);
    used = out.size() - s->avail_out;
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) throw_lzma(ret);
  }
  out.resize(used);
  return out;
}

std::string xz_decompress(std::string_view data, uint64_t max_out, const XzDecodeOptions& options) {
  // The buffer may hold one byte beyond the ceiling: that byte is how an
  // oversized stream is told from one of exactly max_out bytes.
  uint64_t cap = max_out;
  if (cap < UINT64_MAX) ++cap;
  cap = std::min<uint64_t>(cap, std::string().max_size());

  std::string out;
  size_t pos = 0;
  bool first = true;
  for (;;) {
    size_t before = out.size();
    size_t took;
    try {
      took = decode_one(data.substr(pos), out, max_out, cap, options.memlimit);
    } catch (const LZMAError&) {
      if (first) throw;
      // Not another stream: what follows the last complete one is ignored.
      out.resize(before);
      break;
    }
    first = false;
    pos += took;
    if (!options.concatenated || pos >= data.size()) break;
  }
  return out;
}

}  // namespace qv7::core
