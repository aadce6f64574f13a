/*
 * Exercises decode_varint on literal byte strings, on truncated and overlong input, and on the
 * output of core::encode_varint128. The cases run up to 70 bits, the most that ten bytes of seven
 * payload bits can hold.
 */
#include "qv7/ssh/varint.h"

#include <gtest/gtest.h>

#include "qv7/common/errors.h"
#include "qv7/core/varint.h"

namespace qv7::ssh {
namespace {

const uint128 kOne = 1;

// Returns the ValueError text, or "" when decoding succeeds, so a missing error fails the
// comparison.
std::string error_of(std::string_view buf, size_t pos) {
  try {
    decode_varint(buf, pos);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

TEST(DecodeVarint, Values) {
  struct Case {
    std::string bytes;
    uint128 value;
    size_t next;
  } cases[] = {
      {std::string("\x00", 1), 0, 1},
      {"\x7f", 127, 1},
      {"\x80\x01", 128, 2},
      {"\xac\x02", 300, 2},
      {std::string("\x80\x00", 2), 0, 2},
      {std::string(9, '\x80') + "\x01", kOne << 63, 10},
      {std::string(9, '\xff') + "\x01", (kOne << 64) - 1, 10},
      {std::string(9, '\xff') + "\x7f", (kOne << 70) - 1, 10},
  };
  for (auto& c : cases) {
    // The junk suffix proves that decoding stops at the first byte without the high bit.
    Varint v = decode_varint(c.bytes + "junk", 0);
    EXPECT_TRUE(v.value == c.value);
    EXPECT_EQ(v.next, c.next);
  }
  Varint v = decode_varint("\xff\xac\x02", 1);
  EXPECT_TRUE(v.value == 300);
  EXPECT_EQ(v.next, 3u);
}

TEST(DecodeVarint, Errors) {
  EXPECT_EQ(error_of("", 0), "truncated varint");
  EXPECT_EQ(error_of("\x01", 1), "truncated varint");
  EXPECT_EQ(error_of("\x01", 5), "truncated varint");
  EXPECT_EQ(error_of("\x80", 0), "truncated varint");
  EXPECT_EQ(error_of(std::string(9, '\xff'), 0), "truncated varint");
  EXPECT_EQ(error_of(std::string(10, '\xff'), 0), "varint too long");
  EXPECT_EQ(error_of(std::string(10, '\xff') + "\x01", 0), "varint too long");
  // Bit 1 of the tenth byte has weight 2^64, one past the 64-bit range.
  EXPECT_THROW(decode_varint64(std::string(9, '\xff') + "\x02", 0), ValueError);
}

TEST(DecodeVarint, ReadsBackEveryWrittenValue) {
  for (int bits = 0; bits < 70; ++bits) {
    for (uint128 v : {kOne << bits, (kOne << bits) - 1, (kOne << bits) + 1}) {
      if (v >= (kOne << 70)) continue;
      std::string enc = core::encode_varint128(v);
      Varint d = decode_varint(enc, 0);
      EXPECT_TRUE(d.value == v);
      EXPECT_EQ(d.next, enc.size());
    }
  }
}

}  // namespace
}  // namespace qv7::ssh
