// The codec object and the parsers of its stream set.
#include <limits>

#include "qv7/qjson/queryable_json.h"
#include "qv7/qtabular/zone.h"
#include "qv7/ssh/varint.h"

namespace qv7::qjson {

namespace {

using u128 = unsigned __int128;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t sat64(u128 v) { return v > kU64Max ? kU64Max : static_cast<uint64_t>(v); }

// varint count, then count x (varint length, bytes cut at the stream's end).
std::vector<std::string> parse_texts(std::string_view s) {
  std::vector<std::string> out;
  ssh::Varint v = ssh::decode_varint(s, 0);
  size_t p = v.next;
  // Every item takes at least one byte, so the list never outgrows the
  // stream whatever the count claims.
  for (u128 i = 0; i < v.value; ++i) {
    ssh::Varint len = ssh::decode_varint(s, p);
    p = len.next;
    const size_t left = s.size() - p;
    const size_t take = len.value < left ? static_cast<size_t>(len.value) : left;
    out.emplace_back(s.substr(p, take));
    p += take;  // cut short: nothing is left, so a further item fails as truncated
  }
  return out;
}

}  // namespace

QueryableJSON::QueryableJSON(std::optional<int64_t> rg) : row_group(rg && *rg != 0 ? *rg : default_row_group) {}

Meta QueryableJSON::_parse_meta(std::string_view meta) {
  Meta m;
  ssh::Varint v = ssh::decode_varint(meta, 0);
  m.nlines = sat64(v.value);
  size_t p = v.next;
  if (p >= meta.size()) throw IndexError("index out of range (qjson meta ends before its trailing byte)");
  m.trailing = static_cast<unsigned char>(meta[p]);
  ++p;
  uint64_t* fields[] = {&m.ncols, &m.rg, &m.n_struct, &m.nrg};
  for (uint64_t* f : fields) {
    v = ssh::decode_varint(meta, p);
    p = v.next;
    *f = sat64(v.value);
  }
  const size_t left = meta.size() - p;
  const size_t take = m.ncols < left ? static_cast<size_t>(m.ncols) : left;
  for (size_t i = 0; i < take; ++i) m.coltypes.push_back(static_cast<uint8_t>(meta[p + i]));
  return m;
}

std::vector<std::string> QueryableJSON::_parse_template(std::string_view tmpl) { return parse_texts(tmpl); }

std::vector<std::string> QueryableJSON::_parse_paths(std::string_view paths) {
  if (paths.empty()) return {};
  return parse_texts(paths);
}

std::vector<BlockEntry> QueryableJSON::_parse_index(std::string_view index, const Meta& m) const {
  std::vector<BlockEntry> out;
  if (m.ncols == 0 || m.nrg == 0) return out;
  const u128 grid = static_cast<u128>(m.nrg) * m.ncols;
  out.reserve(grid < index.size() ? static_cast<size_t>(grid) : index.size());
  size_t p = 0;
  uint64_t off = 0;
  // Each entry takes at least one byte, so a grid larger than the index
  // ends in "truncated varint" after at most index.size() entries.
  for (uint64_t g = 0; g < m.nrg; ++g) {
    for (uint64_t c = 0; c < m.ncols; ++c) {
      BlockEntry e;
      ssh::Varint v = ssh::decode_varint(index, p);
      p = v.next;
      e.clen = sat64(v.value);
      e.off = off;
      off = e.clen > kU64Max - off ? kU64Max : off + e.clen;
      if (c >= m.coltypes.size())
        throw IndexError("list index out of range (qjson meta has no type for column " + std::to_string(c) + ")");
      const uint8_t t = m.coltypes[static_cast<size_t>(c)];
      if (t == qtabular::T_INT) {
        e.zone = BlockEntry::kInt;
        e.zmin_i = qtabular::read_signed_sat(index, p);
        e.zmax_i = qtabular::read_signed_sat(index, p);
      } else if (t == qtabular::T_DEC) {
        if (index.size() - p < 16) throw ValueError("qjson index: decimal zone map truncated");
        e.zone = BlockEntry::kDec;
        e.zmin_f = qtabular::get_f64(index, p);
        e.zmax_f = qtabular::get_f64(index, p + 8);
        p += 16;
      }
      out.push_back(e);
    }
  }
  return out;
}

std::vector<std::string> QueryableJSON::field_names(const StreamMap& streams) const {
  const std::string* p = streams.find("paths");
  return _parse_paths(p ? std::string_view(*p) : std::string_view());
}

}  // namespace qv7::qjson
