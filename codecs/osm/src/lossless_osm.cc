/*
 * Splits an OSM XML text into separate byte streams and puts the same text together again.
 * Scanning cuts the kept text into blocks: an element that can be held as fields becomes a record,
 * and other text stays verbatim. Encoding then walks the blocks in file order, writing one opcode
 * per block and the block's data to the stream of its kind. Decoding lets each opcode take the
 * next record from the matching stream, so both sides must handle fields in the same order and
 * carry the same running values for the deltas. The vocabularies are built at the end of scanning
 * and must exist before tags and roles are written.
 */
#include "qv7/osm/lossless_osm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/text.h"
#include "qv7/core/varint.h"
#include "qv7/osm/values.h"

namespace qv7::osm {

namespace {

// Strict UTF-8 check of a whole file; ASCII runs are skipped eight bytes at
// a time and only the stretches between them are decoded.
void require_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // The mask tests the top bit of all eight bytes at once, which works in either byte order;
      // memcpy allows the load at an unaligned position.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i >= n) break;
    // Multi-byte UTF-8 sequences consist wholly of bytes from 0x80 up, so ending the stretch at an
    // ASCII byte cannot split a valid character.
    size_t j = i;
    while (j < n && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
    if (!utf8_valid(s.substr(i, j - i))) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(s[i]));
      throw UnicodeError(std::string("'utf-8' codec can't decode bytes from ") + hex + " in position " +
                         std::to_string(i) + ": invalid utf-8");
    }
    i = j;
  }
}

// Lines kept of n by a limit k: the first k, or for a negative k all but the
// last -k.
size_t kept_lines(size_t n, int64_t k) {
  // With n = 10, k = 4 keeps 4 lines, k = 25 keeps 10, k = -3 keeps 7 and k = -12 keeps none.
  if (k >= 0) return static_cast<uint64_t>(k) < n ? static_cast<size_t>(k) : n;
  // Negating in unsigned arithmetic also gives the right magnitude for the smallest int64_t, where
  // -k would overflow.
  uint64_t drop = ~static_cast<uint64_t>(k) + 1;
  return drop >= n ? 0 : n - static_cast<size_t>(drop);
}

// True when `s` (without leading white space) starts with "</" name ">".
bool is_close_of(std::string_view s, std::string_view name) {
  // The size test comes first so that the indexing stays in range. Text after the ">" is ignored,
  // but "</way >" does not match.
  return s.size() >= name.size() + 3 && s[0] == '<' && s[1] == '/' && s.substr(2, name.size()) == name &&
         s[2 + name.size()] == '>';
}

}  // namespace

// Opcodes of 4 and above count as relations, just as decode treats them. order_ notes a kind when
// its count leaves zero, so the statistics list kinds by first appearance.
void LosslessOSM::KindCounts::add(uint8_t op) {
  uint8_t k = op < 4 ? op : OP_REL;
  if (counts_[k]++ == 0) order_[seen_++] = k;
}

Stats LosslessOSM::KindCounts::to_stats() const {
  static const char* const kNames[] = {"verbatim", "nodes", "ways", "relations"};
  Stats s = Json::object();
  for (size_t i = 0; i < seen_; ++i) s[kNames[order_[i]]] = counts_[order_[i]];
  return s;
}

