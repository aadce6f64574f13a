// The whole-file and the streaming encoders, and the chunked line reader.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "qv7/common/files.h"
#include "qv7/core/varint.h"
#include "qv7/qtabular/queryable_columnar.h"

namespace qv7::qtabular {

// ---- line reader -------------------------------------------------------------

LineReader::LineReader(std::string path, size_t chunk) : path_(std::move(path)), chunk_(chunk ? chunk : 1) {}

// Closes the file when reading stopped early; next() sets f_ to null whenever it closes it, so it
// is never closed twice.
LineReader::~LineReader() {
  if (f_) std::fclose(f_);
}

// Gives the next line without its newline, as a view into buf_ that holds only until the next
// call. The text after the last newline is a piece too, even if empty: "a\n" gives "a" and then
// "", and an empty file gives one empty piece.
bool LineReader::next(std::string_view& piece) {
  if (done_) return false;
  if (!opened_) {
    opened_ = true;
    f_ = std::fopen(path_.c_str(), "rb");
    if (!f_) {
      // The error is thrown once; further calls return false.
      done_ = true;
      throw IOError(errno_message(errno, path_));
    }
  }
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      piece = std::string_view(buf_).substr(pos_, nl - pos_);
      pos_ = nl + 1;
      return true;
    }
    // No newline is left and no more bytes will come, so the rest of the buffer is the final
    // piece.
    if (eof_) {
      piece = std::string_view(buf_).substr(pos_);
      pos_ = buf_.size();
      done_ = true;
      std::fclose(f_);
      f_ = nullptr;
      return true;
    }
    // Drops the lines already given out, so the buffer holds little more than one unfinished line
    // and one chunk. This is what invalidates earlier pieces.
    buf_.erase(0, pos_);
    pos_ = 0;
    size_t old = buf_.size();
    buf_.resize(old + chunk_);
    size_t got = std::fread(buf_.data() + old, 1, chunk_, f_);
    buf_.resize(old + got);
    // A short read is not the end; only zero bytes is, and ferror then tells a failure from the
    // end of the file.
    if (got == 0) {
      if (std::ferror(f_)) {
        // Saved first because fclose may change errno.
        int err = errno;
        done_ = true;
        std::fclose(f_);
        f_ = nullptr;
        throw IOError(errno_message(err, path_));
      }
      eof_ = true;
    }
  }
}

// ---- shared pieces -------------------------------------------------------------

