/*
 * Turns a pixel region into a lossless JPEG 2000 or JPEG-LS codestream and back through OpenJPEG
 * and CharLS. Encoding starts in shape_of, which decides whether the region fills a width x height
 * x components array; the encoder for the codec then works from that shape. Decoding reads the
 * codestream's header first, compares the size it declares with the size the caller expects, and
 * only then decodes the samples and writes them interleaved and little endian. image_candidate
 * ties both directions together: it encodes with each codec of the build, decodes the result again
 * and keeps the smallest one that gives back the same bytes.
 */
#include "qv7/dicom/image.h"

#include <algorithm>
#include <cstring>
#include <vector>

#ifdef QV7_DICOM_HAVE_OPENJPEG
#include <openjpeg.h>
#endif
#ifdef QV7_DICOM_HAVE_CHARLS
#include <charls/charls.h>
#endif

namespace qv7::dicom {

namespace {

// The array the image encoders see: `comps` interleaved samples per pixel.
struct Shape {
  uint32_t width, height, comps, bytes;  // bytes per sample: 1 or 2
};

// Returns nothing when the region cannot be seen as a full image of 1 to 4 components. Any bit
// depth other than 16 is coded as single bytes, the same rule the byte transforms use.
std::optional<Shape> shape_of(std::string_view region, const Geometry& g) {
  const uint32_t bytes = g.bits == 16 ? 2 : 1;
  if (region.size() % bytes) return std::nullopt;
  const uint64_t count = region.size() / bytes;
  if (g.cols == 0 || g.cols > 0xFFFFFFFFu || g.samples == 0 || g.samples > 4) return std::nullopt;
  Shape s{static_cast<uint32_t>(g.cols), 0, static_cast<uint32_t>(g.samples), bytes};
  // With several samples per pixel the region must be exactly rows x cols x samples. The product
  // is taken in 128 bits because rows is an unchecked 64-bit value and could wrap to a matching
  // count.
  if (g.samples > 1) {
    const unsigned __int128 need = static_cast<unsigned __int128>(g.rows) * g.cols * g.samples;
    if (need != count || g.rows > 0xFFFFFFFFu) return std::nullopt;
    s.height = static_cast<uint32_t>(g.rows);
  } else {
    // With one sample per pixel the height comes from the data and g.rows is not consulted. A
    // 16-bit region of 524288 bytes with 512 columns has 262144 samples, hence height 512; three
    // such frames in a row would give one image of height 1536.
    if (count % g.cols || count / g.cols > 0xFFFFFFFFu) return std::nullopt;
    s.height = static_cast<uint32_t>(count / g.cols);
  }
  // An empty region gets this far with a count of 0, and there is no image to encode.
  if (s.height == 0) return std::nullopt;
  return s;
}

// `i` counts samples, not bytes. The casts to uint8_t stop a negative char from spreading its sign
// bits: bytes 34 12 give 0x1234.
inline uint32_t sample_at(std::string_view region, size_t i, uint32_t bytes) {
  if (bytes == 1) return static_cast<uint8_t>(region[i]);
  return static_cast<uint32_t>(static_cast<uint8_t>(region[2 * i]) | static_cast<uint8_t>(region[2 * i + 1]) << 8);
}

// Keeps only the low 8 or 16 bits of `v`, so a negative decoded value converted to uint32_t is
// stored as its two's complement pattern. `out` must already have its full size.
inline void put_sample(std::string& out, size_t i, uint32_t v, uint32_t bytes) {
  if (bytes == 1) {
    out[i] = static_cast<char>(v & 0xFF);
  } else {
    out[2 * i] = static_cast<char>(v & 0xFF);
    out[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
}

// Compares the size a header declares with the caller's, before any sample is decoded. The 128-bit
// product keeps a huge declared size from wrapping round to `expected`: 512 x 512 x 1 x 2 must
// meet exactly 524288. With neither codec built in nothing calls it, hence maybe_unused.
[[maybe_unused]] void check_size(uint64_t w, uint64_t h, uint64_t comps, uint64_t bytes, uint64_t expected) {
  const unsigned __int128 total = static_cast<unsigned __int128>(w) * h * comps * bytes;
  if (total != expected) throw ImageCodecError("dicom: image size mismatch");
}

#ifdef QV7_DICOM_HAVE_OPENJPEG

// A growable byte buffer with a cursor, standing in for a file behind OpenJPEG's stream callbacks.
// The same type serves reading and writing.
struct MemStream {
  std::string data;
  size_t pos = 0;
};

OPJ_SIZE_T mem_read(void* buf, OPJ_SIZE_T n, void* user) {
  auto* m = static_cast<MemStream*>(user);
  // OpenJPEG takes -1, not 0, as the end of the stream.
  if (m->pos >= m->data.size()) return static_cast<OPJ_SIZE_T>(-1);
  const size_t k = std::min<size_t>(n, m->data.size() - m->pos);
  std::memcpy(buf, m->data.data() + m->pos, k);
  m->pos += k;
  return k;
}
OPJ_SIZE_T mem_write(void* buf, OPJ_SIZE_T n, void* user) {
  auto* m = static_cast<MemStream*>(user);
  // Grows only when the write passes the end, so a write after a seek backwards overwrites bytes
  // in place. If the cursor was moved beyond the end, resize fills the gap with zeros.
  if (m->data.size() < m->pos + n) m->data.resize(m->pos + n);
  std::memcpy(m->data.data() + m->pos, buf, n);
  m->pos += n;
  return n;
}
OPJ_OFF_T mem_skip(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<MemStream*>(user);
  if (n < 0 && static_cast<size_t>(-n) > m->pos) return -1;
  m->pos = static_cast<size_t>(static_cast<OPJ_OFF_T>(m->pos) + n);
  return n;
}
OPJ_BOOL mem_seek(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<MemStream*>(user);
  if (n < 0) return OPJ_FALSE;
  m->pos = static_cast<size_t>(n);
  return OPJ_TRUE;
}
void opj_quiet(const char*, void*) {}
// Keeps the first message only, since later ones tend to be consequences of it, and drops trailing
// newlines so the text can be appended to an exception message.
void opj_record(const char* msg, void* user) {
  auto* s = static_cast<std::string*>(user);
  if (s->empty()) {
    *s = msg;
    while (!s->empty() && s->back() == '\n') s->pop_back();
  }
}

// The stream holds a bare pointer to `m`, which stays the caller's: no free function is
// registered, and `m` must stay in place while the stream is used.
opj_stream_t* make_stream(MemStream& m, bool input) {
  opj_stream_t* st = opj_stream_create(1 << 16, input ? OPJ_TRUE : OPJ_FALSE);
  if (!st) throw std::bad_alloc();
  opj_stream_set_user_data(st, &m, nullptr);
  if (input) {
    // OpenJPEG uses this length to know how many bytes are left in the input, so it is set for
    // reading only.
    opj_stream_set_user_data_length(st, m.data.size());
    opj_stream_set_read_function(st, mem_read);
  } else {
    opj_stream_set_write_function(st, mem_write);
  }
  opj_stream_set_skip_function(st, mem_skip);
  opj_stream_set_seek_function(st, mem_seek);
  return st;
}

// Owns the three OpenJPEG objects, so that the throws scattered through the encoder and decoder
// release whatever had been created by then. Members not yet created stay null and are skipped.
struct OpjParts {
  opj_codec_t* codec = nullptr;
  opj_stream_t* stream = nullptr;
  opj_image_t* image = nullptr;
  ~OpjParts() {
    if (image) opj_image_destroy(image);
    if (stream) opj_stream_destroy(stream);
    if (codec) opj_destroy_codec(codec);
  }
};

void handlers(opj_codec_t* c, std::string* err) {
  opj_set_info_handler(c, opj_quiet, nullptr);
  opj_set_warning_handler(c, opj_quiet, nullptr);
  opj_set_error_handler(c, opj_record, err);
}

[[noreturn]] void opj_fail(const char* what, const std::string& err) {
  throw ImageCodecError(std::string("dicom: JPEG 2000 ") + what + (err.empty() ? "" : ": " + err));
}

// The container is chosen from the leading bytes, because one transform id covers both raw
// codestreams and JP2 files.
std::string decode_j2k(std::string_view blob, uint64_t expected) {
  static const unsigned char kJ2k[] = {0xFF, 0x4F, 0xFF, 0x51};
  static const unsigned char kJp2[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};
  OPJ_CODEC_FORMAT fmt;
  if (blob.size() >= 4 && std::memcmp(blob.data(), kJ2k, 4) == 0) fmt = OPJ_CODEC_J2K;
  else if (blob.size() >= 8 && std::memcmp(blob.data(), kJp2, 8) == 0) fmt = OPJ_CODEC_JP2;
  else throw ImageCodecError("dicom: not a JPEG 2000 codestream or JP2 file");
  std::string err;
  MemStream m{std::string(blob), 0};
  OpjParts p;
  p.codec = opj_create_decompress(fmt);
  if (!p.codec) throw std::bad_alloc();
  // Installed before setup so that a message from a failing setup already reaches `err`.
  handlers(p.codec, &err);
  opj_dparameters_t dp;
  opj_set_default_decoder_parameters(&dp);
  if (!opj_setup_decoder(p.codec, &dp)) opj_fail("decoder setup failed", err);
  p.stream = make_stream(m, true);
  if (!opj_read_header(p.stream, p.codec, &p.image) || !p.image) opj_fail("header refused", err);
  opj_image_t* im = p.image;
  if (im->numcomps == 0 || im->numcomps > 4) opj_fail("image has an unsupported number of components", "");
  const uint32_t prec = im->comps[0].prec;
  if (prec == 0 || prec > 16) opj_fail("image has an unsupported precision", "");
  // The copy loop below reads one sample per pixel from every component and writes them all at one
  // width. Subsampled components or mixed precisions would break that, so they are refused.
  for (uint32_t c = 0; c < im->numcomps; ++c)
    if (im->comps[c].dx != 1 || im->comps[c].dy != 1 || im->comps[c].prec != prec) opj_fail("components differ", "");
  const uint64_t w = im->x1 - im->x0, h = im->y1 - im->y0;
  const uint32_t bytes = prec <= 8 ? 1 : 2;
  // Must stay between reading the header and opj_decode: a header declaring a vast image is turned
  // away before its samples are decoded.
  check_size(w, h, im->numcomps, bytes, expected);
  if (!opj_decode(p.codec, p.stream, im) || !opj_end_decompress(p.codec, p.stream)) opj_fail("decoding failed", err);
  // The decoded planes are checked again, since the loop below indexes each of them up to w * h.
  for (uint32_t c = 0; c < im->numcomps; ++c)
    if (!im->comps[c].data || static_cast<uint64_t>(im->comps[c].w) * im->comps[c].h != w * h)
      opj_fail("decoded components have the wrong size", "");
  const size_t n = static_cast<size_t>(w * h);
  std::string out(static_cast<size_t>(expected), '\0');
  // OpenJPEG keeps one plane per component; this interleaves them. With 3 components, pixel 2 of
  // component 1 lands at sample 2 * 3 + 1 = 7.
  for (size_t i = 0; i < n; ++i)
    for (uint32_t c = 0; c < im->numcomps; ++c)
      put_sample(out, i * im->numcomps + c, static_cast<uint32_t>(im->comps[c].data[i]), bytes);
  return out;
}

std::string encode_j2k_shape(std::string_view region, const Shape& s) {
  std::vector<opj_image_cmptparm_t> parms(s.comps);
  for (auto& cp : parms) {
    std::memset(&cp, 0, sizeof cp);
    cp.dx = cp.dy = 1;
    cp.w = s.width;
    cp.h = s.height;
    cp.prec = s.bytes * 8;
    // Samples are coded as unsigned bit patterns. Nothing here knows whether the pixels are
    // signed, and the exact bits come back either way.
    cp.sgnd = 0;
  }
  OpjParts p;
  p.image = opj_image_create(s.comps, parms.data(), s.comps == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  if (!p.image) throw std::bad_alloc();
  p.image->x0 = p.image->y0 = 0;
  p.image->x1 = s.width;
  p.image->y1 = s.height;
  const size_t n = static_cast<size_t>(s.width) * s.height;
  for (size_t i = 0; i < n; ++i)
    for (uint32_t c = 0; c < s.comps; ++c)
      p.image->comps[c].data[i] = static_cast<OPJ_INT32>(sample_at(region, i * s.comps + c, s.bytes));

  opj_cparameters_t cp;
  opj_set_default_encoder_parameters(&cp);
  cp.tcp_numlayers = 1;
  cp.tcp_rates[0] = 0;  // lossless
  cp.cp_disto_alloc = 1;
  cp.irreversible = 0;  // reversible 5/3 wavelet
  // The colour transform across components needs three of them; together with the reversible
  // wavelet it is the integer version, so it loses nothing.
  cp.tcp_mct = s.comps == 3 ? 1 : 0;
  // A smaller side of 10 gives 4 (2, 4 and 8 fit, 16 does not), a side of 1 gives 1, and 32 or
  // more gives 6.
  int res = 1;  // as many resolutions as the smaller side allows, at most the default six
  while (res < 6 && (uint64_t{1} << res) <= std::min(s.width, s.height)) ++res;
  cp.numresolution = res;

  std::string err;
  p.codec = opj_create_compress(OPJ_CODEC_J2K);
  if (!p.codec) throw std::bad_alloc();
  handlers(p.codec, &err);
  if (!opj_setup_encoder(p.codec, &cp, p.image)) opj_fail("encoder setup failed", err);
  MemStream m;
  p.stream = make_stream(m, false);
  if (!opj_start_compress(p.codec, p.image, p.stream) || !opj_encode(p.codec, p.stream) ||
      !opj_end_compress(p.codec, p.stream))
    opj_fail("encoding failed", err);
  // The stream is destroyed before its buffer is moved out, and the pointer is cleared so that
  // ~OpjParts does not destroy it a second time.
  opj_stream_destroy(p.stream);
  p.stream = nullptr;
  return std::move(m.data);
}

#endif  // QV7_DICOM_HAVE_OPENJPEG

#ifdef QV7_DICOM_HAVE_CHARLS

[[noreturn]] void jls_fail(const char* what, charls_jpegls_errc e) {
  throw ImageCodecError(std::string("dicom: JPEG-LS ") + what + ": " + charls_get_error_message(e));
}

// Frees the CharLS handle on every way out, including the throws of jls_fail. The constructor does
// not check creation, so users test `p` first.
struct JlsEncoder {
  charls_jpegls_encoder* p = charls_jpegls_encoder_create();
  ~JlsEncoder() { charls_jpegls_encoder_destroy(p); }
};
struct JlsDecoder {
  charls_jpegls_decoder* p = charls_jpegls_decoder_create();
  ~JlsDecoder() { charls_jpegls_decoder_destroy(p); }
};

// A value-initialised charls_jpegls_errc means success, which is what each call is compared with.
std::string encode_jls_shape(std::string_view region, const Shape& s) {
  JlsEncoder enc;
  if (!enc.p) throw std::bad_alloc();
  charls_frame_info fi{s.width, s.height, static_cast<int32_t>(s.bytes * 8), static_cast<int32_t>(s.comps)};
  charls_jpegls_errc e;
  if ((e = charls_jpegls_encoder_set_frame_info(enc.p, &fi)) != charls_jpegls_errc{}) jls_fail("frame refused", e);
  if ((e = charls_jpegls_encoder_set_near_lossless(enc.p, 0)) != charls_jpegls_errc{}) jls_fail("setting refused", e);
  // Sample interleaving matches the layout of the region, so colour pixels go in without being
  // rearranged. A single component has nothing to interleave and keeps the library's default.
  if (s.comps > 1 && (e = charls_jpegls_encoder_set_interleave_mode(enc.p, charls::interleave_mode::sample)) !=
                         charls_jpegls_errc{})
    jls_fail("interleave mode refused", e);
  size_t cap = 0;
  if ((e = charls_jpegls_encoder_get_estimated_destination_size(enc.p, &cap)) != charls_jpegls_errc{})
    jls_fail("size estimate failed", e);
  // The estimate only sizes the buffer; the real length is known after encoding, and the string is
  // cut to it at the end.
  std::string out(cap, '\0');
  if ((e = charls_jpegls_encoder_set_destination_buffer(enc.p, out.data(), out.size())) != charls_jpegls_errc{})
    jls_fail("buffer refused", e);
  const size_t count = region.size() / s.bytes;
  if (s.bytes == 2) {
    // CharLS reads 16-bit samples in the machine's byte order, while the region is little endian.
    // Rebuilding the values gives the right order on any machine and an aligned buffer.
    std::vector<uint16_t> src(count);
    for (size_t i = 0; i < count; ++i) src[i] = static_cast<uint16_t>(sample_at(region, i, 2));
    e = charls_jpegls_encoder_encode_from_buffer(enc.p, src.data(), count * 2, 0);
  } else {
    e = charls_jpegls_encoder_encode_from_buffer(enc.p, region.data(), region.size(), 0);
  }
  if (e != charls_jpegls_errc{}) jls_fail("encoding failed", e);
  size_t written = 0;
  if ((e = charls_jpegls_encoder_get_bytes_written(enc.p, &written)) != charls_jpegls_errc{}) jls_fail("encoding failed", e);
  out.resize(written);
  return out;
}

std::string decode_jls(std::string_view blob, uint64_t expected) {
  // A complete codestream ends with the end-of-image marker. The library can
  // spend seconds on a scan that runs to the end of the data without one,
  // so a stream that was cut or damaged at its end is refused first.
  if (blob.size() < 2 || static_cast<uint8_t>(blob[blob.size() - 2]) != 0xFF ||
      static_cast<uint8_t>(blob.back()) != 0xD9)
    throw ImageCodecError("dicom: JPEG-LS codestream does not end with an end-of-image marker");
  JlsDecoder dec;
  if (!dec.p) throw std::bad_alloc();
  charls_jpegls_errc e;
  if ((e = charls_jpegls_decoder_set_source_buffer(dec.p, blob.data(), blob.size())) != charls_jpegls_errc{})
    jls_fail("source refused", e);
  if ((e = charls_jpegls_decoder_read_header(dec.p)) != charls_jpegls_errc{}) jls_fail("header refused", e);
  charls_frame_info fi{};
  if ((e = charls_jpegls_decoder_get_frame_info(dec.p, &fi)) != charls_jpegls_errc{}) jls_fail("header refused", e);
  if (fi.component_count < 1 || fi.component_count > 4 || fi.bits_per_sample < 2 || fi.bits_per_sample > 16)
    throw ImageCodecError("dicom: JPEG-LS image of an unsupported form");
  const uint32_t bytes = fi.bits_per_sample <= 8 ? 1 : 2;
  const uint32_t comps = static_cast<uint32_t>(fi.component_count);
  // Done on the header alone, before the output buffer is allocated.
  check_size(fi.width, fi.height, comps, bytes, expected);
  charls_interleave_mode mode{};
  if ((e = charls_jpegls_decoder_get_interleave_mode(dec.p, &mode)) != charls_jpegls_errc{}) jls_fail("header refused", e);
  size_t need = 0;
  if ((e = charls_jpegls_decoder_get_destination_size(dec.p, 0, &need)) != charls_jpegls_errc{}) jls_fail("header refused", e);
  // The library's own figure must agree too, because both `buf` and the rearranged output are
  // sized from it.
  if (need != expected) throw ImageCodecError("dicom: image size mismatch");
  std::string buf(need, '\0');
  if ((e = charls_jpegls_decoder_decode_to_buffer(dec.p, buf.data(), buf.size(), 0)) != charls_jpegls_errc{})
    jls_fail("decoding failed", e);
  const size_t n = static_cast<size_t>(fi.width) * fi.height;
  auto native = [&](size_t i) -> uint32_t {  // the decoder writes samples in the machine's order
    if (bytes == 1) return static_cast<uint8_t>(buf[i]);
    uint16_t v;
    std::memcpy(&v, buf.data() + 2 * i, 2);
    return v;
  };
  std::string out(buf.size(), '\0');
  for (size_t i = 0; i < n; ++i) {
    const size_t row = i / fi.width, col = i % fi.width;
    for (uint32_t c = 0; c < comps; ++c) {
      // Finds component c of pixel i in the decoder's layout. For width 4, height 3, 3 components,
      // pixel 5 (row 1, column 1) and c = 2: sample mode gives 5 * 3 + 2 = 17, line mode (1 * 3 +
      // 2) * 4 + 1 = 21, and separate planes 2 * 12 + 5 = 29.
      size_t src;
      if (comps == 1 || mode == charls::interleave_mode::sample) src = i * comps + c;
      else if (mode == charls::interleave_mode::line) src = (row * comps + c) * fi.width + col;
      else src = c * n + i;  // one plane per component
      put_sample(out, i * comps + c, native(src), bytes);
    }
  }
  return out;
}

#endif  // QV7_DICOM_HAVE_CHARLS

}  // namespace

// Fixed when the program is compiled; image_candidate uses it to pass over a codec that is not
// built in.
bool have_j2k() {
#ifdef QV7_DICOM_HAVE_OPENJPEG
  return true;
#else
  return false;
#endif
}

bool have_jls() {
#ifdef QV7_DICOM_HAVE_CHARLS
  return true;
#else
  return false;
#endif
}

// The shape is checked before the codec's presence, so pixels that do not fit give the same error
// in every build. Unlike image_candidate, this throws instead of returning nothing.
std::string encode_j2k(std::string_view region, const Geometry& g) {
  auto s = shape_of(region, g);
  if (!s) throw ImageCodecError("dicom: pixels do not fill the image");
#ifdef QV7_DICOM_HAVE_OPENJPEG
  return encode_j2k_shape(region, *s);
#else
  throw ImageCodecError("dicom: JPEG 2000 is not available in this build");
#endif
}

std::string encode_jls(std::string_view region, const Geometry& g) {
  auto s = shape_of(region, g);
  if (!s) throw ImageCodecError("dicom: pixels do not fill the image");
#ifdef QV7_DICOM_HAVE_CHARLS
  return encode_jls_shape(region, *s);
#else
  throw ImageCodecError("dicom: JPEG-LS is not available in this build");
#endif
}

std::optional<ImageCandidate> image_candidate(std::string_view region, const Geometry& g) {
  // The encoders would throw for such a region anyway; leaving here avoids going through that for
  // each codec.
  if (!shape_of(region, g)) return std::nullopt;
  std::optional<ImageCandidate> best;
  const struct {
    uint8_t tid;
    bool present;
    std::string (*encode)(std::string_view, const Geometry&);
  } kCodecs[] = {{T_IMG_J2K, have_j2k(), encode_j2k}, {T_IMG_JLS, have_jls(), encode_jls}};
  for (const auto& c : kCodecs) {
    if (!c.present) continue;
    try {
      std::string blob = c.encode(region, g);
      // The proof of exactness: a codestream counts only if decoding it gives back the region byte
      // for byte. This costs a full decode per codec, and anything stored rests on it.
      if (decode_image(c.tid, blob, region.size()) != region) continue;
      // The strict comparison, with JPEG 2000 first in the table, is what settles ties: at 1000
      // bytes each, the JPEG-LS result does not replace it.
      if (!best || blob.size() < best->payload.size()) best = ImageCandidate{c.tid, std::move(blob)};
    } catch (const std::exception&) {
      // this candidate is out; the other one may still serve
    }
  }
  return best;
}

// Handles the two image ids only; the ids of the byte transforms end in the ValueError below. A
// known id whose codec is not built in gives ImageCodecError instead, so callers can tell the two
// cases apart.
std::string decode_image(uint8_t tid, std::string_view blob, uint64_t expected_bytes) {
  if (tid == T_IMG_J2K) {
#ifdef QV7_DICOM_HAVE_OPENJPEG
    return decode_j2k(blob, expected_bytes);
#else
    (void)blob;
    (void)expected_bytes;
    throw ImageCodecError("dicom: JPEG 2000 is not available in this build");
#endif
  }
  if (tid == T_IMG_JLS) {
#ifdef QV7_DICOM_HAVE_CHARLS
    return decode_jls(blob, expected_bytes);
#else
    (void)blob;
    (void)expected_bytes;
    throw ImageCodecError("dicom: JPEG-LS is not available in this build");
#endif
  }
  throw ValueError("dicom: unknown image transform id " + std::to_string(tid));
}

}  // namespace qv7::dicom
