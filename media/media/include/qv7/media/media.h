// The media container: a sequence of frames (or opaque packets) in one
// verified file, with an index that describes every frame without decoding
// it.
//
// Layout (little-endian, no padding): "QV7VID01"; u32 n, u8 d, f32 fps;
// n index records of 53 + 2d bytes (u64 off, u32 ln, f32 t, u16 H, u16 W,
// u8 C, the SHA-256 of the payload, d binary16 feature values); the
// SHA-256 of all payloads in index order (the global hash); the payloads.
// Record offsets count from the first byte after the global hash.
//
// Every writer gathers its records and payloads in memory, checks that
// every value fits its field, and only then writes the file: to a temporary
// file in the target's directory that is renamed over the target, so a
// failure never leaves a partial file and never destroys what the output
// path named (the source included).
#pragma once

#include <cstdint>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qv7/common/errors.h"

namespace qv7::media {

// A fixed little-endian field given too few bytes, or a value that does not
// fit its field.
class LayoutError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "struct.error"; }
};
// An optional outside facility is not part of this build.
class MissingModuleError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ModuleNotFoundError"; }
};

inline constexpr char MAGIC[] = "QV7VID01";  // 8 bytes, no terminator on disk
inline constexpr size_t RECORD_FIXED_SIZE = 21;
inline constexpr int FEATURE_DIM = 64;

// An H x W (shape of 2) or H x W x C (shape of 3) array of 8-bit samples,
// row-major. Other shapes exist only to be refused.
struct Frame {
  std::vector<size_t> shape;
  std::vector<uint8_t> data;

  size_t dims() const { return shape.size(); }
  size_t height() const { return shape.size() > 0 ? shape[0] : 0; }
  size_t width() const { return shape.size() > 1 ? shape[1] : 0; }
  size_t channels() const { return shape.size() == 3 ? shape[2] : 1; }
  bool operator==(const Frame&) const = default;
};

// The 8-bit frame of an array of any numeric element type, by a plain cast:
// integers keep their low 8 bits (300 -> 44, -1 -> 255), floating values
// are truncated toward zero and then keep their low 8 bits (NaN -> 0),
// bool gives 0/1. REQUIRES: the product of `shape` equals values.size().
template <class T>
Frame to_frame(std::span<const T> values, std::vector<size_t> shape) {
  Frame f;
  f.shape = std::move(shape);
  f.data.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      const double v = double(values[i]);
      if (!(v == v) || v >= 1e300 || v <= -1e300) {
        f.data[i] = 0;
      } else {
        const double r = std::fmod(std::trunc(v), 256.0);
        f.data[i] = uint8_t(int(r < 0 ? r + 256.0 : r) & 0xFF);
      }
    } else {
      f.data[i] = uint8_t(static_cast<uint64_t>(values[i]) & 0xFF);
    }
  }
  return f;
}

// One media index record as read.
struct Record {
  uint64_t off = 0;
  uint32_t ln = 0;
  double t = 0;  // the stored 32-bit value, exactly
  uint16_t H = 0, W = 0;
  uint8_t C = 0;
  std::string sha;         // 32 bytes (fewer only in a file cut short)
  std::vector<float> feat; // d values, each the exact stored binary16 value
};

// An open container: the file positioned at the payload area, owned here.
struct Index {
  std::FILE* file = nullptr;
  std::vector<Record> records;
  std::string global_hash;  // 32 bytes as read
  uint64_t payload_start = 0;
  double fps = 0;
  int feature_dim = 0;  // d of the header

  Index() = default;
  Index(Index&& o) noexcept { *this = std::move(o); }
  Index& operator=(Index&& o) noexcept;
  ~Index() { close(); }
  void close();
};

// Reads the header, every record and the global hash of `path`. Throws
// IOError when the file cannot be opened, ValueError "not an QV-7 media
// container" for another magic, LayoutError for a file that ends inside the
// header or a record's fixed part. Allocates only for bytes the file holds.
Index read_index(const std::string& path);
// The bytes of one payload (fewer when the file ends first). One seek, one
// read; checks nothing.
std::string read_payload(std::FILE* f, uint64_t payload_start, const Record& r);

