// The video-file frame reader: decodes a video file (MP4, AVI, MKV and
// whatever else the FFmpeg libraries of the build read) one frame at a
// time, as H x W x 3 RGB frames.
#pragma once

#include <memory>
#include <string>

#include "qv7/media/media.h"

namespace qv7::media::detail {

class VideoReader {
 public:
  virtual ~VideoReader() = default;
  // The next decoded frame; false at the end of the file.
  virtual bool next(Frame& out) = 0;
};

// Throws MissingModuleError when the build has no video-file reader,
// ValueError when the file cannot be opened or decoded.
std::unique_ptr<VideoReader> open_video(const std::string& path);

}  // namespace qv7::media::detail
