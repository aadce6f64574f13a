// Reader of raw YUV4MPEG2 (Y4M) video files: the stream header, then one
// "FRAME" marker line and the planes of each frame.
//
// Only 8-bit colour spaces are read. The frame size comes from the stream
// header's W, H and C tokens: the luma plane is W x H bytes, the chroma
// planes follow the colour space (4:2:0 two planes of ceil(W/2) x ceil(H/2),
// 4:2:2 two of ceil(W/2) x H, 4:1:1 two of ceil(W/4) x H, 4:4:4 two of
// W x H, 4:4:4 with alpha three of W x H, mono none). A header without a C
// token is 4:2:0. Any other colour space, a frame that does not start with
// its marker, and a frame cut short by the end of the file are refused, so
// a reader never hands out bytes of the wrong plane.
//
// Sizes are checked before anything is allocated: a frame larger than what
// is left of a regular file is refused before its buffer exists, and input
// that cannot be sized (a pipe) is read in bounded pieces.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "qv7/common/errors.h"

namespace qv7::media {

// A header the reader cannot use (no W or H token, a malformed or
// non-positive size, an unknown colour space).
class Y4MHeaderError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The file ends inside a frame (its marker line or its planes).
class Y4MTruncated : public ValueError {
 public:
  using ValueError::ValueError;
};

struct Y4MFormat {
  int64_t width = 0;        // W, columns of the luma plane
  int64_t height = 0;       // H, rows of the luma plane
  std::string colour;       // the C token's value ("420jpeg", "mono", ...); "420jpeg" when absent
  uint64_t luma_bytes = 0;  // W x H
  uint64_t chroma_bytes = 0;  // every plane after the luma plane, together
  uint64_t frame_bytes() const { return luma_bytes + chroma_bytes; }
};

// Parses a stream header line (without its LF). Tokens are separated by
// blanks; only tokens that begin with W, H or C are read (the signature
// word, frame rate, interlacing, aspect and comments are not). W and H must be
// positive decimal integers of at most 2^31 - 1 with a frame size that fits
// in 64 bits. A later W, H or C token replaces an earlier one; comment (X)
// and other tokens are ignored. Throws Y4MHeaderError.
Y4MFormat parse_y4m_header(std::string_view line);

// Sequential reader over one Y4M file.
class Y4MReader {
 public:
  // Opens `path` and reads its stream header. Throws IOError when the file
  // cannot be opened, Y4MHeaderError for a bad header (a file without any
  // LF has no header).
  explicit Y4MReader(const std::string& path);
  ~Y4MReader();
  Y4MReader(const Y4MReader&) = delete;
  Y4MReader& operator=(const Y4MReader&) = delete;

  const Y4MFormat& format() const { return format_; }

  // Reads the next frame's luma plane into `luma` (W x H bytes, row-major)
  // and skips its other planes. Returns false, leaving `luma` alone, at the
  // end of the file between frames. Throws ValueError when the next bytes
  // are not a frame marker line, Y4MTruncated when the file ends inside the
  // frame.
  bool next(std::string& luma);
  // Skips the next frame entirely (marker checked, planes not kept).
  // Returns false at the end of the file between frames.
  bool skip();
  // Number of frames read or skipped so far.
  uint64_t frames() const { return frames_; }

 private:
  bool read_marker();
  void read_exact(std::string* into, uint64_t n, const char* what);

  std::FILE* f_ = nullptr;
  std::string path_;
  Y4MFormat format_;
  int64_t remaining_ = -1;  // bytes left in a regular file; -1 when unknown
  uint64_t frames_ = 0;
};

}  // namespace qv7::media
