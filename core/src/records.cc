/*
 * Turns records into the raw bytes of one component and builds vocabularies. A field spec drives
 * the encoding: for each record, in spec order, the named field is looked up and written in the
 * form its type asks for. The stream holds no field names, types or record count, so reading it
 * takes the same spec. Delta types go through a DeltaState that runs on from record to record, so
 * records must be read back in the order written.
 */
#include "qv7/core/records.h"

#include <algorithm>
#include <unordered_map>

#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"
#include "qv7/common/text.h"

namespace qv7::core {
namespace {

const char* kind_name(const FieldValue& v) {
  switch (v.kind()) {
    case FieldValue::Kind::kInt:
      return "int";
    case FieldValue::Kind::kText:
      return "str";
    case FieldValue::Kind::kBytes:
      return "bytes";
  }
  return "?";
}

std::string int_text(int128 v) {
  if (v < 0) return "-" + u128_to_string(static_cast<uint128>(-v));
  return u128_to_string(static_cast<uint128>(v));
}

int128 require_int(const FieldValue& v, std::string_view field_type) {
  if (!v.is_int()) {
    throw TypeError(std::string(field_type) + " value must be an integer, not " + kind_name(v));
  }
  return v.as_int();
}

// Writes the difference from the last value stored under `key`, starting from 0: 100, 103, 101
// become 100, 3, -2, which are the bytes C8 01, 06, 03. All fields of one delta type share one
// key, so two DELTA_INT fields in a record are coded against each other.
void put_delta(std::string& out, const FieldValue& value, std::string_view field_type,
               DeltaState* state, std::string_view key) {
  int128 v = require_int(value, field_type);
  if (state == nullptr) throw ValueError(std::string(field_type) + " field needs a delta state");
  auto it = state->find(key);
  int128 previous = it == state->end() ? 0 : it->second;
  // Values are 64-bit, so the difference always fits in 128 bits.
  std::string bytes = encode_signed_varint128(v - previous);
  if (it == state->end()) {
    state->emplace(std::string(key), v);
  } else {
    it->second = v;
  }
  out += bytes;
}

}  // namespace

void put_field(std::string& out, const FieldValue& value, std::string_view field_type,
               DeltaState* state) {
  if (field_type == ENUM || field_type == VOCAB_ID || field_type == VARINT) {
    int128 v = require_int(value, field_type);
    if (v < 0) throw ValueError("varint value must be non-negative");
    put_varint128(out, static_cast<uint128>(v));
  } else if (field_type == FIXED_INT) {
    int128 v = require_int(value, field_type);
    // The range is checked on the wide value, because the cast below would silently drop the high
    // bits.
    if (v < 0 || v > 0xFFFFFFFF) {
      throw OverflowError("FIXED_INT value out of range 0..4294967295: " + int_text(v));
    }
    uint32_t u = static_cast<uint32_t>(v);
    // Lowest byte first on every machine: 258 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
  } else if (field_type == DELTA_INT) {
    put_delta(out, value, field_type, state, kDeltaKey);
  } else if (field_type == TIMESTAMP_DELTA) {
    put_delta(out, value, field_type, state, kTsKey);
  } else if (field_type == RAW_BYTES) {
    if (value.is_int()) {
      throw TypeError("RAW_BYTES value must be text or bytes, not int");
    }
    const std::string& s = value.as_str();
    // Only text has to be UTF-8; a bytes value may hold anything but 0x00.
    if (value.kind() == FieldValue::Kind::kText && !utf8_valid(s)) {
      throw UnicodeEncodeError("RAW_BYTES text is not valid UTF-8");
    }
    // The 0x00 terminator is the only delimiter; a value holding one would
    // read back cut short and shift every field after it.
    if (s.find('\0') != std::string::npos) {
      throw ValueError("RAW_BYTES value contains a 0x00 byte and cannot be stored");
    }
    out += s;
    out += '\0';
  } else {
    throw ValueError("Unknown field type: " + std::string(field_type));
  }
}

std::string encode_field(const FieldValue& value, std::string_view field_type, DeltaState* state) {
  std::string out;
  put_field(out, value, field_type, state);
  return out;
}

std::string encode_records(const std::vector<Record>& records, const FieldSpec& spec,
                           DeltaState* state) {
  // Without a caller's state the deltas start from 0 in this call; with one they continue from
  // whatever it already holds.
  DeltaState own;
  if (state == nullptr) state = &own;
  // Stands in for a field the record lacks, so it reads back like a real 0. In a delta field it
  // also becomes the previous value: 100, missing, 103 is stored as 100, -100, 103. For RAW_BYTES
  // it is a TypeError.
  static const FieldValue kMissing;  // the integer 0
  std::string out;
  for (const Record& record : records) {
    for (const auto& [field, type] : spec) {
      auto it = record.find(field);
      put_field(out, it == record.end() ? kMissing : it->second, type, state);
    }
  }
  return out;
}

Vocabulary build_vocab(const std::vector<std::string>& items, int64_t min_count) {
  // Distinct items in order of first appearance, with their counts.
  std::vector<std::pair<const std::string*, uint64_t>> distinct;
  // The keys are views into `items`, as the pointers in `distinct` are, so nothing is copied until
  // the vocabulary is filled.
  std::unordered_map<std::string_view, size_t> slot;
  for (const std::string& item : items) {
    auto [it, fresh] = slot.try_emplace(item, distinct.size());
    if (fresh) distinct.emplace_back(&item, 0);
    ++distinct[it->second].second;
  }
  // The sort must be stable: equal counts keep their order of first appearance, so the ids do not
  // depend on hashing.
  std::stable_sort(distinct.begin(), distinct.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  Vocabulary vocab;
  for (const auto& [item, count] : distinct) {
    // A min_count of 0 or less keeps everything, and the test for it comes first so that a
    // negative one is never cast to unsigned.
    if (min_count > 0 && count < static_cast<uint64_t>(min_count)) continue;
    // The id is the list's size before the push, so ids run from 0 without gaps and index
    // `vocab.second`.
    vocab.first.set(*item, vocab.second.size());
    vocab.second.push_back(*item);
  }
  return vocab;
}

}  // namespace qv7::core
