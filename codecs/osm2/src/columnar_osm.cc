/*
 * Splits a scanned OSM document into one byte stream per field and joins the streams again. encode
 * walks the blocks in document order and appends each field to its buffer; decode walks the
 * opcodes in the same order and takes each field from the matching cursor. Nothing marks element
 * borders inside a stream, so both sides must read and write the same counts in the same order.
 * Both also start their running values at 0 and advance them at the same points.
 */
#include "qv7/osm2/columnar_osm.h"

#include "qv7/common/errors.h"
#include "qv7/common/text.h"
#include "qv7/core/varint.h"
#include "qv7/osm/values.h"

namespace qv7::osm2 {

using osm::Element;
using osm::OP_NODE;
using osm::OP_REL;
using osm::OP_VERBATIM;
using osm::OP_WAY;
using osm::Tag;

namespace {

// Positions in kColumnarStreams.
enum Stream : size_t {
  // The order must follow kColumnarStreams, since an enumerator is used as the index of its name:
  // kNId is 5, and entry 5 is "n_id".
  kMeta, kOpcodes, kTagKeys, kRoles, kVerbatim,
  kNId, kNVer, kNTs, kNLat, kNLon, kNTagCnt, kNTagKey, kNTagVal,
  kWId, kWVer, kWTs, kWNdCnt, kWNdRef, kWTagCnt, kWTagKey, kWTagVal,
  kRId, kRVer, kRTs, kRMemCnt, kRMemType, kRMemRef, kRMemRole, kRTagCnt, kRTagKey, kRTagVal,
  kStreamCount
};
// Catches a stream added on one side, but not two entries that were swapped.
static_assert(kStreamCount == kColumnarStreams.size());

// Subtracts as unsigned because a signed difference could overflow. The result wraps modulo 2^64:
// from INT64_MAX to INT64_MIN it is 1, and the decoder's wrapping sum undoes it. The values 1000
// and 1003 are stored as 1000 and 3.
inline void put_delta(std::string& buf, int64_t value, int64_t& last) {
  core::put_signed_varint(buf, static_cast<int64_t>(static_cast<uint64_t>(value) - static_cast<uint64_t>(last)));
  last = value;
}

}  // namespace

EncodeResult ColumnarOSM::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  Document doc;
  scan(input_path, max_lines, doc);

  std::array<std::string, kStreamCount> b;
  b[kOpcodes].reserve(doc.blocks.size());
  // None of these is reset between elements. Ways with refs 100, 101 and then 105 store 100, 1 and
  // 4.
  int64_t last_node_id = 0, last_node_ts = 0, last_lat = 0, last_lon = 0, last_way_id = 0, last_way_ts = 0,
          last_nd = 0, last_rel_id = 0, last_rel_ts = 0, last_mref = 0;
  KindCounts counts;
  // Spreads an element's tags over three streams. The value length counts bytes, not characters,
  // and the key is stored as its position in the vocabulary written after the loop.
  auto put_tags = [&](Stream cnt, Stream key, Stream val, const Element& el) {
    core::put_varint(b[cnt], el.tags.size());
    for (const Tag& t : el.tags) {
      core::put_varint(b[key], key_index(t));
      core::put_varint(b[val], t.value.size());
      b[val] += t.value;
    }
  };
  // Verbatim blocks have no entry in doc.elements, so the elements need their own index: in the
  // sequence verbatim, node, verbatim, way, the way is block 3 but element 1.
  size_t next_element = 0;
  for (const Block& blk : doc.blocks) {
    b[kOpcodes] += static_cast<char>(blk.op);
    counts.add(blk.op);
    if (blk.op == OP_VERBATIM) {
      core::put_varint(b[kVerbatim], blk.verbatim.size());
      b[kVerbatim] += blk.verbatim;
      continue;
    }
    const Element& el = doc.elements[next_element++];
    if (blk.op == OP_NODE) {
      put_delta(b[kNId], el.id, last_node_id);
      core::put_varint(b[kNVer], el.version);
      put_delta(b[kNTs], el.ts, last_node_ts);
      put_delta(b[kNLat], el.lat, last_lat);
      put_delta(b[kNLon], el.lon, last_lon);
      put_tags(kNTagCnt, kNTagKey, kNTagVal, el);
    } else if (blk.op == OP_WAY) {
      put_delta(b[kWId], el.id, last_way_id);
      core::put_varint(b[kWVer], el.version);
      put_delta(b[kWTs], el.ts, last_way_ts);
      core::put_varint(b[kWNdCnt], el.nds.size());
      for (int64_t ref : el.nds) put_delta(b[kWNdRef], ref, last_nd);
      put_tags(kWTagCnt, kWTagKey, kWTagVal, el);
    } else {
      put_delta(b[kRId], el.id, last_rel_id);
      core::put_varint(b[kRVer], el.version);
      put_delta(b[kRTs], el.ts, last_rel_ts);
      core::put_varint(b[kRMemCnt], el.members.size());
      for (const Element::Member& m : el.members) {
        core::put_varint(b[kRMemType], m.type);
        put_delta(b[kRMemRef], m.ref, last_mref);
        core::put_varint(b[kRMemRole], role_index(m));
      }
      put_tags(kRTagCnt, kRTagKey, kRTagVal, el);
    }
  }
  b[kMeta] = std::string(1, doc.trailing_nl ? '\x01' : '\x00');
  b[kTagKeys] = core::encode_vocab(*tag_keys());
  b[kRoles] = core::encode_vocab(*roles());

