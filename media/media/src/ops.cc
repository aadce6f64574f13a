// Building, verifying, querying and the actions on a media container.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "format_internal.h"
#include "image_internal.h"
#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/media/media.h"

namespace qv7::media {

using detail::OutRecord;

namespace {

// Writes a built container and says what was written.
BuildResult write_built(const std::string& out_path, double fps, const std::vector<OutRecord>& recs,
                        detail::RunningHash& all, const std::string& body) {
  // The digest is taken after the caller's last update, so it covers every payload in body, and
  // write_container fills payload_start through the pointer.
  BuildResult res;
  res.path = out_path;
  res.frames = recs.size();
  res.bytes = detail::write_container(out_path, fps, recs, all.digest(), body, &res.payload_start);
  return res;
}

}  // namespace

// Encodes each frame as PNG and gathers the packets in one in-memory body, with a record beside
// each. The file is written only after the loop, so a frame that throws leaves out_path untouched.
BuildResult build(const std::vector<Frame>& frames, const std::string& out_path, double fps) {
  std::string body;
  detail::RunningHash all;
  std::vector<OutRecord> recs;
  for (const Frame& fr : frames) {
    // One record is pushed per finished frame, so recs.size() is the index of the current frame
    // here and in the timestamp below.
    if (fr.dims() < 2) throw ValueError("frame " + std::to_string(recs.size()) + " has fewer than two dimensions");
    // A frame whose shape cannot be recorded is refused before it is encoded.
    if (fr.height() > 65535 || fr.width() > 65535 || (fr.dims() > 2 && fr.channels() > 255))
      throw LayoutError("frame " + std::to_string(recs.size()) + ": shape " + std::to_string(fr.height()) + " x " +
                        std::to_string(fr.width()) + " x " + std::to_string(fr.channels()) +
                        " does not fit the record (H, W <= 65535, C <= 255)");
    OutRecord r;
    r.H = int64_t(std::min<size_t>(fr.height(), size_t(INT64_MAX)));
    r.W = int64_t(std::min<size_t>(fr.width(), size_t(INT64_MAX)));
    r.C = fr.dims() == 2 ? 1 : int64_t(std::min<size_t>(fr.channels(), size_t(INT64_MAX)));
    const std::string pkt = png_encode(fr);
    // Tested inside the loop, so an empty frame list does not raise this error for a zero rate.
    if (fps == 0) throw ZeroDivisionError("float division by zero");
    // Offsets count from the start of body and must be taken before the packet is appended:
    // packets of 100 and 50 bytes get offsets 0 and 100.
    r.off = body.size();
    r.ln = pkt.size();
    // At 25 frames a second the third frame gets 2 / 25 = 0.08 seconds.
    r.t = double(recs.size()) / fps;
    r.sha = detail::sha256(pkt);
    r.feat = feature(fr);
    body += pkt;
    // The running hash takes packets in body order, the same order in which verify() feeds them
    // back.
    all.update(pkt);
    recs.push_back(std::move(r));
  }
  return write_built(out_path, fps, recs, all, body);
}

// Stores ready-made packets as they come, without decoding them. An empty shapes list means that
// no shapes were given and records 0 x 0 x 1. A list that is too short raises IndexError at the
// first packet without an entry, while surplus entries are ignored.
BuildResult build_payloads(const std::vector<std::string>& payloads, const std::string& out_path,
                           const std::optional<std::vector<std::vector<double>>>& feats, const std::vector<Shape>& shapes,
                           double fps) {
  std::string body;
  detail::RunningHash all;
  std::vector<OutRecord> recs;
  for (size_t i = 0; i < payloads.size(); ++i) {
    const std::string& pkt = payloads[i];
    OutRecord r;
    r.off = body.size();
    body += pkt;
    all.update(pkt);
    if (!shapes.empty()) {
      if (i >= shapes.size()) throw IndexError("list index out of range (no shape for packet " + std::to_string(i) + ")");
      // Truncates toward zero, so 3.9 gives 3 and -3.9 gives -3. The limit of 9.2e18 lies just
      // below 2^63, which keeps the cast to int64_t defined.
      auto to_int = [](double v) -> int64_t {
        if (!std::isfinite(v)) throw ValueError("cannot convert a non-finite shape value to an integer");
        const double t = std::trunc(v);
        if (t < -9.2e18 || t > 9.2e18) throw LayoutError("shape value out of range");
        return int64_t(t);
      };
      r.H = to_int(shapes[i].H);
      r.W = to_int(shapes[i].W);
      r.C = to_int(shapes[i].C);
    } else {
      r.H = 0;
      r.W = 0;
      r.C = 1;
    }
    // Starting from zeros pads a short feature vector, and the loop bound below drops values past
    // FEATURE_DIM.
    r.feat.assign(FEATURE_DIM, 0);
    if (feats) {
      if (i >= feats->size()) throw IndexError("list index out of range (no feature for packet " + std::to_string(i) + ")");
      const auto& v = (*feats)[i];
      for (size_t k = 0; k < v.size() && k < size_t(FEATURE_DIM); ++k) {
        r.feat[k] = detail::double_to_half(v[k]);
      }
    }
    if (fps == 0) throw ZeroDivisionError("float division by zero");
    r.ln = pkt.size();
    r.t = double(i) / fps;
    r.sha = detail::sha256(pkt);
    recs.push_back(std::move(r));
  }
  return write_built(out_path, fps, recs, all, body);
}

// Rehashes each payload against its record and all of them together against the global hash.
// Reading goes on after a mismatch because the global digest needs every payload, and only the
// first bad index is kept.
VerifyResult verify(const std::string& path) {
  Index ix = read_index(path);
  detail::RunningHash all;
  VerifyResult res;
  for (size_t i = 0; i < ix.records.size(); ++i) {
    const std::string pkt = read_payload(ix.file, ix.payload_start, ix.records[i]);
    all.update(pkt);
    if (!res.bad && detail::sha256(pkt) != ix.records[i].sha) res.bad = i;
  }
  ix.close();
  // Both tests are needed: payloads may each match their own record while the global hash still
  // differs.
  res.ok = all.digest() == ix.global_hash && !res.bad;
  return res;
}

// Answers from the index and the file size alone, without reading a payload.
InfoResult info(const std::string& path) {
  Index ix = read_index(path);
  ix.close();
  InfoResult res;
  res.frames = ix.records.size();
  res.fps = ix.fps;
  if (!ix.records.empty()) {
    // This is the span between the first and last timestamps, so the last frame's own display time
    // is not counted: three frames at 10 a second give 0.2, and a single frame gives 0.
    const double d = ix.records.back().t - ix.records.front().t;
    // Correctly rounded to two decimals from the exact binary value, ties
    // to even (what a %.2f conversion does), then read back.
    char buf[512];
    // The largest double needs 309 digits before the point, so 512 bytes hold every result in
    // full.
    std::snprintf(buf, sizeof buf, "%.2f", d);
    res.duration_s = std::strtod(buf, nullptr);
    const auto& r = ix.records.front();
    res.resolution = std::to_string(r.W) + "x" + std::to_string(r.H);
  } else {
    res.resolution = "-";
  }
  res.bytes = file_size(path);
  return res;
}

// Euclidean distance over the elements both vectors have. Differences and the root are taken in
// float but the sum in double, and changing any of these can shift the last digits and so the
// order of near ties. For {1, 2} and {4, 6} the sum is 9 + 16 = 25 and the result 5.
double feature_distance(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    const float d = a[k] - b[k];
    sum += double(d) * double(d);
  }
  const float s = float(sum);
  return double(std::sqrt(s));
}

