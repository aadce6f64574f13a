// Listing the kept templates and querying one of them.
#include "qv7/qjson2/multi_template_json.h"

namespace qv7::qjson2 {

std::vector<TemplateSummary> MultiTemplateJSON::templates(const StreamMap& streams) const {
  const MetaRecord m = _split_meta(streams);
  const qjson::QueryableJSON sub;
  std::vector<TemplateSummary> out;
  // Only meta and paths are needed: a map of those two stands for the
  // template's streams.
  for (uint64_t i = 0; i < m.k; ++i) {
    const std::string prefix = template_prefix(static_cast<int64_t>(i));
    StreamMap small;
    for (const char* name : {"meta", "paths"})
      if (const std::string* p = streams.find(prefix + name)) small.set(name, *p);
    const std::string* meta = small.find("meta");
    if (!meta) throw KeyError("meta");
    TemplateSummary t;
    t.rows = qjson::QueryableJSON::_parse_meta(*meta).n_struct;
    t.field_names = sub.field_names(small);
    t.template_index = static_cast<int64_t>(i);
    out.push_back(std::move(t));
  }
  return out;
}

QueryResult MultiTemplateJSON::query(const StreamMap& streams, int64_t template_index, const Predicates* predicates,
                                     const std::optional<std::vector<int64_t>>& projection) const {
  const std::string prefix = template_prefix(template_index);
  // Every stream of the template but its blocks, which are read in place.
  StreamMap sub_streams;
  const std::string* blocks = nullptr;
  for (const auto& [name, bytes] : streams) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.size() == prefix.size() + 6 && name.compare(prefix.size(), 6, "blocks") == 0)
      blocks = &bytes;
    else
      sub_streams.set(name.substr(prefix.size()), bytes);
  }
  static const std::string kEmpty;
  const std::string& b = blocks ? *blocks : kEmpty;
  qjson::QueryableJSON engine;
  engine.decode_budget = decode_budget;
  QueryResult r = engine.query(sub_streams, predicates, projection, [&](uint64_t off, uint64_t len) {
    qtabular::BlockEntry e;
    e.off = off;
    e.clen = len;
    return std::string(qtabular::block_bytes(b, e));
  });
  r.stats.total_block_bytes = b.size();
  return r;
}

}  // namespace qv7::qjson2