  EncodeResult result;
  // Every stream is set, even an empty one, and in the fixed order of the name table.
  for (size_t i = 0; i < kStreamCount; ++i) result.streams.set(std::string(kColumnarStreams[i]), std::move(b[i]));
  result.stats = counts.to_stats();
  result.original = doc.take_original();
  return result;
}

namespace {

// The field streams, looked up when an element first reads one.
class FieldStreams {
 public:
  // Keeps a reference, so the map must outlive this object and the cursors made from it.
  explicit FieldStreams(const StreamMap& streams) : streams_(streams) {}
  // The lookup throws if the stream is missing, which happens at the first read. Later calls
  // return the same cursor, so the read position carries over from one element to the next.
  osm::StreamCursor& operator[](Stream s) {
    if (!found_[s]) {
      cursors_[s] = osm::StreamCursor(streams_.at(std::string(kColumnarStreams[s])));
      found_[s] = true;
    }
    return cursors_[s];
  }

 private:
  const StreamMap& streams_;
  // A fixed array, so a reference to one cursor stays valid while other streams are looked up;
  // decode holds several at once.
  std::array<osm::StreamCursor, kStreamCount> cursors_;  // one read position per stream
  std::array<bool, kStreamCount> found_{};               // stream looked up yet
};

}  // namespace

