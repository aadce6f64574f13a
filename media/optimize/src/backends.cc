// The five backends at their high-ratio settings. Every decoder grows its
// output with what the stream really produces, up to MAX_PAYLOAD_OUT, so a
// small hostile payload cannot make it allocate much.
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>
#if defined(QV7_OPTIMIZE_HAVE_BROTLI)
#include <brotli/decode.h>
#include <brotli/encode.h>
#endif

#include "qv7/backends/lzma_coder.h"
#include "qv7/common/errors.h"
#include "qv7/optimize/optimize.h"

namespace qv7::optimize {
namespace {

// Room for more output: doubles the buffer (at least 64 KiB),
// never beyond the ceiling `cap`.
void grow(std::string& out, size_t used, const char* who, uint64_t cap) {
  // Callers come here only when the buffer is full, so a stream that has filled `cap` bytes
  // without yet reporting its end is refused. An empty buffer goes to 65536 bytes, then 131072,
  // then 262144; with a cap of 100 the first step gives 100 and the next call throws.
  if (used >= cap) throw QV7Error(std::string(who) + ": decoded payload exceeds " + std::to_string(cap) + " bytes");
  const uint64_t next = std::min<uint64_t>(cap, std::max<uint64_t>(used * 2, used + (64 << 10)));
  out.resize(static_cast<size_t>(next));
}

// ---- raw LZMA2, preset 9e ----

const lzma_options_lzma& preset9e() {
  // Built once, on first use; C++ makes the initialisation of a function-local static thread-safe,
  // so concurrent callers can share it. lzma_lzma_preset returns true on failure.
  static const lzma_options_lzma opts = [] {
    lzma_options_lzma o;
    if (lzma_lzma_preset(&o, 9 | LZMA_PRESET_EXTREME)) throw std::bad_alloc();
    return o;
  }();
  return opts;
}

// One loop serves both directions. A raw LZMA2 stream has no header to carry its settings, so
// encoder and decoder must both be set up from preset9e(); giving the decoder a smaller dictionary
// than the encoder used could make existing payloads undecodable.
std::string lzma_run(std::string_view in, bool encode, uint64_t cap) {
  backends::LzmaCoder coder(encode);
  lzma_stream* s = coder.get();
  // A private copy, because the filter chain takes a non-const pointer and the preset is shared
  // between threads.
  lzma_options_lzma opts = preset9e();
  lzma_filter chain[2] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_ret ret = encode ? lzma_raw_encoder(s, chain) : lzma_raw_decoder(s, chain);
  if (ret != LZMA_OK) backends::throw_lzma(ret);
  s->next_in = reinterpret_cast<const uint8_t*>(in.data());
  s->avail_in = in.size();
  std::string out;
  size_t used = 0;
  // A first guess that usually spares the encoder a regrow: 1600 input bytes give 1600 + 100 + 256
  // = 1956. The decoder starts empty instead, so its first pass through the loop calls grow().
  if (encode) out.resize(in.size() + in.size() / 16 + 256);
  for (;;) {
    if (used == out.size()) grow(out, used, "xz", cap);
    // grow() may move the buffer, so the output pointer is rebuilt from `used` on each pass.
    s->next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    s->avail_out = out.size() - used;
    // LZMA_FINISH is right from the first call because the whole input is already in next_in;
    // later calls just continue draining output.
    ret = lzma_code(s, LZMA_FINISH);
    used = out.size() - s->avail_out;
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) backends::throw_lzma(ret);
    // Input is used up, there is still room for output, and no end marker was seen: the payload is
    // cut short. A full buffer is not an error here, since more output may be pending. An empty
    // payload ends here too.
    if (!encode && s->avail_in == 0 && s->avail_out != 0) backends::throw_lzma(LZMA_BUF_ERROR);
  }
  // The decoder stops at the LZMA2 end marker, so leftover input means bytes were appended to the
  // payload.
  if (!encode && s->avail_in != 0) throw LZMAError("Trailing data after the end of the LZMA2 stream");
  out.resize(used);
  return out;
}

// ---- Zstandard ----

std::string zstd_c(std::string_view b) {
  // ZSTD_compressBound is the worst case for this length, so the one-shot call cannot run out of
  // room; the string is then cut to the real size.
  std::string out(ZSTD_compressBound(b.size()), '\0');
  const size_t r = ZSTD_compress(out.data(), out.size(), b.data(), b.size(), 19);
  if (ZSTD_isError(r)) throw QV7Error(std::string("zstd: ") + ZSTD_getErrorName(r));
  out.resize(r);
  return out;
}

// Checks the frame header and extent first, then streams the frame out so that memory follows the
// real output rather than the declared size.
std::string zstd_d(std::string_view b, uint64_t cap) {
  const unsigned long long declared = ZSTD_getFrameContentSize(b.data(), b.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) throw QV7Error("zstd: not a Zstandard frame");
  // A declared size over the cap is refused before any output is allocated. A frame that declares
  // no size goes on, and grow() enforces the cap instead.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > cap)
    throw QV7Error("zstd: declared size exceeds " + std::to_string(cap) + " bytes");
  const size_t frame = ZSTD_findFrameCompressedSize(b.data(), b.size());
  if (ZSTD_isError(frame)) throw QV7Error(std::string("zstd: ") + ZSTD_getErrorName(frame));
  // The payload must be exactly one frame; a second frame appended to the first counts as trailing
  // data as well.
  if (frame != b.size()) throw QV7Error("zstd: trailing data after the frame");
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) throw std::bad_alloc();
  ZSTD_inBuffer in{b.data(), b.size(), 0};
  std::string out;
  size_t used = 0;
  for (;;) {
    if (used == out.size()) grow(out, used, "zstd", cap);
    // The third field is the write position, so zstd appends after the `used` bytes already
    // decoded.
    ZSTD_outBuffer o{out.data(), out.size(), used};
    const size_t r = ZSTD_decompressStream(ctx.get(), &o, &in);
    used = o.pos;
    if (ZSTD_isError(r)) throw QV7Error(std::string("zstd: ") + ZSTD_getErrorName(r));
    // Zero means the frame is fully decoded and flushed; other non-error values are only a hint
    // that more work remains.
    if (r == 0) break;
    if (in.pos == in.size && o.pos < o.size) throw QV7Error("zstd: frame cut short");
  }
  out.resize(used);
  return out;
}

