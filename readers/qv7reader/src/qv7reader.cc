/*
 * Opens a container, checks its codec id, decodes its streams and parses its directory in the
 * constructor; later calls work from that state. When "blocks" is stored, the constructor notes
 * just its place in the file, and scans, header names and zone-map checks fetch single blocks
 * through block(). When "blocks" was compressed as a whole, it sits decoded in _streams and the
 * same calls use it from there. The codec flag has to be set before the meta is parsed, and the
 * meta before the index.
 */
#include "qv7/reader/qv7reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <mutex>

#include "qv7/common/files.h"
#include "qv7/common/text.h"
#include "qv7/container/constants.h"
#include "qv7/container/streamset.h"

namespace qv7::reader {

std::string ColumnRef::quoted() const {
  // An integer shows as bare digits and a text in quotes, so index 3 and a column named "3" look
  // different in messages.
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return repr_str(std::get<std::string>(v));
}

std::optional<int64_t> integer_reference(const ColumnRef& col) {
  if (const auto* i = std::get_if<int64_t>(&col.v)) return *i;
  const std::string& s = std::get<std::string>(col.v);
  size_t minus = 0;
  while (minus < s.size() && s[minus] == '-') ++minus;
  // Covers "" and "-": no digit follows the dashes, so the text is a name and not a number.
  if (minus == s.size()) return std::nullopt;
  for (size_t k = minus; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  // The digit check has already run, so "--5" throws here while "--a" was returned as a name.
  if (minus > 1) throw ValueError("invalid literal for int() with base 10: " + repr_str(s));
  // Digits of any length: a value beyond int64 is no column of any table.
  int64_t v = 0;
  for (size_t k = minus; k < s.size(); ++k) {
    const int d = s[k] - '0';
    // Tested before the multiplication, so v * 10 + d cannot pass INT64_MAX. The magnitude is
    // built as a positive number, so the text of INT64_MIN, one larger, throws as well.
    if (v > (INT64_MAX - d) / 10) throw OverflowError("column index " + s + " out of range");
    v = v * 10 + d;
  }
  return minus ? -v : v;
}

std::string display_text(std::string_view bytes) {
  // A lone byte E9 is not valid UTF-8 and comes out as the pair C3 A9; a pair C3 A9 already in the
  // text is kept as it is.
  return utf8_valid(bytes) ? std::string(bytes) : latin1_to_utf8(bytes);
}

std::string not_queryable_message(const std::string& path) {
  return repr_str(path) +
         " is not a queryable QV-7 file; re-compress with `qv7 compress qcolumnar ...` (CSV) or `qv7 compress "
         "qjson ...` (NDJSON)";
}

// ---- Codec class -------------------------------------------------------------

Meta CodecOps::parse_meta(std::string_view meta) const {
  return qjson ? qjson::QueryableJSON::_parse_meta(meta) : qtabular::QueryableColumnar::_parse_meta(meta);
}

std::vector<BlockEntry> CodecOps::parse_index(std::string_view index, const Meta& m) const {
  return qjson ? json._parse_index(index, m) : columnar._parse_index(index, m);
}

// Asks the qjson codec whatever the flag says; the methods of QV7Reader call it only after testing
// kind.
std::vector<std::string> CodecOps::field_names(const StreamMap& streams) const { return json.field_names(streams); }

QueryResult CodecOps::query(const StreamMap& streams, const Predicates* where,
                            const std::optional<std::vector<int64_t>>& select,
                            const qtabular::ReadBlock& read_block) const {
  return qjson ? json.query(streams, where, select, read_block) : columnar.query(streams, where, select, read_block);
}

std::vector<std::string> header_names(const Meta& m, const std::vector<BlockEntry>& entries,
                                      const std::function<std::string(const BlockEntry&)>& read,
                                      const StreamMap& streams) {
  const std::string* bs = streams.find(qtabular::CELL_BREAKS);
  const qtabular::CellBreaks breaks = bs ? qtabular::_parse_cell_breaks(*bs, entries.size()) : qtabular::CellBreaks{};
  std::vector<std::string> names;
  for (uint64_t c = 0; c < m.ncols; ++c) {
    // Row group 0 takes the first ncols entries, so column c's block is entry c. An index with
    // fewer entries throws here instead of being read past its end.
    if (c >= entries.size()) throw IndexError("list index out of range");
    std::string payload = qtabular::_block_decompress(read(entries[size_t(c)]));
    // A listed break in row 0 means that the header cell itself holds a line feed. Cutting at the
    // first line feed would shorten the name, so block_cells splits the payload with the list.
    if (const auto* list = qtabular::breaks_of(breaks, c); list && list->front().row == 0) {
      names.emplace_back(qtabular::block_cells(payload, list).front());
      continue;
    }
    // Without such a break the first line feed ends the first cell: "id\n1\n2" gives "id". A
    // payload with no line feed is one cell and is kept whole.
    size_t nl = payload.find('\n');
    if (nl != std::string::npos) payload.resize(nl);
    names.push_back(std::move(payload));
  }
  return names;
}

// ---- The reader ----------------------------------------------------------------

struct QV7Reader::Source {
  int fd = -1;            // open while mapped: blocks are read through it
  void* map = nullptr;
  size_t map_size = 0;
  std::string owned;      // the whole file when it is not mapped
  // Views either the mapping or `owned`, so it is good only while this object lives and `owned`
  // stays unchanged.
  std::string_view bytes;

  // Runs when the last holder of the source goes, which includes a QV7Reader constructor that
  // throws after opening it.
  ~Source() {
    if (map) ::munmap(map, map_size);
    if (fd >= 0) ::close(fd);
  }
};

struct QV7Reader::AllStreams {
  // A once_flag can be neither copied nor moved. Behind the shared pointer it does not stop a
  // reader from being copied, and copies share one decoded map.
  std::once_flag once;
  StreamMap map;
};

std::shared_ptr<QV7Reader::Source> QV7Reader::open_source(const std::string& path) {
  auto src = std::make_shared<QV7Reader::Source>();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // mmap refuses a length of zero and a pipe has no size to map, so only regular files with
  // content go this way. The SIZE_MAX test keeps the casts to size_t from cutting the size where
  // size_t has 32 bits.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      uint64_t(st.st_size) <= SIZE_MAX) {
    void* m = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (m != MAP_FAILED) {
      // From here on the Source owns the descriptor and closes it.
      src->fd = fd;
      src->map = m;
      src->map_size = size_t(st.st_size);
      src->bytes = std::string_view(static_cast<const char*>(m), src->map_size);
      return src;
    }
  }
  // This descriptor was not handed to src, so nothing else would close it.
  if (fd >= 0) ::close(fd);
  // Pipes, empty files and every failure take the plain read, which also
  // words the errors.
  src->owned = read_file(path);
  // Taken after the assignment, since a view of the earlier buffer would not follow it.
  src->bytes = src->owned;
  return src;
}

QV7Reader::QV7Reader(const std::string& path_) {
  _src = open_source(path_);
  const std::string_view blob = _src->bytes;
  const bool has_codec = blob.size() > 4;
  // The codec id is the byte after the four magic bytes. The unsigned cast keeps ids of 128 and
  // above from turning negative and clashing with -1, which stands for a file too short to have
  // one.
  const int id = has_codec ? static_cast<unsigned char>(blob[4]) : -1;
  if (blob.substr(0, 4) != MAGIC || !has_codec ||
      (id != *codec_id_of("qcolumnar") && id != *codec_id_of("qjson")))
    throw NotQueryable(not_queryable_message(path_));
  path = path_;
  kind = id == *codec_id_of("qjson") ? "qjson" : "qcolumnar";
  // A stored "blocks" stays in the file; the last stream of that name
  // decides, as it does for the decoded map.
  std::optional<std::pair<uint64_t, uint64_t>> stored;
  // The callback returns true for a payload it has dealt with itself and false for one that is to
  // be decoded into the map.
  _streams = unpack_taking(blob, 5, [&](const std::string& name, int backend, std::string_view payload) {
    if (name != "blocks") return false;
    if (backend != B_STORED) {
      // A later compressed "blocks" replaces an earlier stored one, so the noted place is
      // forgotten.
      stored.reset();
      return false;
    }
    // The payload is a view into blob, which begins at file offset 0, so the pointer difference is
    // the offset that pread needs.
    stored.emplace(uint64_t(payload.data() - blob.data()), uint64_t(payload.size()));
    return true;
  });
  // An earlier compressed "blocks" may already be in the map; the stored one that came later
  // replaces it.
  if (stored) _streams.erase("blocks");
  _blocks = stored;
  _all = std::make_shared<AllStreams>();
  _codec.qjson = kind == "qjson";
  // A container without "meta" or "index" fails in these at() calls, so no reader exists without
  // both.
  _meta = _codec.parse_meta(_streams.at("meta"));
  _entries = _codec.parse_index(_streams.at("index"), _meta);
}

const StreamMap& QV7Reader::streams() const {
  // Without a stored "blocks" the map is already complete. Otherwise the first call decodes the
  // whole file again and other threads wait for it; if unpack throws, the flag stays unset and the
  // next call tries again.
  if (!_blocks) return _streams;
  std::call_once(_all->once, [&] { _all->map = unpack(_src->bytes, 5); });
  return _all->map;
}

uint64_t QV7Reader::blocks_size() const { return _blocks ? _blocks->second : _streams.at("blocks").size(); }

std::string QV7Reader::block(const BlockEntry& e) const {
  if (!_blocks) return std::string(qtabular::block_bytes(_streams.at("blocks"), e));
  const auto [base, len] = *_blocks;
  // Testing the offset first keeps len - e.off from wrapping. A block that runs over the end is
  // cut: with len 100, off 90 and clen 20 give 10 bytes.
  if (e.off >= len) return std::string();
  const uint64_t n = std::min(e.clen, len - e.off);
  if (_src->fd < 0) return std::string(_src->bytes.substr(size_t(base + e.off), size_t(n)));
  // Read by position rather than through the mapping: a file cut short
  // since it was opened is an error here, not a fault on a missing page.
  std::string out(size_t(n), '\0');
  size_t done = 0;
  // pread may return less than was asked, so each turn goes on at `done`. It takes its own offset
  // and leaves the descriptor's position alone, which lets threads share the descriptor.
  while (done < out.size()) {
    const ssize_t r = ::pread(_src->fd, out.data() + done, out.size() - done, off_t(base + e.off + done));
    if (r < 0) {
      // A signal that arrived before any byte was read is no failure; the same range is asked for
      // again.
      if (errno == EINTR) continue;
      throw IOError(errno_message(errno, path));
    }
    if (r == 0) throw QV7Error("truncated container: a block ends past the end of the file");
    done += size_t(r);
  }
  return out;
}

Json QV7Reader::schema() const {
  Json s = Json::object();
  s["kind"] = kind;
  s["rows"] = _meta.nlines;
  s["structured"] = _meta.n_struct;
  s["columns"] = _meta.ncols;
  Json types = Json::array();
  // Any code other than T_INT and T_DEC is shown as "text".
  for (uint8_t t : _meta.coltypes) types.push_back(t == T_INT ? "int" : t == T_DEC ? "dec" : "text");
  s["coltypes"] = std::move(types);
  s["row_groups"] = _meta.nrg;
  s["row_group"] = _meta.rg;
  s["compressed_block_bytes"] = blocks_size();
  if (kind == "qjson") {
    Json f = Json::array();
    for (const auto& n : _codec.field_names(_streams)) f.push_back(display_text(n));
    s["fields"] = std::move(f);
  } else {
    s["delimiter"] = display_text(_meta.delim);
  }
  return s;
}

std::optional<std::vector<std::string>> QV7Reader::fields() const {
  if (kind != "qjson") return std::nullopt;
  return _codec.field_names(_streams);
}

std::optional<std::vector<std::string>> QV7Reader::column_names() const {
  if (kind == "qjson") return _codec.field_names(_streams);
  if (_meta.nrg == 0 || _meta.ncols == 0) return std::nullopt;
  blocks_size();  // KeyError "blocks" before any other complaint
  // Reads and decompresses one block per column on every call, as no names are kept.
  return header_names(_meta, _entries, [&](const BlockEntry& e) { return block(e); }, _streams);
}

int64_t QV7Reader::resolve(const ColumnRef& col) const {
  // Integer forms win over names: "2" is index 2 even when a column is called "2", and no block is
  // read for it.
  if (auto i = integer_reference(col)) return *i;
  const std::string& s = std::get<std::string>(col.v);
  // For qcolumnar this reads blocks. With no names to be had the list is empty, and the lookup
  // ends in the KeyError that points to integer indices.
  std::vector<std::string> names = column_names().value_or(std::vector<std::string>{});
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return int64_t(i);
  throw KeyError("unknown column/field " + col.quoted() + "; available: " +
                 (names.empty() ? std::string("use integer indices") : repr_str_list(names)));
}

QueryResult QV7Reader::scan(const Predicates* where, const std::optional<std::vector<int64_t>>& select) const {
  // The blocks are decoded in _streams, so the codec gets no read callback.
  if (!_blocks) return _codec.query(_streams, where, select, {});
  // Turns the codec's offset and length into an entry for block(), which uses just those two
  // fields when "blocks" is stored.
  QueryResult r = _codec.query(_streams, where, select, [&](uint64_t off, uint64_t clen) {
    BlockEntry e;
    e.off = off;
    e.clen = clen;
    return block(e);
  });
  // _streams holds no "blocks" here for the codec to measure, so the total comes from the stored
  // length.
  r.stats.total_block_bytes = _blocks->second;
  return r;
}

// With 3 columns, -1 in row group 1 would give entry 1 * 3 - 1 = 2, the last column of group 0.
// The size of coltypes is tested too, because callers index it with the result.
size_t QV7Reader::checked_col(int64_t col) const {
  // Negative indexes would pick blocks of other row groups: refused, like
  // any index past the last column.
  if (col < 0 || uint64_t(col) >= _meta.ncols || uint64_t(col) >= _meta.coltypes.size())
    throw IndexError("column index " + std::to_string(col) + " out of range (table has " +
                     std::to_string(_meta.ncols) + " columns)");
  return size_t(col);
}

bool QV7Reader::block_has_int_cell(const BlockEntry& e, uint64_t number) const {
  const std::string payload = qtabular::_block_decompress(block(e));
  const std::string* bs = _streams.find(qtabular::CELL_BREAKS);
  const qtabular::CellBreaks breaks = bs ? qtabular::_parse_cell_breaks(*bs, _entries.size()) : qtabular::CellBreaks{};
  // Stops at the first cell that reads as an integer. `number` must be the place of `e` in the
  // index, or another block's breaks would split these cells.
  for (std::string_view cell : qtabular::block_cells(payload, qtabular::breaks_of(breaks, number))) {
    bool has = false;
    qtabular::int_reading64(cell, has);
    if (has) return true;
  }
  return false;
}

std::optional<std::pair<int64_t, int64_t>> QV7Reader::column_bounds(int64_t col) const {
  const size_t c = checked_col(col);
  if (_meta.coltypes[c] != T_INT || _meta.nrg == 0) return std::nullopt;
  std::optional<std::pair<int64_t, int64_t>> out;
  for (uint64_t g = 0; g < _meta.nrg; ++g) {
    // Entries lie group by group, ncols to each: with 4 columns, column 1 of group 2 is entry 9.
    const BlockEntry& e = _entries.at(size_t(g * _meta.ncols + c));
    if (e.zone != BlockEntry::kInt) continue;
    // A block without integer cells writes the zone map 0..0; only such a
    // block is opened, to tell it from one whose values are all 0.
    if (e.zmin_i == 0 && e.zmax_i == 0 && !block_has_int_cell(e, g * _meta.ncols + c)) continue;
    // Groups of 5..9 and 2..7 give 2..9. `out` stays empty when no group counted, which keeps "no
    // integers" apart from 0..0.
    if (!out) {
      out.emplace(e.zmin_i, e.zmax_i);
    } else {
      out->first = std::min(out->first, e.zmin_i);
      out->second = std::max(out->second, e.zmax_i);
    }
  }
  return out;
}

bool QV7Reader::is_monotonic(int64_t col) const {
  const size_t c = checked_col(col);
  if (_meta.coltypes[c] != T_INT || _meta.nrg == 0) return false;
  std::optional<int64_t> prev_max;
  for (uint64_t g = 0; g < _meta.nrg; ++g) {
    const BlockEntry& e = _entries.at(size_t(g * _meta.ncols + c));
    if (e.zmin_i == 0 && e.zmax_i == 0 && !block_has_int_cell(e, g * _meta.ncols + c)) continue;  // no values to order
    // Compares neighbouring groups, not rows: 0..9 then 9..20 passes, 0..9 then 8..20 does not. A
    // skipped block leaves prev_max alone, so the groups on either side of it are still compared.
    if (prev_max && e.zmin_i < *prev_max) return false;
    prev_max = e.zmax_i;
  }
  return true;
}

Json QV7Reader::TimeRangeResult::stats_json() const {
  Json s = stats.to_json();
  s["monotonic"] = monotonic;
  return s;
}

QV7Reader::TimeRangeResult QV7Reader::time_range(int64_t col, const PredValue& lo, const PredValue& hi,
                                                 const std::optional<std::vector<int64_t>>& select) const {
  Predicates where;
  where.set(col, PredSpec{lo, hi});
  QueryResult r = scan(&where, select);
  TimeRangeResult out;
  out.rows = std::move(r.rows);
  out.stats = r.stats;
  // Worked out after the scan, which does not depend on it. Blocks opened for this test are not in
  // the stats, already copied above.
  out.monotonic = is_monotonic(col);
  return out;
}

Json schema_of(const std::string& path) { return QV7Reader(path).schema(); }

int reader_main(int argc, const char* const* argv) {
  if (argc < 2) {
    std::cerr << "usage: qv7reader <path>\n";
    return 2;
  }
  try {
    QV7Reader r(argv[1]);
    // The line is complete before anything is printed, so an error in schema() leaves standard
    // output empty.
    std::string line = "schema: " + py_repr(r.schema()) + "\n";
    std::cout << line;
    // Flushed before the state is tested, so that a failed write, as on a full disk, gives status
    // 1.
    std::cout.flush();
    return std::cout ? 0 : 1;
  } catch (const Error& e) {
    std::cerr << "error: " << e.kind() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::bad_alloc&) {
    std::cerr << "error: MemoryError\n";
    return 1;
  }
}

}  // namespace qv7::reader
