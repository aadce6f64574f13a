#include "qv7/dicom/transforms.h"

#include <gtest/gtest.h>

#include <random>

#include "qv7/common/errors.h"
#include "qv7/common/hex.h"

namespace qv7::dicom {
namespace {

std::vector<std::pair<uint8_t, std::string>> all(std::string_view region, const Geometry& g, bool only_raw = false) {
  Candidates c(region, g, only_raw);
  std::vector<std::pair<uint8_t, std::string>> out;
  while (auto p = c.next()) out.push_back(std::move(*p));
  return out;
}

TEST(Transforms, WorkedExamples) {
  struct Case {
    Geometry g;
    const char* region;
    uint8_t tid;
    const char* payload;
  };
  const Case cases[] = {
      {{2, 3, 1, 8}, "0A 14 0F 0C 19 0E", T_HDELTA, "0A 0A FB 0C 0D F5"},
      {{2, 3, 1, 8}, "0A 14 0F 0C 19 0E", T_VDELTA, "0A 14 0F 02 05 FF"},
      {{1, 2, 1, 16}, "02 01 04 03", T_HDELTA, "02 01 02 02"},
      {{1, 2, 1, 16}, "02 01 04 03", T_VDELTA, "02 01 04 03"},
      {{1, 2, 1, 16}, "02 01 04 03", T_BYTEPLANE, "01 03 02 04"},
      {{1, 2, 1, 16}, "05 00 03 00", T_HDELTA, "05 00 FE FF"},
      // Samples interleaved: w = cols x samples, the neighbour is the other sample.
      {{1, 1, 3, 8}, "10 20 30", T_HDELTA, "10 10 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.region) + " tid " + std::to_string(c.tid));
    const std::string region = from_hex(c.region);
    EXPECT_EQ(to_hex(forward(c.tid, region, c.g)), c.payload);
    EXPECT_EQ(untransform(c.tid, from_hex(c.payload), c.g), region);
  }
}

TEST(Transforms, CandidatesInOrderAndEachUndoesExactly) {
  std::mt19937 rng(7);
  struct Case {
    Geometry g;
    size_t bytes;
    std::vector<uint8_t> tids;
  };
  const Case cases[] = {
      {{16, 8, 1, 8}, 128, {T_RAW, T_HDELTA, T_VDELTA}},
      {{16, 8, 1, 16}, 256, {T_RAW, T_HDELTA, T_VDELTA, T_BYTEPLANE}},
      {{4, 5, 3, 8}, 60, {T_RAW, T_HDELTA, T_VDELTA}},
      {{8, 8, 1, 12}, 64, {T_RAW, T_HDELTA, T_VDELTA}},  // 12 bits allocated: single bytes
      {{2, 2, 1, 32}, 16, {T_RAW, T_HDELTA, T_VDELTA}},   // four bytes a sample, read as bytes
      {{1, 1, 1, 16}, 2, {T_RAW, T_HDELTA, T_VDELTA, T_BYTEPLANE}},
      {{3, 0, 1, 8}, 12, {T_RAW}},   // no columns
      {{3, 5, 0, 8}, 12, {T_RAW}},   // no samples
      {{3, 5, 1, 8}, 12, {T_RAW}},   // 12 elements are no whole number of rows of 5
      {{3, 5, 1, 16}, 31, {T_RAW}},  // odd length with 16-bit elements: no failure, only T_RAW
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cols " + std::to_string(c.g.cols) + " samples " + std::to_string(c.g.samples) + " bits " +
                 std::to_string(c.g.bits) + " bytes " + std::to_string(c.bytes));
    std::string region(c.bytes, '\0');
    for (char& ch : region) ch = static_cast<char>(rng());
    const auto cands = all(region, c.g);
    ASSERT_EQ(cands.size(), c.tids.size());
    for (size_t i = 0; i < cands.size(); ++i) {
      EXPECT_EQ(cands[i].first, c.tids[i]);
      EXPECT_EQ(cands[i].second.size(), region.size());
      EXPECT_EQ(untransform(cands[i].first, cands[i].second, c.g), region);
    }
  }
  EXPECT_EQ(all("abcd", {2, 2, 1, 8}, true).size(), 1u);
}

TEST(Transforms, UntransformRefusesWhatNoEncoderWrites) {
  const Geometry g{2, 2, 1, 16};
  const std::string eight(8, '\x01');
  EXPECT_EQ(untransform(T_RAW, "abc", Geometry{}), "abc");  // raw needs no geometry
  struct Case {
    uint8_t tid;
    std::string payload;
    Geometry g;
  };
  const Case cases[] = {
      {5, eight, g},                        // unknown id: never restored by a fallback rule
      {T_IMG_J2K, eight, g},                // image ids are not byte-level transforms
      {T_HDELTA, std::string(7, 'x'), g},   // odd length, 16-bit elements
      {T_VDELTA, std::string(6, 'x'), g},   // 3 elements, rows of 2
      {T_HDELTA, eight, Geometry{2, 0, 1, 16}},
      {T_BYTEPLANE, std::string(5, 'x'), g},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tid) + " / " + std::to_string(c.payload.size()));
    EXPECT_THROW(untransform(c.tid, c.payload, c.g), ValueError);
  }
}

}  // namespace
}  // namespace qv7::dicom
