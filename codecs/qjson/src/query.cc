// The query: predicate normalisation, zone-map pruning, block fetch and the
// row test, one row group at a time on the calling thread.
#include <set>

#include "qv7/qjson/queryable_json.h"
#include "qv7/qtabular/zone.h"

namespace qv7::qjson {

// Turns the predicates into matchers, drops row groups whose zone maps rule a match out, then
// decompresses just the columns that are projected or tested and checks the remaining rows one by
// one. A missing meta or index stream is a KeyError, while missing blocks count as empty.
QueryResult QueryableJSON::query(const StreamMap& streams, const Predicates* predicates,
                                 const std::optional<std::vector<int64_t>>& projection, const ReadBlock& read_block,
                                 bool prune) const {
  const std::string* meta_s = streams.find("meta");
  if (!meta_s) throw KeyError("meta");
  const Meta m = _parse_meta(*meta_s);
  const std::string* index_s = streams.find("index");
  if (!index_s) throw KeyError("index");
  const std::vector<BlockEntry> table = _parse_index(*index_s, m);
  static const std::string kEmpty;
  const std::string* blocks_p = streams.find("blocks");
  const std::string& blocks = blocks_p ? *blocks_p : kEmpty;
  const uint64_t ncols = m.ncols;

  const qtabular::Matchers matchers = qtabular::QueryableColumnar::_norm_predicates(predicates, m.coltypes);
  std::vector<size_t> proj;
  if (projection) {
    for (int64_t c : *projection) {
      if (c < 0 || static_cast<uint64_t>(c) >= ncols)
        throw IndexError("projected column " + std::to_string(c) + " out of range (the template has " +
                         std::to_string(ncols) + " columns)");
      proj.push_back(static_cast<size_t>(c));
    }
  } else if (!table.empty()) {
    // Without blocks no row comes back, whatever ncols claims; with them
    // the index holds an entry per column, which bounds ncols.
    for (uint64_t c = 0; c < ncols; ++c) proj.push_back(static_cast<size_t>(c));
  }
  // Predicate keys were checked against the type table; a table cut short
  // never holds more columns than ncols.
  std::set<size_t> need_set(proj.begin(), proj.end());
  for (const auto& [c, mt] : matchers) need_set.insert(static_cast<size_t>(c));
  const std::vector<size_t> need(need_set.begin(), need_set.end());
  // Maps a column number to its place in need. Projecting columns 3 and 1 with a predicate on 0
  // gives need = {0, 1, 3}, so slot[3] is 2 and the unused slot[2] stays SIZE_MAX.
  std::vector<size_t> slot(need.empty() ? 0 : need.back() + 1, SIZE_MAX);
  for (size_t k = 0; k < need.size(); ++k) slot[need[k]] = k;
  std::vector<std::pair<size_t, const qtabular::Matcher*>> tests;
  for (const auto& [c, mt] : matchers) tests.emplace_back(slot[static_cast<size_t>(c)], &mt);

  QueryResult res;
  res.stats.total_groups = m.nrg;
  res.stats.total_block_bytes = blocks.size();
  // The table is a grid in row group order with ncols entries per group; the test on ncols avoids
  // a division by zero.
  const uint64_t ngroups = ncols ? table.size() / ncols : 0;
  if (ngroups == 0) {
    // No blocks: no rows; every group "survives".
    res.stats.groups_scanned = m.nrg;
    return res;
  }
  qtabular::DecodeBudget budget(decode_budget);
  std::vector<std::string> contents(need.size());
  std::vector<std::vector<std::string_view>> colvals(need.size());
  for (uint64_t g = 0; g < ngroups; ++g) {
    const BlockEntry* row = &table[g * ncols];
    bool skip = false;
    // One matcher that excludes the group is enough, because a row must pass them all. Matchers of
    // kind kEqText take no part in pruning and are left to the row test.
    if (prune)
      for (const auto& [c, mt] : matchers)
        if (mt.kind != qtabular::Matcher::kEqText && qtabular::zone_skips(mt, row[c])) {
          skip = true;
          break;
        }
    if (skip) continue;
    ++res.stats.groups_scanned;
    for (size_t k = 0; k < need.size(); ++k) {
      const BlockEntry& e = row[need[k]];
      ++res.stats.blocks_read;
      // clen comes from the index and may be as large as UINT64_MAX, so the sum saturates instead
      // of wrapping.
      res.stats.bytes_read = e.clen > UINT64_MAX - res.stats.bytes_read ? UINT64_MAX : res.stats.bytes_read + e.clen;
      contents[k] = qtabular::_block_decompress(
          read_block ? std::string_view(read_block(e.off, e.clen)) : qtabular::block_bytes(blocks, e), &budget);
      // The cells are views into contents[k], so that string must stay unchanged until the
      // matching rows of this group have been copied out. The single budget covers the blocks of
      // all groups together.
      colvals[k] = qtabular::split_plain(contents[k], "\n");
    }
    const size_t nrows = need.empty() ? 0 : colvals[0].size();
    for (auto& cv : colvals)
      if (cv.size() != nrows) throw ValueError("qjson: inconsistent cell counts within a row group");
    for (size_t r = 0; r < nrows; ++r) {
      bool ok = true;
      for (auto& [k, mt] : tests)
        if (!qtabular::row_passes(*mt, colvals[k][r])) {
          ok = false;
          break;
        }
      if (!ok) continue;
      std::vector<std::string> out;
      out.reserve(proj.size());
      // Cells follow the order of the projection, and a column listed twice is returned twice.
      for (size_t c : proj) out.emplace_back(colvals[slot[c]][r]);
      res.rows.push_back(std::move(out));
    }
  }
  // The subtraction cannot wrap, since at most nrg groups were scanned.
  res.stats.groups_skipped = m.nrg - res.stats.groups_scanned;
  res.stats.matched = res.rows.size();
  return res;
}

}  // namespace qv7::qjson
