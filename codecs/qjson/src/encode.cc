// The in-memory and the streaming encoder.
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "qv7/common/files.h"
#include "qv7/common/text.h"
#include "qv7/core/varint.h"
#include "qv7/qjson/queryable_json.h"
#include "qv7/qjson/templates.h"

namespace qv7::qjson {

using qtabular::T_DEC;
using qtabular::T_INT;
using qtabular::T_TEXT;

namespace {

// One column's type evidence, gathered cell by cell.
struct ColumnTyper {
  // The first cell is kept apart from the rest because the two encoders treat it differently in
  // type(). An int flag is never true while its dec flag is false, since add() clears int before
  // it tests for a number.
  uint64_t n = 0;
  bool first_int = true, first_dec = true, rest_int = true, rest_dec = true;
  bool big = false;  // an integer reading beyond int64

  void add(std::string_view v) {
    // Flags go from true to false and never back; once d is false, the cell is no longer parsed
    // for that pair.
    bool& i = n == 0 ? first_int : rest_int;
    bool& d = n == 0 ? first_dec : rest_dec;
    ++n;
    if (d) {
      if (i && qtabular::_is_canonical_int(v)) {
        // a canonical integer is a number as well
      } else {
        i = false;
        d = qtabular::try_as_float(v).has_value();
      }
    }
    // An integer beyond int64 needs at least 19 digits, so shorter cells skip the check. The first
    // cell is included even where type() ignores it, because the zone map covers it as well.
    if (v.size() >= 19 && !big) {
      bool has = false;
      if (!qtabular::int_reading64(v, has) && has) big = true;
    }
  }

  // skip_first: the in-memory rule (the first cell takes no part when there
  // are two or more); otherwise every cell counts.
  uint8_t type(bool skip_first) const {
    if (n == 0) return T_TEXT;
    bool int_ok, dec_ok;
    if (skip_first) {
      int_ok = n == 1 ? first_int : rest_int;
      dec_ok = n == 1 ? first_dec : rest_dec;
    } else {
      int_ok = first_int && rest_int;
      dec_ok = first_dec && rest_dec;
    }
    // Integer zone maps hold int64 values: a wider integer makes the column
    // decimal (every canonical integer is a number), so the index stays
    // readable.
    if (int_ok) return big ? T_DEC : T_INT;
    return dec_ok ? T_DEC : T_TEXT;
  }
};

// A missing or zero argument falls back to the object's own size. The check comes after that
// choice, so a bad size set on the object is refused too.
int64_t group_size(std::optional<int64_t> arg, int64_t own) {
  int64_t rg = arg && *arg != 0 ? *arg : own;
  if (rg < 1) throw ValueError("row group size must be a positive integer, not " + std::to_string(rg));
  return rg;
}

// The type bytes carry no count of their own, so coltypes must hold exactly ncols entries.
std::string meta_record(uint64_t nlines, bool trailing, uint64_t ncols, uint64_t rg, uint64_t n_struct,
                        uint64_t nrg, const std::vector<uint8_t>& coltypes) {
  std::string m;
  core::put_varint(m, nlines);
  m += trailing ? '\x01' : '\x00';
  core::put_varint(m, ncols);
  core::put_varint(m, rg);
  core::put_varint(m, n_struct);
  core::put_varint(m, nrg);
  for (uint8_t t : coltypes) m += static_cast<char>(t);
  return m;
}

// The streams and stats shared by both encoders once the blocks are built.
struct Built {
  uint64_t nlines = 0, n_struct = 0, nverb = 0, nrg = 0;
  bool trailing = false;
  std::string tmpl;                      // the modal template's stream
  // These are views: the text behind them, the input data or the parsed template, must outlive
  // finish().
  std::vector<std::string_view> segments;  // its segments
  std::vector<uint8_t> coltypes;
  std::string row_modes, verbatim, index, blocks;
};

// Moves the streams out of b, which must not be used for them afterwards; the counters stay
// readable for the stats.
EncodeResult finish(Built& b, int64_t rg, bool streaming) {
  // Cannot wrap: both encoders supply at least one segment, a single empty one when there are no
  // lines.
  const uint64_t ncols = b.segments.size() - 1;
  std::string paths;
  Json fields = Json::array();
  core::put_varint(paths, ncols);
  for (uint64_t c = 0; c < ncols; ++c) {
    // Segment c is the text just before value c, so the key that names the column is at its end.
    // The stream keeps the raw bytes; the stats get them converted to UTF-8.
    std::string p = column_path(b.segments[c], c);
    core::put_varint(paths, p.size());
    paths += p;
    fields.push_back(latin1_to_utf8(p));
  }
  EncodeResult r;
  r.streams.set("meta", meta_record(b.nlines, b.trailing, ncols, static_cast<uint64_t>(rg), b.n_struct, b.nrg,
                                    b.coltypes));
  r.streams.set("template", std::move(b.tmpl));
  r.streams.set("paths", std::move(paths));
  r.streams.set("row_modes", std::move(b.row_modes));
  r.streams.set("verbatim", std::move(b.verbatim));
  r.streams.set("index", std::move(b.index));
  r.streams.set("blocks", std::move(b.blocks));
  Json s = Json::object();
  s["rows"] = b.nlines;
  s["structured"] = b.n_struct;
  s["verbatim"] = b.nverb;
  s["columns"] = ncols;
  s["row_groups"] = b.nrg;
  s["row_group"] = rg;
  s["fields"] = std::move(fields);
  if (streaming) s["streaming"] = true;
  r.stats = std::move(s);
  return r;
}

// Appends one block's index entry and the block itself.
void append_block(const std::string& payload, const std::string& comp, uint8_t coltype, Built& b) {
  // Blocks have no stored offsets: a reader sums the lengths, so entries and blocks must be
  // appended in the same order. The zone map is taken from the uncompressed cells.
  core::put_varint(b.index, comp.size());
  qtabular::_encode_zonemap(coltype, qtabular::split_plain(payload, "\n"), b.index);
  b.blocks += comp;
}

void add_verbatim(Built& b, std::string_view ln) {
  b.row_modes += '\x00';
  // The separator depends on the count and not on whether the text is empty; otherwise two empty
  // lines would be stored as "" instead of "\n" and become one.
  if (b.nverb++) b.verbatim += '\n';
  b.verbatim += ln;
}

}  // namespace

// ---- in-memory encoder --------------------------------------------------------------

EncodeResult QueryableJSON::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  return static_cast<const QueryableJSON*>(this)->encode(input_path, max_lines, std::nullopt);
}

