/*
 * Predicts frames from their own neighbours or from the previous frame, and undoes both
 * predictions exactly. The gradient pair turns samples into differences and back by running sums.
 * The motion pair searches shifts of a block grid over the previous frame, then rebuilds the same
 * prediction from the vectors and adds the residual. Sums and differences wrap at 64 bits, so the
 * inverse steps recover the input even after an overflow. Motion reconstruction needs the previous
 * frame in its finished form.
 */
#include "qv7/video/predict.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace qv7::video {

// Each residual is the sample minus left minus up plus up-left, with neighbours outside the frame
// left out. Rows 10 12 and 11 14 give 10 2 and 1 1, the last from 14 - 11 - 12 + 10.
Frame _grad_fwd(const Frame& x) {
  Frame r(x.rows, x.cols);
  const size_t w = x.cols;
  if (r.px.empty()) return r;  // no sample, however many rows
  for (size_t i = 0; i < x.rows; ++i) {
    const int64_t* cur = x.px.data() + i * w;
    const int64_t* up = i ? cur - w : nullptr;
    int64_t* out = r.px.data() + i * w;
    for (size_t j = 0; j < w; ++j) {
      // Unsigned arithmetic makes wrapping well defined, where signed overflow would not be.
      uint64_t v = uint64_t(cur[j]);
      if (j) v -= uint64_t(cur[j - 1]);
      if (up) {
        v -= uint64_t(up[j]);
        if (j) v += uint64_t(up[j - 1]);
      }
      out[j] = int64_t(v);
    }
  }
  return r;
}

// Sums along each row, then down each column. Residuals 10 2 and 1 1 become 10 12 and 1 2, then 10
// 12 and 11 14.
void grad_inv_in_place(Frame& r) {
  const size_t w = r.cols;
  if (r.px.empty()) return;
  for (size_t i = 0; i < r.rows; ++i) {
    int64_t* row = r.px.data() + i * w;
    for (size_t j = 1; j < w; ++j) row[j] = wrap_add(row[j], row[j - 1]);
  }
  // Goes from top to bottom, because each row adds the already finished row above it.
  for (size_t i = 1; i < r.rows; ++i) {
    int64_t* row = r.px.data() + i * w;
    const int64_t* up = row - w;
    for (size_t j = 0; j < w; ++j) row[j] = wrap_add(row[j], up[j]);
  }
}

Frame _grad_inv(const Frame& r) {
  Frame out = r;
  grad_inv_in_place(out);
  return out;
}

namespace {

void require_same_shape(const Frame& a, const Frame& b, const char* what) {
  if (a.rows != b.rows || a.cols != b.cols)
    throw ValueError(std::string(what) + " of shape " + shape_text(a.rows, a.cols) + " does not match the frame " +
                     shape_text(b.rows, b.cols));
}

// Copies block (by, bx) of `src`, moved by (dy, dx), into `dst`.
void copy_block(const Frame& src, Frame& dst, size_t b, size_t by, size_t bx, size_t sy, size_t sx) {
  for (size_t r = 0; r < b; ++r)
    std::memcpy(dst.px.data() + (by * b + r) * dst.cols + bx * b, src.px.data() + (sy + r) * src.cols + sx,
                b * sizeof(int64_t));
}

}  // namespace