namespace {

// Writes the fields in a fixed order that _parse_meta has to follow. The delimiter carries its
// length, so it may hold any bytes; the column types come last, one byte each.
std::string meta_record(uint64_t nlines, bool trailing, const std::string& delim, uint64_t ncols, uint64_t rg,
                        uint64_t n_struct, uint64_t nrg, const std::vector<uint8_t>& coltypes) {
  std::string m;
  core::put_varint(m, nlines);
  m += trailing ? '\x01' : '\x00';
  core::put_varint(m, delim.size());
  m += delim;
  core::put_varint(m, ncols);
  core::put_varint(m, rg);
  core::put_varint(m, n_struct);
  core::put_varint(m, nrg);
  for (uint8_t t : coltypes) m += static_cast<char>(t);
  return m;
}

// The field count met on most lines; a tie goes to the count met first.
struct ModalCounter {
  std::map<size_t, size_t> slot;                  // field count -> position in order
  std::vector<std::pair<size_t, uint64_t>> order;  // (field count, lines)
  void add(size_t n) {
    auto it = slot.find(n);
    if (it == slot.end()) {
      slot.emplace(n, order.size());
      // First sight of this count: the vector keeps the order of arrival, which the map, sorted by
      // count, would lose.
      order.emplace_back(n, 1);
    } else {
      ++order[it->second].second;
    }
  }
  // The strict comparison in the loop lets the earlier count keep a tie: 3 fields on 4 lines, then
  // 5 fields on 4 lines, gives 3. Without any lines the result is 0.
  size_t modal() const {
    size_t best = 0;
    uint64_t best_n = 0;
    for (auto& [count, lines] : order)
      if (lines > best_n) {
        best = count;
        best_n = lines;
      }
    return best;
  }
};

// Appends one row group's index entries and blocks; `breaks` (one list per
// column, or null) tells the cells that hold line feeds.
void write_group(const std::vector<std::string>& payloads, const std::vector<std::string>& comps,
                 const std::vector<uint8_t>& coltypes, const std::vector<std::vector<CellBreak>>* breaks,
                 std::string& index, std::string& blocks) {
  for (size_t c = 0; c < payloads.size(); ++c) {
    // The entry holds the compressed size and the zone map but no offset, so blocks must be
    // appended in the same order as their entries.
    core::put_varint(index, comps[c].size());
    _encode_zonemap(coltypes[c], block_cells(payloads[c], breaks ? &(*breaks)[c] : nullptr), index);
    blocks += comps[c];
  }
}

// Calls fn(record, spans_lines) for the records of `lines`, in order. The
// lines are views into one text, one "\n" apart, so a record spanning lines
// is a view as well.
template <typename Fn>
void each_record(const std::vector<std::string_view>& lines, bool join, std::string_view delim, uint64_t max_bytes,
                 Fn&& fn) {
  if (!join) {
    for (auto ln : lines) fn(ln, false);
    return;
  }
  // The cutter keeps the quoting state between lines, so every line must be pushed once and in
  // order.
  RecordCutter cut(delim, max_bytes);
  size_t first = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    switch (cut.push(lines[i])) {
      case RecordCutter::kSingle:
        fn(lines[i], false);
        break;
      case RecordCutter::kOpen:
        // Remembers where the open record began, in case its lines have to be given back singly.
        first = i;
        break;
      case RecordCutter::kContinue:
        break;
      case RecordCutter::kClosed: {
        // Spans from the start of the opening line to the end of this one, newlines included. For
        // a,"b and c" that is 4 + 1 + 2 = 7 bytes, with nothing copied.
        const char* from = lines[first].data();
        fn(std::string_view(from, static_cast<size_t>(lines[i].data() + lines[i].size() - from)), true);
        break;
      }
      case RecordCutter::kAbandon:
        // The record is given up, so its lines, this one included, each count as a record of their
        // own.
        for (size_t j = first; j <= i; ++j) fn(lines[j], false);
        break;
    }
  }
  // The input ended inside a record; its lines are given singly as well.
  if (cut.open())
    for (size_t j = first; j < lines.size(); ++j) fn(lines[j], false);
}

// Absent or zero falls back to the codec's own size. A negative size from either source is
// refused, since the callers go on to divide by it as an unsigned number.
int64_t group_size(std::optional<int64_t> arg, int64_t own) {
  int64_t rg = arg && *arg != 0 ? *arg : own;
  if (rg < 1) throw ValueError("row group size must be a positive integer, not " + std::to_string(rg));
  return rg;
}

Json stats_of(uint64_t rows, uint64_t structured, uint64_t verbatim, uint64_t columns, uint64_t nrg, int64_t rg,
              const char* last, bool last_value) {
  Json s = Json::object();
  s["rows"] = rows;
  s["structured"] = structured;
  s["verbatim"] = verbatim;
  s["columns"] = columns;
  s["row_groups"] = nrg;
  s["row_group"] = rg;
  // The last key names what sets the encoder apart: "bloom" for the whole-file one, "streaming"
  // for the other.
  s[last] = last_value;
  return s;
}

}  // namespace

// ---- whole-file encoder ----------------------------------------------------------

EncodeResult QueryableColumnar::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  return static_cast<const QueryableColumnar*>(this)->encode(input_path, max_lines, std::nullopt);
}

EncodeResult QueryableColumnar::encode(const std::string& input_path, std::optional<int64_t> max_lines,
                                       std::optional<int64_t> row_group_override) const {
  const int64_t rg = group_size(row_group_override, row_group);
  std::string data = read_file(input_path);
  const bool trailing = !data.empty() && data.back() == '\n';
  std::vector<std::string_view> lines = split_plain(data, "\n");
  // The final newline is kept as a flag in the meta record, so the empty piece after it must not
  // become a row.
  if (trailing) lines.pop_back();
  std::string original;
  bool cut = false;
  if (max_lines) {
    int64_t n = static_cast<int64_t>(lines.size());
    // A negative limit drops lines from the end: with 10 lines, -3 keeps 7, -12 keeps 0, and 25
    // keeps all 10.
    int64_t keep = *max_lines >= 0 ? std::min(*max_lines, n) : std::max<int64_t>(0, n + *max_lines);
    lines.resize(static_cast<size_t>(keep));
    // `original` must be the text the streams decode to, so it is rebuilt from the kept lines. The
    // trailing flag is still that of the whole input.
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) original += '\n';
      original += lines[i];
    }
    if (trailing) original += '\n';
    cut = true;
  }
  EncodeResult r = encode_lines_impl(std::move(lines), trailing, rg);
  // `data` is moved only now, because the lines encoded above were views into it.
  r.original = cut ? std::move(original) : std::move(data);
  return r;
}