// Fills doc with the blocks in file order and, beside them, one element for each block that is not
// verbatim. A line limit cuts the text first, so an element that straddles the cut is seen without
// its end.
void LosslessOSM::scan(const std::string& input_path, std::optional<int64_t> max_lines, Document& doc) {
  doc.raw = read_file(input_path);
  const std::string& raw = doc.raw;
  require_utf8(raw);

  // Counts start afresh for every input: keys of an earlier document never
  // leak into this one's vocabularies.
  tag_key_counter_.clear();
  role_counter_.clear();

  doc.trailing_nl = !raw.empty() && raw.back() == '\n';
  // A final line feed closes the last line and opens no new one: "a\nb\n" and "a\nb" both count 2.
  // An empty input counts as one empty line.
  size_t n_lines = static_cast<size_t>(std::count(raw.begin(), raw.end(), '\n')) + 1 - (doc.trailing_nl ? 1 : 0);
  size_t kept = max_lines ? kept_lines(n_lines, *max_lines) : n_lines;

  // End of the last kept line (exclusive).
  size_t body_end = 0;
  if (kept == n_lines) {
    body_end = raw.size() - (doc.trailing_nl ? 1 : 0);
  } else if (kept > 0) {
    size_t p = 0;
    // Fewer lines are kept than exist, so each search finds a line feed; p ends just after the one
    // closing the last kept line.
    for (size_t k = 0; k < kept; ++k) p = raw.find('\n', p) + 1;
    body_end = p - 1;
  }
  // The cut text ends in a line feed exactly when the whole file does, because the same flag goes
  // into the meta stream and decides how the decoded text ends.
  if (max_lines) {
    doc.whole_file = false;
    if (kept == 0)
      doc.cut.assign(doc.trailing_nl ? 1 : 0, '\n');
    else
      doc.cut = raw.substr(0, body_end + (doc.trailing_nl ? 1 : 0));
  }

  std::string_view body(raw.data(), body_end);
  // The loop counts lines instead of comparing positions, since a last empty line starts right at
  // the end of body and would otherwise be lost.
  size_t pos = 0, left = kept;
  auto next_line = [&]() {
    size_t e = body.find('\n', pos);
    if (e == std::string_view::npos) e = body.size();
    std::string_view line = body.substr(pos, e - pos);
    pos = e + 1;
    --left;
    return line;
  };

  std::vector<std::string_view> blk;
  std::string scratch;
  while (left > 0) {
    std::string_view line = next_line();
    std::string_view s = lstrip_space(line);
    // This is only a cheap prefix test. A name such as "<nodes" passes as well and is left for
    // parse_block to judge.
    if (!(s.starts_with("<node") || s.starts_with("<way") || s.starts_with("<relation"))) {
      doc.blocks.push_back({OP_VERBATIM, line});
      continue;
    }
    blk.clear();
    blk.push_back(line);
    if (!rstrip_space(s).ends_with("/>")) {
      // The element name runs to the first space, then to the first '>'.
      std::string_view name = s.substr(1);
      name = name.substr(0, name.find(' '));
      name = name.substr(0, name.find('>'));
      // Gathers lines up to and including the close line. If none comes, the block runs to the
      // last kept line.
      while (left > 0) {
        std::string_view l = next_line();
        blk.push_back(l);
        if (is_close_of(lstrip_space(l), name)) break;
      }
    }
    const char* start = blk.front().data();
    // The lines are views into one buffer, so the span from the first to the last also covers the
    // line feeds between them, but not the one after the block.
    std::string_view block_text(start, static_cast<size_t>(blk.back().data() + blk.back().size() - start));
    // Either step may decline the block, and then its whole text is stored verbatim.
    if (std::optional<ParsedBlock> parsed = parse_block(blk)) {
      if (std::optional<Element> el = structured_element(*parsed, block_text, scratch)) {
        // Keys and roles are counted only for accepted elements, so verbatim blocks add nothing to
        // the vocabularies.
        for (Tag& t : el->tags) t.key_slot = tag_key_counter_.add(t.key);
        for (Element::Member& m : el->members) m.role_slot = role_counter_.add(m.role);
        doc.blocks.push_back({parsed->op, {}});
        doc.elements.push_back(std::move(*el));
        continue;
      }
    }
    doc.blocks.push_back({OP_VERBATIM, block_text});
  }
  build_vocabularies();
}

void LosslessOSM::build_vocabularies() {
  auto build = [](const FrequencyCounter& c, std::optional<std::vector<std::string>>& vocab,
                  std::vector<uint32_t>& index) {
    // index is the inverse of order: with order {2, 0, 1}, entry 2 gets vocabulary position 0,
    // entry 0 gets 1 and entry 1 gets 2.
    std::vector<uint32_t> order = c.by_frequency();
    vocab.emplace();
    vocab->reserve(order.size());
    index.assign(order.size(), 0);
    for (size_t i = 0; i < order.size(); ++i) {
      vocab->push_back(c.entries()[order[i]].first);
      index[order[i]] = static_cast<uint32_t>(i);
    }
  };
  build(tag_key_counter_, tag_keys_, key_index_);
  build(role_counter_, roles_, role_index_);
}

