#include "qv7/core/xz.h"

#include <lzma.h>

#include <algorithm>
#include <new>
#include <optional>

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

// Sanitizer allocators make each fresh preset-9 coder very expensive (they
// map and poison its whole match finder or dictionary, up to 674 MiB, on
// every call: about a quarter of a second for an encoder), while a coder
// set up again on the same lzma_stream keeps its buffers; an encoder then
// only clears its 64 MiB hash table. The normal allocator hands out lazily
// zeroed pages, so there a fresh coder costs only the pages it touches,
// which for an encoder is cheaper than clearing the hash table for inputs
// below about a megabyte and about the same above, and a kept coder would
// hold up to hundreds of MiB per thread after a large stream. So coders are
// kept per thread only where the allocator is the expensive part. The
// output is the same either way: each call's init sets the coder up from
// the start, whatever an earlier call left (a finished stream, an error,
// an abandoned trial).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepCoders = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kKeepCoders = true;
#else
constexpr bool kKeepCoders = false;
#endif
#else
constexpr bool kKeepCoders = false;
#endif

LzmaStream& thread_encoder() {
  thread_local LzmaStream s;
  return s;
}
LzmaStream& thread_decoder() {
  thread_local LzmaStream s;
  return s;
}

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

// The decoded size an xz stream records in its index, when `in` is exactly
// one stream in the xz format whose footer and index decode; 0 otherwise.
// Only a hint for the first allocation: the stream may still lie.
uint64_t recorded_size(std::string_view in) {
  if (in.size() < 2 * LZMA_STREAM_HEADER_SIZE) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
  lzma_stream_flags footer;
  if (lzma_stream_footer_decode(&footer, bytes + in.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return 0;
  if (footer.backward_size > in.size() - 2 * LZMA_STREAM_HEADER_SIZE) return 0;
  size_t index_pos = in.size() - LZMA_STREAM_HEADER_SIZE - static_cast<size_t>(footer.backward_size);
  lzma_index* index = nullptr;
  uint64_t memlimit = uint64_t{1} << 20;
  size_t pos = index_pos;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, bytes, &pos, in.size() - LZMA_STREAM_HEADER_SIZE) !=
      LZMA_OK)
    return 0;
  uint64_t result = 0;
  // The blocks the index lists must fill the space between the stream
  // header and the index exactly, or the index describes another stream.
  if (LZMA_STREAM_HEADER_SIZE + lzma_index_total_size(index) == index_pos) result = lzma_index_uncompressed_size(index);
  lzma_index_end(index, nullptr);
  return result;
}

// How far the first allocation may trust a recorded size: at most this many
// output bytes per input byte (a small hostile input must not make us
// allocate the whole ceiling); beyond it, output grows with what the stream
// really produces.
constexpr uint64_t kTrustedRatio = 256;

// Decodes one stream from the start of `in`, appending its output to `out`
// without letting `out` grow beyond `cap` bytes in total. Returns the number
// of input bytes the stream took.
size_t decode_one(std::string_view in, std::string& out, uint64_t max_out, uint64_t cap,
                  uint64_t memlimit) {
  LzmaStream fresh;
  LzmaStream& st = kKeepCoders ? thread_decoder() : fresh;
  lzma_stream* s = st.get();
  lzma_ret ret = lzma_auto_decoder(s, memlimit, 0);
  if (ret != LZMA_OK) throw_lzma(ret);
  s->next_in = reinterpret_cast<const uint8_t*>(in.data());
  s->avail_in = in.size();

  size_t used = out.size();
  // Exactly the recorded size (plus the byte that shows an oversized
  // stream), so that an honest stream is decoded without copies.
  uint64_t hint = recorded_size(in);
  uint64_t want = hint ? used + hint + 1 : 0;
  if (hint && hint <= (uint64_t{in.size()} + (uint64_t{64} << 10)) * kTrustedRatio)
    out.resize(static_cast<size_t>(std::min<uint64_t>(cap, want)));
  for (;;) {
    if (used == out.size()) {
      if (used >= cap) {
        out.resize(used);
        throw XzOutputLimitError("decoded output exceeds " + std::to_string(max_out) + " bytes");
      }
      // Grow geometrically, driven by what the stream really produces, so a
      // small hostile input cannot make us allocate the whole ceiling.
      uint64_t step = std::max<uint64_t>({uint64_t{64} << 10, out.size(), uint64_t{in.size()} * 2});
      uint64_t next = std::min<uint64_t>(cap, used + step);
      if (want > used && want < next) next = want;
      out.resize(static_cast<size_t>(next));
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

std::optional<std::string> xz_compress_within(std::string_view data, uint32_t preset, uint64_t max_size) {
  LzmaStream fresh;
  LzmaStream& st = kKeepCoders ? thread_encoder() : fresh;
  lzma_stream* s = st.get();
  lzma_ret ret = lzma_easy_encoder(s, preset, LZMA_CHECK_CRC64);
  if (ret != LZMA_OK) throw_lzma(ret);
  s->next_in = reinterpret_cast<const uint8_t*>(data.data());
  s->avail_in = data.size();

  // One byte beyond max_size tells a stream that does not fit.
  const uint64_t cap = max_size < UINT64_MAX ? max_size + 1 : max_size;
  std::string out;
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used >= cap) {
        return std::nullopt;
      }
      uint64_t next = std::max<size_t>(4096, out.size() ? out.size() * 2 : data.size() / 4);
      out.resize(static_cast<size_t>(std::min(cap, next)));
    }
    s->next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    s->avail_out = out.size() - used;
    ret = lzma_code(s, LZMA_FINISH);
    used = out.size() - s->avail_out;
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) throw_lzma(ret);
  }
  if (used > max_size) return std::nullopt;
  out.resize(used);
  return out;
}

std::string xz_compress(std::string_view data, uint32_t preset) {
  return *xz_compress_within(data, preset, UINT64_MAX);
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
