// Building, verifying, querying and the actions, on generated frames and on
// a cut of a real video.
#include <gtest/gtest.h>

#include <cmath>

#include "format_internal.h"
#include "media_test_util.h"
#include "qv7/common/hex.h"
#include "qv7/media/media.h"
#include "test_util.h"

namespace qv7::media {
namespace {

using qv7::test::exists;
using qv7::test::run;
using qv7::test::slurp;
using qv7::test::spit;
using qv7::test::TempDir;
using test::pattern_frame;
using test::uniform_frame;

// Frames of several sizes and layouts.
std::vector<Frame> mixed_frames() {
  std::vector<Frame> out;
  // Frames 2, 5 and 8 are colour and the rest grey, with sizes that change with k. Frame 0 is 10
  // rows by 14 columns. Payload lengths and shapes therefore differ, and a mix-up of records
  // shows.
  for (uint32_t k = 0; k < 10; ++k)
    out.push_back(k % 3 == 2 ? pattern_frame({12 + k, 9, 3}, k) : pattern_frame({10, 14 + k}, k));
  return out;
}

// Flips one byte inside frame i's payload.
void tamper_payload(const std::string& path, size_t i, uint64_t at = 0) {
  Index ix = read_index(path);
  // Offsets in the records count from the start of the payload area, so that start is added. The
  // caller must keep `at` below the payload's length, or the change lands in a later frame.
  const uint64_t pos = ix.payload_start + ix.records[i].off + at;
  // The index holds the file open, so it is closed before the same path is rewritten.
  ix.close();
  std::string b = slurp(path);
  // XOR with a nonzero value always changes the byte. Length and index stay as they were, so
  // further frames can be damaged by calling again.
  b[pos] = char(b[pos] ^ 0x5A);
  spit(path, b);
}

// Compares the whole message, since it must name the frame as the caller wrote it. An exception
// that is not a ValueError passes through and fails the test.
void expect_integrity_error(const std::function<void()>& fn, const std::string& msg) {
  try {
    fn();
    ADD_FAILURE() << "no error, expected " << msg;
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), msg);
  }
}

TEST(BuildAndGetTest, EveryGetReturnsTheExactFrame) {
  TempDir dir;
  const std::vector<Frame> frames = mixed_frames();
  const BuildResult r = build(frames, dir / "m.qv7m", 25.0);
  EXPECT_EQ(r.path, dir / "m.qv7m");
  EXPECT_EQ(r.frames, 10u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(get(dir / "m.qv7m", int64_t(i)).first, frames[i]) << i;
  EXPECT_EQ(get(dir / "m.qv7m", -1).first, frames.back());
  // Ten frames accept indices from -10 to 9, and these two lie just outside.
  EXPECT_THROW(get(dir / "m.qv7m", 10), IndexError);
  EXPECT_THROW(get(dir / "m.qv7m", -11), IndexError);
  // The file written is the payload, and its digest is the one returned.
  auto [fr, hex] = get(dir / "m.qv7m", 4, dir / "f4.png");
  const std::string png = slurp(dir / "f4.png");
  // The returned digest is the lowercase hex SHA-256 of the stored PNG bytes, not of the decoded
  // samples.
  EXPECT_EQ(hex, to_hex(detail::sha256(png), "", false));
  EXPECT_EQ(png_decode(png), frames[4]);
  get(dir / "m.qv7m", 4, std::string());
  // An empty output path counts as no path, so the preceding call added no file to the directory.
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"f4.png", "m.qv7m"}));
  const VerifyResult v = verify(dir / "m.qv7m");
  EXPECT_TRUE(v.ok);
  EXPECT_FALSE(v.bad);
  const InfoResult in = info(dir / "m.qv7m");
  EXPECT_EQ(in.frames, 10u);
  EXPECT_EQ(in.fps, 25.0);
  // The duration is the time of the last frame, 9 / 25 = 0.36, not ten frame periods, which would
  // be 0.40.
  EXPECT_EQ(*in.duration_s, 0.36);
  // Width comes first here, although shapes put height first, and the size is that of frame 0 even
  // when later frames differ.
  EXPECT_EQ(in.resolution, "14x10");
  EXPECT_EQ(in.bytes, r.bytes);
}