// ---- bzip2 ----

std::string bz_c(std::string_view b) {
  unsigned int cap = static_cast<unsigned int>(b.size() + b.size() / 100 + 600);
  // Up to 2147483647 input bytes, both the length and the bound of about 1% more plus 600 fit
  // bzip2's unsigned int counters. For 10000 bytes the bound is 10000 + 100 + 600 = 10700.
  if (b.size() > UINT32_MAX / 2) throw QV7Error("bz2: input too large");
  std::string out(cap, '\0');
  // `cap` goes in as the room available and comes back as the compressed length.
  const int r = BZ2_bzBuffToBuffCompress(out.data(), &cap, const_cast<char*>(b.data()),
                                         static_cast<unsigned int>(b.size()), 9, 0, 0);
  if (r != BZ_OK) throw QV7Error("bz2: compression failed (" + std::to_string(r) + ")");
  out.resize(cap);
  return out;
}

std::string bz_d(std::string_view b, uint64_t cap) {
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw std::bad_alloc();
  // Releases the decoder state on normal return and on every throw below. It is declared after the
  // successful init, so it never ends a stream that was not started.
  struct End {
    bz_stream* s;
    ~End() { BZ2_bzDecompressEnd(s); }
  } end{&s};
  std::string out;
  size_t used = 0;
  size_t fed = 0;
  for (;;) {
    if (used == out.size()) grow(out, used, "bz2", cap);
    // bzip2 counts in unsigned int: feed and drain at most 1 GiB per call.
    const size_t in_now = std::min<size_t>(b.size() - fed, size_t{1} << 30);
    // Capping a call at 1 GiB can leave part of a larger buffer unused; the next pass carries on
    // from `used` and grows only once the buffer is really full.
    const size_t out_now = std::min<size_t>(out.size() - used, size_t{1} << 30);
    s.next_in = const_cast<char*>(b.data() + fed);
    s.avail_in = static_cast<unsigned int>(in_now);
    s.next_out = out.data() + used;
    s.avail_out = static_cast<unsigned int>(out_now);
    const int r = BZ2_bzDecompress(&s);
    // bzip2 lowers the avail counters as it works, so offered minus remaining is what this call
    // consumed or produced.
    fed += in_now - s.avail_in;
    used += out_now - s.avail_out;
    if (r == BZ_STREAM_END) break;
    if (r != BZ_OK) throw QV7Error("bz2: invalid data stream (" + std::to_string(r) + ")");
    // With all input fed and output room to spare, another call could make no progress; without
    // this check a truncated stream would loop forever.
    if (fed == b.size() && s.avail_out != 0) throw QV7Error("bz2: compressed data ended before the end of the stream");
  }
  if (fed != b.size()) throw QV7Error("bz2: trailing data after the end of the stream");
  out.resize(used);
  return out;
}