namespace {

std::vector<Record> records_of(const std::string& path) {
  Index ix = read_index(path);
  ix.close();
  return std::move(ix.records);
}

// Stable sort by distance, then cut to k as a slice [:k] would.
std::vector<std::pair<size_t, double>> nearest(std::vector<std::pair<size_t, double>> pairs, int64_t k) {
  // Stability keeps equal distances in frame order, so results are repeatable.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
  const int64_t n = int64_t(pairs.size());
  // A negative k drops that many from the end: of 5 pairs, k = -2 keeps 3 and k = -9 keeps none.
  int64_t keep = k >= 0 ? std::min(k, n) : std::max<int64_t>(0, n + k);
  pairs.resize(size_t(keep));
  return pairs;
}

// Finds frames whose change from the frame before lies more than z standard deviations above the
// mean change. With changes 1, 1, 1, 5 the mean is 2, the variance 12 / 4 = 3 and the last score
// about 1.73, so z = 1.5 reports frame 4 alone.
std::vector<size_t> outliers(const std::string& path, double z) {
  const std::vector<Record> recs = records_of(path);
  std::vector<size_t> out;
  if (recs.size() <= 1) return out;
  // Entry i - 1 holds the step into frame i, so frame 0 can't be reported, and fewer than two
  // records leave nothing to compare.
  std::vector<double> c(recs.size() - 1);
  for (size_t i = 1; i < recs.size(); ++i) c[i - 1] = feature_distance(recs[i].feat, recs[i - 1].feat);
  double mu = 0;
  for (double v : c) mu += v;
  mu /= double(c.size());
  double var = 0;
  for (double v : c) var += (v - mu) * (v - mu);
  var /= double(c.size());
  // The small addend avoids dividing by zero when all changes are equal; their scores then come
  // out as about 0.
  const double s = std::sqrt(var) + 1e-9;
  for (size_t i = 1; i < recs.size(); ++i)
    if ((c[i - 1] - mu) / s > z) out.push_back(i);
  return out;
}

// Turns half-precision bit patterns into floats, the form in which feature_distance() compares
// them.
std::vector<float> widened(const std::vector<uint16_t>& h) {
  std::vector<float> out(h.size());
  for (size_t k = 0; k < h.size(); ++k) out[k] = half_to_float(h[k]);
  return out;
}

}  // namespace

