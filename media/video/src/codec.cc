/*
 * Packs equally sized frames into one container and restores them exactly. For each frame the
 * encoder compares the absolute sums of the raw samples, the gradient residual and the motion
 * residual, and appends the cheapest as varints to one residual stream, with motion vectors in a
 * second stream. Both streams are compressed once, after the last frame, and a SHA-256 of the
 * samples closes the container. The decoder reads the residuals first, then undoes the prediction
 * in frame order, because a motion-coded frame needs its finished predecessor. It returns frames
 * only when their digest equals the stored one.
 */
#include "qv7/video/codec.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "qv7/video/backends.h"
#include "qv7/video/predict.h"
#include "qv7/video/varint.h"

namespace qv7::video {

std::string shape_text(size_t rows, size_t cols) {
  return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

namespace {

constexpr uint64_t kU32Max = 0xFFFFFFFFu;

// Appends v as four little-endian bytes, so 300 becomes 2C 01 00 00. A value above 32 bits throws,
// with `what` naming the field, instead of being cut.
void put_u32(std::string& out, uint64_t v, const char* what) {
  if (v > kU32Max) throw LayoutError(std::string(what) + " " + std::to_string(v) + " does not fit in 32 bits");
  const char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
  out.append(b, 4);
}

uint32_t get_u32(std::string_view blob, size_t off) {
  // Testing the offset first keeps the subtraction from wrapping when off lies past the end.
  if (off > blob.size() || blob.size() - off < 4) throw LayoutError("unpack requires a buffer of 4 bytes");
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data()) + off;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Sum of absolute values, wrapping like every other sum of the codec.
int64_t abs_sum(const std::vector<int64_t>& v) {
  uint64_t s = 0;
  for (int64_t x : v) s += uint64_t(wrap_abs(x));
  return int64_t(s);
}

// Owns one OpenSSL digest context and frees it on every exit path. Call update as often as needed,
// then finish once; a failing OpenSSL call surfaces as std::bad_alloc.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  void update(const void* data, size_t n) {
    if (EVP_DigestUpdate(ctx_.get(), data, n) != 1) throw std::bad_alloc();
  }
  std::string finish() {
    unsigned char md[32];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1 || len != 32) throw std::bad_alloc();
    return std::string(reinterpret_cast<char*>(md), 32);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Frames at most this large are coded; the residual stream itself must
// also fit the 32-bit length field once compressed.
void check_input(const std::vector<Frame>& frames) {
  if (frames.empty()) throw IndexError("list index out of range");
  const size_t H = frames[0].rows, W = frames[0].cols;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    if (f.rows != H || f.cols != W)
      throw ValueError("frame " + std::to_string(i) + " has shape " + shape_text(f.rows, f.cols) +
                       ", unlike the first frame's " + shape_text(H, W));
    if (f.px.size() != H * W) throw ValueError("frame " + std::to_string(i) + " holds the wrong number of samples");
    // The digest hashes the low 32 bits of a sample, so a wider value would not be fully covered
    // by it; such input is refused here.
    for (int64_t v : f.px)
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw ValueError("frame " + std::to_string(i) + " holds the sample " + std::to_string(v) +
                         ", outside the signed 32-bit range the integrity trailer covers");
  }
}

}  // namespace

// Hashes the samples in frame and row order as four little-endian bytes each, so -1 enters as FF
// FF FF FF. Encoder and decoder must both use this form, or the trailers stop matching.
std::string frames_digest(const std::vector<Frame>& frames) {
  Sha256 sha;
  constexpr size_t kChunk = 16384;
  unsigned char buf[kChunk * 4];
  for (const Frame& f : frames) {
    size_t k = 0;
    for (int64_t v : f.px) {
      const uint32_t u = uint32_t(uint64_t(v));
      buf[4 * k] = u & 0xFF;
      buf[4 * k + 1] = (u >> 8) & 0xFF;
      buf[4 * k + 2] = (u >> 16) & 0xFF;
      buf[4 * k + 3] = u >> 24;
      if (++k == kChunk) {
        sha.update(buf, sizeof buf);
        k = 0;
      }
    }
    // The rest of each frame is flushed here. Where the updates are split does not change the
    // digest.
    if (k) sha.update(buf, 4 * k);
  }
  return sha.finish();
}

