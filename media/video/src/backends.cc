/*
 * Turns a byte string into a compressed stream and back through five interchangeable pairs of
 * functions, and picks the pair giving the shortest stream. The encoder side enters at best_codec,
 * which runs the compressors in list order; the decoder side looks up the stored id with codec_of
 * and calls that entry's decompressor. The decompressors share one loop shape: ask Growing for
 * room, run the library once, add what it wrote to `used`, stop at the library's end-of-stream
 * result. They hold no state between calls, and input after that end is ignored.
 */
#include "qv7/video/backends.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#ifdef QV7_HAVE_BROTLI
#include <brotli/decode.h>
#include <brotli/encode.h>
#endif

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

#include "qv7/backends/lzma_coder.h"
#include "qv7/common/errors.h"

namespace qv7::video {

namespace {

// Sets only the ceiling of the first allocation in Growing, 16 pieces or 16 MiB; later growth is
// by doubling.
constexpr size_t kPiece = size_t{1} << 20;

// Output buffer of a streaming decoder: grown a piece at a time as output
// arrives, never past max_out + 1 bytes, so that one byte too many shows.
class Growing {
 public:
  Growing(uint64_t max_out, size_t input_size, const char* name) : max_out_(max_out), name_(name) {
    // Guesses four times the input, held between 64 KiB and 16 MiB: 1000 input bytes start at
    // 65536, 10 MiB of input at 16 MiB rather than 40. The upper bound keeps a large input from
    // reserving memory before any output exists.
    const uint64_t first = std::min<uint64_t>(std::max<uint64_t>(uint64_t(input_size) * 4, 64 * 1024), kPiece * 16);
    buf_.resize(size_t(std::min<uint64_t>(first, cap())));
    if (buf_.empty()) buf_.resize(1);
  }
  // Room for the next output once `used` bytes are taken.
  char* room(size_t used, size_t* avail) {
    // Grows only when the buffer is full, and the resize may move it, so a pointer from an earlier
    // call must not be kept. The decoders therefore set their output pointer again on every pass.
    if (used >= buf_.size()) {
      // With max_out 100 the buffer stops at 101 bytes. A stream of exactly 100 still has a free
      // byte in which the decoder can go on to report its end; one that fills all 101 is refused
      // here or in finish.
      if (buf_.size() >= cap()) too_large();
      buf_.resize(size_t(std::min<uint64_t>(uint64_t(buf_.size()) * 2, cap())));
    }
    *avail = buf_.size() - used;
    return buf_.data() + used;
  }
  // Moves the buffer out, so this is the last call on the object.
  std::string finish(size_t used) {
    if (used > max_out_) too_large();
    buf_.resize(used);
    return std::move(buf_);
  }
  [[noreturn]] void too_large() const {
    throw QV7Error(std::string(name_) + " stream exceeds its size limit");
  }

 private:
  // The exception for the two largest limits keeps max_out + 1 from wrapping to 0 at UINT64_MAX.
  uint64_t cap() const { return max_out_ >= UINT64_MAX - 1 ? max_out_ : max_out_ + 1; }
  std::string buf_;
  uint64_t max_out_;
  const char* name_;
};

// Shared by _xz_c and _xz_d because a raw LZMA2 stream does not record its dictionary size. A
// decoder set up with a smaller dictionary than the encoder used could not follow long matches, so
// changing the preset affects streams already stored.
lzma_options_lzma preset9() {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, 9)) throw LZMAError("Invalid or unsupported options");
  return opt;
}

}  // namespace

std::string _xz_c(std::string_view b) {
  lzma_options_lzma opt = preset9();
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  backends::LzmaCoder coder(true);
  lzma_stream& s = *coder.get();
  lzma_ret r = lzma_raw_encoder(&s, filters);
  if (r != LZMA_OK) backends::throw_lzma(r);
  std::string out(b.size() + b.size() / 16 + 1024, '\0');
  s.next_in = reinterpret_cast<const uint8_t*>(b.data());
  s.avail_in = b.size();
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    s.next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    s.avail_out = out.size() - used;
    // The whole input is present from the start, so LZMA_FINISH is passed on every call. LZMA_OK
    // then means the output space ran out, and the next pass doubles it.
    r = lzma_code(&s, LZMA_FINISH);
    used = out.size() - s.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) backends::throw_lzma(r);
  }
  out.resize(used);
  return out;
}