// Both ends are inclusive, and t0 > t1 matches nothing. Each record is tested, so timestamps need
// not be in order.
std::vector<size_t> query_time(const std::string& path, double t0, double t1) {
  const std::vector<Record> recs = records_of(path);
  std::vector<size_t> out;
  for (size_t i = 0; i < recs.size(); ++i)
    if (t0 <= recs[i].t && recs[i].t <= t1) out.push_back(i);
  return out;
}

// Ranks the other frames by distance to the reference. Only the reference's own position is left
// out, so an identical copy elsewhere stays in with distance 0.
std::vector<std::pair<size_t, double>> query_similar(const std::string& path, int64_t ref_i, int64_t k) {
  const std::vector<Record> recs = records_of(path);
  const size_t ref = detail::position(ref_i, recs.size(), "frame");
  std::vector<std::pair<size_t, double>> pairs;
  for (size_t i = 0; i < recs.size(); ++i)
    if (i != ref) pairs.emplace_back(i, feature_distance(recs[i].feat, recs[ref].feat));
  return nearest(std::move(pairs), k);
}

// Both queries run the same calculation, so a change to outliers() alters the two together.
std::vector<size_t> scene_cuts(const std::string& path, double z) { return outliers(path, z); }
std::vector<size_t> query_motion(const std::string& path, double z) { return outliers(path, z); }

// Unlike query_similar(), no record is left out, so a frame with the same feature as the query
// comes first with distance 0.
std::vector<std::pair<size_t, double>> search_by_image(const std::string& path, const Frame& query_img, int64_t k) {
  const std::vector<float> q = widened(feature(query_img));
  const std::vector<Record> recs = records_of(path);
  std::vector<std::pair<size_t, double>> pairs;
  for (size_t i = 0; i < recs.size(); ++i) pairs.emplace_back(i, feature_distance(recs[i].feat, q));
  return nearest(std::move(pairs), k);
}

// Returns the decoded frame with its hash in hex. The optional output file receives the stored
// packet itself, not a new encoding, and an empty name counts as no file.
std::pair<Frame, std::string> get(const std::string& path, int64_t i, const std::optional<std::string>& out_file) {
  Index ix = read_index(path);
  const Record& r = ix.records[detail::position(i, ix.records.size(), "frame")];
  const std::string pkt = read_payload(ix.file, ix.payload_start, r);
  ix.close();
  // The hash is checked before the packet is written or decoded, so a damaged payload reaches
  // neither step.
  if (detail::sha256(pkt) != r.sha) detail::integrity_failure(i);
  if (out_file && !out_file->empty()) write_file_atomic(*out_file, pkt);
  Frame fr = png_decode(pkt);
  return {std::move(fr), to_hex(r.sha, "", false)};
}

namespace {

// The source's features for a copied record; a source whose header gives
// another dimension than the one every output header states is refused.
std::vector<uint16_t> copied_feature(const Index& ix, const Record& r) {
  if (ix.feature_dim != FEATURE_DIM || r.feat.size() != size_t(FEATURE_DIM))
    throw ValueError("source feature dimension " + std::to_string(ix.feature_dim) + " is not " +
                     std::to_string(FEATURE_DIM));
  return detail::half_patterns(r.feat);
}

}  // namespace

