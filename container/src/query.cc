/*
 * Runs a row query against a compressed container through a reader that is plugged in at run time.
 * query() obtains the opener, has the reader resolve the column names in the textual options into
 * predicates and a projection, scans, and then either prints rows as comma-joined text or stores
 * them in a new container. The second road writes a temporary CSV file and hands it to compress
 * under the qcolumnar domain, so the result can be queried again. The closing statistics go to
 * stderr, apart from the rows on stdout.
 */
#include "qv7/container/query.h"

#include <cmath>
#include <mutex>

#include "qv7/common/console.h"
#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"
#include "qv7/container/ops_loader.h"
#include "qv7/container/pipeline.h"

namespace qv7 {

namespace {

std::mutex g_reader_mu;
QueryReaderOpener g_reader = nullptr;

// Returns the registered opener, or loads the library to get one. The first lock must end before
// the load, because loading calls back into set_query_reader, which takes the same non-recursive
// mutex and would deadlock. A library that loads but registers nothing ends in ImportFailure.
QueryReaderOpener query_reader() {
  {
    std::lock_guard<std::mutex> lock(g_reader_mu);
    if (g_reader) return g_reader;
  }
  OptionalLibrary lib("qv7reader");  // installs its opener while loading
  std::lock_guard<std::mutex> lock(g_reader_mu);
  if (!g_reader) throw ImportFailure(lib.path() + " registers no query reader");
  return g_reader;
}

void err_text(const std::string& s) {
  // Pending stdout text goes out first, so that on a shared terminal the message appears after the
  // output it follows.
  std::fflush(stdout);
  std::fputs((s + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Empty pieces are kept and there is at least one piece: "a,,b" gives "a", "", "b", and an empty
// string gives one empty piece.
std::vector<std::string> cut_all(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// The message of a failed resolution as the user reads it (the key itself,
// not its quoted form).
[[noreturn]] void resolution_failed(const KeyError& e) {
  err_text("error: " + e.key());
  throw ExitRequest{2};
}

bool needs_quotes(std::string_view v) { return v.find_first_of(",\"\r\n") != std::string_view::npos; }

}  // namespace

void set_query_reader(QueryReaderOpener opener) {
  std::lock_guard<std::mutex> lock(g_reader_mu);
  g_reader = opener;
}

std::string csv_record(const std::vector<Cell>& cells) {
  std::string out;
  // A lone empty field would otherwise come out as a blank line, which CSV readers may skip; the
  // quotes keep it a record.
  if (cells.size() == 1 && (!cells[0] || cells[0]->empty())) return "\"\"\n";
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    // A null cell leaves nothing between its commas, the same text as an empty string.
    if (!cells[i]) continue;
    const std::string& v = *cells[i];
    if (!needs_quotes(v)) {
      out += v;
      continue;
    }
    out += '"';
    for (char c : v) {
      // Quotes are doubled inside a quoted field: a"b becomes "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

namespace {

template <typename RowT, typename ToCells>
void extract_impl(const std::string& out_path, const std::vector<std::string>& header, const std::vector<RowT>& rows,
                  int backend, int preset, ToCells to_cells) {
  TempFile tmp(".csv");
  {
    std::vector<Cell> h(header.begin(), header.end());
    std::string buf = csv_record(h);
    for (const auto& r : rows) {
      buf += csv_record(to_cells(r));
      // Flushing at about 1 MiB keeps the CSV text of a large result from piling up in this
      // buffer; the write after the loop takes the remainder.
      if (buf.size() >= (size_t{1} << 20)) {
        tmp.write(buf);
        buf.clear();
      }
    }
    tmp.write(buf);
    // Closed before compress opens the file by its path, so that the full text is there to read.
    // tmp itself has to outlive that call.
    tmp.close();
  }
  CompressOptions o;
  o.preset = preset;
  o.delimiter = ",";
  // The cells were written with RFC 4180 quoting, so they are read back
  // quote-aware: a comma or quote inside a cell stays in its column.
  o.quote_aware = true;
  o.backend = backend;
  // Without this, compress would choose the RAW container whenever it is smaller, and the extract
  // could not be queried.
  o.keep_queryable = true;
  compress("qcolumnar", tmp.path(), out_path, o);
}

}  // namespace

void _extract_rows(const std::string& out_path, const std::vector<std::string>& header,
                   const std::vector<std::vector<std::string>>& rows, int backend, int preset) {
  extract_impl(out_path, header, rows, backend, preset,
               [](const std::vector<std::string>& r) { return std::vector<Cell>(r.begin(), r.end()); });
}

void _extract_rows(const std::string& out_path, const std::vector<std::string>& header,
                   const std::vector<std::vector<Cell>>& rows, int backend, int preset) {
  extract_impl(out_path, header, rows, backend, preset, [](const std::vector<Cell>& r) { return r; });
}

qtabular::QueryResult query(const std::string& input_path, const QueryOptions& options) {
  const QueryReaderOpener open = query_reader();
  std::unique_ptr<QueryReader> reader;
  try {
    reader = open(input_path);
  } catch (const NotQueryable& e) {
    err_text(std::string("error: ") + e.what());
    throw ExitRequest{2};
  }

  qtabular::Predicates where;
  std::optional<std::vector<int64_t>> projection;
  try {
    for (const auto& item : options.where.value_or(std::vector<std::string>{})) {
      const auto parts = cut_all(item, ':');
      // Exactly three pieces are required, so a bound that itself contains a colon is rejected.
      // The ValueError passes the KeyError handler below and reaches the caller.
      if (parts.size() != 3)
        throw ValueError("--where expects COL:LO:HI, got " + repr_str(item));
      where.set(reader->resolve(parts[0]),
                {qtabular::PredValue::text(parts[1]), qtabular::PredValue::text(parts[2])});
    }
    for (const auto& item : options.eq.value_or(std::vector<std::string>{})) {
      // Cut at the first colon, so the value may hold more of them: "time:12:30" tests column
      // "time" for "12:30". The test travels as the pair ("=", value) in the place of the two
      // range bounds.
      const size_t colon = item.find(':');
      if (colon == std::string::npos) throw ValueError("--eq expects COL:VALUE, got " + repr_str(item));
      where.set(reader->resolve(item.substr(0, colon)),
                {qtabular::PredValue::text("="), qtabular::PredValue::text(item.substr(colon + 1))});
    }
    if (options.select && !options.select->empty()) {
      projection.emplace();
      for (const auto& part : cut_all(*options.select, ',')) projection->push_back(reader->resolve(part));
    }
  } catch (const KeyError& e) {
    resolution_failed(e);
  }

  qtabular::QueryResult res = reader->scan(where, projection);
  const qtabular::QueryStats& st = res.stats;

  if (options.extract && !options.extract->empty()) {
    const std::vector<std::string> names = reader->column_names().value_or(std::vector<std::string>{});
    std::vector<std::string> header;
    // Header names follow the projection's order when there is one, otherwise the full column
    // list. A container without names gets c0, c1 and so on, counted from the width of the first
    // row.
    if (projection && !names.empty()) {
      for (int64_t i : *projection) {
        if (i < 0 || uint64_t(i) >= names.size())
          throw IndexError("column index " + std::to_string(i) + " out of range");
        header.push_back(names[size_t(i)]);
      }
    } else if (!names.empty()) {
      header = names;
    } else if (!res.rows.empty()) {
      for (size_t i = 0; i < res.rows[0].size(); ++i) header.push_back("c" + std::to_string(i));
    }
    _extract_rows(*options.extract, header, res.rows, options.backend);
    print_stdout("extracted " + grouped(int64_t(st.matched)) + " matching rows -> " + *options.extract +
                 "  (a new verified, queryable .qv7 \u2014 source never rehydrated)\n");
  } else {
    // The sign is tested before the cast, since a negative limit would turn into a huge unsigned
    // number. With limit 10 and 25 rows, 10 are printed, followed by the line that gives the
    // total.
    const size_t shown = options.limit <= 0 ? 0 : size_t(std::min<uint64_t>(uint64_t(options.limit), res.rows.size()));
    std::string buf;
    for (size_t i = 0; i < shown; ++i) {
      const auto& row = res.rows[i];
      for (size_t c = 0; c < row.size(); ++c) {
        if (c) buf += ',';
        buf += row[c];
      }
      buf += '\n';
      if (buf.size() >= (size_t{1} << 20)) {
        print_stdout(buf);
        buf.clear();
      }
    }
    if (int64_t(res.rows.size()) > options.limit)
      buf += "... (" + grouped(int64_t(res.rows.size())) + " rows total; showing " + std::to_string(options.limit) +
             ")\n";
    print_stdout(buf);
  }

  // The divisor is at least 1, so a scan that read no blocks does not divide by zero. For example,
  // 1000 total bytes with 400 read give 2.5, which is reported as 2x.
  const double ratio = double(st.total_block_bytes) / double(std::max<uint64_t>(st.bytes_read, 1));
  const double rounded = std::nearbyint(ratio);  // ties to even
  err_text("# matched " + grouped(int64_t(st.matched)) + " rows | scanned " + std::to_string(st.groups_scanned) +
           "/" + std::to_string(st.total_groups) + " row-groups (skipped " + std::to_string(st.groups_skipped) +
           ") | read " + grouped(int64_t(st.bytes_read)) + "/" + grouped(int64_t(st.total_block_bytes)) +
           " block bytes (" + fixed(rounded, 0) + "x less I/O than full decode)");
  return res;
}

}  // namespace qv7