// ---- zlib ----

std::string zl_c(std::string_view b) {
  uLongf cap = compressBound(static_cast<uLong>(b.size()));
  std::string out(cap, '\0');
  const int r = compress2(reinterpret_cast<Bytef*>(out.data()), &cap, reinterpret_cast<const Bytef*>(b.data()),
                          static_cast<uLong>(b.size()), 9);
  if (r != Z_OK) throw QV7Error("zlib: compression failed (" + std::to_string(r) + ")");
  out.resize(cap);
  return out;
}

// Same feed-and-drain loop as bz_d, since zlib's counters are also unsigned int. inflateInit
// expects the zlib header and checksum that compress2 writes, not raw deflate or gzip.
std::string zl_d(std::string_view b, uint64_t cap) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) throw std::bad_alloc();
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&s};
  std::string out;
  size_t used = 0;
  size_t fed = 0;
  for (;;) {
    if (used == out.size()) grow(out, used, "zlib", cap);
    const size_t in_now = std::min<size_t>(b.size() - fed, size_t{1} << 30);
    const size_t out_now = std::min<size_t>(out.size() - used, size_t{1} << 30);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data() + fed));
    s.avail_in = static_cast<uInt>(in_now);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    s.avail_out = static_cast<uInt>(out_now);
    const int r = inflate(&s, Z_NO_FLUSH);
    fed += in_now - s.avail_in;
    used += out_now - s.avail_out;
    if (r == Z_STREAM_END) break;
    // Z_BUF_ERROR only says that this call could not progress, so it is left to the truncation
    // check below or to the next grow(). Other codes, including Z_NEED_DICT, are refused.
    if (r != Z_OK && r != Z_BUF_ERROR)
      throw QV7Error(std::string("zlib: invalid data stream") + (s.msg ? std::string(" (") + s.msg + ")" : ""));
    if (fed == b.size() && s.avail_out != 0) throw QV7Error("zlib: incomplete or truncated stream");
  }
  if (fed != b.size()) throw QV7Error("zlib: trailing data after the end of the stream");
  out.resize(used);
  return out;
}

// ---- Brotli ----