// Copies the chosen packets without encoding them again, in the order given and with repeats kept.
// Timestamps restart at 0: indices 4, 4, 2 at 10 frames a second become frames at 0, 0.1 and 0.2.
ClipResult clip(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_path) {
  Index ix = read_index(path);
  std::string body;
  detail::RunningHash all;
  std::vector<OutRecord> recs;
  for (int64_t i : indices) {
    const Record& r = ix.records[detail::position(i, ix.records.size(), "frame")];
    const std::string pkt = read_payload(ix.file, ix.payload_start, r);
    // The stored hash is carried into the new record, so it must first be shown to match the
    // packet.
    if (detail::sha256(pkt) != r.sha) detail::integrity_failure(i);
    if (ix.fps == 0) throw ZeroDivisionError("float division by zero");
    OutRecord o;
    o.off = body.size();
    o.ln = pkt.size();
    o.t = double(recs.size()) / ix.fps;
    o.H = r.H;
    o.W = r.W;
    o.C = r.C;
    o.sha = r.sha;
    o.feat = copied_feature(ix, r);
    body += pkt;
    all.update(pkt);
    recs.push_back(std::move(o));
  }
  const double fps = ix.fps;
  ix.close();
  ClipResult res;
  res.path = out_path;
  res.frames = recs.size();
  uint64_t ps;
  res.bytes = detail::write_container(out_path, fps, recs, all.digest(), body, &ps);
  return res;
}

// Rebuilds the container with the chosen frames replaced by black ones, keeping the frame count,
// shapes and timestamps. The set folds repeated indices, so 2, 2 counts as one in the result.
RedactResult redact(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_path) {
  Index ix = read_index(path);
  const std::set<int64_t> chosen(indices.begin(), indices.end());
  std::string body;
  detail::RunningHash all;
  std::vector<OutRecord> recs;
  for (size_t i = 0; i < ix.records.size(); ++i) {
    const Record& r = ix.records[i];
    OutRecord o;
    std::string pkt;
    if (chosen.count(int64_t(i))) {
      // The original payload is not read here, so damage to a frame being replaced does not stop
      // the run. A single channel gives a two-dimensional image.
      pkt = detail::png_encode_black(r.H, r.W, r.C, r.C == 1 ? 2 : 3);
      // Nothing of the removed picture stays: the black frame's feature.
      o.feat.assign(FEATURE_DIM, 0);
      o.sha = detail::sha256(pkt);
    } else {
      pkt = read_payload(ix.file, ix.payload_start, r);
      if (detail::sha256(pkt) != r.sha) detail::integrity_failure(int64_t(i));
      o.feat = copied_feature(ix, r);
      o.sha = r.sha;
    }
    // A black packet differs in length from the one it replaces, so offsets are counted afresh and
    // not copied from the source.
    o.off = body.size();
    o.ln = pkt.size();
    o.t = r.t;
    o.H = r.H;
    o.W = r.W;
    o.C = r.C;
    body += pkt;
    all.update(pkt);
    recs.push_back(std::move(o));
  }
  const double fps = ix.fps;
  ix.close();
  uint64_t ps;
  detail::write_container(out_path, fps, recs, all.digest(), body, &ps);
  return RedactResult{out_path, recs.size(), chosen.size()};
}

// Decodes the chosen frames and reduces each to one or three channels for write_gif(). With no
// indices it returns the name without writing a file, before fps is looked at.
std::string export_gif(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_gif,
                       double fps) {
  Index ix = read_index(path);
  std::vector<detail::GifImage> images;
  for (int64_t i : indices) {
    const Record& r = ix.records[detail::position(i, ix.records.size(), "frame")];
    Frame fr = png_decode(read_payload(ix.file, ix.payload_start, r));
    detail::GifImage im;
    im.h = fr.height();
    im.w = fr.width();
    const size_t c = fr.channels();
    if (c == 1) {
      im.c = 1;
      im.pixels = std::move(fr.data);
    } else if (c == 2) {  // grey with alpha: the grey samples
      im.c = 1;
      im.pixels.resize(im.h * im.w);
      for (size_t k = 0; k < im.pixels.size(); ++k) im.pixels[k] = fr.data[2 * k];
    } else {  // RGB, or RGBA without its alpha
      im.c = 3;
      im.pixels.resize(im.h * im.w * 3);
      for (size_t k = 0; k < im.h * im.w; ++k)
        for (size_t ch = 0; ch < 3; ++ch) im.pixels[3 * k + ch] = fr.data[c * k + ch];
    }
    images.push_back(std::move(im));
  }
  ix.close();
  if (images.empty()) return out_gif;
  if (fps == 0) throw ZeroDivisionError("float division by zero");
  // Truncation happens twice, first to milliseconds and then to hundredths: 30 frames a second
  // gives 33 ms and then 3, while 200 gives 5 ms and then 0.
  const double ms = std::trunc(1000.0 / fps);
  // Hundredths of a second; a display time beyond the field is held at its
  // largest value, a negative one at 0.
  const double cs = std::clamp(std::trunc(ms / 10.0), 0.0, 65535.0);
  // A NaN rate passes through the clamp unchanged, and converting NaN to int is undefined, so it
  // is replaced by 0.
  detail::write_gif(out_gif, images, int(std::isnan(cs) ? 0 : cs));
  return out_gif;
}

}  // namespace qv7::media