std::string encode_frames(const std::vector<Frame>& frames) {
  check_input(frames);
  const size_t n = frames.size();
  const size_t H = frames[0].rows, W = frames[0].cols;
  // Fail on fields that cannot be written before any coding work.
  std::string header(MAGIC);
  header.push_back(char(VERSION));
  put_u32(header, n, "frame count");
  put_u32(header, H, "frame height");
  put_u32(header, W, "frame width");

  std::string modes, motion, resid;
  // A varint takes at least one byte, so this is a lower estimate; the cap of 1 GiB limits the
  // up-front reservation and the string still grows past it.
  resid.reserve(std::min<size_t>(n * H * W + 64, size_t{1} << 30));
  const Frame* prev = nullptr;
  for (const Frame& f : frames) {
    // Raw is the starting choice and later candidates must be strictly cheaper, so a tie goes to
    // raw before intra and to intra before inter.
    uint8_t mode = M_RAW;
    int64_t cost = abs_sum(f.px);
    Frame intra = _grad_fwd(f);
    const int64_t intra_cost = abs_sum(intra.px);
    const Frame* winner = &f;
    if (intra_cost < cost) {
      mode = M_INTRA;
      cost = intra_cost;
      winner = &intra;
    }
    Frame inter;
    std::vector<int64_t> mvs;
    // The first frame has no reference, and _motion_predict throws on a frame smaller than one
    // block, so both cases skip the motion candidate.
    if (prev && H >= size_t(BLOCK) && W >= size_t(BLOCK)) {
      auto [pred, vecs] = _motion_predict(f, *prev);
      inter = Frame(H, W);
      for (size_t i = 0; i < f.px.size(); ++i) inter.px[i] = wrap_sub(f.px[i], pred.px[i]);
      // Vectors cost stream space too, so 2 is added per component: 8 blocks give 16 components
      // and add 32 to the sum.
      const int64_t inter_cost = wrap_add(abs_sum(inter.px), int64_t(2 * uint64_t(vecs.size())));
      if (inter_cost < cost) {
        mode = M_INTER;
        winner = &inter;
        mvs = std::move(vecs);
      }
    }
    modes.push_back(char(mode));
    if (mode == M_INTER) append_varints(motion, mvs);
    append_varints(resid, winner->px);
    // The original frame serves as the reference because lossless decoding gives the decoder the
    // same samples.
    prev = &f;
  }

  auto [rc, rcomp] = best_codec(resid);
  // Releases the uncompressed residuals before the motion stream is compressed and the output is
  // built.
  resid = std::string();
  auto [mc, mcomp] = best_codec(motion);
  std::string out = std::move(header);
  out.reserve(out.size() + 2 + n + 8 + mcomp.size() + rcomp.size() + 32);
  out.push_back(char(rc));
  out.push_back(char(mc));
  out += modes;
  // The stored order is mode bytes, motion length and stream, residual length and stream, digest.
  // decode_frames walks the same order, so the two must change together.
  put_u32(out, mcomp.size(), "motion stream length");
  out += mcomp;
  put_u32(out, rcomp.size(), "residual stream length");
  out += rcomp;
  out += frames_digest(frames);
  return out;
}

