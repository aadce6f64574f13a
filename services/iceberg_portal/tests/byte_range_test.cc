// Range header values against entity lengths: every outcome (whole entity,
// an interval, malformed, not satisfiable) and the number grammar.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "qv7/iceberg_portal/byte_range.h"

using qv7::iceberg::ByteRange;
using qv7::iceberg::parse_byte_range;
using qv7::iceberg::RangeNotSatisfiable;

namespace {

// Empty tags let the variant tell apart the outcomes that carry no interval.
struct Whole {};
struct Malformed {};
struct Unsatisfiable {};
using Outcome = std::variant<Whole, ByteRange, Malformed, Unsatisfiable>;

// Folds the return value and the two exception types into one variant, so a table row can name any
// result. An empty optional from the parser means the whole entity. `message` is written only for
// a malformed value; other exceptions escape and fail the test.
Outcome outcome(std::optional<std::string> rng, uint64_t total, std::string* message = nullptr) {
  try {
    auto r = parse_byte_range(rng ? std::optional<std::string_view>(*rng) : std::nullopt, total);
    if (!r) return Whole{};
    return *r;
  } catch (const qv7::ValueError& e) {
    if (message) *message = e.what();
    return Malformed{};
  } catch (const RangeNotSatisfiable&) {
    return Unsatisfiable{};
  }
}

// Text keeps a failed comparison readable. Both ends of an interval are inclusive, so "7-9" covers
// three bytes.
std::string show(const Outcome& o) {
  if (std::holds_alternative<Whole>(o)) return "whole";
  if (std::holds_alternative<Malformed>(o)) return "malformed";
  if (std::holds_alternative<Unsatisfiable>(o)) return "416";
  const auto& r = std::get<ByteRange>(o);
  return std::to_string(r.first) + "-" + std::to_string(r.second);
}

struct Case {
  std::optional<std::string> rng;
  uint64_t total;
  std::string expected;
};

// Twenty-five digits exceed 64 bits, whose maximum has twenty. As a start such a number is not
// satisfiable, as an end it is clipped to the last byte, and as a suffix it selects the whole
// entity.
const std::string k25(25, '9');

}  // namespace

TEST(IcebergPortalRange, TableOfValues) {
  // A suffix counts back from the end: "-3" of 10 bytes starts at 10 - 3 = 7 and ends at 9, while
  // "-25" is cut to the full length. An unknown unit, including "Bytes" with a capital, is ignored
  // and yields the whole entity. The last rows sit at the 64-bit limit, where adding one to a
  // length or an end would wrap round to zero.
  const Case cases[] = {
      {std::nullopt, 10, "whole"},
      {"", 10, "whole"},
      {"Bytes=0-1", 10, "whole"},
      {" bytes=0-1", 10, "whole"},
      {"items=0-5", 10, "whole"},
      {"bytes=", 10, "malformed"},
      {"bytes=-", 10, "malformed"},
      {"bytes=5", 10, "5-9"},
      {"bytes=5-", 10, "5-9"},
      {"bytes=5-3", 10, "416"},
      {"bytes=0-0", 10, "0-0"},
      {"bytes= 1-2", 10, "1-2"},
      {"bytes=1 - 2", 10, "1-2"},
      {"bytes=\t1-2\r", 10, "1-2"},
      {"bytes=\xa0" "1-2\x85", 10, "1-2"},   // Latin-1 NO-BREAK SPACE and NEL
      {"bytes=\x1c" "1-2", 10, "malformed"},  // a separator control is no blank here
      {"bytes= -5", 10, "malformed"},
      {"bytes=-3", 10, "7-9"},
      {"bytes=-+3", 10, "7-9"},
      {"bytes=-25", 10, "0-9"},
      {"bytes=4-99", 10, "4-9"},
      {"bytes=10-", 10, "416"},
      {"bytes=10-12", 10, "416"},
      {"bytes=1--5", 10, "416"},
      {"bytes=+2-+4", 10, "2-4"},
      {"bytes=007-8", 10, "7-8"},
      {"bytes=1_0-2_0", 30, "10-20"},
      {"bytes=1__0-20", 30, "malformed"},
      {"bytes=_1-2", 30, "malformed"},
      {"bytes=1_-2", 30, "malformed"},
      {"bytes=+_1-2", 30, "malformed"},
      {"bytes=+ 1-2", 30, "malformed"},
      {"bytes=1 0-20", 30, "malformed"},
      {"bytes=0x1-2", 10, "malformed"},
      {"bytes=1.5-2", 10, "malformed"},
      {"bytes=1e1-2", 10, "malformed"},
      {"bytes=1-2,4-5", 10, "malformed"},
      {"bytes=1-2 x", 10, "malformed"},
      {"bytes=" + k25 + "-", 10, "416"},
      {"bytes=0-" + k25, 10, "0-9"},
      {"bytes=-" + k25, 10, "0-9"},
      {"bytes=" + k25 + "0" + k25 + "-", 10, "416"},
      {"bytes=0-0", 0, "416"},
      {"bytes=0-", 0, "416"},
      {"bytes=-5", 0, "416"},
      {"bytes=0-0", 1, "0-0"},
      {"bytes=18446744073709551614-", 18446744073709551615ull, "18446744073709551614-18446744073709551614"},
      {"bytes=-18446744073709551616", 18446744073709551615ull, "0-18446744073709551614"},
      {"bytes=0-18446744073709551616", 500, "0-499"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(outcome(c.rng, c.total)), c.expected)
        << "rng=" << (c.rng ? "'" + *c.rng + "'" : "absent") << " total=" << c.total;
  }
}

// Zero, a negative length and a negative one too large for 64 bits must all give the same text, so
// overflow handling may not hide the sign.
TEST(IcebergPortalRange, SuffixOfZeroOrLessNamesTheReason) {
  for (const char* v : {"bytes=-0", "bytes=--5", "bytes=-000", "bytes=--" "9999999999999999999999999"}) {
    std::string msg;
    EXPECT_EQ(show(outcome(std::string(v), 10, &msg)), "malformed") << v;
    EXPECT_EQ(msg, "suffix length must be positive") << v;
  }
}

TEST(IcebergPortalRange, ErrorKindsDoNotCatchEachOther) {
  // A handler for malformed values must never swallow a 416, and the other way round.
  EXPECT_THROW(
      {
        try {
          // The inner handler sees the exception first. Were one type derived from the other, it
          // would catch it here and the outer expectation would fail.
          parse_byte_range(std::string_view("bytes=10-"), 10);
        } catch (const qv7::ValueError&) {
          FAIL() << "not satisfiable taken for malformed";
        }
      },
      RangeNotSatisfiable);
  EXPECT_THROW(
      {
        try {
          parse_byte_range(std::string_view("bytes=a-b"), 10);
        } catch (const RangeNotSatisfiable&) {
          FAIL() << "malformed taken for not satisfiable";
        }
      },
      qv7::ValueError);
}
