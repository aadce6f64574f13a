// PNG payloads (libpng), the perceptual feature, and the GIF writer
// (giflib).
#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "image_internal.h"
#include "qv7/common/files.h"
#include "qv7/media/media.h"

namespace qv7::media {
namespace {

[[noreturn]] void png_fail(png_structp, png_const_charp msg) { throw ValueError(std::string("PNG: ") + msg); }
void png_warn(png_structp, png_const_charp) {}

void png_write_mem(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}
void png_flush_mem(png_structp) {}

struct MemReader {
  const std::string* src;
  size_t pos;
};
void png_read_mem(png_structp png, png_bytep out, png_size_t len) {
  auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
  if (r->src->size() - r->pos < len) png_error(png, "unexpected end of image data");
  std::memcpy(out, r->src->data() + r->pos, len);
  r->pos += len;
}

// Owns the libpng structures of one write or read.
struct PngWrite {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWrite() { png_destroy_write_struct(&png, &info); }
};
struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngRead() { png_destroy_read_struct(&png, &info, nullptr); }
};

}  // namespace

namespace {

// libpng reports errors through png_fail, which throws; libpng is built
// for C, but its error callback may leave by an exception in C++ as long as
// every libpng structure is released by its owner, as here.
// `row(y)` gives row y's w * c samples.
template <class RowFn>
std::string encode_rows(size_t h, size_t w, size_t c, size_t dims, RowFn row) {
  if (dims < 2) throw ValueError("a frame needs at least two dimensions");
  if (dims > 3) throw ValueError("cannot encode an array of " + std::to_string(dims) + " dimensions as PNG");
  int type;
  switch (c) {
    case 1: type = PNG_COLOR_TYPE_GRAY; break;
    case 2: type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case 3: type = PNG_COLOR_TYPE_RGB; break;
    case 4: type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    default: throw ValueError("cannot encode a frame of " + std::to_string(c) + " channels as PNG");
  }
  if (h == 0 || w == 0) throw ValueError("cannot encode an empty frame (" + std::to_string(h) + " x " + std::to_string(w) + ") as PNG");
  if (h > PNG_UINT_31_MAX || w > PNG_UINT_31_MAX) throw ValueError("frame too large for PNG");
  std::string out;
  PngWrite wr;
  wr.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
  if (!wr.png) throw std::bad_alloc();
  wr.info = png_create_info_struct(wr.png);
  if (!wr.info) throw std::bad_alloc();
  png_set_write_fn(wr.png, &out, png_write_mem, png_flush_mem);
  png_set_IHDR(wr.png, wr.info, png_uint_32(w), png_uint_32(h), 8, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(wr.png, wr.info);
  for (size_t y = 0; y < h; ++y) png_write_row(wr.png, const_cast<png_bytep>(row(y)));
  png_write_end(wr.png, nullptr);
  return out;
}

}  // namespace

std::string png_encode(const Frame& fr) {
  const size_t stride = fr.width() * fr.channels();
  return encode_rows(fr.height(), fr.width(), fr.channels(), fr.dims(),
                     [&](size_t y) { return fr.data.data() + y * stride; });
}

namespace detail {

// The PNG of an all-zero frame, made one row at a time so that its size
// never has to fit in memory.
std::string png_encode_black(size_t h, size_t w, size_t c, size_t dims) {
  std::vector<uint8_t> zeros;
  if (c >= 1 && c <= 4 && w > 0 && w <= PNG_UINT_31_MAX) zeros.assign(w * c, 0);
  return encode_rows(h, w, c, dims, [&](size_t) { return zeros.data(); });
}

}  // namespace detail

Frame png_decode(const std::string& bytes) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
    throw ValueError("cannot identify image data (not a PNG image)");
  PngRead rd;
  rd.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
  if (!rd.png) throw std::bad_alloc();
  rd.info = png_create_info_struct(rd.png);
  if (!rd.info) throw std::bad_alloc();
  MemReader src{&bytes, 0};
  png_set_read_fn(rd.png, &src, png_read_mem);
  // An image larger than the payload could describe is refused before its
  // rows are allocated.
  png_set_user_limits(rd.png, 1u << 16, 1u << 16);
  png_read_info(rd.png, rd.info);
  const int type = png_get_color_type(rd.png, rd.info);
  const int depth = png_get_bit_depth(rd.png, rd.info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(rd.png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(rd.png);
  if (png_get_valid(rd.png, rd.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(rd.png);
  if (depth == 16) png_set_strip_16(rd.png);
  png_set_interlace_handling(rd.png);
  png_read_update_info(rd.png, rd.info);
  const size_t w = png_get_image_width(rd.png, rd.info);
  const size_t h = png_get_image_height(rd.png, rd.info);
  const size_t c = png_get_channels(rd.png, rd.info);
  const size_t rowbytes = png_get_rowbytes(rd.png, rd.info);
  if (rowbytes != w * c) throw ValueError("unsupported PNG layout");
  // Deflate expands at most about 1032 to 1: a picture larger than its
  // compressed data can describe is refused before its rows are allocated.
  if (double(h) * double(rowbytes) > 1100.0 * double(bytes.size()) + double(1 << 20))
    throw ValueError("PNG image larger than its data can describe");
  Frame f;
  f.shape = c == 1 ? std::vector<size_t>{h, w} : std::vector<size_t>{h, w, c};
  f.data.resize(h * rowbytes);
  std::vector<png_bytep> rows(h);
  for (size_t y = 0; y < h; ++y) rows[y] = f.data.data() + y * rowbytes;
  png_read_image(rd.png, rows.data());
  png_read_end(rd.png, nullptr);
  return f;
}

namespace detail {

// Area-average resampling of an 8-bit grey picture to 8 x 8: each output
// pixel is the mean of the source area it covers (partly covered source
// pixels by their covered fraction), rounded to the nearest integer. An
// 8 x 8 picture is returned unchanged.
std::vector<uint8_t> thumbnail8(const std::vector<uint8_t>& grey, size_t h, size_t w) {
  constexpr size_t N = 8;
  auto weights = [](size_t src, size_t o) {
    // Coverage of source cells by output cell o, in source units.
    const double a = double(o) * double(src) / N, b = double(o + 1) * double(src) / N;
    std::vector<std::pair<size_t, double>> out;
    for (size_t s = size_t(std::floor(a)); s < src && double(s) < b; ++s) {
      const double lo = std::max(a, double(s)), hi = std::min(b, double(s + 1));
      if (hi > lo) out.emplace_back(s, hi - lo);
    }
    return out;
  };
  std::vector<double> rows(h * N);  // horizontal pass: h x 8
  for (size_t x = 0; x < N; ++x) {
    const auto wx = weights(w, x);
    double total = 0;
    for (const auto& [s, f] : wx) total += f;
    for (size_t y = 0; y < h; ++y) {
      double acc = 0;
      for (const auto& [s, f] : wx) acc += f * grey[y * w + s];
      rows[y * N + x] = acc / total;
    }
  }
  std::vector<uint8_t> out(N * N);
  for (size_t y = 0; y < N; ++y) {
    const auto wy = weights(h, y);
    double total = 0;
    for (const auto& [s, f] : wy) total += f;
    for (size_t x = 0; x < N; ++x) {
      double acc = 0;
      for (const auto& [s, f] : wy) acc += f * rows[s * N + x];
      const double v = std::nearbyint(acc / total);
      out[y * N + x] = uint8_t(std::clamp(v, 0.0, 255.0));
    }
  }
  return out;
}

}  // namespace detail

std::vector<uint16_t> feature(const Frame& fr) {
  if (fr.dims() < 2) throw ValueError("a frame needs at least two dimensions for its feature");
  if (fr.dims() > 3) throw ValueError("cannot make a feature of an array of " + std::to_string(fr.dims()) + " dimensions");
  const size_t h = fr.height(), w = fr.width(), c = fr.channels();
  if (h == 0 || w == 0 || c == 0) throw ValueError("cannot make a feature of an empty frame");
  std::vector<uint8_t> grey(h * w);
  for (size_t i = 0; i < h * w; ++i) {
    if (fr.dims() == 2) {
      grey[i] = fr.data[i];
    } else {
      uint64_t s = 0;
      for (size_t k = 0; k < c; ++k) s += fr.data[i * c + k];
      grey[i] = uint8_t(double(s) / double(c));  // truncation of the channel mean
    }
  }
  const std::vector<uint8_t> t = detail::thumbnail8(grey, h, w);
  float sum = 0;
  for (uint8_t v : t) sum += float(v);
  const float mean = sum / 64.0f;
  std::vector<uint16_t> out(64);
  for (size_t k = 0; k < 64; ++k) out[k] = float_to_half(float(t[k]) - mean);
  return out;
}

namespace detail {

namespace {

struct GifCloser {
  GifFileType* g = nullptr;
  ~GifCloser() {
    if (g) EGifCloseFile(g, nullptr);
  }
};

struct MapFree {
  ColorMapObject* m = nullptr;
  ~MapFree() { GifFreeMapObject(m); }
};

[[noreturn]] void gif_fail(int code, const std::string& path) {
  const char* why = GifErrorString(code);
  throw IOError("GIF " + path + ": " + (why ? why : "write failed"));
}

void put(GifFileType* g, const std::string& path, int rc) {
  if (rc == GIF_ERROR) gif_fail(g->Error, path);
}

}  // namespace

// Writes the frames (8-bit grey or RGB, as GifImage holds them) as one
// animated GIF89a at `path`, each shown `delay_cs` hundredths of a second,
// looping forever. Grey frames carry a grey palette; RGB frames a palette
// of their own, quantised by giflib.
void write_gif(const std::string& path, const std::vector<GifImage>& images, int delay_cs) {
  AtomicOutput out(path);
  size_t sw = 1, sh = 1;
  for (const auto& im : images) {
    sw = std::max(sw, im.w);
    sh = std::max(sh, im.h);
  }
  if (sw > 65535 || sh > 65535) throw ValueError("frame too large for GIF");
  // giflib writes through an output function into memory; the bytes then
  // go to the temporary file of the output.
  std::string bytes;
  auto sink = [](GifFileType* g, const GifByteType* data, int len) -> int {
    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), size_t(len));
    return len;
  };
  int err = 0;
  GifCloser gc;
  gc.g = EGifOpen(&bytes, sink, &err);
  if (!gc.g) gif_fail(err, path);
  GifFileType* g = gc.g;
  EGifSetGifVersion(g, true);
  put(g, path, EGifPutScreenDesc(g, int(sw), int(sh), 8, 0, nullptr));
  // Loop count 0: repeat forever.
  put(g, path, EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE));
  put(g, path, EGifPutExtensionBlock(g, 11, "NETSCAPE2.0"));
  const unsigned char loop[3] = {1, 0, 0};
  put(g, path, EGifPutExtensionBlock(g, 3, loop));
  put(g, path, EGifPutExtensionTrailer(g));
  for (const auto& im : images) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.DelayTime = delay_cs;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    put(g, path, EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext));
    MapFree map;
    std::vector<GifByteType> idx(im.w * im.h);
    if (im.c == 1) {
      map.m = GifMakeMapObject(256, nullptr);
      if (!map.m) throw std::bad_alloc();
      for (int k = 0; k < 256; ++k) map.m->Colors[k] = GifColorType{GifByteType(k), GifByteType(k), GifByteType(k)};
      std::memcpy(idx.data(), im.pixels.data(), idx.size());
    } else {
      map.m = GifMakeMapObject(256, nullptr);
      if (!map.m) throw std::bad_alloc();
      std::vector<GifByteType> r(idx.size()), gr(idx.size()), b(idx.size());
      for (size_t i = 0; i < idx.size(); ++i) {
        r[i] = im.pixels[3 * i];
        gr[i] = im.pixels[3 * i + 1];
        b[i] = im.pixels[3 * i + 2];
      }
      int size = 256;
      if (GifQuantizeBuffer(unsigned(im.w), unsigned(im.h), &size, r.data(), gr.data(), b.data(), idx.data(),
                            map.m->Colors) == GIF_ERROR)
        throw ValueError("GIF colour quantisation failed");
    }
    put(g, path, EGifPutImageDesc(g, 0, 0, int(im.w), int(im.h), false, map.m));
    for (size_t y = 0; y < im.h; ++y) put(g, path, EGifPutLine(g, idx.data() + y * im.w, int(im.w)));
  }
  const int rc = EGifCloseFile(gc.g, &err);
  gc.g = nullptr;
  if (rc == GIF_ERROR) gif_fail(err, path);
  out.write(bytes);
  out.commit();
}

}  // namespace detail
}  // namespace qv7::media