// Records can span lines only if quotes count and the delimiter is neither empty nor contains a
// line feed itself.
bool QueryableColumnar::joins_lines() const {
  return quote_aware && !delim.empty() && delim.find('\n') == std::string::npos;
}

// Goes over the records twice: first to find the usual field count, then to sort each one into
// columns or verbatim lines. The lines must be views into one text, one newline apart, and that
// text must outlive the call, as the columns are views too.
EncodeResult QueryableColumnar::encode_lines_impl(std::vector<std::string_view> lines, bool trailing,
                                                  int64_t rg) const {
  const bool join = joins_lines();
  ModalCounter counter;
  each_record(lines, join, delim, max_record_bytes,
              [&](std::string_view rec, bool) { counter.add(_split(rec).size()); });
  const size_t ncols = lines.empty() ? 0 : counter.modal();

  std::string row_modes, verbatim;
  uint64_t nverb = 0;
  std::vector<std::vector<std::string_view>> cols(ncols);
  struct MultiCell {
    uint64_t row;
    size_t col;
    uint64_t lfs;
  };
  std::vector<MultiCell> multi;  // row order
  row_modes.reserve(lines.size());
  auto take_line = [&](std::string_view ln) {
    auto f = _split(ln);
    if (f.size() == ncols) {
      row_modes += '\x01';
      for (size_t c = 0; c < ncols; ++c) cols[c].push_back(f[c]);
    } else {
      row_modes += '\x00';
      // Counts lines instead of testing for an empty string: if the first verbatim line is empty,
      // the second still needs its separator.
      if (nverb++) verbatim += '\n';
      verbatim += ln;
    }
  };
  each_record(lines, join, delim, max_record_bytes, [&](std::string_view rec, bool spans) {
    if (!spans) return take_line(rec);
    auto f = _split(rec);
    if (f.size() != ncols) {
      // Not a row of this table: its lines are taken one by one.
      for (auto ln : split_plain(rec, "\n")) take_line(ln);
      return;
    }
    row_modes += '\x01';
    // Taken before the cells are pushed, so it is this record's own row number.
    const uint64_t row = cols[0].size();
    for (size_t c = 0; c < ncols; ++c) {
      const auto lfs = static_cast<uint64_t>(std::count(f[c].begin(), f[c].end(), '\n'));
      // Only cells with line feeds are noted; the others can be cut at the newlines of the block.
      if (lfs) multi.push_back({row, c, lfs});
      cols[c].push_back(f[c]);
    }
  });
  const uint64_t n_struct = ncols ? cols[0].size() : 0;
  std::vector<uint8_t> coltypes;
  for (auto& col : cols) coltypes.push_back(_col_type(col));
  const uint64_t urg = static_cast<uint64_t>(rg);
  // Rounds up, so 10 rows in groups of 4 make 3 groups, the last with 2 rows.
  const uint64_t nrg = n_struct ? (n_struct + urg - 1) / urg : 0;
  CellBreaks breaks;
  // Turns a table row into a block number and a row within it. With groups of 4 and 3 columns, row
  // 9 of column 1 goes to block 2 * 3 + 1 = 7, row 1. As `multi` is in row order, each block's
  // list is ascending.
  for (const MultiCell& m : multi) breaks[(m.row / urg) * ncols + m.col].push_back({m.row % urg, m.lfs});

  std::string index, blocks;
  {
    Pool pool = _make_pool(nrg * ncols);
    // With a pool, several row groups go out as one batch so that the
    // workers are not bound to one group's few columns; blocks still come
    // back in (group, column) order, so the bytes do not depend on it.
    const uint64_t want_blocks = pool ? 8 * pool_threads(*pool) : 1;
    const uint64_t batch_bytes = uint64_t{64} << 20;
    for (uint64_t g = 0; g < nrg;) {
      std::vector<std::string> payloads;
      uint64_t bytes = 0, g_end = g;
      // Takes whole groups, and at least one. With 8 threads the target is 64 blocks, so 10
      // columns give batches of 7 groups (70 blocks). The byte limit is tested after each group,
      // so a batch may pass it by part of a group.
      do {
        uint64_t lo = g_end * urg, hi = std::min(lo + urg, n_struct);
        for (size_t c = 0; c < ncols; ++c) {
          std::string p;
          for (uint64_t i = lo; i < hi; ++i) {
            // Newlines go between cells only, so a group of n rows has n - 1 separators besides
            // any inside its cells.
            if (i != lo) p += '\n';
            p += cols[c][i];
          }
          bytes += p.size();
          payloads.push_back(std::move(p));
        }
        ++g_end;
      } while (g_end < nrg && payloads.size() < want_blocks && bytes < batch_bytes);
      auto comps = _compress_many(payloads, block_preset, pool.get(), block_backend);
      for (uint64_t k = 0; k < g_end - g; ++k) {
        // Group k of the batch owns the slice from k * ncols to (k + 1) * ncols. Its strings are
        // moved out, so each slice may be used only once.
        std::vector<std::string> gp(std::make_move_iterator(payloads.begin() + static_cast<ptrdiff_t>(k * ncols)),
                                    std::make_move_iterator(payloads.begin() + static_cast<ptrdiff_t>((k + 1) * ncols)));
        std::vector<std::string> gc(std::make_move_iterator(comps.begin() + static_cast<ptrdiff_t>(k * ncols)),
                                    std::make_move_iterator(comps.begin() + static_cast<ptrdiff_t>((k + 1) * ncols)));
        std::vector<std::vector<CellBreak>> gb;
        // Columns without noted cells keep an empty list; when the whole table has none,
        // write_group gets null.
        if (!breaks.empty()) {
          gb.resize(ncols);
          for (size_t c = 0; c < ncols; ++c)
            if (const auto* b = breaks_of(breaks, (g + k) * ncols + c)) gb[c] = *b;
        }
        write_group(gp, gc, coltypes, breaks.empty() ? nullptr : &gb, index, blocks);
      }
      g = g_end;
    }
  }  // the pool ends here, on every way out

  // Counts records, not lines: a quoted record spanning three lines adds one.
  const uint64_t nrecords = row_modes.size();
  EncodeResult r;
  r.streams.set("meta", meta_record(nrecords, trailing, delim, ncols, urg, n_struct, nrg, coltypes));
  r.streams.set("row_modes", std::move(row_modes));
  r.streams.set("verbatim", std::move(verbatim));
  // Left out when no cell holds a line feed; the decoder reads a missing stream as no breaks.
  if (!breaks.empty()) {
    std::string bs;
    uint64_t next = 0;
    for (const auto& [block, list] : breaks) put_cell_breaks(bs, next, block, list);
    r.streams.set(CELL_BREAKS, std::move(bs));
  }
  r.streams.set("index", std::move(index));
  r.streams.set("blocks", std::move(blocks));
  if (bloom) {
    // Reads `cols`, whose cells are still views into the caller's text. An empty result adds no
    // stream.
    std::string b = _build_bloom_stream(cols, coltypes, nrg, urg, n_struct);
    if (!b.empty()) r.streams.set("bloom", std::move(b));
  }
  r.stats = stats_of(nrecords, n_struct, nverb, ncols, nrg, rg, "bloom", bloom);
  return r;
}

