// ShredJSON: the stand-alone NDJSON path shredder.
//
// A UTF-8 NDJSON text becomes seven streams, in this order:
//   "meta"        varint line count, then 1 when the text ended with a line
//                 feed, else 0
//   "flags"       one byte per line: 1 shredded, 0 verbatim
//   "tape"        the token trees of the shredded lines, one after another:
//                   T_LEAF   0, varint column id (next unread text of it)
//                   T_OBJECT 1, varint n, n x (varint key id, value tokens)
//                   T_ARRAY  2, varint n, n x value tokens
//   "keyvocab"    key texts (quoted, escaped member names) joined by LF
//   "value_index" varint column count, then each column blob's byte length
//   "values"      the column blobs joined by one 0x00 byte; a column blob is
//                 the compact texts of its leaves joined by LF
//   "verbatim"    the lines that were not shredded, joined by LF
//
// A line is shredded when it starts with "{", reads as an object and its
// compact text (json3's `cdump`) is the line byte for byte. Key ids and
// column ids are given by first sight; every path (member names joined by
// "/", "/*" for array elements) gets one column. The decoder is string
// assembly driven by the tape: no JSON parsing, no paths.
//
// The JSON reader is json3's, which refuses nesting beyond its depth cap,
// so a line nested deeper is stored verbatim and the encoder's walk is
// bounded by that cap. The decoder walks the tape with an explicit stack
// and takes any depth the tape can hold.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qv7/common/codec.h"
#include "qv7/json3/json_text.h"

namespace qv7::json2 {

inline constexpr uint8_t T_LEAF = 0;
inline constexpr uint8_t T_OBJECT = 1;
inline constexpr uint8_t T_ARRAY = 2;

inline constexpr std::array<const char*, 7> kStreamNames = {"meta",        "flags",  "tape",    "keyvocab",
                                                            "value_index", "values", "verbatim"};

// The largest text `decode` rebuilds unless told otherwise.
inline constexpr uint64_t kDecodeCeiling = uint64_t{1} << 34;

using json3::cdump;

class ShredJSON : public Codec {
 public:
  ShredJSON() = default;

  // Reads the file (UnicodeError when it is not strict UTF-8) and shreds
  // it. The object's vocabularies start empty on every call.
  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;

  // Rebuilds the text. KeyError for a missing stream, IndexError for a
  // position or id past what the streams hold, ValueError for a bad varint,
  // UnicodeError for text that is not UTF-8, QV7Error when the text would
  // grow beyond `max_out` bytes.
  std::string decode(const StreamMap& streams) override { return decode(streams, kDecodeCeiling); }
  std::string decode(const StreamMap& streams, uint64_t max_out) const;

  // The stream set of `lines` (each without its line feed).
  LinesResult shred(const std::vector<std::string_view>& lines, bool trailing_nl);

 private:
  size_t key_id(const std::string& name);
  size_t col_id(const std::string& path);
  void emit(const json3::Value& v, std::string& tape);
  void emit_leaf(const json3::Value& v, std::string& tape);

  std::unordered_map<std::string, size_t> key_vocab_;  // member name -> key id
  std::vector<std::string> key_list_;                  // key texts by id
  std::unordered_map<std::string, size_t> path_map_;
  std::vector<std::vector<std::string>> columns_;
  std::string path_;  // path of the value being walked
};

// Cuts a text at every line feed; a final line feed ends the last line
// instead of starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text, bool& trailing_nl);

// UnicodeError naming `what` unless `s` is strict UTF-8 (no overlong form,
// surrogate or code point above U+10FFFF).
void require_utf8(std::string_view s, std::string_view what);

}  // namespace qv7::json2
