// The two frame predictors of the video codec.
//
// Gradient (intra): each sample is predicted as left + up - upper-left, a
// neighbour outside the frame counting as 0; _grad_inv undoes _grad_fwd
// exactly for every frame (two passes of running sums, wrapping).
//
// Block motion (inter): the frame is cut into a grid of block x block blocks
// anchored at the top-left; every block takes the shift (dy, dx) of the
// previous frame with the smallest sum of absolute differences, among the
// whole-grid shifts 0 <= dy, dx <= search that keep the grid inside the
// frame (tried dy-major, a later shift winning only when strictly better).
// Samples outside the grid keep the previous frame's values. The vector
// list holds dy, dx per block in raster order.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "qv7/video/frame.h"

namespace qv7::video {

inline constexpr int64_t BLOCK = 16;
inline constexpr int64_t SEARCH = 4;

Frame _grad_fwd(const Frame& x);
Frame _grad_inv(const Frame& r);
// _grad_inv rebuilding `r` where it stands.
void grad_inv_in_place(Frame& r);

// (prediction of `cur` from `prev`, its motion-vector list). REQUIRES
// nothing: a block size below 1 or a frame smaller than one block is an
// IndexError, frames of different shapes a ValueError.
std::pair<Frame, std::vector<int64_t>> _motion_predict(const Frame& cur, const Frame& prev, int64_t block = BLOCK,
                                                       int64_t search = SEARCH);

// prediction(prev, mvs) + residual. Entries of `mvs` beyond the
// 2 x blocks the grid has are ignored; fewer is an IndexError. A vector
// whose source block does not lie wholly inside `prev` is a ValueError (it
// can only come from damaged data), as is a residual of another shape.
Frame _motion_reconstruct(const Frame& prev, std::span<const int64_t> mvs, const Frame& residual,
                          int64_t block = BLOCK);
// The same, adding the prediction to `residual` where it stands.
void motion_reconstruct_in_place(const Frame& prev, std::span<const int64_t> mvs, Frame& residual,
                                 int64_t block = BLOCK);

}  // namespace qv7::video