TEST(BuildAndGetTest, RealVideoCutRoundTrips) {
  TempDir dir;
  const std::string src = std::string(QV7_TEST_DATA_DIR) + "/bbb-160x96-2frames.y4m";
  const std::vector<Frame> frames = frames_from_video(src);
  ASSERT_EQ(frames.size(), 2u);
  // The luma planes as the file lays them out: header line, then per frame
  // "FRAME\n", 160 x 96 luma bytes and 2 x 80 x 48 chroma bytes.
  const std::string file = slurp(src);
  const size_t head = file.find('\n') + 1;
  // That is 6 + 15360 + 7680 = 23046 bytes, so the second frame's luma starts at head + 23046 + 6.
  const size_t frame_bytes = 6 + 160 * 96 * 3 / 2;
  build(frames, dir / "bbb.qv7m");
  for (size_t k = 0; k < 2; ++k) {
    const std::string luma = file.substr(head + k * frame_bytes + 6, 160 * 96);
    const Frame got = get(dir / "bbb.qv7m", int64_t(k)).first;
    // The reader keeps only the luma plane of a Y4M file, as a two-dimensional frame with height
    // first.
    EXPECT_EQ(got.shape, (std::vector<size_t>{96, 160}));
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()), luma) << k;
  }
  EXPECT_TRUE(verify(dir / "bbb.qv7m").ok);
  EXPECT_EQ(info(dir / "bbb.qv7m").resolution, "160x96");
}

TEST(BuildTest, ValuesThatDoNotFitAreRefusedBeforeWriting) {
  TempDir dir;
  spit(dir / "keep", "previous");
  // 70000 rows are more than the record's height field can hold.
  Frame tall = uniform_frame({70000, 1}, 3);
  EXPECT_THROW(build({tall}, dir / "keep"), LayoutError);
  // Times are the frame number divided by the rate, so a zero rate fails as soon as there is a
  // frame.
  EXPECT_THROW(build({uniform_frame({2, 2}, 1)}, dir / "keep", 0.0), ZeroDivisionError);
  // 1e39 is finite as a double but beyond the largest float, about 3.4e38, and the header stores
  // the rate as a float.
  EXPECT_THROW(build({uniform_frame({2, 2}, 1)}, dir / "keep", 1e39), LayoutError);
  EXPECT_THROW(build({pattern_frame({4}, 1)}, dir / "keep"), ValueError);
  EXPECT_EQ(slurp(dir / "keep"), "previous");
  // Besides the old contents, the listing is checked so that a refused build leaves no partial or
  // temporary file beside the target.
  EXPECT_EQ(dir.list(), std::vector<std::string>{"keep"});
  EXPECT_EQ(build({}, dir / "z", 0.0).bytes, 49u);  // no frame, no division
}

