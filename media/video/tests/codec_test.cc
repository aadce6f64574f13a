// The video container: what the encoder chooses and writes, round trips of
// generated sequences, and the decoder's answer to crafted containers.
#include <gtest/gtest.h>

#include <limits>

#include "qv7/video/backends.h"
#include "qv7/video/codec.h"
#include "qv7/video/predict.h"
#include "qv7/video/varint.h"
#include "video_test_util.h"

namespace qv7::video {
namespace {

using test::assemble;
using test::noise_frame;
using test::Parts;
using test::scene_frame;

uint32_t u32_at(const std::string& b, size_t off) {
  return uint32_t(uint8_t(b[off])) | uint32_t(uint8_t(b[off + 1])) << 8 | uint32_t(uint8_t(b[off + 2])) << 16 |
         uint32_t(uint8_t(b[off + 3])) << 24;
}

std::string modes_of(const std::string& blob) { return blob.substr(HEADER_SIZE, u32_at(blob, 5)); }

TEST(EncoderTest, ContainerFieldsOfASingleFrame) {
  const Frame f = noise_frame(5, 7, 0, 255, 1);
  const std::string blob = encode_frames({f});
  EXPECT_EQ(blob.substr(0, 4), "QV7V");
  EXPECT_EQ(blob[4], 1);
  EXPECT_EQ(u32_at(blob, 5), 1u);
  EXPECT_EQ(u32_at(blob, 9), 5u);
  EXPECT_EQ(u32_at(blob, 13), 7u);
  EXPECT_EQ(blob[18], 0);            // empty motion stream: id 0
  EXPECT_EQ(u32_at(blob, 20), 0u);   // and length 0
  const uint32_t rlen = u32_at(blob, 24);
  EXPECT_EQ(blob.size(), 60u + rlen);
  // The residual stream decodes with the id the header gives it first.
  const std::string resid = codec_of(uint8_t(blob[17])).decompress(blob.substr(28, rlen), 1000);
  const auto [vals, next] = _unvarint(resid, 35);
  EXPECT_EQ(next, resid.size());
  EXPECT_EQ(blob.substr(28 + rlen), frames_digest({f}));
  EXPECT_EQ(decode_frames(blob), std::vector<Frame>{f});
}

TEST(EncoderTest, ModeChoicePerFrame) {
  const Frame rnd = noise_frame(16, 16, 0, 255, 2);
  const struct {
    const char* name;
    std::vector<Frame> frames;
    std::string modes;
  } cases[] = {
      // Raw and intra both cost 0 and raw wins the tie; inter costs 4.
      {"zeros", {Frame(16, 16), Frame(16, 16), Frame(16, 16)}, std::string(3, '\0')},
      // A repeated random frame: the inter residual is all zero (uniform
      // noise has smaller gradient residuals than samples).
      {"repeat", {rnd, rnd}, std::string("\1\2", 2)},
      // A smooth picture is intra; smaller than a block, never inter.
      {"small", {scene_frame(15, 40, 0, 0), scene_frame(15, 40, 0, 0)}, std::string("\1\1", 2)},
  };
  for (const auto& c : cases) {
    const std::string blob = encode_frames(c.frames);
    EXPECT_EQ(modes_of(blob), c.modes) << c.name;
    EXPECT_EQ(decode_frames(blob), c.frames) << c.name;
  }
}

TEST(EncoderTest, GeneratedSequencesRoundTrip) {
  std::vector<Frame> panning, noise, deep, mixed;
  const Frame canvas = noise_frame(48, 48, 0, 255, 99);
  for (int i = 0; i < 5; ++i) {
    // A window moving down and right by a sample per frame over a noisy
    // canvas: the grid of 36 x 41 frames can follow it (shifts up to 4
    // rows, 4 columns).
    Frame w(36, 41);
    for (size_t r = 0; r < 36; ++r)
      for (size_t c = 0; c < 41; ++c) w.at(r, c) = canvas.at(r + size_t(i), c + size_t(i));
    panning.push_back(w);
    noise.push_back(noise_frame(24, 24, 0, 255, uint64_t(i)));
    deep.push_back(noise_frame(20, 33, 0, 65535, uint64_t(10 + i)));
    mixed.push_back(i % 2 ? noise_frame(17, 18, std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max(), uint64_t(i))
                          : scene_frame(17, 18, 0, i));
  }
  const struct {
    const char* name;
    std::vector<Frame> frames;
  } cases[] = {
      {"static", std::vector<Frame>(4, scene_frame(32, 48, 0, 0))},
      {"panning", panning},
      {"noise", noise},
      {"16-bit", deep},
      {"32-bit extremes", mixed},
      {"empty frames", std::vector<Frame>(3, Frame(0, 4))},
  };
  for (const auto& c : cases) {
    const std::string blob = encode_frames(c.frames);
    EXPECT_EQ(decode_frames(blob), c.frames) << c.name;
  }
  const std::string pan = modes_of(encode_frames(panning));
  EXPECT_EQ(pan.substr(1), std::string(4, '\2')) << "panning frames after the first are motion-compensated";
}

TEST(EncoderTest, RefusesWhatTheContainerCannotCarry) {
  EXPECT_THROW(encode_frames({}), IndexError);
  const Frame a = noise_frame(8, 8, 0, 9, 1);
  try {
    encode_frames({a, a, Frame(8, 9)});
    FAIL() << "a frame of another shape was accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("frame 2 has shape (8, 9)"), std::string::npos) << e.what();
  }
  // The trailer covers 32 bits a sample: anything beyond is refused rather
  // than left unprotected.
  for (int64_t v : {int64_t{1} << 31, -(int64_t{1} << 31) - 1, std::numeric_limits<int64_t>::min()}) {
    Frame b = a;
    b.at(3, 4) = v;
    EXPECT_THROW(encode_frames({a, b}), ValueError) << v;
  }
  Frame edges = a;
  edges.at(0, 0) = std::numeric_limits<int32_t>::min();
  edges.at(7, 7) = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(decode_frames(encode_frames({edges})), std::vector<Frame>{edges});
  EXPECT_THROW(encode_frames({Frame(size_t{1} << 32, 0)}), LayoutError);
}

// A two-frame container whose second frame is inter, and its parts.
struct InterSample {
  std::vector<Frame> frames;
  std::string blob;
  InterSample() {
    const Frame f = noise_frame(20, 18, 0, 255, 3);
    frames = {f, f};
    blob = encode_frames(frames);
  }
};

TEST(DecoderTest, ToleratesWhatTheWriterNeverProduces) {
  const InterSample s;
  ASSERT_EQ(modes_of(s.blob)[1], '\2');
  std::string v = s.blob;
  v[4] = char(0xEE);
  EXPECT_EQ(decode_frames(v), s.frames) << "any version byte";
  for (int m : {3, 200, 255}) {
    std::string w = s.blob;
    w[HEADER_SIZE + 1] = char(m);
    EXPECT_EQ(decode_frames(w), s.frames) << "inter mode byte " << m;
  }
  EXPECT_EQ(decode_frames(s.blob + "trailing"), s.frames);
  // An empty motion stream may carry any id.
  const std::vector<Frame> one{noise_frame(4, 4, 0, 9, 4)};
  std::string e = encode_frames(one);
  e[18] = char(77);
  EXPECT_EQ(decode_frames(e), one);
  // No frames: the digest of nothing.
  Parts none;
  none.digest = frames_digest({});
  EXPECT_TRUE(decode_frames(assemble(none)).empty());
}

template <typename E>
void expect_error(const std::string& blob, const std::string& text, const char* name) {
  try {
    decode_frames(blob);
    ADD_FAILURE() << name << ": decoded";
  } catch (const E& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << name << ": " << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << name << ": " << error_kind(e) << ": " << e.what();
  }
}

TEST(DecoderTest, CraftedContainersGiveCleanErrors) {
  const InterSample s;
  const Frame& f = s.frames[0];
  const std::string resid = _varint(f.px) + std::string(f.px.size(), '\0');
  const std::string digest = frames_digest(s.frames);
  auto parts = [&] {
    Parts p;
    p.n = 2;
    p.h = 20;
    p.w = 18;
    p.modes = std::string("\0\2", 2);
    p.mcomp = _xz_c(_varint(std::vector<int64_t>{0, 0}));
    p.rcomp = _xz_c(resid);
    p.digest = digest;
    return p;
  };
  ASSERT_EQ(decode_frames(assemble(parts())), s.frames);

  expect_error<AssertionError>("QV7", "not an QV7V container", "3 bytes");
  expect_error<AssertionError>("QV7W" + s.blob.substr(4), "not an QV7V container", "magic");
  expect_error<LayoutError>(s.blob.substr(0, 18), "", "header cut");
  expect_error<LayoutError>(s.blob.substr(0, 20), "", "mode bytes cut");
  expect_error<LayoutError>(s.blob.substr(0, 23), "", "motion length cut");
  expect_error<ValueError>(s.blob.substr(0, s.blob.size() - 1), "integrity check failed (QV7V trailer mismatch)",
                           "trailer cut");
  std::string flipped = s.blob;
  flipped[flipped.size() - 5] ^= 1;
  expect_error<ValueError>(flipped, "integrity check failed (QV7V trailer mismatch)", "trailer changed");

  Parts p = parts();
  p.rc = 9;
  expect_error<KeyError>(assemble(p), "9", "unknown residual back-end");
  p = parts();
  p.mc = 5;
  expect_error<KeyError>(assemble(p), "5", "unknown motion back-end");
  p = parts();
  p.rcomp = "garbage";
  expect_error<LZMAError>(assemble(p), "", "damaged residual stream");

  // Counts the residual data cannot hold fail before anything is allocated.
  p = parts();
  p.h = 0xFFFFFFFF;
  p.w = 0xFFFFFFFF;
  expect_error<IndexError>(assemble(p), "residual stream holds fewer", "huge frames");
  p = parts();
  p.rcomp.clear();
  expect_error<IndexError>(assemble(p), "residual stream holds fewer", "no residual stream");
  p = parts();
  p.rcomp = _xz_c(std::string(2 * 20 * 18 - 1, '\0'));
  expect_error<IndexError>(assemble(p), "residual stream holds fewer", "a byte short");
  // Enough bytes, too few values: the stream runs out while it is read.
  p = parts();
  p.rcomp = _xz_c(_varint(std::vector<int64_t>(2 * 20 * 18 - 1, 100)));
  expect_error<IndexError>(assemble(p), "index out of range", "a value short");
  // Output beyond ten bytes a value is not decompressed to the end.
  p = parts();
  p.rcomp = _xz_c(std::string(2 * 20 * 18 * 10 + 1, '\0'));
  expect_error<QV7Error>(assemble(p), "exceeds its size limit", "residual stream too large");
  p = parts();
  p.mcomp = _xz_c(std::string(21, '\0'));
  expect_error<QV7Error>(assemble(p), "exceeds its size limit", "motion stream too large");

  p = parts();
  p.mcomp = _xz_c(_varint(std::vector<int64_t>{0}));
  expect_error<IndexError>(assemble(p), "index out of range", "motion stream short");
  p = parts();
  p.mcomp = _xz_c(_varint(std::vector<int64_t>{5, 0}));
  expect_error<ValueError>(assemble(p), "points outside the previous frame", "vector outside");
  p = parts();
  p.mcomp = _xz_c(_varint(std::vector<int64_t>{0, 0, 0, 0}));
  p.modes = std::string("\2\2", 2);
  expect_error<AttributeError>(assemble(p), "no frame before it", "first frame inter");
  p = parts();
  p.rcomp = _xz_c(std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x02", 10) + resid);
  expect_error<OverflowError>(assemble(p), "", "value of 2^64");
}

TEST(DecoderTest, NoFlippedBitYieldsOtherFrames) {
  const std::vector<Frame> frames{noise_frame(17, 16, 0, 255, 5), noise_frame(17, 16, 0, 255, 5),
                                  scene_frame(17, 16, 0, 0)};
  const std::string blob = encode_frames(frames);
  // Every byte of the header and mode bytes, and a spread of stream bytes.
  for (size_t i = 0; i < blob.size(); i += (i < 40 ? 1 : 7)) {
    for (int bit : {0, 5}) {
      std::string b = blob;
      b[i] ^= char(1 << bit);
      try {
        const auto got = decode_frames(b);
        EXPECT_EQ(got, frames) << "byte " << i;
      } catch (const Error&) {
      }
    }
  }
}

}  // namespace
}  // namespace qv7::video
