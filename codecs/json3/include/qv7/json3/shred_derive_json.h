// ShredDeriveJSON: the NDJSON derivation codec (domain "json").
//
// Every line that is already in compact JSON form (json_text.h: it starts
// with "{" and cdump of what the reader reads from it gives the line back)
// is shredded into a token tape, a key vocabulary and one value column per
// path; every other line is kept verbatim. A string leaf that a derivation
// rule rebuilds exactly from contents stored before it is stored nowhere.
//
// Paths: the root is ""; a member adds "/" and its name, an array element
// "/*" (all elements of an array share one column).
//
// Streams, in this order:
//   "meta"        varint line count, then 1 if the text ended with a line
//                 feed, else 0
//   "flags"       one byte per line: 1 shredded, 0 verbatim
//   "tape"        the tokens of every shredded line, back to back:
//                   00 col     stored leaf: next text of column col
//                   01 n (key value)*n   object
//                   02 n value*n         array
//                   03 rule    derived leaf
//   "keyvocab"    key texts (compact, quotes included) by id, joined by 0x0A
//   "rules"       varint rule count; per rule: varint literal count, each
//                 literal as varint length + bytes; varint source count,
//                 each source as the varint column id of its path (0 when
//                 the path has no column)
//   "value_index" varint column count, then each column blob's length
//   "values"      the column blobs (leaf texts joined by 0x0A), separated
//                 by single 0x00 bytes
//   "verbatim"    the verbatim lines joined by 0x0A
//
// A derived leaf's text is '"' + lit0 + content(src0) + lit1 + ... + litN +
// '"', where content(c) is leaf_content of the last stored leaf of column c
// in walk order (depth first, lines in order, never reset between lines),
// or U+0000 before column c has had a leaf.
//
// decode treats its streams as untrusted: the tape is walked with an
// explicit stack (nesting beyond kMaxTapeDepth is a ValueError), and the
// output is capped (kMaxDecodedBytes by default, QV7Error beyond). Other
// failures: KeyError for a missing stream, ValueError for a bad varint or a
// stored string leaf that is not one JSON string, IndexError for a tape,
// column, key, rule, flag or verbatim list that runs out, and
// UnicodeEncodeError for a rebuilt character above U+00FF.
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

namespace qv7::json3 {

// Token codes of the tape.
inline constexpr uint8_t T_LEAF = 0;
inline constexpr uint8_t T_OBJECT = 1;
inline constexpr uint8_t T_ARRAY = 2;
inline constexpr uint8_t T_DERIVED = 3;

inline constexpr uint64_t kMaxDecodedBytes = uint64_t{1} << 34;
inline constexpr size_t kMaxTapeDepth = 1000000;

// The base URLs the event records carry.
inline constexpr std::string_view kApiBase = "https://api.github.com/";
inline constexpr std::string_view kAvatarBase = "https://avatars.githubusercontent.com/";
inline constexpr std::string_view kWebBase = "https://github.com/";

struct Rule {
  std::string target;
  std::vector<std::string> literals;  // one more than sources
  std::vector<std::string> sources;
};

// The 15 derivation rules; a rule's id is its position.
const std::vector<Rule>& rules();
// Target path -> rule id.
const std::unordered_map<std::string, size_t>& rule_by_path();

// The content of a stored leaf given its compact text: a string's
// characters without quotes and escapes, any other text unchanged.
// ValueError when a text starting with '"' is not exactly one JSON string,
// UnicodeEncodeError when its characters do not fit Latin-1.
std::string leaf_content(std::string_view text);
// The same without throwing: false when the text is not one JSON string;
// `wide` tells that `out` holds UTF-8 because a character is above U+00FF.
bool leaf_content_into(std::string_view text, std::string& out, bool& wide);

// The eight stream names, in stream-set order.
inline constexpr std::array<std::string_view, 8> kStreamNames{"meta", "flags", "tape", "keyvocab",
                                                              "rules", "value_index", "values", "verbatim"};

class ShredDeriveJSON : public Codec {
 public:
  ShredDeriveJSON() = default;

  // Reads the whole file (Latin-1, cut at line feeds). With `max_lines`,
  // keeps the first max_lines lines (a negative value drops that many from
  // the end) and returns the kept lines joined by line feeds, plus one when
  // the file ended with one, as `original`.
  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;

  bool has_encode_lines() const override { return true; }
  // Each call starts from empty state: its streams decode on their own.
  // REQUIRES: no line holds a line feed (ValueError otherwise).
  LinesResult encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl) override;

  std::string decode(const StreamMap& streams) override;
  std::string decode(const StreamMap& streams, uint64_t max_output);

  // The text `rule_id` derives from the last contents of `source_cols`.
  // IndexError for an id beyond the table or more columns than sources.
  // Last contents are kept only for the columns of rule source paths, the
  // only ones a rule reads.
  std::string _derive(size_t rule_id, const std::vector<size_t>& source_cols) const;

 private:
  size_t key_id(const std::string& name);
  size_t col_id(const std::string& path);
  // Appends the tokens of `v`, found at `path_`, to `tape`.
  void emit(const Value& v, std::string& tape);
  void emit_leaf(const Value& v, std::string& tape);

  std::unordered_map<std::string, size_t> key_vocab_;  // member name -> key id
  std::vector<std::string> key_list_;
  std::unordered_map<std::string, size_t> path_map_;
  std::vector<std::vector<std::string>> columns_;
  std::unordered_map<size_t, std::string> last_content_;
  std::vector<bool> is_source_;  // per column: some rule reads its content
  uint64_t derived_count_ = 0;
  std::string path_;
};

}  // namespace qv7::json3