TEST(BuildPayloadsTest, PacketsFeaturesAndShapes) {
  TempDir dir;
  // An empty packet in the middle tests the offsets: it has length 0 and shares offset 10 with the
  // packet after it.
  const std::vector<std::string> pk = {std::string(10, 'a'), std::string(), "12345"};
  BuildResult r = build_payloads(pk, dir / "p.qv7m");
  // Three records give 49 + 3 * 181 = 592, and 15 payload bytes bring the file to 607.
  EXPECT_EQ(r.payload_start, 592u);
  EXPECT_EQ(r.bytes, 607u);
  Index ix = read_index(dir / "p.qv7m");
  ASSERT_EQ(ix.records.size(), 3u);
  EXPECT_EQ(ix.records[1].off, 10u);
  EXPECT_EQ(ix.records[2].off, 10u);
  EXPECT_EQ(ix.records[2].ln, 5u);
  // Without features or shapes the records get 64 zeros and the shape 0 x 0 x 1.
  EXPECT_EQ(ix.records[0].feat, std::vector<float>(64, 0.0f));
  EXPECT_EQ((std::vector<int>{ix.records[0].H, ix.records[0].W, ix.records[0].C}), (std::vector<int>{0, 0, 1}));
  ix.close();
  // Verification compares digests and does not decode, so payloads that are not images pass.
  EXPECT_TRUE(verify(dir / "p.qv7m").ok);
  EXPECT_EQ(info(dir / "p.qv7m").resolution, "0x0");

  // One list is shorter than 64 values and the other longer: the first is padded with zeros and
  // the second cut after value 63.
  std::vector<double> ten(10, 1.5), hundred(100);
  for (size_t k = 0; k < 100; ++k) hundred[k] = double(k);
  ten[0] = 70000;
  ten[1] = 0.1;
  r = build_payloads({"a", "b"}, dir / "f.qv7m", std::vector<std::vector<double>>{ten, hundred},
                     {Shape{480.7, 640, 3}, Shape{1, 2, 1}}, 25.0);
  ix = read_index(dir / "f.qv7m");
  const auto& f0 = ix.records[0].feat;
  // 70000 is above the binary16 range and is stored as infinity rather than refused, unlike a
  // shape of 70000.
  EXPECT_TRUE(std::isinf(f0[0]));
  EXPECT_EQ(f0[1], 0.0999755859375f);
  EXPECT_EQ(f0[9], 1.5f);
  EXPECT_EQ(f0[10], 0.0f);
  EXPECT_EQ(ix.records[1].feat[63], 63.0f);
  // The fractional height 480.7 is truncated to 480.
  EXPECT_EQ((std::vector<int>{ix.records[0].H, ix.records[0].W, ix.records[0].C}), (std::vector<int>{480, 640, 3}));
  // Frame 1 at 25 frames a second is at 0.04, rounded to float when stored.
  EXPECT_EQ(ix.records[1].t, double(0.04f));
  ix.close();

  spit(dir / "keep", "previous");
  EXPECT_THROW(build_payloads({"a"}, dir / "keep", std::nullopt, {Shape{70000, 1, 1}}), LayoutError);
  EXPECT_THROW(build_payloads({"a"}, dir / "keep", std::nullopt, {Shape{1, 1, 256}}), LayoutError);
  // A feature list that is given must reach the last packet. An empty list for one packet is an
  // error, not a request for default zeros, and one shape for two packets fails in the same way.
  EXPECT_THROW(build_payloads({"a"}, dir / "keep", std::vector<std::vector<double>>{}), IndexError);
  EXPECT_THROW(build_payloads({"a", "b"}, dir / "keep", std::nullopt, {Shape{}}), IndexError);
  EXPECT_EQ(slurp(dir / "keep"), "previous");
}

