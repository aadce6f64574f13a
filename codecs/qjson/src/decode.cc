// The decoder: blocks to cells, cells into the template, merged with the
// verbatim lines by "row_modes".
#include <algorithm>

#include "qv7/qjson/queryable_json.h"
#include "qv7/qtabular/verbatim.h"

namespace qv7::qjson {

namespace {

const std::string& stream(const StreamMap& s, const char* name) {
  const std::string* p = s.find(name);
  if (!p) throw KeyError(name);
  return *p;
}

}  // namespace

std::string QueryableJSON::decode(const StreamMap& streams) { return decode_streams(streams); }

std::string QueryableJSON::decode_streams(const StreamMap& streams) const {
  const Meta m = _parse_meta(stream(streams, "meta"));
  const std::vector<std::string> tmpl = _parse_template(stream(streams, "template"));
  const std::vector<BlockEntry> table = _parse_index(stream(streams, "index"), m);
  const std::string& blocks = stream(streams, "blocks");
  const std::string& verb = stream(streams, "verbatim");
  const std::string& modes = stream(streams, "row_modes");
  const size_t ncols = table.empty() ? 0 : static_cast<size_t>(m.ncols);
  const size_t ngroups = ncols ? table.size() / ncols : 0;
  qtabular::DecodeBudget budget(decode_budget);

  // One row group's cells at a time, its blocks decoded together.
  std::vector<std::string> contents;
  std::vector<std::vector<std::string_view>> cells(ncols);
  size_t g = 0, r = 0, nrows = 0;
  auto load = [&](size_t grp) {
    contents = qtabular::run_indexed(ncols, [&](size_t c) {
      return qtabular::_block_decompress(qtabular::block_bytes(blocks, table[grp * ncols + c]), &budget);
    });
    for (size_t c = 0; c < ncols; ++c) cells[c] = qtabular::split_plain(contents[c], "\n");
    nrows = cells[0].size();
    for (auto& cv : cells)
      if (cv.size() != nrows) throw ValueError("qjson: inconsistent cell counts within a row group");
    r = 0;
  };
  bool loaded = false;
  size_t tmpl_bytes = 0;
  for (size_t c = 0; c < tmpl.size() && c <= ncols; ++c) tmpl_bytes += tmpl[c].size();

  std::string out;
  out.reserve(std::min<size_t>(verb.size() + modes.size() + 1, size_t{64} << 20));
  qtabular::VerbatimLines verb_lines(verb);
  for (size_t i = 0; i < modes.size(); ++i) {
    if (i) out += '\n';
    if (modes[i] == '\x01') {
      for (;;) {
        if (!loaded) {
          if (g >= ngroups) throw IndexError("list index out of range (no structured line left)");
          load(g);
          loaded = true;
        }
        if (r < nrows) break;
        ++g;
        loaded = false;
      }
      if (tmpl.size() < ncols + 1) throw IndexError("list index out of range (template has too few segments)");
      // Segments repeat on every line: the rebuilt lines are held to the
      // budget too, whatever the template and the row count claim.
      size_t len = tmpl_bytes;
      for (size_t c = 0; c < ncols; ++c) len += cells[c][r].size();
      if (len > decode_budget || out.size() > decode_budget - len)
        throw ValueError("qjson: decoded lines exceed the budget of " + std::to_string(decode_budget) + " bytes");
      for (size_t c = 0; c < ncols; ++c) {
        out += tmpl[c];
        out += cells[c][r];
      }
      out += tmpl[ncols];
      ++r;
    } else {
      verb_lines.append_next(out);
    }
  }
  // Groups that no line called for are still read, so damage there is
  // reported as for the others.
  for (size_t k = loaded ? g + 1 : g; k < ngroups; ++k) load(k);
  if (m.trailing != 0) out += '\n';
  return out;
}

}  // namespace qv7::qjson
