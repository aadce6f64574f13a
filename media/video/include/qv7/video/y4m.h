// The video codec's Y4M (YUV4MPEG2) reader: the luma plane of every frame.
//
// The stream header is the first line; its W and H tokens (a token that
// begins with the letter, the last one winning) give the frame size, and
// its C token the colour space, which fixes how many chroma bytes follow
// each luma plane: 4:2:0 (C420, C420jpeg, C420paldv, C420mpeg2, and the
// default without a C token) 2 x ceil(W/2) x ceil(H/2); 4:1:1 2 x ceil(W/4)
// x H; 4:2:2 2 x ceil(W/2) x H; 4:4:4 2 x W x H; 4:4:4 with alpha 3 x W x H;
// mono none. Every frame must begin with a "FRAME" line (parameters after
// a space are ignored) and be complete. Only 8-bit samples are read.
#pragma once

#include <string>
#include <vector>

#include "qv7/video/frame.h"

namespace qv7::video {

// Frames in file order (possibly none).
// Errors: IOError when the file cannot be opened or read; TypeError when
// the header lacks a W or an H token; ValueError for a W or H that is not a
// non-negative integer, a colour space this reader does not know (other bit
// depths included), a header with no end of line, a frame without its
// FRAME marker, or a frame cut short (naming the frame).
std::vector<Frame> _read_y4m(const std::string& path);

}  // namespace qv7::video
