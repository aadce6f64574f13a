// Frame sources: the Y4M reader of this library, and the video-file reader
// (FFmpeg's libraries) when the build has it.
#include <algorithm>
#include <cctype>

#include "qv7/media/media.h"
#include "qv7/media/y4m.h"
#include "video_reader.h"

namespace qv7::media {
namespace {

bool is_y4m_name(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".y4m";
}

// Frame i is kept when i % every == 0, with the remainder taking the
// divisor's sign; a negative stride keeps what its absolute value keeps.
bool kept(uint64_t i, int64_t every) {
  if (every == 0) throw ZeroDivisionError("integer division or modulo by zero");
  const uint64_t m = every < 0 ? uint64_t(0) - uint64_t(every) : uint64_t(every);
  return i % m == 0;
}

}  // namespace

std::vector<Frame> frames_from_video(const std::string& path, int64_t max_frames, int64_t every) {
  std::vector<Frame> out;
  if (is_y4m_name(path)) {
    // Y4M sources are thinned by the stride as well: frame i is kept when
    // the video-file branch would keep it.
    Y4MReader rd(path);
    const auto& fmt = rd.format();
    if (max_frames <= 0) return out;
    if (every == 0) kept(0, every);
    std::string luma;
    for (uint64_t i = 0; int64_t(out.size()) < max_frames; ++i) {
      if (!kept(i, every)) {
        if (!rd.skip()) break;
        continue;
      }
      if (!rd.next(luma)) break;
      Frame f;
      f.shape = {size_t(fmt.height), size_t(fmt.width)};
      f.data.assign(luma.begin(), luma.end());
      out.push_back(std::move(f));
    }
    return out;
  }
  std::unique_ptr<detail::VideoReader> rd = detail::open_video(path);
  for (uint64_t i = 0;; ++i) {
    Frame f;
    if (!rd->next(f)) break;
    if (kept(i, every)) {
      if (f.dims() == 3 && f.channels() > 3) {
        const size_t c = f.channels(), n = f.height() * f.width();
        std::vector<uint8_t> cut(n * 3);
        for (size_t k = 0; k < n; ++k)
          for (size_t ch = 0; ch < 3; ++ch) cut[3 * k + ch] = f.data[c * k + ch];
        f.data = std::move(cut);
        f.shape[2] = 3;
      }
      out.push_back(std::move(f));
    }
    if (int64_t(out.size()) >= max_frames) break;
  }
  return out;
}

}  // namespace qv7::media
