// The command line of the video codec: compress a Y4M file or a 3-D NPY
// array into a video container, decompress one into an NPY array, verify
// one. Used by the qv7_video program and by `qv7 video`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qv7/video/frame.h"

namespace qv7::video {

// The usage text, as printed (it ends with a line break; printing adds
// one more).
extern const char* const USAGE;

// The frames of a file: a path ending in ".y4m" is read as Y4M, anything
// else as an NPY array of shape frames x H x W (another number of
// dimensions is the ValueError "expect .y4m or a 3-D .npy (frames x H x W)").
std::vector<Frame> _load(const std::string& path);

// Runs one command: `argv` holds the words after the program (or
// subcommand) name; without it the process's own arguments after the
// program name are used. Returns 0, or 1 for an unknown operation word
// (the usage text is printed for that and for no word at all). Errors
// (missing words are an IndexError) are not caught.
int main(const std::optional<std::vector<std::string>>& argv = std::nullopt);

}  // namespace qv7::video