#if defined(QV7_OPTIMIZE_HAVE_BROTLI)
std::string br_c(std::string_view b) {
  size_t cap = BrotliEncoderMaxCompressedSize(b.size());
  // BrotliEncoderMaxCompressedSize returns 0 when its result would overflow; the fallback gives
  // the encoder a buffer anyway, and it reports failure if that is too small.
  if (cap == 0) cap = b.size() + 1024;
  std::string out(cap, '\0');
  if (!BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, b.size(),
                             reinterpret_cast<const uint8_t*>(b.data()), &cap,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw QV7Error("brotli: compression failed");
  out.resize(cap);
  return out;
}

std::string br_d(std::string_view b, uint64_t cap) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) throw std::bad_alloc();
  size_t avail_in = b.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(b.data());
  std::string out;
  size_t used = 0;
  for (;;) {
    if (used == out.size()) grow(out, used, "brotli", cap);
    size_t avail_out = out.size() - used;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out,
                                                                &next_out, nullptr);
    used = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r == BROTLI_DECODER_RESULT_ERROR)
      throw QV7Error(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get())));
    // The remaining result, NEEDS_MORE_OUTPUT, falls through to the next pass, where the full
    // buffer is grown.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) throw QV7Error("brotli: stream cut short");
  }
  if (avail_in != 0) throw QV7Error("brotli: trailing data after the end of the stream");
  out.resize(used);
  return out;
}
constexpr bool kBrotli = true;
#else
constexpr bool kBrotli = false;
#endif

}  // namespace

std::string _xz_c(std::string_view b) { return lzma_run(b, true, MAX_PAYLOAD_OUT); }
std::string _xz_d(std::string_view b) { return lzma_run(b, false, MAX_PAYLOAD_OUT); }
std::string _zs_c(std::string_view b) { return zstd_c(b); }
std::string _zs_d(std::string_view b) { return zstd_d(b, MAX_PAYLOAD_OUT); }
std::string _bz_c(std::string_view b) { return bz_c(b); }
std::string _bz_d(std::string_view b) { return bz_d(b, MAX_PAYLOAD_OUT); }
std::string _zl_c(std::string_view b) { return zl_c(b); }
std::string _zl_d(std::string_view b) { return zl_d(b, MAX_PAYLOAD_OUT); }
#if defined(QV7_OPTIMIZE_HAVE_BROTLI)
std::string _br_c(std::string_view b) { return br_c(b); }
std::string _br_d(std::string_view b) { return br_d(b, MAX_PAYLOAD_OUT); }
#else
// Without Brotli, codec id 4 keeps its place in CODECS but reads and writes raw LZMA2; case 4 of
// decompress_payload must make the same substitution.
std::string _br_c(std::string_view b) { return _xz_c(b); }
std::string _br_d(std::string_view b) { return _xz_d(b); }
#endif

std::string decompress_payload(uint8_t cid, std::string_view b, uint64_t cap) {
  // A caller can lower the ceiling but not raise it above MAX_PAYLOAD_OUT.
  cap = std::min(cap, MAX_PAYLOAD_OUT);
  switch (cid) {
    case 0: return lzma_run(b, false, cap);
    case 1: return zstd_d(b, cap);
    case 2: return bz_d(b, cap);
    case 3: return zl_d(b, cap);
    case 4:
#if defined(QV7_OPTIMIZE_HAVE_BROTLI)
      return br_d(b, cap);
#else
      return lzma_run(b, false, cap);
#endif
    default: throw KeyError(std::to_string(cid));
  }
}

// Zstandard is a required library of this build; Brotli is optional.
const bool ZSTD_PRESENT = true;
const bool BROTLI_PRESENT = kBrotli;

// The position in this table is the codec id, so the order must stay in step with the switch in
// decompress_payload and with the ids in avail_list.
const std::array<Codec, 5> CODECS = {{
    {"xz", _xz_c, _xz_d},
    {"zstd", _zs_c, _zs_d},
    {"bz2", _bz_c, _bz_d},
    {"zlib", _zl_c, _zl_d},
    {"brotli", _br_c, _br_d},
}};

std::vector<uint8_t> avail_list(bool zstd, bool brotli) {
  std::vector<uint8_t> ids{0, 2, 3};
  if (zstd) ids.push_back(1);
  if (brotli) ids.push_back(4);
  return ids;
}

// With both optional codecs the order is 0, 2, 3, 1, 4. This vector is filled at run time during
// static initialisation, so initialisers in other source files must not count on it being ready.
const std::vector<uint8_t> AVAIL = avail_list(ZSTD_PRESENT, BROTLI_PRESENT);

}  // namespace qv7::optimize