// Parses the container, bounds both decompressions, rebuilds the frames in place and checks the
// digest last. Malformed input throws, and no partly decoded frames are returned.
std::vector<Frame> decode_frames(std::string_view blob, const DecodeLimits& limits) {
  if (blob.size() < 4 || blob.substr(0, 4) != MAGIC) throw AssertionError("not an QV7V container");
  if (blob.size() < HEADER_SIZE) throw LayoutError("unpack requires a buffer of 15 bytes");
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  const uint64_t n = get_u32(blob, 5), H = get_u32(blob, 9), W = get_u32(blob, 13);
  const int rc = p[17], mc = p[18];

  // The mode bytes and both length fields must be there (n is then bounded
  // by the size of the container); stream bodies and the trailer may be cut
  // short, which the digest check rejects.
  size_t off = HEADER_SIZE;
  if (blob.size() - off < n) throw LayoutError("unpack requires a buffer of 4 bytes");
  const std::string_view methods = blob.substr(off, size_t(n));
  off += size_t(n);
  const uint64_t mlen = get_u32(blob, off);
  off += 4;
  // substr cuts a length that runs past the end, and the next line then rejects it; for the
  // residual stream below, the cut leaves too little for a full digest.
  const std::string_view mcomp = blob.substr(off, size_t(mlen));
  if (mlen > blob.size() - off) throw LayoutError("unpack requires a buffer of 4 bytes");
  off += size_t(mlen);
  const uint64_t rlen = get_u32(blob, off);
  off += 4;
  const std::string_view rcomp = blob.substr(off, size_t(rlen));
  off += rcomp.size();
  const std::string_view digest = blob.substr(off, 32);

  // What the frames can use: each value takes at most ten bytes of a
  // stream, and at least one.
  const unsigned __int128 samples = (unsigned __int128)n * H * W;
  const uint64_t nblocks = (H / uint64_t(BLOCK)) * (W / uint64_t(BLOCK));
  // The rebuild loop takes a mode other than raw or intra as motion-coded, so the bytes above
  // M_INTER are counted too.
  const uint64_t inter_frames = uint64_t(std::count_if(methods.begin(), methods.end(),
                                                       [](char m) { return uint8_t(m) >= M_INTER; }));
  const unsigned __int128 motion_values = (unsigned __int128)inter_frames * nblocks * 2;
  // Two 16 x 16 frames hold 512 samples and so allow 5120 bytes, unless limits.max_stream_bytes is
  // smaller.
  auto cap_for = [&](unsigned __int128 values) {
    const unsigned __int128 bytes = values * 10;
    return bytes < limits.max_stream_bytes ? uint64_t(bytes) : limits.max_stream_bytes;
  };

  std::string mv_blob, resid_blob;
  if (!mcomp.empty()) mv_blob = codec_of(mc).decompress(mcomp, cap_for(motion_values));
  if (!rcomp.empty()) resid_blob = codec_of(rc).decompress(rcomp, cap_for(samples));
  // Each value needs at least one byte, so an impossible frame size fails here before the sample
  // buffers are allocated.
  if (samples > resid_blob.size())
    throw IndexError("the residual stream holds fewer than the " + std::to_string(uint64_t(n)) + " x " +
                     std::to_string(H) + " x " + std::to_string(W) + " values of its frames");

  std::vector<Frame> frames(static_cast<size_t>(n));
  size_t pos = 0;
  for (auto& f : frames) {
    f = Frame(size_t(H), size_t(W));
    // The frames hold residuals at this point; pos carries on from one frame to the next because
    // the stream has no separators.
    pos = read_varints(resid_blob, f.px.size(), pos, f.px.data());
  }
  resid_blob = std::string();

  // Inter frames exist only where n x H x W values were read, which bounds
  // the grid.
  std::vector<int64_t> mvs(inter_frames ? size_t(nblocks) * 2 : 0);
  size_t mpos = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const uint8_t m = uint8_t(methods[i]);
    // A raw residual is the frame itself, so nothing has to be undone.
    if (m == M_RAW) continue;
    if (m == M_INTRA) {
      grad_inv_in_place(frames[i]);
      continue;
    }
    // Only motion-coded frames own vectors, so mpos moves just for them; the buffer is reused from
    // frame to frame.
    mpos = read_varints(mv_blob, mvs.size(), mpos, mvs.data());
    if (i == 0) throw AttributeError("frame 0 is marked motion-compensated but has no frame before it");
    motion_reconstruct_in_place(frames[i - 1], mvs, frames[i]);
  }

  if (frames_digest(frames) != digest) throw ValueError("integrity check failed (QV7V trailer mismatch)");
  return frames;
}

}  // namespace qv7::video