EncodeResult QueryableJSON::encode(const std::string& input_path, std::optional<int64_t> max_lines,
                                   std::optional<int64_t> row_group_override) const {
  const int64_t rg = group_size(row_group_override, row_group);
  const uint64_t urg = static_cast<uint64_t>(rg);
  std::string data = read_file(input_path);
  Built b;
  b.trailing = !data.empty() && data.back() == '\n';
  std::vector<std::string_view> lines = qtabular::split_plain(data, "\n");
  // "a\n" splits into "a" and an empty piece that is not a line; the trailing flag stands for it.
  if (b.trailing) lines.pop_back();
  std::string original;
  bool cut = false;
  if (max_lines) {
    const int64_t n = static_cast<int64_t>(lines.size());
    // A negative limit drops lines from the end, down to none: with 5 lines, -2 keeps 3 and -9
    // keeps 0.
    const int64_t keep = *max_lines >= 0 ? std::min(*max_lines, n) : std::max<int64_t>(0, n + *max_lines);
    lines.resize(static_cast<size_t>(keep));
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) original += '\n';
      original += lines[i];
    }
    // The decoder adds a newline whenever the flag is set, so the shortened original needs it as
    // well.
    if (b.trailing) original += '\n';
    cut = true;
  }
  b.nlines = lines.size();

  // Templates, one id per line.
  TemplateCounter counter;
  std::vector<uint32_t> tid(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) tid[i] = counter.add(template_key(split_line(lines[i]).segments));
  const std::optional<uint32_t> modal = counter.modal();
  // The search ends because the modal id was given to at least one line.
  size_t first_modal = 0;
  if (modal) {
    while (tid[first_modal] != *modal) ++first_modal;
    b.segments = split_line(lines[first_modal]).segments;
    b.tmpl = counter.key(*modal);
  } else {
    // Without lines, one empty segment stands in, which makes zero columns and a valid template
    // stream.
    b.segments = {std::string_view()};
    b.tmpl = template_key(b.segments);
  }
  const size_t ncols = b.segments.size() - 1;

  // Rows: structured values into per-group payloads, the rest verbatim.
  std::vector<std::string> payloads;  // (group, column) order
  std::vector<ColumnTyper> typers(ncols);
  b.row_modes.reserve(lines.size());
  uint64_t in_group = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A template without values has no columns to store, so even the modal lines go verbatim and
    // no row group is made.
    if (ncols == 0 || tid[i] != *modal) {
      add_verbatim(b, lines[i]);
      continue;
    }
    b.row_modes += '\x01';
    if (in_group == 0) payloads.resize(payloads.size() + ncols);
    // Taken anew for each line, because the resize above may move the strings.
    std::string* row = payloads.data() + payloads.size() - ncols;
    const SplitLine sl = split_line(lines[i]);
    for (size_t c = 0; c < ncols; ++c) {
      // Cells are joined with "\n", which cannot occur inside one because the lines were cut
      // there.
      if (in_group) row[c] += '\n';
      row[c] += sl.values[c];
      typers[c].add(sl.values[c]);
    }
    ++b.n_struct;
    // Back to 0 when full, so the next structured line opens a new group. With a size of 2, five
    // structured lines fill groups of 2, 2 and 1, and the rounding up below gives 3.
    if (++in_group == urg) in_group = 0;
  }
  for (const ColumnTyper& t : typers) b.coltypes.push_back(t.type(true));
  b.nrg = b.n_struct ? (b.n_struct + urg - 1) / urg : 0;

  std::vector<std::string> comps;
  {
    qtabular::Pool pool = qtabular::_make_pool(b.nrg * ncols);
    comps = qtabular::_compress_many(payloads, block_preset, pool.get(), block_backend);
  }  // the pool ends here, on every way out
  for (size_t k = 0; k < payloads.size(); ++k) {
    // Payloads lie in (group, column) order, so k % ncols is the column. The types had to be
    // settled first, as they decide the form of the zone map.
    append_block(payloads[k], comps[k], b.coltypes[k % ncols], b);
    // Swapping with an empty string releases the memory at once, which clear() need not do.
    std::string().swap(payloads[k]);
  }

  // The segments view `data`, which lives until here.
  EncodeResult r = finish(b, rg, false);
  // Must follow finish(): moving data earlier could invalidate the segment views that the paths
  // are built from.
  r.original = cut ? std::move(original) : std::move(data);
  return r;
}