// Tries each shift for the whole grid at once and lets every block keep its own best. Returns the
// prediction and one (dy, dx) pair per block, row by row.
std::pair<Frame, std::vector<int64_t>> _motion_predict(const Frame& cur, const Frame& prev, int64_t block,
                                                       int64_t search) {
  require_same_shape(prev, cur, "reference frame");
  if (block < 1) throw ValueError("block size must be at least 1");
  const size_t b = size_t(block);
  const size_t H = cur.rows, W = cur.cols;
  const size_t nby = H / b, nbx = W / b;
  if (nby == 0 || nbx == 0) throw IndexError("frame " + shape_text(H, W) + " is smaller than one block");
  const size_t Hc = nby * b, Wc = nbx * b;

  std::vector<int64_t> best(nby * nbx, std::numeric_limits<int64_t>::max());
  std::vector<int64_t> bmv(nby * nbx * 2, 0);
  std::vector<uint64_t> sad(nby * nbx);
  // The grid shifted by (dy, dx) stays inside the frame only for these.
  const int64_t max_dy = std::min<int64_t>(search, int64_t(H - Hc));
  const int64_t max_dx = std::min<int64_t>(search, int64_t(W - Wc));
  for (int64_t dy = 0; dy <= max_dy; ++dy) {
    for (int64_t dx = 0; dx <= max_dx; ++dx) {
      std::fill(sad.begin(), sad.end(), 0);
      for (size_t r = 0; r < Hc; ++r) {
        const int64_t* c = cur.px.data() + r * W;
        const int64_t* p = prev.px.data() + (r + size_t(dy)) * W + size_t(dx);
        uint64_t* s = sad.data() + (r / b) * nbx;
        for (size_t bx = 0; bx < nbx; ++bx) {
          uint64_t acc = 0;
          const size_t c0 = bx * b;
          for (size_t k = 0; k < b; ++k) acc += uint64_t(wrap_abs(wrap_sub(c[c0 + k], p[c0 + k])));
          s[bx] += acc;
        }
      }
      for (size_t i = 0; i < sad.size(); ++i) {
        // Strictly smaller, so the first shift tried wins a tie and an unchanged block keeps (0,
        // 0).
        if (int64_t(sad[i]) < best[i]) {
          best[i] = int64_t(sad[i]);
          bmv[2 * i] = dy;
          bmv[2 * i + 1] = dx;
        }
      }
    }
  }

  // Samples outside the block grid are predicted by the same position in the previous frame.
  Frame pred = prev;
  for (size_t by = 0; by < nby; ++by)
    for (size_t bx = 0; bx < nbx; ++bx) {
      const size_t i = by * nbx + bx;
      copy_block(prev, pred, b, by, bx, by * b + size_t(bmv[2 * i]), bx * b + size_t(bmv[2 * i + 1]));
    }
  return {std::move(pred), std::move(bmv)};
}

// Turns `residual` into the finished frame. Unlike the search, it also accepts negative vectors,
// provided the source block stays inside the frame.
void motion_reconstruct_in_place(const Frame& prev, std::span<const int64_t> mvs, Frame& residual, int64_t block) {
  require_same_shape(residual, prev, "residual");
  if (block < 1) throw ValueError("block size must be at least 1");
  const size_t b = size_t(block);
  const size_t H = prev.rows, W = prev.cols;
  const size_t nby = H / b, nbx = W / b;
  // Runs before the vectors are indexed; surplus vectors are ignored.
  if (mvs.size() / 2 < nby * nbx) throw IndexError("index out of range");

  // Start from the previous frame everywhere (the strip outside the grid
  // keeps it), then lay each block's source over it.
  Frame pred = prev;
  for (size_t by = 0; nbx && by < nby; ++by)
    for (size_t bx = 0; bx < nbx; ++bx) {
      const size_t k = 2 * (by * nbx + bx);
      const int64_t dy = mvs[k], dx = mvs[k + 1];
      // The source block must lie wholly inside the frame; the bounds are
      // compared without forming a sum that could overflow.
      const int64_t y0 = int64_t(by * b), x0 = int64_t(bx * b);
      // With 40 rows, a block of 16 and y0 = 16, dy may run from -16 to 8. The loop runs only when
      // a block fits, so H - b and W - b cannot wrap.
      const bool inside = dy >= -y0 && dy <= int64_t(H - b) - y0 && dx >= -x0 && dx <= int64_t(W - b) - x0;
      if (!inside)
        throw ValueError("motion vector (" + std::to_string(dy) + ", " + std::to_string(dx) + ") of block (" +
                         std::to_string(by) + ", " + std::to_string(bx) + ") points outside the previous frame");
      copy_block(prev, pred, b, by, bx, size_t(y0 + dy), size_t(x0 + dx));
    }
  // Undoes the encoder's wrapping subtraction, including at samples outside the grid.
  for (size_t i = 0; i < residual.px.size(); ++i) residual.px[i] = wrap_add(residual.px[i], pred.px[i]);
}

Frame _motion_reconstruct(const Frame& prev, std::span<const int64_t> mvs, const Frame& residual, int64_t block) {
  Frame out = residual;
  motion_reconstruct_in_place(prev, mvs, out, block);
  return out;
}

}  // namespace qv7::video