std::string ColumnarOSM::decode(const StreamMap& streams) {
  const std::string& meta = streams.at("meta");
  // Checked first because meta[0] is read next. Any byte other than 1 there means no final line
  // feed.
  if (meta.empty()) throw IndexError("index out of range");
  const bool trailing_nl = meta[0] == 1;
  const std::string& opcodes = streams.at("opcodes");
  const std::vector<std::string> keys = osm::decode_vocab(streams.at("tag_keys"));
  const std::vector<std::string> roles = osm::decode_vocab(streams.at("roles"));
  osm::StreamCursor verbatim(streams.at("verbatim"));
  FieldStreams f(streams);

  osm::OutputBudget budget(max_decoded_bytes());
  std::string out;
  uint64_t last_node_id = 0, last_node_ts = 0, last_lat = 0, last_lon = 0, last_way_id = 0, last_way_ts = 0,
           last_nd = 0, last_rel_id = 0, last_rel_ts = 0, last_mref = 0;  // running sums wrap like the deltas
  Element el;  // reused; its vectors keep their capacity
  // A negative delta works through wrapping: -3 becomes 2^64 - 3, and adding that lowers the sum
  // by 3.
  auto add = [](uint64_t& last, int64_t d) {
    last += static_cast<uint64_t>(d);
    return static_cast<int64_t>(last);
  };
  auto get_tags = [&](Stream cnt_s, Stream key_s, Stream val_s) {
    uint64_t cnt = f[cnt_s].u();
    // Cleared before the early return, or an element without tags would keep those of the one
    // before. Returning at 0 also leaves the key and value streams untouched, so they may be
    // absent.
    el.tags.clear();
    if (cnt == 0) return;
    osm::StreamCursor& kc = f[key_s];
    osm::StreamCursor& vc = f[val_s];
    // Each tag takes at least one byte in either stream, so the count is held against the bytes
    // left before reserve allocates for it.
    osm::check_count(cnt, kc.remaining(), 1);
    osm::check_count(cnt, vc.remaining(), 1);
    el.tags.reserve(cnt);
    for (uint64_t i = 0; i < cnt; ++i) {
      uint64_t kid = kc.u();
      // The inner call reads the length and the outer one takes that many bytes, from the same
      // cursor.
      std::string_view value = vc.take(vc.u());
      if (!utf8_valid(value)) throw UnicodeError("'utf-8' codec can't decode tag value");
      if (kid >= keys.size()) throw IndexError("list index out of range");
      budget.charge(keys[kid].size() + value.size() + 24);
      el.tags.push_back({keys[kid], value, 0});
    }
  };

  constexpr uint64_t kHeadBytes = 256;  // more than an open line, its close line and the line feeds
  // Line feeds go between blocks; one after the last block depends on meta. Blocks "a" and "b"
  // give "a\nb", or "a\nb\n" when the flag is set.
  bool first = true;
  for (char opc : opcodes) {
    uint8_t op = static_cast<uint8_t>(opc);
    budget.charge(1);
    if (!first) out += '\n';
    first = false;
    if (op == OP_VERBATIM) {
      std::string_view text = verbatim.take(verbatim.u());
      if (!utf8_valid(text)) throw UnicodeError("'utf-8' codec can't decode verbatim text");
      budget.charge(text.size());
      out += text;
      continue;
    }
    budget.charge(kHeadBytes);
    // el is shared by all kinds, so a node must not inherit the refs of an earlier way. get_tags
    // clears the tags itself.
    el.nds.clear();
    el.members.clear();
    if (op == OP_NODE) {
      el.id = add(last_node_id, f[kNId].s());
      el.version = f[kNVer].u();
      el.ts = add(last_node_ts, f[kNTs].s());
      el.lat = add(last_lat, f[kNLat].s());
      el.lon = add(last_lon, f[kNLon].s());
      get_tags(kNTagCnt, kNTagKey, kNTagVal);
    } else if (op == OP_WAY) {
      el.id = add(last_way_id, f[kWId].s());
      el.version = f[kWVer].u();
      el.ts = add(last_way_ts, f[kWTs].s());
      uint64_t n = f[kWNdCnt].u();
      if (n > 0) {
        osm::StreamCursor& refs = f[kWNdRef];
        osm::check_count(n, refs.remaining(), 1);
        // n has been checked against the remaining bytes by now, which keeps the product from
        // wrapping.
        budget.charge(n * 40);
        el.nds.reserve(n);
        for (uint64_t i = 0; i < n; ++i) el.nds.push_back(add(last_nd, refs.s()));
      }
      get_tags(kWTagCnt, kWTagKey, kWTagVal);
    } else {
      el.id = add(last_rel_id, f[kRId].s());
      el.version = f[kRVer].u();
      el.ts = add(last_rel_ts, f[kRTs].s());
      uint64_t m = f[kRMemCnt].u();
      if (m > 0) {
        osm::StreamCursor& types = f[kRMemType];
        osm::StreamCursor& refs = f[kRMemRef];
        osm::StreamCursor& rids = f[kRMemRole];
        // All three streams must be able to hold m entries before memory is reserved for them.
        osm::check_count(m, types.remaining(), 1);
        osm::check_count(m, refs.remaining(), 1);
        osm::check_count(m, rids.remaining(), 1);
        el.members.reserve(m);
        for (uint64_t i = 0; i < m; ++i) {
          uint64_t type = types.u();
          int64_t ref = add(last_mref, refs.s());
          uint64_t role = rids.u();
          osm::member_type_name(type);  // KeyError for an unknown code
          if (role >= roles.size()) throw IndexError("list index out of range");
          budget.charge(roles[role].size() + 80);
          // The narrowing cast comes after the type check; otherwise a code such as 256 would turn
          // into 0 and pass for another type.
          el.members.push_back({static_cast<uint8_t>(type), ref, roles[role], 0});
        }
      }
      get_tags(kRTagCnt, kRTagKey, kRTagVal);
      // The branch above takes each opcode that is not verbatim, node or way, so the renderer is
      // given the kind whose fields were read.
      op = OP_REL;
    }
    osm::render_element(op, el, out);
  }
  if (trailing_nl) {
    budget.charge(1);
    out += '\n';
  }
  return out;
}

}  // namespace qv7::osm2