std::string _xz_d(std::string_view b, uint64_t max_out) {
  lzma_options_lzma opt = preset9();
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  backends::LzmaCoder coder(false);
  lzma_stream& s = *coder.get();
  lzma_ret r = lzma_raw_decoder(&s, filters);
  if (r != LZMA_OK) backends::throw_lzma(r);
  Growing out(max_out, b.size(), "LZMA2");
  s.next_in = reinterpret_cast<const uint8_t*>(b.data());
  s.avail_in = b.size();
  size_t used = 0;
  for (;;) {
    size_t avail;
    char* room = out.room(used, &avail);
    s.next_out = reinterpret_cast<uint8_t*>(room);
    s.avail_out = avail;
    // A stream cut short does not loop forever: once the input is used up, liblzma answers
    // repeated calls without progress with LZMA_BUF_ERROR, which goes to throw_lzma. Empty input
    // ends the same way, as even an empty LZMA2 stream has an end marker.
    r = lzma_code(&s, LZMA_FINISH);
    used += avail - s.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) backends::throw_lzma(r);
  }
  return out.finish(used);
}

std::string _zs_c(std::string_view b) {
  // The bound covers the worst case, so the one-shot call needs no retry with a larger buffer.
  std::string out(ZSTD_compressBound(b.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), b.data(), b.size(), 19);
  if (ZSTD_isError(n)) throw ValueError(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// One whole frame; whatever follows it is not read.
std::string _zs_d(std::string_view b, uint64_t max_out) {
  const unsigned long long declared = ZSTD_getFrameContentSize(b.data(), b.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) throw QV7Error("corrupt zstd stream");
  // Refuses an oversized frame before the decoder is created. The "unknown" marker is itself a
  // huge number, so it has to be ruled out before the comparison; such frames are held to the
  // limit by Growing alone.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > max_out)
    throw QV7Error("zstd stream exceeds its size limit");
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!d) throw std::bad_alloc();
  Growing out(max_out, b.size(), "zstd");
  ZSTD_inBuffer in{b.data(), b.size(), 0};
  size_t used = 0;
  for (;;) {
    size_t avail;
    char* room = out.room(used, &avail);
    ZSTD_outBuffer ob{room, avail, 0};
    const size_t before = in.pos;
    const size_t left = ZSTD_decompressStream(d.get(), &ob, &in);
    if (ZSTD_isError(left)) throw QV7Error("corrupt zstd stream");
    used += ob.pos;
    if (left == 0) break;  // the frame is complete
    // All three conditions are needed. A full output buffer may mean that decoded data is still
    // waiting inside the decoder, and a call that consumed input gets one more pass to flush. Only
    // a pass with no input left, none taken and room to spare proves the frame is incomplete.
    if (in.pos == in.size && in.pos == before && ob.pos < avail) throw QV7Error("corrupt zstd stream (cut short)");
  }
  return out.finish(used);
}

std::string _bz_c(std::string_view b) {
  // Keeps the capacity below within an unsigned int: at the largest accepted size, 2147483647, it
  // comes to 2168959084.
  if (b.size() > UINT_MAX / 2) throw ValueError("bzip2 input too large");
  // bzip2 asks for 1% plus 600 bytes of headroom; the 601st makes up for the division rounding
  // down. For 150 bytes this gives 752, where 751.5 is needed.
  unsigned cap = unsigned(b.size() + b.size() / 100 + 601);
  std::string out(cap, '\0');
  int rc = BZ2_bzBuffToBuffCompress(out.data(), &cap, const_cast<char*>(b.data()), unsigned(b.size()), 9, 0, 0);
  if (rc != BZ_OK) throw ValueError("bzip2 compression failed (" + std::to_string(rc) + ")");
  out.resize(cap);
  return out;
}

std::string _bz_d(std::string_view b, uint64_t max_out) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw std::bad_alloc();
  // Created only after a successful init and before Growing allocates, so the library's state is
  // released on every exit, exceptions included.
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&s, BZ2_bzDecompressEnd);
  Growing out(max_out, b.size(), "bzip2");
  s.next_in = const_cast<char*>(b.data());
  size_t in_left = b.size();
  size_t used = 0;
  for (;;) {
    size_t avail;
    char* room = out.room(used, &avail);
    // The library counts in unsigned int, so longer buffers are offered in slices. next_in is set
    // once before the loop and advanced by the library, while avail_in is refilled from in_left on
    // each pass.
    const unsigned in_now = unsigned(std::min<size_t>(in_left, UINT_MAX));
    const unsigned out_now = unsigned(std::min<size_t>(avail, UINT_MAX));
    s.avail_in = in_now;
    s.next_out = room;
    s.avail_out = out_now;
    const int rc = BZ2_bzDecompress(&s);
    in_left -= in_now - s.avail_in;
    const size_t got = out_now - s.avail_out;
    used += got;
    if (rc == BZ_STREAM_END) break;
    if (rc == BZ_MEM_ERROR) throw std::bad_alloc();
    if (rc != BZ_OK) throw QV7Error("corrupt bzip2 stream");
    // With the input used up, unfilled output space means the decoder is waiting for bytes that do
    // not exist. If the space was filled, more output may be pending, so the loop goes on.
    if (in_left == 0 && got < out_now) throw QV7Error("corrupt bzip2 stream (cut short)");
  }
  return out.finish(used);
}

