// The container tokens of the NDJSON token tapes.
//
// Both shredders write objects and arrays the same way: an object is
// T_OBJECT, its member count and, per member, the key id followed by the
// member's tokens; an array is T_ARRAY, its item count and the items' tokens.
// Only what a scalar becomes differs, so the caller supplies that.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/codec.h"
#include "qv7/core/varint.h"
#include "qv7/json3/json_text.h"

namespace qv7::json3 {

inline constexpr uint8_t kTapeObject = 1;
inline constexpr uint8_t kTapeArray = 2;

// Writes the tokens of `v` to `tape`. While a value is written, `path` is
// its JSON path ("/key" per member, "/*" per array level, appended to what
// `path` held on entry, which is restored on return). `key_id(key)` gives a
// member key's id; `leaf(scalar)` writes a scalar, with `path` naming it.
// Recursion depth is bounded by the reader's nesting cap.
template <typename KeyId, typename Leaf>
void write_tape(const Value& v, std::string& tape, std::string& path, KeyId& key_id, Leaf& leaf) {
  switch (v.kind) {
    case Value::kObject: {
      tape += static_cast<char>(kTapeObject);
      core::put_varint(tape, v.members.size());
      const size_t len = path.size();
      for (const Member& m : v.members) {
        core::put_varint(tape, key_id(m.key));
        path += '/';
        path += m.key;
        write_tape(m.value, tape, path, key_id, leaf);
        path.resize(len);
      }
      return;
    }
    case Value::kArray: {
      tape += static_cast<char>(kTapeArray);
      core::put_varint(tape, v.items.size());
      const size_t len = path.size();
      path += "/*";
      for (const Value& e : v.items) write_tape(e, tape, path, key_id, leaf);
      path.resize(len);
      return;
    }
    default:
      leaf(v);
  }
}

// `items` joined by `sep`.
template <typename Items>
std::string join_texts(const Items& items, char sep) {
  size_t n = 0;
  for (const auto& s : items) n += s.size() + 1;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The streams both shredders end with: "value_index" (the column count, then
// each column's byte length), "values" (each column's values joined by LF,
// the columns by NUL) and "verbatim" (the unshredded lines joined by LF).
inline void put_columns_and_verbatim(StreamMap& out, const std::vector<std::vector<std::string>>& columns,
                                     const std::vector<std::string_view>& verbatim) {
  std::string index, values;
  core::put_varint(index, columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    std::string blob = join_texts(columns[c], '\n');
    core::put_varint(index, blob.size());
    if (c) values += '\0';
    values += blob;
  }
  out.set("value_index", std::move(index));
  out.set("values", std::move(values));
  out.set("verbatim", join_texts(verbatim, '\n'));
}

}  // namespace qv7::json3
