/*
 * Turns a directory, pattern or path list into one entry per queryable file, then answers scans
 * file by file. The constructors hand their paths to add_files, which opens each file, copies its
 * metadata and folds the zone maps into one bound per numeric column. A scan asks _file_can_match
 * about each entry and reopens the files that pass, giving the range reader the same predicates
 * for the row test. Pruning must therefore err towards keeping a file: a literal that is no
 * number, a NaN or a missing bound never excludes one.
 */
#include "qv7/reader/catalog.h"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "qv7/common/files.h"
#include "qv7/common/text.h"

namespace qv7::reader {

Json CatalogStats::to_json() const {
  Json s = Json::object();
  s["files_total"] = files_total;
  s["files_scanned"] = files_scanned;
  s["files_skipped"] = files_skipped;
  s["file_bytes_read"] = file_bytes_read;
  s["total_size"] = total_size;
  s["matched"] = matched;
  return s;
}

LiteralNumber _num(const PredValue& x) {
  LiteralNumber out;
  switch (x.kind) {
    case PredValue::kInt:
      out.kind = LiteralNumber::kInt;
      out.i = x.i;
      return out;
    case PredValue::kFloat:
      out.kind = LiteralNumber::kFloat;
      out.f = x.f;
      return out;
    case PredValue::kText: {
      std::string_view s = x.s;
      if (s.size() >= 2 && s[0] == '"') s = s.substr(1, s.size() - 2);
      // Integer text is kept exact: a binary64 cannot hold every integer
      // above 2^53.
      if (auto i = qtabular::int_reading(s)) {
        out.kind = LiteralNumber::kInt;
        out.i = std::move(*i);
      } else if (auto f = qtabular::parse_number_text(s)) {
        out.kind = LiteralNumber::kFloat;
        out.f = *f;
      }
      return out;
    }
    default:
      return out;
  }
}

namespace {

// Sign of (a - d), exactly; nullopt when d is NaN.
std::optional<int> cmp_int_double(int64_t a, double d) {
  if (std::isnan(d)) return std::nullopt;
  // 2^63 is one above INT64_MAX, so from there on d is larger than any a. Together with the next
  // test this keeps the cast to int64_t in range; outside it the cast is undefined.
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  // Comparing whole parts as integers avoids rounding a: 9007199254740993 as a binary64 would
  // equal 9007199254740992.
  const double t = std::trunc(d);
  const int64_t ti = static_cast<int64_t>(t);
  if (a != ti) return a < ti ? -1 : 1;
  // The whole parts are equal, so the fraction decides: 9 lies below 9.5 (-1), while -9 lies above
  // -9.5 (1).
  const double frac = d - t;
  return frac > 0 ? -1 : (frac < 0 ? 1 : 0);
}

// Sign of (a - v); nullopt when unordered (NaN) or when v is none.
std::optional<int> cmp_bound(int64_t a, const LiteralNumber& v) {
  if (v.kind == LiteralNumber::kInt) return qtabular::compare(qtabular::BigInt::of(a), v.i);
  if (v.kind == LiteralNumber::kFloat) return cmp_int_double(a, v.f);
  return std::nullopt;
}

// Decimal columns compare as the row test does: the literal as the nearest
// binary64.
std::optional<double> as_double(const LiteralNumber& v) {
  if (v.kind == LiteralNumber::kFloat) return v.f;
  if (v.kind == LiteralNumber::kInt) return std::strtod(v.i.str().c_str(), nullptr);
  return std::nullopt;
}

// max < v: every value of the file lies below v.
bool all_below(const ColumnBound& b, const LiteralNumber& v) {
  if (b.is_int) {
    if (b.imax == INT64_MAX) return false;  // saturated: open above
    auto c = cmp_bound(b.imax, v);
    return c && *c < 0;
  }
  auto d = as_double(v);
  return d && b.fmax < *d;
}

// min > v: every value of the file lies above v.
bool all_above(const ColumnBound& b, const LiteralNumber& v) {
  if (b.is_int) {
    if (b.imin == INT64_MIN) return false;
    auto c = cmp_bound(b.imin, v);
    return c && *c > 0;
  }
  auto d = as_double(v);
  return d && b.fmin > *d;
}

bool is_eq_marker(const PredValue& v) { return v.kind == PredValue::kText && v.s == "="; }

bool has_magic(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

}  // namespace

std::vector<std::string> catalog_paths(const std::string& text) {
  std::vector<std::string> out;
  struct stat st;
  if (::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // Listed, not globbed: a directory name may hold wildcard characters.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(text.c_str()), &::closedir);
    if (!d) throw IOError(errno_message(errno, text));
    const std::string prefix = text.empty() || text.back() == '/' ? text : text + "/";
    while (dirent* de = ::readdir(d.get())) {
      const std::string name = de->d_name;
      if (name.empty() || name[0] == '.' || name.size() < 4 || name.compare(name.size() - 4, 4, ".qv7") != 0)
        continue;
      out.push_back(prefix + name);
    }
  } else if (!has_magic(text)) {
    // lstat does not follow links, so a link whose target is gone still counts as existing.
    if (!text.empty() && ::lstat(text.c_str(), &st) == 0) out.push_back(text);
  } else {
    glob_t g{};
    // NOESCAPE makes a backslash an ordinary character; sorting is left to the sort below. No
    // match leaves the list empty.
    const int rc = ::glob(text.c_str(), GLOB_NOESCAPE | GLOB_NOSORT, nullptr, &g);
    if (rc == 0)
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
    if (rc == GLOB_NOSPACE) throw std::bad_alloc();
  }
  std::sort(out.begin(), out.end());
  return out;
}

QV7Catalog::QV7Catalog(const std::string& dir_or_pattern) { add_files(catalog_paths(dir_or_pattern)); }

QV7Catalog::QV7Catalog(const std::vector<std::string>& paths) { add_files(paths); }

void QV7Catalog::add_files(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::unique_ptr<RangeReader> r;
    // Only a file refused as not queryable is passed over; another error, such as a missing path,
    // leaves the constructor.
    try {
      r = std::make_unique<RangeReader>(p);
    } catch (const NotQueryable&) {
      continue;
    }
    CatalogEntry e;
    e.path = p;
    e.kind = r->kind;
    const Meta& m = r->meta();
    e.ncols = m.ncols;
    e.names = r->column_names();
    e.coltypes = m.coltypes;
    e.rows = m.nlines;
    const auto& index = r->entries();
    for (uint64_t c = 0; c < m.ncols && c < m.coltypes.size(); ++c) {
      const uint8_t t = m.coltypes[size_t(c)];
      if ((t != T_INT && t != T_DEC) || m.nrg == 0 || c >= index.size()) continue;
      const BlockEntry& first = index[size_t(c)];
      // Without a zone in the first row group the column gets no bound, so its values cannot rule
      // the file out.
      if (first.zone == BlockEntry::kNone) continue;
      ColumnBound b;
      b.is_int = first.zone == BlockEntry::kInt;
      b.imin = first.zmin_i, b.imax = first.zmax_i, b.fmin = first.zmin_f, b.fmax = first.zmax_f;
      for (uint64_t g = 1; g < m.nrg; ++g) {
        // The index runs row group by row group, one block per column: with 3 columns, column 1 of
        // group 2 is entry 2 * 3 + 1 = 7.
        const BlockEntry& x = index.at(size_t(g * m.ncols + c));
        if (b.is_int) {
          b.imin = std::min(b.imin, x.zmin_i);
          b.imax = std::max(b.imax, x.zmax_i);
        } else {
          b.fmin = std::min(b.fmin, x.zmin_f);
          b.fmax = std::max(b.fmax, x.zmax_f);
        }
      }
      e.bounds[int64_t(c)] = b;
    }
    e.size = r->file_size;
    r->close();
    entries.push_back(std::move(e));
  }
}

std::optional<int64_t> QV7Catalog::_idx(const CatalogEntry& e, const ColumnRef& col) {
  // Returned even when negative or past the last column; such an index finds no bound, so
  // _file_can_match keeps the file.
  if (auto i = integer_reference(col)) return *i;
  const std::string& s = std::get<std::string>(col.v);
  // Names come before the numbered form, so a column really called c5 wins over column 5; of equal
  // names the first is taken.
  if (e.names)
    for (size_t i = 0; i < e.names->size(); ++i)
      if ((*e.names)[i] == s) return int64_t(i);
  if (s.size() >= 2 && (s[0] == 'c' || s[0] == 'C')) {
    uint64_t n = 0;
    for (size_t k = 1; k < s.size(); ++k) {
      // Stopping once n passes the column count keeps a long run of digits from overflowing: with
      // 3 columns, c99999 ends at the second 9.
      if (s[k] < '0' || s[k] > '9' || n > e.ncols) return std::nullopt;
      n = n * 10 + uint64_t(s[k] - '0');
    }
    if (n < e.ncols) return int64_t(n);
  }
  return std::nullopt;
}

bool QV7Catalog::_file_can_match(const CatalogEntry& e, const RefPredicates* where) {
  if (!where) return true;
  // A row must meet all predicates, so the first one the file cannot meet settles it; later ones
  // are not looked at, even malformed ones.
  for (const auto& [col, pred] : *where) {
    const auto i = _idx(e, col);
    if (!i) return false;
    if (pred.empty()) throw IndexError("tuple index out of range");
    const auto bit = e.bounds.find(*i);
    if (pred.size() == 2 && !is_eq_marker(pred[0])) {
      const LiteralNumber lo = _num(pred[0]), hi = _num(pred[1]);
      // With bounds 5 to 9, the range 10 to 12 is skipped since 9 < 10, and 9 to 12 is kept. Both
      // ends must be numbers; otherwise the decision is left to the row test.
      if (bit != e.bounds.end() && lo.kind != LiteralNumber::kNone && hi.kind != LiteralNumber::kNone &&
          (all_below(bit->second, lo) || all_above(bit->second, hi)))
        return false;
    } else if (is_eq_marker(pred[0])) {
      if (pred.size() < 2) throw IndexError("tuple index out of range");
      const LiteralNumber v = _num(pred[1]);
      // An equality is a range of one value, so v stands for both ends.
      if (bit != e.bounds.end() && v.kind != LiteralNumber::kNone &&
          (all_below(bit->second, v) || all_above(bit->second, v)))
        return false;
    }
  }
  return true;
}

QV7Catalog::ScanResult QV7Catalog::scan(const RefPredicates* where,
                                        const std::optional<std::vector<ColumnRef>>& select) const {
  ScanResult out;
  out.stats.files_total = entries.size();
  // Summed before pruning, so skipped files count too.
  for (const auto& e : entries) out.stats.total_size += e.size;
  for (const auto& e : entries) {
    if (!_file_can_match(e, where)) {
      ++out.stats.files_skipped;
      continue;
    }
    // An entry keeps no open reader, so the path must still lead to the file its bounds were taken
    // from.
    RangeReader r(e.path);
    RangeReader::ScanResult s = r.scan(where, select);
    r.close();
    for (auto& row : s.rows) out.rows.push_back(std::move(row));
    ++out.stats.files_scanned;
    out.stats.file_bytes_read += s.stats.file_bytes_read;
    out.stats.matched += s.stats.matched;
  }
  return out;
}

Json QV7Catalog::schema() const {
  Json s = Json::object();
  if (entries.empty()) return s;
  // Kind, columns and names describe the first file only, and other files may differ; files and
  // total_rows cover the whole catalog.
  const CatalogEntry& f = entries.front();
  s["files"] = entries.size();
  s["kind"] = f.kind;
  s["columns"] = f.ncols;
  if (f.names) {
    Json n = Json::array();
    for (const auto& x : *f.names) n.push_back(display_text(x));
    s["names"] = std::move(n);
  } else {
    s["names"] = nullptr;
  }
  uint64_t total = 0;
  for (const auto& e : entries) total += e.rows;
  s["total_rows"] = total;
  return s;
}

}  // namespace qv7::reader