std::string _zl_c(std::string_view b) {
  uLongf cap = compressBound(uLong(b.size()));
  std::string out(cap, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &cap, reinterpret_cast<const Bytef*>(b.data()),
                     uLong(b.size()), 9);
  if (rc != Z_OK) throw ValueError("zlib compression failed (" + std::to_string(rc) + ")");
  out.resize(cap);
  return out;
}

std::string _zl_d(std::string_view b, uint64_t max_out) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) throw std::bad_alloc();
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&s, inflateEnd);
  Growing out(max_out, b.size(), "zlib");
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data()));
  size_t in_left = b.size();
  size_t used = 0;
  for (;;) {
    size_t avail;
    char* room = out.room(used, &avail);
    const uInt in_now = uInt(std::min<size_t>(in_left, UINT_MAX));
    const uInt out_now = uInt(std::min<size_t>(avail, UINT_MAX));
    s.avail_in = in_now;
    s.next_out = reinterpret_cast<Bytef*>(room);
    s.avail_out = out_now;
    const int rc = inflate(&s, Z_NO_FLUSH);
    in_left -= in_now - s.avail_in;
    const size_t got = out_now - s.avail_out;
    used += got;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    // inflate gives Z_BUF_ERROR when it can make no progress. Since room() leaves at least one
    // free byte, having no input left means the stream ended early.
    if (rc == Z_BUF_ERROR && in_left == 0) throw QV7Error("corrupt zlib stream (cut short)");
    // Z_NEED_DICT also ends here, as no preset dictionary is ever supplied.
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw QV7Error("corrupt zlib stream");
  }
  return out.finish(used);
}

#ifdef QV7_HAVE_BROTLI
std::string _br_c(std::string_view b) {
  size_t cap = BrotliEncoderMaxCompressedSize(b.size());
  // The size function returns 0 when its result would overflow, hence the fallback.
  if (cap == 0) cap = b.size() + 1024;
  std::string out(cap, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, b.size(),
                             reinterpret_cast<const uint8_t*>(b.data()), &cap, reinterpret_cast<uint8_t*>(out.data())))
    throw ValueError("brotli compression failed");
  out.resize(cap);
  return out;
}

std::string _br_d(std::string_view b, uint64_t max_out) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> d(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!d) throw std::bad_alloc();
  Growing out(max_out, b.size(), "brotli");
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(b.data());
  size_t avail_in = b.size();
  size_t used = 0;
  for (;;) {
    size_t avail;
    char* room = out.room(used, &avail);
    uint8_t* next_out = reinterpret_cast<uint8_t*>(room);
    size_t avail_out = avail;
    const BrotliDecoderResult rc =
        BrotliDecoderDecompressStream(d.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    used += avail - avail_out;
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (rc == BROTLI_DECODER_RESULT_ERROR) throw QV7Error("corrupt brotli stream");
    // All the input was offered on the first pass, so a request for more can only mean truncation.
    // The remaining result, a need for more output, falls through to the next room() call.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) throw QV7Error("corrupt brotli stream (cut short)");
  }
  return out.finish(used);
}
#else
// Without the Brotli library id 4 is raw LZMA2, as the table promises.
std::string _br_c(std::string_view b) { return _xz_c(b); }
std::string _br_d(std::string_view b, uint64_t max_out) { return _xz_d(b, max_out); }
#endif

const Backend& codec_of(int id) {
  // Indexed by the id stored in containers, so the order of entries is part of the format. The
  // table is static, which keeps the returned reference valid for the whole run.
  static const Backend kCodecs[5] = {
      {_xz_c, _xz_d}, {_zs_c, _zs_d}, {_bz_c, _bz_d}, {_zl_c, _zl_d}, {_br_c, _br_d},
  };
  if (id < 0 || id > 4) throw KeyError(std::to_string(id));
  return kCodecs[id];
}

const std::vector<int>& available_backends() {
#ifdef QV7_HAVE_BROTLI
  // The order decides ties in best_codec, so rearranging it can change which id is written for the
  // same data.
  static const std::vector<int> kAvail{0, 2, 3, 1, 4};
#else
  static const std::vector<int> kAvail{0, 2, 3, 1};
#endif
  return kAvail;
}

std::pair<int, std::string> best_codec(std::string_view blob) {
  if (blob.empty()) return {0, std::string()};
  int best_id = -1;
  std::string best;
  for (int id : available_backends()) {
    std::string out = codec_of(id).compress(blob);
    // Strictly shorter is required to replace the best so far. Sizes 120, 118, 118, 121 for ids 0,
    // 2, 3, 1 pick id 2, as id 3 only equals it.
    if (best_id < 0 || out.size() < best.size()) {
      best_id = id;
      best = std::move(out);
    }
  }
  return {best_id, std::move(best)};
}

}  // namespace qv7::video
