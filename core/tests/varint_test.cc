/*
 * Checks the variable-length integer codes and the vocabulary layout against bytes written out by
 * hand. Signed values are first folded into unsigned ones by zigzag and then share the same
 * seven-bit groups. The 64-bit and 128-bit encoders have to agree wherever both can take the
 * value. Vocabularies combine a leading count with items that each end in a zero byte.
 */
#include "qv7/core/varint.h"

#include <gtest/gtest.h>

#include "qv7/common/errors.h"
#include "qv7/common/hex.h"

namespace qv7::core {
namespace {

std::string hex(const std::string& s) { return to_hex(s); }

// Shifting a plain int by 32 or more is undefined, so the wide table values are built from this
// 128-bit one.
const uint128 kOne = 1;

TEST(Varint, UnsignedTable) {
  struct Case {
    uint128 v;
    const char* want;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {16383, "FF 7F"},
      {16384, "80 80 01"},
      {(kOne << 32) - 1, "FF FF FF FF 0F"},
      {kOne << 63, "80 80 80 80 80 80 80 80 80 01"},
      {(kOne << 64) - 1, "FF FF FF FF FF FF FF FF FF 01"},
      {(kOne << 70) - 1, "FF FF FF FF FF FF FF FF FF 7F"},
      {kOne << 70, "80 80 80 80 80 80 80 80 80 80 01"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(hex(encode_varint128(c.v)), c.want);
    // Above this bound the cast would drop high bits, so larger values are left to the 128-bit
    // encoder.
    if (c.v <= UINT64_MAX) {
      EXPECT_EQ(encode_varint(static_cast<uint64_t>(c.v)), encode_varint128(c.v));
    }
  }
  EXPECT_THROW(encode_varint_checked(-1), ValueError);
}

// Zigzag maps n to 2n when it is not negative and to -2n - 1 otherwise. One byte therefore reaches
// from -64 (127) to 63 (126), while 64 becomes 128 and needs two.
TEST(Varint, SignedTable) {
  struct Case {
    int64_t v;
    const char* want;
  } cases[] = {
      {0, "00"},   {-1, "01"},    {1, "02"},    {-2, "03"},   {2, "04"},
      {63, "7E"},  {-64, "7F"},   {64, "80 01"}, {-65, "81 01"},
      {INT64_MIN, "FF FF FF FF FF FF FF FF FF 01"},
      {INT64_MAX, "FE FF FF FF FF FF FF FF FF 01"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(hex(encode_signed_varint(c.v)), c.want) << c.v;
    EXPECT_EQ(encode_signed_varint128(c.v), encode_signed_varint(c.v));
    EXPECT_EQ(unzigzag(zigzag(c.v)), c.v);
  }
}

TEST(Vocab, Layout) {
  EXPECT_EQ(hex(encode_vocab({})), "00");
  EXPECT_EQ(hex(encode_vocab({"a", "", "bc"})), "03 61 00 00 62 63 00");
  EXPECT_EQ(hex(encode_vocab({"\xc3\xa9"})), "01 C3 A9 00");
  EXPECT_EQ(hex(encode_vocab({"x", "x"})), "02 78 00 78 00");
  // Integers are stored as decimal text, so 42 is the characters 34 32 and a minus sign is 2D.
  EXPECT_EQ(hex(encode_vocab_ints({42})), "01 34 32 00");
  EXPECT_EQ(hex(encode_vocab_ints({-7})), "01 2D 37 00");
}

TEST(Vocab, RefusesItemsThatCannotReadBack) {
  EXPECT_THROW(encode_vocab({std::string("a\0b", 3)}), ValueError);
  EXPECT_THROW(encode_vocab({"\xed\xa0\x80"}), ValueError);  // surrogate
}

}  // namespace
}  // namespace qv7::core