// ---- streaming encoder --------------------------------------------------------------

EncodeResult QueryableColumnar::encode_streaming(const std::string& input_path, std::optional<int64_t> rgo) {
  return encode_streaming_const(input_path, rgo);
}

// Reads the file three times: for the usual field count, for the column types, and to write the
// streams. The types must be known before the first zone map is written, hence a pass of their
// own. The file must not change between passes. Only one row group of cells is buffered, though
// the output streams stay in memory.
EncodeResult QueryableColumnar::encode_streaming_const(const std::string& input_path,
                                                       std::optional<int64_t> rgo) const {
  const int64_t rg = group_size(rgo, row_group);
  const uint64_t urg = static_cast<uint64_t>(rg);
  bool trailing = false;
  {
    std::FILE* f = std::fopen(input_path.c_str(), "rb");
    if (!f) throw IOError(errno_message(errno, input_path));
    // Seeking to one byte before the end fails on an empty file, which leaves the flag false.
    if (std::fseek(f, -1, SEEK_END) == 0) trailing = std::fgetc(f) == '\n';
    std::fclose(f);
  }
  // Each pass reads the file's lines afresh: every piece but the empty one
  // after a final newline.
  auto each_line = [&](auto&& fn) {
    LineReader rd(input_path);
    std::string_view piece;
    bool have = false;
    // One line is held back, since only at the end is it known whether it is the empty piece after
    // a final newline. It is copied because the reader's view ends with the next call.
    std::string held;
    while (rd.next(piece)) {
      if (have) fn(std::string_view(held));
      held.assign(piece);
      have = true;
    }
    if (have && !(trailing && held.empty())) fn(std::string_view(held));
  };
  // The records of the whole-file encoder: fn(record, spans_lines). A record
  // still open is held until it closes, at most max_record_bytes.
  const bool join = joins_lines();
  auto each_record = [&](auto&& fn) {
    if (!join) {
      each_line([&](std::string_view ln) { fn(ln, false); });
      return;
    }
    RecordCutter cut(delim, max_record_bytes);
    // The open record is gathered in a copy, as the line views do not last from one call to the
    // next.
    std::string pend;
    auto lines_of_pend = [&] {
      for (auto ln : split_plain(pend, "\n")) fn(ln, false);
    };
    each_line([&](std::string_view ln) {
      switch (cut.push(ln)) {
        case RecordCutter::kSingle:
          fn(ln, false);
          break;
        case RecordCutter::kOpen:
          // Replaces whatever an earlier record left here; `pend` is not cleared when a record
          // closes.
          pend.assign(ln);
          break;
        case RecordCutter::kContinue:
          pend += '\n';
          pend += ln;
          break;
        case RecordCutter::kClosed:
          pend += '\n';
          pend += ln;
          fn(std::string_view(pend), true);
          break;
        case RecordCutter::kAbandon:
          pend += '\n';
          pend += ln;
          lines_of_pend();
          break;
      }
    });
    if (cut.open()) lines_of_pend();
  };

  ModalCounter counter;
  uint64_t seen = 0;
  each_record([&](std::string_view rec, bool) {
    counter.add(_split(rec).size());
    ++seen;
  });
  const size_t ncols = seen ? counter.modal() : 0;
  // Lines and records in row order: fn(text, fields, spans_lines). A record
  // spanning lines without the modal field count gives its lines.
  auto each_row = [&](auto&& fn) {
    each_record([&](std::string_view rec, bool spans) {
      auto f = _split(rec);
      // Same rule as in the whole-file encoder: the lines of such a record are judged one by one
      // and may still be structured rows.
      if (spans && f.size() != ncols) {
        for (auto ln : split_plain(rec, "\n")) fn(ln, _split(ln), false);
        return;
      }
      fn(rec, f, spans);
    });
  };

  // Per column: cells that are not integers (iv) or not numbers (dv), counted up to 2, and whether
  // the first row was among them.
  std::vector<uint8_t> iv(ncols, 0), dv(ncols, 0), first_iv(ncols, 0), first_dv(ncols, 0), has(ncols, 0);
  uint64_t nlines = 0, n_struct = 0;
  each_row([&](std::string_view, const std::vector<std::string_view>& f, bool) {
    ++nlines;
    if (ncols == 0 || f.size() != ncols) return;
    bool is_first = n_struct == 0;
    ++n_struct;
    for (size_t c = 0; c < ncols; ++c) {
      has[c] = 1;
      // Two failures settle the matter, so testing stops there and the byte counter cannot wrap.
      if (iv[c] <= 1 && !_is_canonical_int(f[c])) {
        ++iv[c];
        if (is_first) first_iv[c] = 1;
      }
      if (dv[c] <= 1 && !try_as_float(f[c])) {
        ++dv[c];
        if (is_first) first_dv[c] = 1;
      }
    }
  });
  std::vector<uint8_t> coltypes;
  for (size_t c = 0; c < ncols; ++c) {
    bool int_ok, dec_ok;
    if (n_struct == 1) {
      // One row: its cell decides, as the whole-file typing does.
      int_ok = iv[c] == 0;
      dec_ok = dv[c] == 0;
    } else {
      // One failure is forgiven if it was in the first row, which may be a header: "id", 1, 2 is
      // still an integer column, while 1, "x", 2 is not.
      int_ok = iv[c] == 0 || (iv[c] == 1 && first_iv[c]);
      dec_ok = dv[c] == 0 || (dv[c] == 1 && first_dv[c]);
    }
    // Integer is preferred to decimal. A column without any structured row is text.
    coltypes.push_back(!has[c] ? T_TEXT : int_ok ? T_INT : dec_ok ? T_DEC : T_TEXT);
  }
  const uint64_t nrg = n_struct ? (n_struct + urg - 1) / urg : 0;

  std::string row_modes, verbatim, index, blocks, breaks;
  uint64_t nverb = 0, bufn = 0, group = 0, next_break = 0;
  bool group_breaks = false;
  std::vector<std::string> buf(ncols);
  std::vector<std::vector<CellBreak>> gbreaks(ncols);
  // Writes out the buffered rows as one group and resets the state for the next. Blocks are
  // compressed on this thread.
  auto flush = [&] {
    std::vector<std::string> comps;
    comps.reserve(ncols);
    for (size_t c = 0; c < ncols; ++c) comps.push_back(_block_compress(buf[c], block_preset, block_backend));
    write_group(buf, comps, coltypes, group_breaks ? &gbreaks : nullptr, index, blocks);
    for (auto& b : buf) {
      b.clear();
      // Gives the memory back, so one group with large cells does not keep its capacity for the
      // rest of the run.
      b.shrink_to_fit();
    }
    if (group_breaks)
      for (size_t c = 0; c < ncols; ++c) {
        // Must come before ++group, because the block number is built from the current group.
        put_cell_breaks(breaks, next_break, group * ncols + c, gbreaks[c]);
        gbreaks[c].clear();
      }
    group_breaks = false;
    bufn = 0;
    ++group;
  };
  each_row([&](std::string_view ln, const std::vector<std::string_view>& f, bool spans) {
    if (ncols != 0 && f.size() == ncols) {
      row_modes += '\x01';
      for (size_t c = 0; c < ncols; ++c) {
        // Tests the row count, not the buffer, since the group's first cell may be empty and still
        // needs a separator after it.
        if (bufn) buf[c] += '\n';
        buf[c] += f[c];
        if (!spans) continue;
        const auto lfs = static_cast<uint64_t>(std::count(f[c].begin(), f[c].end(), '\n'));
        if (lfs) {
          // bufn grows only after all cells of the row are stored, so here it is the row's number
          // within the group.
          gbreaks[c].push_back({bufn, lfs});
          group_breaks = true;
        }
      }
      // With groups of 4, 10 rows flush here after rows 4 and 8; the last 2 are left for the flush
      // after the pass.
      if (++bufn == urg) flush();
    } else {
      row_modes += '\x00';
      if (nverb++) verbatim += '\n';
      verbatim += ln;
    }
  });
  // Writes the last, partly filled group. Skipped when the rows ended on a group boundary, so no
  // empty group is written.
  if (bufn) flush();

  EncodeResult r;
  r.streams.set("meta", meta_record(nlines, trailing, delim, ncols, urg, n_struct, nrg, coltypes));
  r.streams.set("row_modes", std::move(row_modes));
  r.streams.set("verbatim", std::move(verbatim));
  if (!breaks.empty()) r.streams.set(CELL_BREAKS, std::move(breaks));
  r.streams.set("index", std::move(index));
  r.streams.set("blocks", std::move(blocks));
  // No bloom stream is built here, whatever the codec's setting.
  r.stats = stats_of(nlines, n_struct, nverb, ncols, nrg, rg, "streaming", true);
  return r;
}

}  // namespace qv7::qtabular