TEST(TamperTest, VerifyGetClipAndRedactCatchAChangedPayload) {
  TempDir dir;
  const std::vector<Frame> frames = mixed_frames();
  build(frames, dir / "m.qv7m");
  const std::string clean = slurp(dir / "m.qv7m");
  tamper_payload(dir / "m.qv7m", 3, 20);
  tamper_payload(dir / "m.qv7m", 6, 30);
  // This copy is of the damaged file, because the in-place attempts below must leave exactly these
  // bytes.
  const std::string bad = slurp(dir / "m.qv7m");

  const VerifyResult v = verify(dir / "m.qv7m");
  EXPECT_FALSE(v.ok);
  // Frame 6 is damaged as well, but verification reports the first bad frame.
  EXPECT_EQ(v.bad, 3u);
  expect_integrity_error([&] { get(dir / "m.qv7m", 3, dir / "out.png"); }, "frame 3 integrity check failed");
  // -4 means frame 6 of ten, and the message repeats the number as given.
  expect_integrity_error([&] { get(dir / "m.qv7m", -4); }, "frame -4 integrity check failed");
  EXPECT_FALSE(exists(dir / "out.png"));
  EXPECT_EQ(get(dir / "m.qv7m", 2).first, frames[2]);  // only the frame's own bytes count

  spit(dir / "old.qv7m", "previous");
  // Clip reads in the order requested, so frame 6 is reported before the earlier frame 3.
  expect_integrity_error([&] { clip(dir / "m.qv7m", {2, 6, 3}, dir / "old.qv7m"); }, "frame 6 integrity check failed");
  expect_integrity_error([&] { clip(dir / "m.qv7m", {-4}, dir / "m.qv7m"); }, "frame -4 integrity check failed");
  // Redact goes through the frames in file order and checks those it copies, so frame 3 stops it.
  // In the next call frame 3 is to be blanked and is not checked, and frame 6 stops it.
  expect_integrity_error([&] { redact(dir / "m.qv7m", {0}, dir / "old.qv7m"); }, "frame 3 integrity check failed");
  expect_integrity_error([&] { redact(dir / "m.qv7m", {3}, dir / "m.qv7m"); }, "frame 6 integrity check failed");
  EXPECT_EQ(slurp(dir / "old.qv7m"), "previous");
  EXPECT_EQ(slurp(dir / "m.qv7m"), bad);  // the source survives a failed in-place action
  // No temporary file may remain after the failed actions.
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"m.qv7m", "old.qv7m"}));

  // Blanking the damaged frames reads none of their bytes.
  const RedactResult rr = redact(dir / "m.qv7m", {3, 6}, dir / "fixed.qv7m");
  EXPECT_EQ(rr.redacted, 2u);
  EXPECT_TRUE(verify(dir / "fixed.qv7m").ok);

  // Only the global hash damaged: not intact, but every frame still comes out.
  std::string g = clean;
  // The global hash starts at 17 + 1810 = 1827, so this flips its sixth byte, 1832.
  g[49 + 10 * 181 - 32 + 5] ^= 1;
  spit(dir / "g.qv7m", g);
  EXPECT_FALSE(verify(dir / "g.qv7m").ok);
  // No frame digest disagrees, so the result is not intact yet has no frame to blame.
  EXPECT_FALSE(verify(dir / "g.qv7m").bad);
  EXPECT_EQ(get(dir / "g.qv7m", 9).first, frames[9]);

  // A stored digest changed, and a file cut inside frame 7's payload.
  std::string s = clean;
  // Byte 21 of record 5 lies in its stored digest. The payload is untouched, but a mismatch is
  // charged to the frame whichever side changed.
  s[17 + 5 * 181 + 21] ^= 1;
  spit(dir / "s.qv7m", s);
  EXPECT_EQ(verify(dir / "s.qv7m").bad, 5u);
  Index ix = read_index(dir / "m.qv7m");
  // The index comes from the damaged file, but tampering moved nothing, so its offsets also fit
  // the clean bytes that are cut here.
  const uint64_t cut = ix.payload_start + ix.records[7].off + ix.records[7].ln / 2;
  ix.close();
  spit(dir / "t.qv7m", clean.substr(0, cut));
  EXPECT_EQ(verify(dir / "t.qv7m").bad, 7u);
  // The size reported is that of the file as it stands, and info does not check that the payloads
  // are there.
  EXPECT_EQ(info(dir / "t.qv7m").bytes, cut);
  expect_integrity_error([&] { clip(dir / "t.qv7m", {7}, dir / "c.qv7m"); }, "frame 7 integrity check failed");
  // Frame 8 lies wholly beyond the cut. Missing bytes give the same integrity error as changed
  // ones, not a read error.
  expect_integrity_error([&] { get(dir / "t.qv7m", 8); }, "frame 8 integrity check failed");
  // Fields no digest covers: a feature byte changed still verifies.
  std::string f = clean;
  // The fixed part of a record is 53 bytes, so byte 60 falls in its features.
  f[17 + 2 * 181 + 60] ^= 1;
  spit(dir / "f.qv7m", f);
  EXPECT_TRUE(verify(dir / "f.qv7m").ok);
}

