/*
 * Checks how single fields, whole record lists and vocabularies are turned into bytes or ranked
 * lists. A field type given as text selects the encoding, and records are written field by field
 * in the order of the spec. Delta types store differences from a previous value kept in a
 * DeltaState, which is shared by all fields of the same delta kind and starts at 0. Passing one
 * state to several calls continues the sequence, while leaving it out starts afresh. Expected
 * bytes are written as hex so that each can be worked out by hand.
 */
#include "qv7/core/records.h"

#include <gtest/gtest.h>

#include "qv7/common/errors.h"
#include "qv7/common/hex.h"

namespace qv7::core {
namespace {

std::string hex(const std::string& s) { return to_hex(s); }

// Kind name of what `f` throws, or "" when it returns.
template <typename F>
std::string thrown_kind(F f, std::string* msg = nullptr) {
  try {
    f();
  } catch (const Error& e) {
    if (msg) *msg = e.what();
    // The kind text identifies the exact error, whereas EXPECT_THROW would also accept types
    // derived from the one it names.
    return e.kind();
  }
  return "";
}

// Varints carry seven bits per byte, lowest group first, with the top bit set while more follow:
// 300 is 2 * 128 + 44, so 2C with the top bit gives AC, then 02. FIXED_INT takes four
// little-endian bytes, and RAW_BYTES ends with a zero byte, so an empty value is a lone 00.
TEST(EncodeField, Layouts) {
  struct Case {
    FieldValue v;
    std::string type;
    const char* want;
  } cases[] = {
      {5, "ENUM", "05"},
      {0, "VOCAB_ID", "00"},
      {300, "VARINT", "AC 02"},
      {UINT64_MAX, "VARINT", "FF FF FF FF FF FF FF FF FF 01"},
      {true, "ENUM", "01"},
      {1, "FIXED_INT", "01 00 00 00"},
      {258, "FIXED_INT", "02 01 00 00"},
      {0, "FIXED_INT", "00 00 00 00"},
      {4294967295u, "FIXED_INT", "FF FF FF FF"},
      {"ab", "RAW_BYTES", "61 62 00"},
      {FieldValue::bytes(""), "RAW_BYTES", "00"},
      {"", "RAW_BYTES", "00"},
      {"\xc3\xa9", "RAW_BYTES", "C3 A9 00"},
      {FieldValue::bytes("\xff\x01"), "RAW_BYTES", "FF 01 00"},
  };
  for (auto& c : cases) {
    // Field types are recognised by their text, not by identity.
    EXPECT_EQ(hex(encode_field(c.v, std::string(c.type))), c.want) << c.type;
  }
  EXPECT_EQ(hex(encode_field(7, VARINT)), "07");
}

TEST(EncodeField, Failures) {
  // One state is handed to each case so that the delta types get past the check for a missing
  // state and fail on the value itself.
  DeltaState state;
  struct Case {
    FieldValue v;
    std::string type;
    // 4294967296 is 2^32, one more than four bytes can hold. A zero byte inside RAW_BYTES is
    // refused because that byte marks the end of the field.
    const char* kind;
  } cases[] = {
      {4294967296, "FIXED_INT", "OverflowError"},
      {-1, "FIXED_INT", "OverflowError"},
      {"1", "FIXED_INT", "TypeError"},
      {-1, "ENUM", "ValueError"},
      {"x", "VARINT", "TypeError"},
      {FieldValue::bytes("x"), "VOCAB_ID", "TypeError"},
      {"x", "DELTA_INT", "TypeError"},
      {"x", "TIMESTAMP_DELTA", "TypeError"},
      {0, "RAW_BYTES", "TypeError"},  // what a missing field takes
      {std::string("a\0b", 3), "RAW_BYTES", "ValueError"},
      {FieldValue::bytes(std::string("\0", 1)), "RAW_BYTES", "ValueError"},
      {"\xed\xa0\x80", "RAW_BYTES", "UnicodeEncodeError"},  // a lone surrogate
      {1, "enum", "ValueError"},
      {1, "", "ValueError"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(thrown_kind([&] { encode_field(c.v, c.type, &state); }), c.kind) << c.type;
  }
  EXPECT_TRUE(state.empty()) << "a failed field changed the state";

  std::string msg;
  EXPECT_EQ(thrown_kind([] { encode_field(1, "DELTA_INTT"); }, &msg), "ValueError");
  EXPECT_EQ(msg, "Unknown field type: DELTA_INTT");
  // Delta types need a state.
  EXPECT_EQ(thrown_kind([] { encode_field(1, DELTA_INT); }), "ValueError");
  EXPECT_EQ(thrown_kind([] { encode_field(1, TIMESTAMP_DELTA); }), "ValueError");
}

TEST(EncodeField, DeltaStateHoldsLastValue) {
  DeltaState state;
  // With no earlier value the difference is taken from 0. Signed differences are zigzag coded, so
  // 100 becomes 200 (C8 01), the step of +3 becomes 6 and the step of -2 becomes 3.
  EXPECT_EQ(hex(encode_field(100, DELTA_INT, &state)), "C8 01");
  EXPECT_EQ(hex(encode_field(103, DELTA_INT, &state)), "06");
  EXPECT_EQ(hex(encode_field(101, DELTA_INT, &state)), "03");
  EXPECT_EQ(state.size(), 1u);
  EXPECT_TRUE(state.at(std::string(kDeltaKey)) == 101);
  // The timestamp kind has its own key, so -5 is measured from 0 and not from 101: zigzag gives 9.
  EXPECT_EQ(hex(encode_field(-5, TIMESTAMP_DELTA, &state)), "09");
  EXPECT_TRUE(state.at("_ts_key") == -5);
  EXPECT_TRUE(state.at("_delta_key") == 101);
}

TEST(EncodeField, DeltaAcrossTheWholeRange) {
  // Differences of 64-bit values need more than 64 bits.
  DeltaState state;
  EXPECT_EQ(encode_field(INT64_MIN, DELTA_INT, &state), encode_signed_varint(INT64_MIN));
  // The cast has to come before the subtraction. In 64-bit unsigned arithmetic INT64_MIN would
  // count as 2^63 and the result would wrap to 2^63 - 1.
  int128 up = static_cast<int128>(UINT64_MAX) - INT64_MIN;
  EXPECT_EQ(encode_field(UINT64_MAX, DELTA_INT, &state), encode_signed_varint128(up));
  EXPECT_EQ(encode_field(INT64_MIN, DELTA_INT, &state), encode_signed_varint128(-up));
}

// In the first case the shared previous value runs 0, 10, 15, 11, 20, so the steps are 10, 5, -4
// and 9, coded as 14, 0A, 07 and 12. A missing field counts as 0 and still writes bytes: the
// record without d is a step of -5, and the 5 after it is again a step of +5.
TEST(EncodeRecords, SharedPreviousValues) {
  struct Case {
    const char* what;
    std::vector<Record> records;
    FieldSpec spec;
    const char* want;
  } cases[] = {
      {"two DELTA_INT fields share one previous value",
       {{{"a", 10}, {"b", 15}}, {{"a", 11}, {"b", 20}}},
       {{"a", "DELTA_INT"}, {"b", "DELTA_INT"}},
       "14 0A 07 12"},
      {"the two delta kinds keep separate previous values",
       {{{"t", 1000}, {"id", 7}}, {{"t", 1005}, {"id", 5}}},
       {{"t", "TIMESTAMP_DELTA"}, {"id", "DELTA_INT"}},
       "D0 0F 0E 0A 03"},
      {"a missing ENUM field writes 0", {{{"x", 3}}, {}}, {{"x", "ENUM"}}, "03 00"},
      {"a missing delta field is the step back to 0",
       {{{"d", 5}}, {}, {{"d", 5}}},
       {{"d", "DELTA_INT"}},
       "0A 09 0A"},
      {"fields in spec order, not record order",
       {{{"z", "hi"}, {"a", 1}, {"m", 70000}}},
       {{"m", "FIXED_INT"}, {"z", "RAW_BYTES"}, {"a", "VARINT"}},
       "70 11 01 00 68 69 00 01"},
      {"fields the field spec does not name are skipped", {{{"a", 1}, {"b", "x"}}}, {{"a", "ENUM"}}, "01"},
      {"no records", {}, {{"a", "ENUM"}}, ""},
      {"empty spec", {{{"a", 1}}}, {}, ""},
  };
  for (auto& c : cases) EXPECT_EQ(hex(encode_records(c.records, c.spec)), c.want) << c.what;
}

TEST(EncodeRecords, StateOfTheCaller) {
  FieldSpec spec = {{"a", "DELTA_INT"}};
  DeltaState state;
  EXPECT_EQ(hex(encode_records({{{"a", 10}}}, spec, &state)), "14");
  // Only the step from 10 to 11 is written, as 02, because the state still holds the 10 of the
  // call before.
  EXPECT_EQ(hex(encode_records({{{"a", 11}}}, spec, &state)), "02");
  // Without a state each call starts from 0.
  EXPECT_EQ(hex(encode_records({{{"a", 11}}}, spec)), "16");
  EXPECT_EQ(hex(encode_records({{{"a", 11}}}, spec)), "16");

  // A failure returns nothing, but what earlier fields stored stays.
  DeltaState s2;
  // The good field stands first so that its value is stored before the unknown type stops the
  // record.
  FieldSpec bad = {{"a", "DELTA_INT"}, {"b", "BOGUS"}};
  std::string msg;
  EXPECT_EQ(thrown_kind([&] { encode_records({{{"a", 5}}}, bad, &s2); }, &msg), "ValueError");
  EXPECT_EQ(msg, "Unknown field type: BOGUS");
  EXPECT_TRUE(s2.at("_delta_key") == 5);

  EXPECT_EQ(thrown_kind([&] { encode_records({{{"a", 1}}, {}}, {{"a", "RAW_BYTES"}}); }), "TypeError");
  // The shift is done in long long because 1 << 32 does not fit an int. The first record is valid,
  // so the error comes from the second.
  EXPECT_EQ(thrown_kind([&] { encode_records({{{"a", 1}}, {{"a", 1ll << 32}}}, {{"a", "FIXED_INT"}}); }),
            "OverflowError");
}

// Items are ranked by falling count, and min_count is inclusive: b and a occur twice, so a limit
// of 2 keeps them and 3 keeps nothing. Limits of 0 and below act like 1, since an item that is
// present occurs at least once. An empty string is counted like any other item.
TEST(BuildVocab, RankingAndMinCount) {
  using List = std::vector<std::string>;
  struct Case {
    List items;
    int64_t min_count;
    List want;
  } cases[] = {
      {{"b", "a", "b", "c", "a", "d"}, 1, {"b", "a", "c", "d"}},
      {{"b", "a", "b", "c", "a", "d"}, 2, {"b", "a"}},
      {{"b", "a", "b", "c", "a", "d"}, 3, {}},
      {{"b", "a", "b", "c", "a", "d"}, 0, {"b", "a", "c", "d"}},
      {{"b", "a", "b", "c", "a", "d"}, -4, {"b", "a", "c", "d"}},
      // Ties keep the order of first appearance, whatever comes later.
      {{"c", "a", "b", "a", "b", "c", "d", "e", "e", "e"}, 1, {"e", "c", "a", "b", "d"}},
      {{"x", "", "x", ""}, 1, {"x", ""}},
      {{}, 1, {}},
  };
  for (auto& c : cases) {
    auto [index, list] = build_vocab(c.items, c.min_count);
    EXPECT_EQ(list, c.want);
    // The sizes must agree before the loop, which uses one counter to index the list while walking
    // the map.
    ASSERT_EQ(index.size(), list.size());
    uint64_t pos = 0;
    for (auto& [item, i] : index) {  // the map follows the list's order
      EXPECT_EQ(item, list[pos]);
      EXPECT_EQ(i, pos);
      ++pos;
    }
  }
  EXPECT_EQ(build_vocab({"b", "a", "b"}).second, (List{"b", "a"}));  // min_count defaults to 1
}

}  // namespace
}  // namespace qv7::core