namespace {

// Subtracting as unsigned makes extreme values wrap, where signed subtraction would overflow; the
// decoder's sums wrap back to the same value.
inline uint64_t delta(int64_t value, int64_t last) {
  return static_cast<uint64_t>(value) - static_cast<uint64_t>(last);
}

// From a start of 0, the values 100, 103, 101 are written as 100, 3, -2.
inline void put_delta(std::string& buf, int64_t value, int64_t& last) {
  core::put_signed_varint(buf, static_cast<int64_t>(delta(value, last)));
  last = value;
}

}  // namespace

EncodeResult LosslessOSM::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  Document doc;
  scan(input_path, max_lines, doc);

  std::string opcodes, verbatim, nodes, ways, rels;
  opcodes.reserve(doc.blocks.size());
  // Ids and timestamps have a running value per element kind. Those for way nodes and member
  // references carry over from one element to the next, and decode must not reset them either.
  int64_t last_node_id = 0, last_node_ts = 0, last_way_id = 0, last_way_ts = 0, last_rel_id = 0,
          last_rel_ts = 0, last_nd = 0, last_mref = 0;
  KindCounts counts;
  auto put_tags = [this](std::string& buf, const Element& el) {
    core::put_varint(buf, el.tags.size());
    for (const Tag& t : el.tags) {
      core::put_varint(buf, key_index(t));
      core::put_varint(buf, t.value.size());
      buf += t.value;
    }
  };
  size_t next_element = 0;
  for (const Block& b : doc.blocks) {
    opcodes += static_cast<char>(b.op);
    counts.add(b.op);
    if (b.op == OP_VERBATIM) {
      core::put_varint(verbatim, b.verbatim.size());
      verbatim += b.verbatim;
      continue;
    }
    // Verbatim blocks own no element, so this index moves only for the other kinds.
    const Element& el = doc.elements[next_element++];
    if (b.op == OP_NODE) {
      put_delta(nodes, el.id, last_node_id);
      core::put_varint(nodes, el.version);
      put_delta(nodes, el.ts, last_node_ts);
      // Coordinates are written as they are, not as deltas.
      core::put_signed_varint(nodes, el.lat);
      core::put_signed_varint(nodes, el.lon);
      put_tags(nodes, el);
    } else if (b.op == OP_WAY) {
      put_delta(ways, el.id, last_way_id);
      core::put_varint(ways, el.version);
      put_delta(ways, el.ts, last_way_ts);
      core::put_varint(ways, el.nds.size());
      for (int64_t ref : el.nds) put_delta(ways, ref, last_nd);
      put_tags(ways, el);
    } else {
      put_delta(rels, el.id, last_rel_id);
      core::put_varint(rels, el.version);
      put_delta(rels, el.ts, last_rel_ts);
      core::put_varint(rels, el.members.size());
      for (const Element::Member& m : el.members) {
        core::put_varint(rels, m.type);
        put_delta(rels, m.ref, last_mref);
        core::put_varint(rels, role_index(m));
      }
      put_tags(rels, el);
    }
  }

  EncodeResult result;
  result.streams.set("meta", std::string(1, doc.trailing_nl ? '\x01' : '\x00'));
  result.streams.set("opcodes", std::move(opcodes));
  result.streams.set("tag_keys", core::encode_vocab(*tag_keys()));
  result.streams.set("roles", core::encode_vocab(*roles()));
  result.streams.set("nodes", std::move(nodes));
  result.streams.set("ways", std::move(ways));
  result.streams.set("relations", std::move(rels));
  result.streams.set("verbatim", std::move(verbatim));
  result.stats = counts.to_stats();
  result.original = doc.take_original();
  return result;
}

