// The video container and its encoder and decoder.
//
// Layout (little-endian, no padding):
//   "QV7V" | version u8 (1) | n u32 | H u32 | W u32 | residual back-end u8 |
//   motion back-end u8 | n mode bytes | mlen u32 | motion stream |
//   rlen u32 | residual stream | SHA-256 of the frames (32 bytes)
// The header names the residual stream's back-end first, while the bodies
// come motion first. Mode bytes: M_RAW (the residual is the frame),
// M_INTRA (gradient residual), M_INTER (frame minus its block-motion
// prediction from the previous frame); the decoder takes 2..255 as inter.
// The residual stream is the zig-zag varint sequence of n x H x W
// residuals in frame order; the motion stream holds each inter frame's
// vector list, one after another; an empty stream is stored with id 0.
// The digest covers every sample of every frame as a signed 32-bit
// little-endian integer (its low 32 bits), which is why the encoder takes
// only samples inside that range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/video/frame.h"

namespace qv7::video {

inline constexpr std::string_view MAGIC{"QV7V", 4};
inline constexpr uint8_t VERSION = 1;
inline constexpr uint8_t M_RAW = 0;
inline constexpr uint8_t M_INTRA = 1;
inline constexpr uint8_t M_INTER = 2;

// Bytes before the mode bytes.
inline constexpr size_t HEADER_SIZE = 19;

// The whole container of `frames`. Every frame is coded by the cheapest of
// raw, intra and (from the second frame on, when H and W are at least
// BLOCK) inter, by the sum of absolute residuals plus 2 per motion-vector
// entry; ties go to the earlier mode.
// Errors: IndexError for no frames; ValueError for a frame whose shape
// differs from the first one's or a sample outside the signed 32-bit range
// (both named by frame index); LayoutError when n, H, W or a stream length
// does not fit in 32 bits.
std::string encode_frames(const std::vector<Frame>& frames);

struct DecodeLimits {
  // Largest decompressed size of either stream, in bytes.
  uint64_t max_stream_bytes = uint64_t{1} << 34;
};

// The frames of a container, after their digest matched the trailer.
// The decoder follows the writer field by field and tolerates what the
// writer never produces but cannot harm: any version byte, bytes after the
// trailer, surplus stream values, any back-end id on an empty stream.
// Before anything large is allocated it refuses what the container cannot
// hold: n beyond the mode bytes present (LayoutError), a residual stream
// with fewer bytes than n x H x W values (IndexError; each value takes at
// least one byte, so an empty residual stream holds no value at all), a
// stream that decompresses beyond ten bytes per value its frames can use
// or beyond `limits` (QV7Error).
// Other errors: AssertionError "not an QV7V container"; LayoutError for a
// header or length field cut short; KeyError for an unknown back-end id;
// the back-end's error for a damaged stream; IndexError when a stream runs
// out; OverflowError for a value of 2^64 or more; ValueError for a motion
// vector pointing outside the previous frame; AttributeError for a first
// frame marked inter; ValueError "integrity check failed (QV7V trailer
// mismatch)".
std::vector<Frame> decode_frames(std::string_view blob, const DecodeLimits& limits = {});

// The SHA-256 the trailer holds for `frames`.
std::string frames_digest(const std::vector<Frame>& frames);

}  // namespace qv7::video
