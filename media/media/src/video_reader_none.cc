/*
 * Takes the place of the video-file reader in builds without FFmpeg: it reports none, and opening
 * throws.
 */
#include "video_reader.h"

namespace qv7::media {

bool have_video_reader() { return false; }

namespace detail {

std::unique_ptr<VideoReader> open_video(const std::string&) {
  throw MissingModuleError(
      "No module named 'video reader': this build of the media library reads only .y4m files (it was built without "
      "the FFmpeg libraries)");
}

}  // namespace detail
}  // namespace qv7::media