std::string LosslessOSM::decode(const StreamMap& streams) {
  const std::string& meta = streams.at("meta");
  if (meta.empty()) throw IndexError("index out of range");
  // Only the byte value 1 asks for a final line feed.
  const bool trailing_nl = meta[0] == 1;
  const std::string& opcodes = streams.at("opcodes");
  const std::vector<std::string> keys = decode_vocab(streams.at("tag_keys"));
  const std::vector<std::string> roles = decode_vocab(streams.at("roles"));
  StreamCursor nodes(streams.at("nodes")), ways(streams.at("ways")), rels(streams.at("relations")),
      verbatim(streams.at("verbatim"));

  OutputBudget budget(max_decoded_);
  std::string out;
  uint64_t last_node_id = 0, last_node_ts = 0, last_way_id = 0, last_way_ts = 0, last_rel_id = 0,
           last_rel_ts = 0, last_nd = 0, last_mref = 0;  // running sums wrap like the encoder's deltas
  Element el;  // reused; its vectors keep their capacity

  auto get_tags = [&](StreamCursor& c) {
    uint64_t cnt = c.u();
    // A tag needs at least two bytes, one for the key number and one for the value length. A
    // larger count is refused before reserve can allocate for it.
    check_count(cnt, c.remaining(), 2);
    el.tags.clear();
    el.tags.reserve(cnt);
    for (uint64_t i = 0; i < cnt; ++i) {
      uint64_t kid = c.u();
      uint64_t vlen = c.u();
      std::string_view value = c.take(vlen);
      if (!utf8_valid(value)) throw UnicodeError("'utf-8' codec can't decode tag value");
      if (kid >= keys.size()) throw IndexError("list index out of range");
      // A 7-byte key with a 7-byte value charges 7 + 7 + 24 = 38.
      budget.charge(keys[kid].size() + value.size() + 24);
      el.tags.push_back({keys[kid], value, 0});
    }
  };
  auto add = [](uint64_t& last, int64_t d) {
    last += static_cast<uint64_t>(d);
    return static_cast<int64_t>(last);
  };

  constexpr uint64_t kHeadBytes = 256;  // more than an open line, its close line and the line feeds
  bool first = true;
  for (char opc : opcodes) {
    uint8_t op = static_cast<uint8_t>(opc);
    budget.charge(1);
    // Line feeds go between blocks; the one at the very end depends on the meta flag.
    if (!first) out += '\n';
    first = false;
    if (op == OP_VERBATIM) {
      uint64_t blen = verbatim.u();
      std::string_view text = verbatim.take(blen);
      if (!utf8_valid(text)) throw UnicodeError("'utf-8' codec can't decode verbatim text");
      budget.charge(text.size());
      out += text;
      continue;
    }
    budget.charge(kHeadBytes);
    // The element is reused, so a node after a way would otherwise keep the way's references. Tags
    // are cleared in get_tags.
    el.nds.clear();
    el.members.clear();
    if (op == OP_NODE) {
      el.id = add(last_node_id, nodes.s());
      el.version = nodes.u();
      el.ts = add(last_node_ts, nodes.s());
      el.lat = nodes.s();
      el.lon = nodes.s();
      get_tags(nodes);
    } else if (op == OP_WAY) {
      el.id = add(last_way_id, ways.s());
      el.version = ways.u();
      el.ts = add(last_way_ts, ways.s());
      uint64_t n = ways.u();
      check_count(n, ways.remaining(), 1);
      // The count was just bounded by the bytes left, which keeps this product small: 2000
      // references charge 80000.
      budget.charge(n * 40);
      el.nds.reserve(n);
      for (uint64_t i = 0; i < n; ++i) el.nds.push_back(add(last_nd, ways.s()));
      get_tags(ways);
    } else {
      el.id = add(last_rel_id, rels.s());
      el.version = rels.u();
      el.ts = add(last_rel_ts, rels.s());
      uint64_t m = rels.u();
      // Type, reference and role take at least one byte each.
      check_count(m, rels.remaining(), 3);
      el.members.reserve(m);
      for (uint64_t i = 0; i < m; ++i) {
        uint64_t type = rels.u();
        int64_t ref = add(last_mref, rels.s());
        uint64_t role = rels.u();
        member_type_name(type);  // KeyError for an unknown code
        if (role >= roles.size()) throw IndexError("list index out of range");
        budget.charge(roles[role].size() + 80);
        el.members.push_back({static_cast<uint8_t>(type), ref, roles[role], 0});
      }
      get_tags(rels);
      // An opcode that is neither verbatim, node nor way was read as a relation, so it is rendered
      // as one.
      op = OP_REL;
    }
    render_element(op, el, out);
  }
  if (trailing_nl) {
    budget.charge(1);
    out += '\n';
  }
  return out;
}

}  // namespace qv7::osm
