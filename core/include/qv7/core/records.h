// Typed record encoding and frequency-ranked vocabularies.
//
// A field spec is an ordered list of (field name, field type). The seven
// field types are texts recognised by equality, so a caller may pass the
// constant or the same text. Encoded records are the encoded fields of each
// record in field-spec order, records back to back, with no counts or
// separators: only a reader that knows the field spec and the record count can take
// them apart.
//
//   ENUM, VOCAB_ID, VARINT  varint of the value (non-negative integer)
//   FIXED_INT               4 bytes, unsigned 32-bit little-endian
//   DELTA_INT               signed varint of value - state["_delta_key"]
//   TIMESTAMP_DELTA         signed varint of value - state["_ts_key"]
//   RAW_BYTES               the bytes (a text as UTF-8), then 0x00
//
// A delta state holds one previous value for all DELTA_INT fields together
// and one for all TIMESTAMP_DELTA fields; an absent entry counts as 0. It is
// updated in place, so a caller that passes one state to several calls
// continues the differences across them. A RAW_BYTES value containing 0x00
// is refused: it could not be told from its terminator.
//
// Nothing here keeps state of its own; the functions are reentrant.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv7/common/ordered_map.h"
#include "qv7/core/varint.h"

namespace qv7::core {

inline constexpr std::string_view ENUM = "ENUM";
inline constexpr std::string_view VOCAB_ID = "VOCAB_ID";
inline constexpr std::string_view VARINT = "VARINT";
inline constexpr std::string_view FIXED_INT = "FIXED_INT";
inline constexpr std::string_view DELTA_INT = "DELTA_INT";
inline constexpr std::string_view TIMESTAMP_DELTA = "TIMESTAMP_DELTA";
inline constexpr std::string_view RAW_BYTES = "RAW_BYTES";

// The value of one record field: an integer (any 64-bit signed or unsigned
// value), a UTF-8 text or a byte string. Default-constructed it is the
// integer 0, the value a field takes when the record lacks it.
class FieldValue {
 public:
  enum class Kind : uint8_t { kInt, kText, kBytes };

  FieldValue() = default;
  template <std::integral T>
    requires(sizeof(T) <= 8)
  FieldValue(T v) : int_(static_cast<int128>(v)) {}  // NOLINT: implicit by design
  FieldValue(const char* utf8) : kind_(Kind::kText), str_(utf8) {}
  FieldValue(std::string utf8) : kind_(Kind::kText), str_(std::move(utf8)) {}
  FieldValue(double) = delete;  // a float is no field value

  static FieldValue text(std::string utf8) { return FieldValue(std::move(utf8)); }
  static FieldValue bytes(std::string data) {
    FieldValue v;
    v.kind_ = Kind::kBytes;
    v.str_ = std::move(data);
    return v;
  }

  Kind kind() const { return kind_; }
  bool is_int() const { return kind_ == Kind::kInt; }
  // REQUIRES: is_int().
  int128 as_int() const { return int_; }
  // REQUIRES: !is_int(). The UTF-8 text or the bytes.
  const std::string& as_str() const { return str_; }

  bool operator==(const FieldValue&) const = default;

 private:
  Kind kind_ = Kind::kInt;
  int128 int_ = 0;   // the integer, when kind_ is kInt
  std::string str_;  // the text or bytes otherwise
};

// Field name -> value. A field the record lacks takes the integer 0.
using Record = std::map<std::string, FieldValue, std::less<>>;
// Ordered (field name, field type) pairs.
using FieldSpec = std::vector<std::pair<std::string, std::string>>;

// Keys of the delta state.
inline constexpr std::string_view kDeltaKey = "_delta_key";
inline constexpr std::string_view kTsKey = "_ts_key";
// At most the two entries above, each the last value written (never the
// difference).
using DeltaState = std::map<std::string, int128, std::less<>>;

// Bytes of one value. `state` may be null except for DELTA_INT and
// TIMESTAMP_DELTA, whose entry it replaces before returning.
// Errors: ValueError for an unknown field type ("Unknown field type: X"), a
// negative varint, a missing state, a RAW_BYTES value holding 0x00 or a text
// that is not UTF-8; TypeError for a value of the wrong kind (RAW_BYTES with
// an integer, an integer field with text); OverflowError for a FIXED_INT
// outside 0..4294967295. Nothing is written on failure.
std::string encode_field(const FieldValue& value, std::string_view field_type,
                         DeltaState* state = nullptr);
// Appends the same bytes to `out`; on failure `out` is unchanged.
void put_field(std::string& out, const FieldValue& value, std::string_view field_type,
               DeltaState* state);

// All records in order, each field by field as the field spec gives them. With no
// `state`, a fresh one is used for this call alone. On failure nothing is
// returned; entries that earlier fields stored in a caller's state stay.
std::string encode_records(const std::vector<Record>& records, const FieldSpec& spec,
                           DeltaState* state = nullptr);

// (item -> position, items most frequent first). Equal counts keep the order
// of first appearance; items counted fewer than `min_count` times are left
// out.
using Vocabulary = std::pair<OrderedMap<std::string, uint64_t>, std::vector<std::string>>;
Vocabulary build_vocab(const std::vector<std::string>& items, int64_t min_count = 1);

}  // namespace qv7::core
