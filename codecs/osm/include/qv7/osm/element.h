// The element model of the OSM codecs: opcodes, member type codes, element
// records, the canonical rendering and the element block parser.
//
// A node, way or relation is stored structured only when its block of lines
// is exactly the canonical text of its values: two spaces before the
// element's own lines, four before child lines, the attributes id, version,
// timestamp (and lat, lon for nodes) in that order, nd/member lines before
// tag lines. Everything else is kept verbatim by the codecs.
//
// Records hold views: the texts of an ElementRecord or an Element point into
// the buffers they were read from (the input text, a decoded vocabulary, a
// stream) and are valid only as long as those buffers are.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv7::osm {

inline constexpr uint8_t OP_VERBATIM = 0;
inline constexpr uint8_t OP_NODE = 1;
inline constexpr uint8_t OP_WAY = 2;
inline constexpr uint8_t OP_REL = 3;

// MEMBER_TYPE: "node" 0, "way" 1, "relation" 2; nullopt for any other text.
std::optional<uint8_t> member_type_code(std::string_view type);
// MEMBER_TYPE_INV: the inverse; throws KeyError for a code above 2.
std::string_view member_type_name(uint64_t code);

struct Tag {
  std::string_view key;
  std::string_view value;
  uint32_t key_slot = 0;  // encoder only: the key's entry in its frequency counter
};

// An element record as the block parser reads it: attribute texts exactly as
// written (nullopt when absent; rendered as "None"), child values in line
// order. The kind travels beside it as the opcode.
struct ElementRecord {
  struct Member {
    std::string_view type;  // "node", "way" or "relation"
    int64_t ref = 0;
    std::string_view role;
  };
  std::optional<std::string_view> id, version, ts, lat, lon;  // lat/lon: nodes only
  std::vector<Tag> tags;
  std::vector<int64_t> nds;        // ways only
  std::vector<Member> members;     // relations only
};

// An element with its converted values, the form the streams carry: what
// the encoder writes and the decoder rebuilds.
struct Element {
  struct Member {
    uint8_t type = 0;  // MEMBER_TYPE code
    int64_t ref = 0;
    std::string_view role;
    uint32_t role_slot = 0;  // encoder only: the role's entry in its frequency counter
  };
  int64_t id = 0;
  uint64_t version = 0;
  int64_t ts = 0;             // epoch seconds
  int64_t lat = 0, lon = 0;   // 1e-7 degree; nodes only
  std::vector<Tag> tags;
  std::vector<int64_t> nds;
  std::vector<Member> members;
};

// Canonical element text of a record, lines joined with "\n" (no final line
// feed), appended to `out`. `op` must be OP_NODE, OP_WAY or OP_REL.
void render_record(uint8_t op, const ElementRecord& rec, std::string& out);
// The same for converted values: integers in decimal, the timestamp through
// fmt_ts, coordinates through fmt_coord. Throws what fmt_ts throws.
void render_element(uint8_t op, const Element& el, std::string& out);

// The canonical element text as a list of lines.
std::vector<std::string> build_node(const ElementRecord& rec);
std::vector<std::string> build_way(const ElementRecord& rec);
std::vector<std::string> build_rel(const ElementRecord& rec);
// The builder selected by `op`, or nullopt for any other opcode.
std::optional<std::vector<std::string>> reconstruct(uint8_t op, const ElementRecord& rec);

struct ParsedBlock {
  uint8_t op;  // OP_NODE, OP_WAY or OP_REL
  ElementRecord rec;
};

// Reads one element block (its lines without line ends; at least one line;
// the last line of a block of two or more is never read). nullopt when the
// first line opens no node, way or relation, or a child line fits no pattern
// of its kind. The attribute, tag, nd and member patterns are matched by
// hand with ASCII word and digit classes; a non-ASCII name or digit never
// renders back, so the choice of classes cannot change which blocks the
// codecs store structured. A reference that does not fit int64 gives nullopt.
std::optional<ParsedBlock> parse_block(std::span<const std::string_view> lines);

// The converted form of a parsed element, provided that the element can be
// stored structured: every conversion succeeds (canonical integer id and
// version, parse_ts, quant), no key or role holds U+0000, and the canonical
// text of the converted values equals `block_text` (the block's lines joined
// with "\n") byte for byte. nullopt means: store the block verbatim.
// `scratch` is working space the caller may reuse between calls.
std::optional<Element> structured_element(const ParsedBlock& parsed, std::string_view block_text,
                                          std::string& scratch);

// White space stripped from one end of UTF-8 text: U+0009-000D,
// U+001C-0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
std::string_view lstrip_space(std::string_view s);
std::string_view rstrip_space(std::string_view s);

// True when the line, without leading white space, starts with "<node",
// "<way" or "<relation" (a plain prefix test).
bool opens_element(std::string_view line);

}  // namespace qv7::osm
