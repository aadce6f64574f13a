// The decoder: every kept template's encoding decoded in index order, then
// the lines put back in input order by "line_map".
#include <limits>
#include <map>

#include "qv7/common/lines.h"
#include "qv7/qjson2/multi_template_json.h"
#include "qv7/qtabular/verbatim.h"
#include "qv7/ssh/varint.h"

namespace qv7::qjson2 {

namespace {

using u128 = unsigned __int128;

uint64_t sat64(u128 v) {
  return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

const std::string& stream(const StreamMap& s, const char* name) {
  const std::string* p = s.find(name);
  if (!p) throw KeyError(name);
  return *p;
}

// The template index of a name "t<i>:..." (i in decimal without leading
// zeros) and the length of its prefix; none for any other name.
std::optional<std::pair<uint64_t, size_t>> template_of(std::string_view name) {
  if (name.size() < 3 || name[0] != 't') return std::nullopt;
  size_t p = 1;
  uint64_t i = 0;
  while (p < name.size() && name[p] >= '0' && name[p] <= '9') {
    if (p > 19) return std::nullopt;  // beyond any index a decode reaches
    i = i * 10 + static_cast<uint64_t>(name[p] - '0');
    ++p;
  }
  const size_t ndig = p - 1;
  if (ndig == 0 || p >= name.size() || name[p] != ':') return std::nullopt;
  if (ndig > 1 && name[1] == '0') return std::nullopt;
  return std::make_pair(i, p + 1);
}

}  // namespace

MetaRecord MultiTemplateJSON::_split_meta(const StreamMap& streams) {
  const std::string& meta = stream(streams, "meta");
  MetaRecord m;
  ssh::Varint v = ssh::decode_varint(meta, 0);
  m.nlines = sat64(v.value);
  const size_t p = v.next;
  if (p >= meta.size()) throw IndexError("index out of range (qjson2 meta ends before its trailing byte)");
  m.trailing = static_cast<uint8_t>(meta[p]);
  m.k = sat64(ssh::decode_varint(meta, p + 1).value);
  return m;
}

StreamMap MultiTemplateJSON::_sub_streams(const StreamMap& streams, int64_t i) {
  const std::string prefix = template_prefix(i);
  StreamMap out;
  for (const auto& [name, bytes] : streams)
    if (name.compare(0, prefix.size(), prefix) == 0) out.set(name.substr(prefix.size()), bytes);
  return out;
}

std::string MultiTemplateJSON::decode(const StreamMap& streams) { return decode_streams(streams); }

std::string MultiTemplateJSON::decode_streams(const StreamMap& streams) const {
  const MetaRecord m = _split_meta(streams);

  // One pass over the names: the streams of each template, in order.
  std::map<uint64_t, std::vector<std::pair<std::string_view, const std::string*>>> by_template;
  for (const auto& [name, bytes] : streams)
    if (auto t = template_of(name); t && t->first < m.k)
      by_template[t->first].emplace_back(std::string_view(name).substr(t->second), &bytes);

  // Each template's lines, joined with "\n". The loop ends at the first
  // index that fails, so nothing is sized by k itself; the budget spans
  // every template.
  qjson::QueryableJSON sub;
  uint64_t left = decode_budget;
  std::vector<std::string> texts;
  for (uint64_t i = 0; i < m.k; ++i) {
    StreamMap one;
    if (auto it = by_template.find(i); it != by_template.end())
      for (const auto& [name, bytes] : it->second) one.set(std::string(name), *bytes);
    sub.decode_budget = left;
    texts.push_back(sub.decode_streams(one));
    left -= std::min<uint64_t>(left, texts.back().size());
  }
  const size_t k = texts.size();
  std::vector<EntryCursor> cursors;
  cursors.reserve(k);
  for (const std::string& t : texts) cursors.emplace_back(t);

  const std::string& verb = stream(streams, "verbatim");
  const std::string& line_map = stream(streams, "line_map");
  qtabular::VerbatimLines verbatim(verb);

  // Every entry takes at least one byte of "line_map", so a line count
  // beyond it ends in "truncated varint".
  std::string out;
  size_t pos = 0;
  std::string_view line;
  for (uint64_t n = 0; n < m.nlines; ++n) {
    const ssh::Varint v = ssh::decode_varint(line_map, pos);
    pos = v.next;
    if (n) out += '\n';
    if (v.value == 0) {
      verbatim.append_next(out);
      continue;
    }
    if (v.value > k)
      throw IndexError("list index out of range (line map names template " + std::to_string(sat64(v.value - 1)) +
                       " of " + std::to_string(k) + ")");
    const size_t t = static_cast<size_t>(v.value - 1);
    if (!cursors[t].next(line))
      throw IndexError("list index out of range (no line of template " + std::to_string(t) + " left)");
    out += line;
  }
  if (m.trailing != 0) out += '\n';
  return out;
}

}  // namespace qv7::qjson2
