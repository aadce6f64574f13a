// LosslessOSM: the element-by-element OSM XML codec, and the base class of
// the columnar OSM codec.
//
// Element stream set, eight streams in this order:
//   meta      one byte: 1 when the document ends with a line feed
//   opcodes   one byte per block: OP_VERBATIM, OP_NODE, OP_WAY, OP_REL
//   tag_keys  key vocabulary (vocabulary block, most frequent first)
//   roles     member role vocabulary (same layout)
//   nodes     per node: S(id delta) V(version) S(ts delta) S(lat) S(lon) tags
//   ways      per way: S(id delta) V(version) S(ts delta) V(n) n x S(ref delta) tags
//   relations per relation: S(id delta) V(version) S(ts delta) V(m)
//             m x [V(type code) S(ref delta) V(role index)] tags
//   verbatim  per verbatim block: V(byte length) and the lines joined by "\n"
// where V is a varint, S a zigzag varint and tags is V(count) then per tag
// V(key index) V(value length) and the value's UTF-8 bytes. Ids and
// timestamps are deltas per kind; nd refs share one running value over all
// ways, member refs one over all relations; verbatim blocks move none.
//
// An element is stored structured only when its converted values render
// back to its lines byte for byte (structured_element); every other line is
// stored verbatim, so decode(encode(f).streams) == f for every UTF-8 file.
// A codec object serves one call at a time: encode resets and refills the
// frequency counters and vocabularies; decode reads no member but the
// output limit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/codec.h"
#include "qv7/osm/counter.h"
#include "qv7/osm/element.h"
#include "qv7/osm/reader.h"

namespace qv7::osm {

inline constexpr std::array<std::string_view, 8> kElementStreams = {
    "meta", "opcodes", "tag_keys", "roles", "nodes", "ways", "relations", "verbatim"};

class LosslessOSM : public Codec {
 public:
  LosslessOSM() = default;
  LosslessOSM(const LosslessOSM&) = delete;
  LosslessOSM& operator=(const LosslessOSM&) = delete;

  static std::vector<std::string> build_node(const ElementRecord& rec) { return osm::build_node(rec); }
  static std::vector<std::string> build_way(const ElementRecord& rec) { return osm::build_way(rec); }
  static std::vector<std::string> build_rel(const ElementRecord& rec) { return osm::build_rel(rec); }
  std::optional<ParsedBlock> parse_block(std::span<const std::string_view> lines) const {
    return osm::parse_block(lines);
  }
  // The canonical lines of a record for OP_NODE, OP_WAY or OP_REL; nullopt
  // for any other opcode.
  std::optional<std::vector<std::string>> _reconstruct(uint8_t op, const ElementRecord& rec) const {
    return osm::reconstruct(op, rec);
  }

  // Reads the file (strict UTF-8), keeps `max_lines` lines when given
  // (negative: all but the last -max_lines) and returns the element stream
  // set, the block counts by kind and the input bytes in scope.
  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  // Rebuilds the document from an element stream set. A damaged set is a
  // ValueError ("truncated varint", ...), KeyError, IndexError or QV7Error
  // (decoded size above the limit), never a partial result.
  std::string decode(const StreamMap& streams) override;

  // Counts of the last encode call (structured elements only).
  const FrequencyCounter& tag_key_counter() const { return tag_key_counter_; }
  const FrequencyCounter& role_counter() const { return role_counter_; }
  // Vocabularies of the last encode call (`_tag_keys`, `_roles`), most
  // frequent first; nullopt before the first one. Their index maps are kept
  // as arrays by counter slot (key_index, role_index).
  const std::optional<std::vector<std::string>>& tag_keys() const { return tag_keys_; }
  const std::optional<std::vector<std::string>>& roles() const { return roles_; }

  // Largest document decode may produce (kMaxDecodedBytes by default).
  void set_max_decoded_bytes(uint64_t n) { max_decoded_ = n; }
  uint64_t max_decoded_bytes() const { return max_decoded_; }

 protected:
  struct Block {
    uint8_t op;                 // OP_VERBATIM or an element opcode
    std::string_view verbatim;  // the lines joined by "\n" (OP_VERBATIM only)
  };

  // The first pass over one input: the document cut into blocks, the
  // structured elements converted. Views point into `raw`, so the object is
  // neither copied nor moved.
  struct Document {
    Document() = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    std::string raw;                // the file's bytes
    std::string cut;                // input bytes in scope under a line limit
    bool whole_file = true;         // no line limit: the input bytes are `raw`
    bool trailing_nl = false;
    std::vector<Block> blocks;      // document order
    std::vector<Element> elements;  // the structured blocks' elements, in order

    // The input bytes in scope. Invalidates every view.
    std::string take_original() { return whole_file ? std::move(raw) : std::move(cut); }
  };

  // Reads and cuts the input, keeps each element block that
  // structured_element accepts, counts its keys and roles afresh (the
  // counters are cleared once the file has been read and validated) and
  // builds the vocabularies. Throws IOError or UnicodeError.
  void scan(const std::string& input_path, std::optional<int64_t> max_lines, Document& doc);

  // Vocabulary index of a key or role by its counter slot (valid after scan).
  uint64_t key_index(const Tag& t) const { return key_index_[t.key_slot]; }
  uint64_t role_index(const Element::Member& m) const { return role_index_[m.role_slot]; }

  // Counts of blocks by kind in order of first occurrence.
  class KindCounts {
   public:
    void add(uint8_t op);
    Stats to_stats() const;

   private:
    std::array<int64_t, 4> counts_{};  // by opcode
    std::array<uint8_t, 4> order_{};   // opcodes in order of first occurrence
    size_t seen_ = 0;                  // entries of order_ in use
  };

 private:
  void build_vocabularies();

  FrequencyCounter tag_key_counter_;
  FrequencyCounter role_counter_;
  std::optional<std::vector<std::string>> tag_keys_;
  std::optional<std::vector<std::string>> roles_;
  std::vector<uint32_t> key_index_;   // counter slot -> vocabulary index
  std::vector<uint32_t> role_index_;  // counter slot -> vocabulary index
  uint64_t max_decoded_ = kMaxDecodedBytes;
};

}  // namespace qv7::osm
