/*
 * Checks how a Component pairs raw text with an optional compressed copy. Sizes and ratio are
 * computed from whatever the two hold at that moment, so the tests assign the compressed field
 * directly as well as calling compress. A successful compress both stores and returns the stream,
 * and a failing one leaves the stored value alone.
 */
#include "qv7/core/component.h"

#include <gtest/gtest.h>

#include <random>

#include "qv7/common/errors.h"
#include "qv7/core/xz.h"

namespace qv7::core {
namespace {

std::string sample(size_t n) {
  std::mt19937 rng(3);
  std::string s;
  while (s.size() < n) s += "row " + std::to_string(rng() % 5000) + " value " + std::to_string(rng() % 97) + "\n";
  s.resize(n);
  return s;
}

TEST(Component, SizesAndRatio) {
  Component c("nodes", std::string(200, 'x'));
  EXPECT_EQ(c.raw_size(), 200u);
  EXPECT_EQ(c.comp_size(), 0u);
  EXPECT_EQ(c.ratio(), 0.0);
  EXPECT_FALSE(c.compressed.has_value());

  // 50 of 200 bytes gives 50 / 200 * 100 = 25, so the ratio is a percentage and not a fraction.
  c.compressed = std::string(50, 'z');
  EXPECT_DOUBLE_EQ(c.ratio(), 25.0);
  c.compressed = std::string();
  EXPECT_EQ(c.comp_size(), 0u);

  // Empty data: the ratio stays 0 although its xz stream is not empty.
  Component e("empty", "");
  EXPECT_EQ(e.ratio(), 0.0);
  e.compress();
  EXPECT_EQ(e.comp_size(), 32u);
  EXPECT_EQ(e.raw_size(), 0u);
  EXPECT_EQ(e.ratio(), 0.0);
}

TEST(Component, CompressReplacesAndDecodes) {
  std::string data = sample(200000);
  Component c("ways", data);
  std::string at9 = c.compress(9);
  EXPECT_EQ(at9.substr(0, 6), std::string("\xFD" "7zXZ\0", 6));
  EXPECT_EQ(xz_decompress(*c.compressed, data.size()), data);
  EXPECT_DOUBLE_EQ(c.ratio(), static_cast<double>(at9.size()) / 200000 * 100);

  std::string at1 = c.compress(1);
  // If both presets gave equal bytes, the next check could not show that the second call replaced
  // the first result.
  ASSERT_NE(at1, at9) << "sample does not tell the presets apart";
  EXPECT_EQ(*c.compressed, at1);
  EXPECT_EQ(*c.compressed, compress_stream(data, 1));
  EXPECT_EQ(c.comp_size(), at1.size());
}

TEST(Component, BadPresetKeepsEarlierResult) {
  Component c("x", "some data");
  for (int preset : {10, -1, 99}) EXPECT_THROW(compress_stream("abc", preset), LZMAError);
  EXPECT_THROW(c.compress(10), LZMAError);
  EXPECT_FALSE(c.compressed.has_value());
  std::string good = c.compress(6);
  EXPECT_THROW(c.compress(-1), LZMAError);
  EXPECT_EQ(*c.compressed, good);
}

}  // namespace
}  // namespace qv7::core