// PNG payloads and perceptual features.
std::string png_encode(const Frame& fr);
// Grey, grey+alpha, RGB and RGBA images of 8 bits; palettes expand to RGB,
// low bit depths to 8 bits, 16-bit samples keep their high byte. Throws
// ValueError for bytes that are not a decodable PNG image.
Frame png_decode(const std::string& bytes);
// The 64 binary16 bit patterns of the 8 x 8 mean-free grey thumbnail.
std::vector<uint16_t> feature(const Frame& fr);
// binary16 conversions: round to nearest, ties to even; exact widening.
uint16_t float_to_half(float v);
float half_to_float(uint16_t h);

struct BuildResult {
  std::string path;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t payload_start = 0;
};

// Writes every frame as a PNG payload with its record.
BuildResult build(const std::vector<Frame>& frames, const std::string& out_path, double fps = 30.0);

struct Shape {
  double H = 0, W = 0, C = 1;
};
// Writes caller-supplied packets verbatim. `feats` (entry i: any number of
// values, cut or padded with zeros to 64) and `shapes` (entry i: H, W, C;
// empty means 0, 0, 1 for every packet) need an entry for every packet.
BuildResult build_payloads(const std::vector<std::string>& payloads, const std::string& out_path,
                           const std::optional<std::vector<std::vector<double>>>& feats = std::nullopt,
                           const std::vector<Shape>& shapes = {}, double fps = 30.0);

struct VerifyResult {
  bool ok = false;
  std::optional<size_t> bad;  // first frame whose payload fails its own digest
};
VerifyResult verify(const std::string& path);

struct InfoResult {
  uint64_t frames = 0;
  double fps = 0;
  std::optional<double> duration_s;  // absent (the integer 0) without frames
  std::string resolution;            // "WxH", "-" without frames
  uint64_t bytes = 0;
};
InfoResult info(const std::string& path);

// Frame sources: a ".y4m" name (any case) is read by the Y4M reader (luma
// planes, 2-D); any other by the video-file reader (H x W x 3 RGB frames),
// which needs the FFmpeg libraries in the build (MissingModuleError when
// absent). Frame i is kept when i % every == 0, at most max_frames frames.
std::vector<Frame> frames_from_video(const std::string& path, int64_t max_frames = 120, int64_t every = 1);
// Whether this build has the video-file reader.
bool have_video_reader();

// Index queries; none reads a payload.
std::vector<size_t> query_time(const std::string& path, double t0, double t1);
std::vector<std::pair<size_t, double>> query_similar(const std::string& path, int64_t ref_i, int64_t k = 5);
std::vector<size_t> scene_cuts(const std::string& path, double z = 2.5);
std::vector<size_t> query_motion(const std::string& path, double z = 1.0);
std::vector<std::pair<size_t, double>> search_by_image(const std::string& path, const Frame& query_img,
                                                       int64_t k = 5);
// L2 distance of two feature vectors, in single precision.
double feature_distance(const std::vector<float>& a, const std::vector<float>& b);

// One frame, its payload checked against its digest ("frame <i> integrity
// check failed"); the payload is written to `out_file` when it is given and
// not empty. Returns the decoded frame and the digest as lower-case hex.
std::pair<Frame, std::string> get(const std::string& path, int64_t i,
                                  const std::optional<std::string>& out_file = std::nullopt);

struct ClipResult {
  std::string path;
  uint64_t frames = 0;
  uint64_t bytes = 0;
};
// The chosen frames (negative indices count from the end, repeats allowed)
// copied into a new container; every copied payload is checked against its
// digest first.
ClipResult clip(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_path);

struct RedactResult {
  std::string path;
  uint64_t frames = 0;
  uint64_t redacted = 0;  // distinct values of `indices`
};
// A copy in which the frames named by `indices` (values outside 0..n-1
// name none) are black frames with an all-zero feature; every other payload
// is checked against its digest and copied.
RedactResult redact(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_path);

// An animated GIF (loop forever, 1000 / fps ms a frame) of the chosen
// frames. Writes nothing for an empty list.
std::string export_gif(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_gif,
                       double fps = 10);

// The `qv7 media` command: the words after "media"; returns 0 or 2. Errors
// of the operations are not caught.
int cli(const std::vector<std::string>& argv);

}  // namespace qv7::media
