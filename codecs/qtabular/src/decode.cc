// The codec object, the decoder.
#include <algorithm>
#include <limits>
#include <map>

#include "qv7/qtabular/queryable_columnar.h"
#include "qv7/qtabular/verbatim.h"

namespace qv7::qtabular {

// Holds the codec's settings and rebuilds the text from its streams. Decoding parses the meta and
// index streams, decompresses the blocks through run_indexed under one shared budget, and checks
// that the columns of each row group agree on their row count. The row modes then drive the
// output, each taking either the next structured row or the next verbatim line. Blocks lie in
// (group, column) order, which the lookups depend on. A row group size that is absent or zero
// becomes the default.
QueryableColumnar::QueryableColumnar(std::string delimiter, std::optional<int64_t> rg, bool bloom_,
                                     std::string backend, bool quote_aware_)
    : delim(std::move(delimiter)),
      row_group(rg && *rg != 0 ? *rg : default_row_group),
      block_backend(std::move(backend)),
      bloom(bloom_),
      quote_aware(quote_aware_) {}

// The encoders both count fields and cut cells through this one function, so the two always agree.
std::vector<std::string_view> QueryableColumnar::_split(std::string_view line) const {
  return quote_aware ? _split_quote_aware(line, delim) : split_plain(line, delim);
}

namespace {

// For streams that must be present; the optional cell breaks are looked up directly instead.
const std::string& stream(const StreamMap& s, const char* name) {
  const std::string* p = s.find(name);
  if (!p) throw KeyError(name);
  return *p;
}

}  // namespace

// The bytes of one block inside "blocks", cut at the stream's end.
std::string_view block_bytes(std::string_view blocks, const BlockEntry& e) {
  // The empty view makes _block_decompress throw its empty-block error.
  if (e.off >= blocks.size()) return {};
  uint64_t left = blocks.size() - e.off;
  // Comparing with what is left avoids off + clen, which could overflow. In a stream of 100 bytes,
  // off 90 and clen 20 give 10 bytes.
  return blocks.substr(static_cast<size_t>(e.off), static_cast<size_t>(e.clen < left ? e.clen : left));
}

std::string QueryableColumnar::decode(const StreamMap& streams) { return decode_streams(streams); }

std::string QueryableColumnar::decode_streams(const StreamMap& streams) const {
  const Meta m = _parse_meta(stream(streams, "meta"));
  const std::vector<BlockEntry> table = _parse_index(stream(streams, "index"), m);
  const std::string& blocks = stream(streams, "blocks");
  const size_t nblk = table.size();
  // Zero without blocks, so no per-column work is done and a structured row mode then fails for
  // want of a group.
  const size_t ncols = nblk ? static_cast<size_t>(m.ncols) : 0;
  const std::string* breaks_s = streams.find(CELL_BREAKS);
  const CellBreaks breaks = breaks_s ? _parse_cell_breaks(*breaks_s, nblk) : CellBreaks{};
  DecodeBudget budget(decode_budget);
  std::vector<std::string> contents =
      run_indexed(nblk, [&](size_t i) { return _block_decompress(block_bytes(blocks, table[i]), &budget); });
  // The cells of the blocks whose cells hold line feeds; the others are cut
  // at every line feed as they are written out.
  std::map<size_t, std::vector<std::string_view>> whole;
  // The cells are views into `contents`, which must stay unchanged until the output is written.
  for (const auto& [b, list] : breaks) whole.emplace(size_t(b), block_cells(contents[size_t(b)], &list));

  // Row counts per group, checked for every group before anything is built.
  const size_t ngroups = ncols ? nblk / ncols : 0;
  std::vector<uint64_t> rows(ngroups);
  for (size_t g = 0; g < ngroups; ++g) {
    for (size_t c = 0; c < ncols; ++c) {
      // Group g, column c is block g * ncols + c: with 3 columns, group 2 and column 1 give block
      // 7. An empty content still counts as one cell, because n line feeds separate n + 1 cells.
      const std::string& s = contents[g * ncols + c];
      auto w = whole.find(g * ncols + c);
      const uint64_t n =
          w != whole.end() ? w->second.size() : 1 + static_cast<uint64_t>(std::count(s.begin(), s.end(), '\n'));
      if (c == 0)
        rows[g] = n;
      else if (n != rows[g])
        throw ValueError("qcolumnar: inconsistent cell counts within a row group");
    }
  }

  const std::string& verb = stream(streams, "verbatim");
  const std::string& modes = stream(streams, "row_modes");
  std::string out;
  size_t total = verb.size() + modes.size() + 1;
  for (auto& s : contents) total += s.size() + 1;
  out.reserve(total);

  VerbatimLines verb_lines(verb);
  size_t g = 0;
  uint64_t r = 0;
  // Read offset in the current group's block, one per column; r is the row within that group.
  std::vector<size_t> pos(ncols, 0);
  for (size_t i = 0; i < modes.size(); ++i) {
    if (i) out += '\n';
    if (modes[i] == '\x01') {
      // The group moves on only when another structured row is wanted, so ending exactly on a
      // group's last row is no error.
      while (g < ngroups && r == rows[g]) {
        ++g;
        r = 0;
        std::fill(pos.begin(), pos.end(), 0);
      }
      if (g >= ngroups) throw IndexError("list index out of range (no structured row left)");
      for (size_t c = 0; c < ncols; ++c) {
        if (c) out += m.delim;
        if (auto w = whole.find(g * ncols + c); w != whole.end()) {
          // These cells contain line feeds, so they are taken by row number and the column's
          // offset is not used.
          out += w->second[size_t(r)];
          continue;
        }
        const std::string& s = contents[g * ncols + c];
        size_t e = s.find('\n', pos[c]);
        if (e == std::string::npos) e = s.size();
        out.append(s, pos[c], e - pos[c]);
        // After the last cell this lies one past the end, but by then r equals rows[g] and the
        // offsets are reset before the next read.
        pos[c] = e + 1;
      }
      ++r;
    } else {
      // Any mode byte other than 1 takes a verbatim line.
      verb_lines.append_next(out);
    }
  }
  if (m.trailing != 0) out += '\n';
  return out;
}

}  // namespace qv7::qtabular