// ---- streaming encoder ----------------------------------------------------------------

EncodeResult QueryableJSON::encode_streaming(const std::string& input_path, std::optional<int64_t> rgo) {
  return encode_streaming_const(input_path, rgo);
}

// The first pass finds the modal template, the second counts lines and types the columns, the
// third writes the blocks. The file must stay the same throughout, since the counts of one pass
// describe the blocks of another.
EncodeResult QueryableJSON::encode_streaming_const(const std::string& input_path, std::optional<int64_t> rgo) const {
  const int64_t rg = group_size(rgo, row_group);
  const uint64_t urg = static_cast<uint64_t>(rg);
  Built b;
  {
    std::FILE* f = std::fopen(input_path.c_str(), "rb");
    if (!f) throw IOError(errno_message(errno, input_path));
    // On an empty file the seek fails and the flag stays false.
    if (std::fseek(f, -1, SEEK_END) == 0) b.trailing = std::fgetc(f) == '\n';
    std::fclose(f);
  }
  // Each pass reads the file's lines afresh: every piece but the empty one
  // after a final newline.
  auto each_line = [&](auto&& fn) {
    qtabular::LineReader rd(input_path);
    std::string_view piece;
    bool have = false;
    std::string held;
    while (rd.next(piece)) {
      if (have) fn(std::string_view(held));
      // Lines are handed on one step late, so that the last piece is recognised when the reader
      // ends. For "a\n\n" the pieces are "a", "" and ""; the last is dropped and the empty line
      // before it is kept.
      held.assign(piece);
      have = true;
    }
    if (have && !(b.trailing && held.empty())) fn(std::string_view(held));
  };

  TemplateCounter counter;
  each_line([&](std::string_view ln) { counter.add(template_key(split_line(ln).segments)); });
  const std::optional<uint32_t> modal = counter.modal();
  const std::string modal_key = modal ? counter.key(*modal) : template_key({std::string_view()});
  // The segments view modal_segs, which outlives every use below.
  const std::vector<std::string> modal_segs = _parse_template(modal_key);
  for (const std::string& seg : modal_segs) b.segments.push_back(seg);
  b.tmpl = modal_key;
  const size_t ncols = b.segments.size() - 1;
  auto is_structured = [&](const std::string& key) { return ncols != 0 && key == modal_key; };

  // Typing needs a pass of its own: a late cell can change a column's type, and index entries are
  // written as soon as a group is full.
  std::vector<ColumnTyper> typers(ncols);
  each_line([&](std::string_view ln) {
    ++b.nlines;
    const SplitLine sl = split_line(ln);
    if (!is_structured(template_key(sl.segments))) return;
    ++b.n_struct;
    for (size_t c = 0; c < ncols; ++c) typers[c].add(sl.values[c]);
  });
  for (const ColumnTyper& t : typers) b.coltypes.push_back(t.type(false));
  b.nrg = b.n_struct ? (b.n_struct + urg - 1) / urg : 0;

  std::vector<std::string> buf(ncols);
  uint64_t bufn = 0;
  // Writes the columns of one group in order, which gives the group-major index, and frees each
  // buffer. Resetting bufn also stops the next group from starting with a separator.
  auto flush = [&] {
    for (size_t c = 0; c < ncols; ++c) {
      append_block(buf[c], qtabular::_block_compress(buf[c], block_preset, block_backend), b.coltypes[c], b);
      std::string().swap(buf[c]);
    }
    bufn = 0;
  };
  each_line([&](std::string_view ln) {
    const SplitLine sl = split_line(ln);
    if (!is_structured(template_key(sl.segments))) {
      add_verbatim(b, ln);
      return;
    }
    b.row_modes += '\x01';
    for (size_t c = 0; c < ncols; ++c) {
      if (bufn) buf[c] += '\n';
      buf[c] += sl.values[c];
    }
    if (++bufn == urg) flush();
  });
  // Writes the last, partly filled group; skipped when the final row completed one, so no empty
  // blocks arise.
  if (bufn) flush();
  return finish(b, rg, true);
}

}  // namespace qv7::qjson