TEST(ClipTest, CopiesChosenFramesAndRenumbersTimes) {
  TempDir dir;
  const std::vector<Frame> frames = mixed_frames();
  build(frames, dir / "m.qv7m");
  const ClipResult c = clip(dir / "m.qv7m", {2, 0, -1, 2}, dir / "c.qv7m");
  EXPECT_EQ(c.frames, 4u);
  EXPECT_EQ(c.bytes, slurp(dir / "c.qv7m").size());
  Index src = read_index(dir / "m.qv7m");
  Index ix = read_index(dir / "c.qv7m");
  ASSERT_EQ(ix.records.size(), 4u);
  // The request {2, 0, -1, 2} resolved to frame numbers: order is kept, -1 is frame 9, and the
  // repeat stays.
  const size_t from[] = {2, 0, 9, 2};
  for (size_t j = 0; j < 4; ++j) {
    // Times restart from the position in the clip, so the second copy of frame 2 gets 3/30 instead
    // of its old 2/30. Features and digests are those of the source.
    EXPECT_EQ(ix.records[j].t, double(float(double(j) / 30.0)));
    EXPECT_EQ(ix.records[j].feat, src.records[from[j]].feat);
    EXPECT_EQ(ix.records[j].sha, src.records[from[j]].sha);
    EXPECT_EQ(get(dir / "c.qv7m", int64_t(j)).first, frames[from[j]]);
  }
  // A repeated frame is stored twice. The last record points past the first three payloads and
  // does not share the offset of record 0.
  EXPECT_EQ(ix.records[3].off, ix.records[0].ln + ix.records[1].ln + ix.records[2].ln);
  EXPECT_TRUE(verify(dir / "c.qv7m").ok);
  src.close();
  ix.close();

  clip(dir / "m.qv7m", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, dir / "all.qv7m");
  // Choosing the frames in their own order gives the same file byte for byte, because the
  // renumbered times equal the ones built in.
  EXPECT_EQ(slurp(dir / "all.qv7m"), slurp(dir / "m.qv7m"));
  EXPECT_EQ(clip(dir / "m.qv7m", {}, dir / "e.qv7m").bytes, 49u);
  EXPECT_THROW(clip(dir / "m.qv7m", {10}, dir / "n.qv7m"), IndexError);
  // The index is refused before an output file appears.
  EXPECT_FALSE(exists(dir / "n.qv7m"));
  // In place: the source becomes the clip.
  clip(dir / "m.qv7m", {5}, dir / "m.qv7m");
  EXPECT_EQ(get(dir / "m.qv7m", 0).first, frames[5]);
  EXPECT_EQ(info(dir / "m.qv7m").frames, 1u);
}

TEST(RedactTest, BlackFramesWithBlackFeatures) {
  TempDir dir;
  const std::vector<Frame> frames = mixed_frames();
  build(frames, dir / "m.qv7m");
  EXPECT_EQ(redact(dir / "m.qv7m", {}, dir / "same.qv7m").redacted, 0u);
  // An empty list is a plain copy, byte for byte.
  EXPECT_EQ(slurp(dir / "same.qv7m"), slurp(dir / "m.qv7m"));

  const RedactResult r = redact(dir / "m.qv7m", {2, 0, 0, 99, -1}, dir / "r.qv7m");
  EXPECT_EQ(r.frames, 10u);
  // The distinct numbers 0, 2, 99 and -1 make 4, although only frames 0 and 2 are blanked. Redact
  // does not count -1 from the end, so frame 9 stays as it was, unlike in get and clip.
  EXPECT_EQ(r.redacted, 4u);
  EXPECT_TRUE(verify(dir / "r.qv7m").ok);
  Index src = read_index(dir / "m.qv7m");
  Index ix = read_index(dir / "r.qv7m");
  for (size_t i = 0; i < 10; ++i) {
    const bool blanked = i == 0 || i == 2;
    const Frame got = get(dir / "r.qv7m", int64_t(i)).first;
    // A black frame keeps its own size and channel count, as the colour frame 2 shows.
    EXPECT_EQ(got, blanked ? uniform_frame(frames[i].shape, 0) : frames[i]) << i;
    EXPECT_EQ(ix.records[i].t, src.records[i].t);
    // The features must change as well, since they are derived from the picture. A black frame has
    // 64 zeros.
    EXPECT_EQ(ix.records[i].feat, blanked ? std::vector<float>(64, 0.0f) : src.records[i].feat) << i;
  }
  src.close();
  ix.close();
  // The removed picture leaves nothing behind: the output equals a build in
  // which those frames were black from the start.
  std::vector<Frame> black = frames;
  black[0] = uniform_frame(frames[0].shape, 0);
  black[2] = uniform_frame(frames[2].shape, 0);
  build(black, dir / "b.qv7m");
  EXPECT_EQ(slurp(dir / "r.qv7m"), slurp(dir / "b.qv7m"));
  // Packets with shapes of their own: the black frame follows the record's
  // shape; one the PNG coder cannot carry stops the redaction.
  build_payloads({"pkt0", "pkt1"}, dir / "p.qv7m", std::nullopt, {Shape{3000, 2000, 1}, Shape{2, 2, 255}});
  // Shape 2 x 2 x 255 fits in a record but has too many channels for a PNG, so these bytes serve
  // to show that the failed in-place redaction wrote nothing.
  const std::string packets = slurp(dir / "p.qv7m");
  redact(dir / "p.qv7m", {0}, dir / "p0.qv7m");
  // One channel in the record gives a two-dimensional black frame. The other packet, which is no
  // image, is copied without being decoded.
  EXPECT_EQ(get(dir / "p0.qv7m", 0).first, uniform_frame({3000, 2000}, 0));
  EXPECT_THROW(redact(dir / "p.qv7m", {1}, dir / "p.qv7m"), ValueError);
  EXPECT_EQ(slurp(dir / "p.qv7m"), packets);
  // In place.
  redact(dir / "m.qv7m", {1}, dir / "m.qv7m");
  EXPECT_EQ(get(dir / "m.qv7m", 1).first, uniform_frame(frames[1].shape, 0));
}

