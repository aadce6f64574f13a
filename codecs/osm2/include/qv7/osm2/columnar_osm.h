// ColumnarOSM: the registered OSM codec (domain "osm", codec byte 2).
// Reuses v1 parsing/reconstruction; columnar serialization.
//
// The element parsing, the canonical rendering and the structured test are
// LosslessOSM's; this class only writes one stream per element field and
// reads them back. Stream set, 31 streams in this order (V varint, S zigzag
// varint, text = V(byte length) and the UTF-8 bytes):
//   meta      one byte: 1 when the document ends with a line feed
//   opcodes   one byte per block (OP_VERBATIM, OP_NODE, OP_WAY, OP_REL)
//   tag_keys  key vocabulary, roles  role vocabulary (most frequent first)
//   verbatim  per verbatim block: text of its lines joined by "\n"
//   n_id S(delta) n_ver V n_ts S(delta) n_lat S(delta) n_lon S(delta)
//   n_tagcnt V, per tag n_tagkey V(key index) and n_tagval text
//   w_id w_ver w_ts as for nodes, w_ndcnt V, per ref w_ndref S(delta),
//   w_tagcnt w_tagkey w_tagval
//   r_id r_ver r_ts, r_memcnt V, per member r_memtype V(code)
//   r_memref S(delta) r_memrole V(role index), r_tagcnt r_tagkey r_tagval
// Every delta runs over all elements of its kind (nd refs over all ways,
// member refs over all relations); verbatim blocks move none.
#pragma once

#include <array>
#include <string_view>

#include "qv7/osm/lossless_osm.h"

namespace qv7::osm2 {

inline constexpr std::array<std::string_view, 31> kColumnarStreams = {
    "meta",      "opcodes",   "tag_keys",  "roles",     "verbatim",  "n_id",     "n_ver",    "n_ts",
    "n_lat",     "n_lon",     "n_tagcnt",  "n_tagkey",  "n_tagval",  "w_id",     "w_ver",    "w_ts",
    "w_ndcnt",   "w_ndref",   "w_tagcnt",  "w_tagkey",  "w_tagval",  "r_id",     "r_ver",    "r_ts",
    "r_memcnt",  "r_memtype", "r_memref",  "r_memrole", "r_tagcnt",  "r_tagkey", "r_tagval"};

class ColumnarOSM : public osm::LosslessOSM {
 public:
  // The columnar stream set, the block counts by kind and the input bytes
  // in scope (see LosslessOSM::encode for reading and line limits).
  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  // Rebuilds the document. meta, opcodes, tag_keys, roles and verbatim must
  // be present; a field stream only once an element reads it. A damaged set
  // is a ValueError, KeyError, IndexError or QV7Error, never a partial result.
  std::string decode(const StreamMap& streams) override;
};

}  // namespace qv7::osm2