// 30 frames in three scenes of ten; inside a scene a small bright square
// drifts by one pixel a frame.
std::vector<Frame> scenes() {
  std::vector<Frame> out;
  for (size_t k = 0; k < 30; ++k) {
    const size_t scene = k / 10;
    Frame f = uniform_frame({48, 64}, 0);
    for (size_t y = 0; y < 48; ++y)
      for (size_t x = 0; x < 64; ++x) {
        // The scenes are a ramp across, a ramp down and a checkerboard of 8-pixel cells. The
        // values stay in a byte: x * 4 reaches 252 and 255 - y * 5 falls to 20.
        uint8_t v = scene == 0 ? uint8_t(x * 4) : scene == 1 ? uint8_t(255 - y * 5) : uint8_t(((x / 8 + y / 8) % 2) * 200);
        f.data[y * 64 + x] = v;
      }
    // The square starts at column 10 to 19, well inside the 64 columns, so no bounds check is
    // needed. It makes frames of a scene differ slightly.
    const size_t sx = 10 + (k % 10), sy = 20;
    for (size_t y = sy; y < sy + 4; ++y)
      for (size_t x = sx; x < sx + 4; ++x) f.data[y * 64 + x] = 128;
    out.push_back(f);
  }
  return out;
}

TEST(QueryTest, ScenesMotionTimeAndSimilarity) {
  TempDir dir;
  const std::vector<Frame> frames = scenes();
  build(frames, dir / "s.qv7m", 10.0);
  // A cut is reported as the first frame of the new scene.
  EXPECT_EQ(scene_cuts(dir / "s.qv7m"), (std::vector<size_t>{10, 20}));
  // Both bounds are included. 1.0 and 1.5 are exact in float, so frames 10 and 15 match without
  // rounding trouble.
  EXPECT_EQ(query_time(dir / "s.qv7m", 1.0, 1.5), (std::vector<size_t>{10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(query_time(dir / "s.qv7m", 0.0, 0.1), std::vector<size_t>{0});  // the stored 0.1f is above 0.1
  EXPECT_EQ(query_time(dir / "s.qv7m", 0.0, 0.1000001), (std::vector<size_t>{0, 1}));
  // A reversed range is empty, not an error.
  EXPECT_TRUE(query_time(dir / "s.qv7m", 2.0, 1.0).empty());
  // The nearest frames of a frame lie in its own scene.
  const auto near = query_similar(dir / "s.qv7m", 15);
  ASSERT_EQ(near.size(), 5u);
  for (const auto& [i, d] : near) {
    EXPECT_GE(i, 10u);
    EXPECT_LT(i, 20u);
  }
  // Results come nearest first.
  for (size_t j = 1; j < near.size(); ++j) EXPECT_LE(near[j - 1].second, near[j].second);
  // The frame asked about is left out of its own results, so at most 29 of 30 can return.
  EXPECT_EQ(query_similar(dir / "s.qv7m", 15, 100).size(), 29u);
  // A negative count drops that many from the far end of the ranking: 29 - 25 = 4.
  EXPECT_EQ(query_similar(dir / "s.qv7m", 15, -25).size(), 4u);
  EXPECT_TRUE(query_similar(dir / "s.qv7m", 15, 0).empty());
  EXPECT_THROW(query_similar(dir / "s.qv7m", 30), IndexError);
  // An outside picture equal to frame 24 finds it first, at distance 0.
  const auto found = search_by_image(dir / "s.qv7m", frames[24], 3);
  ASSERT_EQ(found.size(), 3u);
  // A search by picture leaves no frame out. The picture goes through the same feature computation
  // as the stored frame, so the distance is exactly 0.
  EXPECT_EQ(found[0], (std::pair<size_t, double>{24, 0.0}));

  // Still frames but for a jump at frames 3 (frames 0-2 alike, 3-4 alike):
  // motion at z = 1 finds it, the scene-cut threshold does not.
  std::vector<Frame> five;
  // Frames 0 and 3 are from the same scene and differ only by three pixels of drift. The change is
  // small but stands out, because a change is scored against the others in the file.
  for (size_t k = 0; k < 5; ++k) five.push_back(k < 3 ? frames[0] : frames[3]);
  build(five, dir / "five.qv7m");
  EXPECT_EQ(query_motion(dir / "five.qv7m"), std::vector<size_t>{3});
  EXPECT_TRUE(scene_cuts(dir / "five.qv7m").empty());
  // Seven equal frames: all distances 0, ties in frame order.
  build(std::vector<Frame>(7, frames[0]), dir / "seven.qv7m");
  const auto same = query_similar(dir / "seven.qv7m", 0);
  ASSERT_EQ(same.size(), 5u);
  // Frame 0 is skipped, and equal distances leave frames 1 to 5 in order.
  for (size_t j = 0; j < 5; ++j) EXPECT_EQ(same[j], (std::pair<size_t, double>{j + 1, 0.0}));
  // With equal changes, all of them zero, no frame rises above the threshold.
  EXPECT_TRUE(query_motion(dir / "seven.qv7m").empty());
  // Two frames: one change, score 0.
  build({frames[0], frames[25]}, dir / "two.qv7m");
  EXPECT_TRUE(query_motion(dir / "two.qv7m").empty());
  // The score of 0 passes only a threshold below it, and the frame named is the later one of the
  // pair.
  EXPECT_EQ(query_motion(dir / "two.qv7m", -0.5), std::vector<size_t>{1});
  build({}, dir / "empty.qv7m");
  EXPECT_TRUE(scene_cuts(dir / "empty.qv7m").empty());
  // Searching an empty container finds nothing, while asking for frames like frame 0 fails because
  // there is no frame 0.
  EXPECT_TRUE(search_by_image(dir / "empty.qv7m", frames[0]).empty());
  EXPECT_THROW(query_similar(dir / "empty.qv7m", 0), IndexError);
  // The distance is Euclidean: the square root of 64 ones is 8.
  EXPECT_EQ(feature_distance(std::vector<float>(64, 1.0f), std::vector<float>(64, 0.0f)), 8.0);
}

TEST(ExportGifTest, AnOutsideDecoderReadsTheAnimation) {
  TempDir dir;
  std::vector<Frame> frames;
  for (uint32_t k = 0; k < 6; ++k) frames.push_back(pattern_frame({12, 16}, k));
  // A colour frame of the same size ends the list, so the export below, which picks it as -1,
  // mixes grey and colour.
  frames.push_back(pattern_frame({12, 16, 3}, 77));
  build(frames, dir / "m.qv7m", 30.0);
  EXPECT_EQ(export_gif(dir / "m.qv7m", {4, 2, -1}, dir / "a.gif"), dir / "a.gif");
  auto info = run("/usr/bin/gifsicle", {"--info", dir / "a.gif"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("3 images"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("loop forever"), std::string::npos) << info.out;
  // The default delay is a tenth of a second and does not follow the container's 30 frames a
  // second, which would be about 0.03.
  EXPECT_NE(info.out.find("delay 0.10s"), std::string::npos) << info.out;
  // The first image is frame 4, sample for sample (grey frames keep a grey palette).
  auto px = run("/usr/bin/convert", {dir / "a.gif[0]", "-depth", "8", "gray:" + (dir / "f0.gray")});
  ASSERT_EQ(px.status, 0) << px.err;
  EXPECT_EQ(slurp(dir / "f0.gray"), std::string(frames[4].data.begin(), frames[4].data.end()));

  // The last argument acts as a rate, not a delay: 2000 a second leaves less than a millisecond
  // for a frame.
  export_gif(dir / "m.qv7m", {0}, dir / "fast.gif", 2000);
  info = run("/usr/bin/gifsicle", {"--info", dir / "fast.gif"});
  EXPECT_NE(info.out.find("1 image"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("delay"), std::string::npos) << info.out;  // 0 ms shows no delay
  // With no frames chosen the path is still returned, but no file is written.
  EXPECT_EQ(export_gif(dir / "m.qv7m", {}, dir / "none.gif"), dir / "none.gif");
  EXPECT_FALSE(exists(dir / "none.gif"));
  EXPECT_THROW(export_gif(dir / "m.qv7m", {7}, dir / "bad.gif"), IndexError);
  build_payloads({"not an image"}, dir / "p.qv7m");
  // Export has to decode the payload, so a packet that is no image fails here even though it was
  // built without complaint, and no output remains.
  EXPECT_THROW(export_gif(dir / "p.qv7m", {0}, dir / "bad.gif"), ValueError);
  EXPECT_FALSE(exists(dir / "bad.gif"));
}

TEST(FramesFromVideoTest, VideoFilesThroughTheVideoReader) {
  TempDir dir;
  // Where the reader is absent the call must say so with its own error type, and the rest is
  // skipped because it needs decoding.
  if (!have_video_reader()) {
    spit(dir / "a.mp4", "x");
    EXPECT_THROW(frames_from_video(dir / "a.mp4"), MissingModuleError);
    return;
  }
  // 20 frames of RGB video, stored losslessly; the outside decoder's RGB
  // frames are what the reader must deliver.
  auto made = run("/usr/bin/ffmpeg", {"-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=10", "-frames:v",
                                      "20", "-c:v", "ffv1", "-pix_fmt", "gbrp", dir / "v.mkv"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto raw = run("/usr/bin/ffmpeg", {"-loglevel", "error", "-i", dir / "v.mkv", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                     dir / "v.rgb"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  const std::string rgb = slurp(dir / "v.rgb");
  const size_t fb = 32 * 24 * 3;
  // Twenty frames of 32 * 24 * 3 = 2304 bytes make 46080. The check keeps the slices below within
  // the reference.
  ASSERT_EQ(rgb.size(), 20 * fb);
  // At most 4 frames, taking one in three: source frames 0, 3, 6 and 9. Result 2 is thus compared
  // with the bytes from 6 * 2304 = 13824.
  const std::vector<Frame> got = frames_from_video(dir / "v.mkv", 4, 3);
  ASSERT_EQ(got.size(), 4u);
  for (size_t j = 0; j < 4; ++j) {
    EXPECT_EQ(got[j].shape, (std::vector<size_t>{24, 32, 3}));
    EXPECT_EQ(std::string(got[j].data.begin(), got[j].data.end()), rgb.substr(3 * j * fb, fb)) << j;
  }
  EXPECT_EQ(frames_from_video(dir / "v.mkv", 0).size(), 1u);  // the limit is checked after a frame is kept
  EXPECT_EQ(frames_from_video(dir / "v.mkv").size(), 20u);
  // A step of zero is reported as a division by zero, not treated as a step of one.
  EXPECT_THROW(frames_from_video(dir / "v.mkv", 120, 0), ZeroDivisionError);
  spit(dir / "junk.avi", "not a video");
  EXPECT_THROW(frames_from_video(dir / "junk.avi"), ValueError);
}

}  // namespace
}  // namespace qv7::media
