/*
 * Turns the text cells of a container scan into typed Arrow columns and loads them into DuckDB.
 * Column names are settled first, because projection, filter and type overrides are matched
 * against them; the scan then runs once, and its rows are parsed column by column into a table
 * held in memory. Registration hands that table to the engine as an Arrow stream under a generated
 * view name, copies it into a temporary table, then drops the view. The demonstration command
 * strings these steps together on an in-memory database and prints the rows as Python-style
 * tuples. Failures travel as exceptions, so the engine handles are released by guards or before
 * the throw.
 */
#include <atomic>
#include <cstdio>
#include <memory>

#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"
#include "qv7/common/pyfmt.h"
#include "qv7/common/text.h"
#include "qv7/duckdb/duckdb_adapter.h"

namespace qv7::duck {

using reader::ColumnRef;

namespace {

// An empty list counts as no list, and both give c0, c1, c2 and so on. A given list is returned
// without comparing its length with ncols, so callers must check an index before they use it here.
Names settle_names(const std::optional<Names>& names, int64_t ncols) {
  if (names && !names->empty()) return *names;
  Names out;
  for (int64_t i = 0; i < ncols; ++i) out.push_back("c" + std::to_string(i));
  return out;
}

// Base-10 integer: optional sign and digits, white space around.
int64_t parse_int_cell(const std::string& cell) {
  // The views point into `cell`, so trimming copies nothing. `s` keeps the sign for the overflow
  // message while `d` goes on without it.
  std::string_view s = cell;
  while (!s.empty() && is_latin1_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_latin1_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  // Reached for an empty or blank cell and for a lone sign, so an empty cell is an error in an
  // integer column and not a null.
  if (d.empty()) throw ValueError("invalid literal for int() with base 10: " + repr_str(reader::display_text(cell)));
  // The limit is tested after each digit, so v is at most 2^63 before the next multiplication and
  // 128 bits cannot wrap, however long the digit text is.
  unsigned __int128 v = 0;
  for (char c : d) {
    if (!is_ascii_digit(static_cast<unsigned char>(c)))
      throw ValueError("invalid literal for int() with base 10: " + repr_str(reader::display_text(cell)));
    v = v * 10 + unsigned(c - '0');
    // The sign is not applied yet, so the bound is 2^63, the magnitude of INT64_MIN.
    // 9223372036854775808 passes here and is refused below unless a minus stood before it.
    if (v > (unsigned __int128)(uint64_t{1} << 63)) throw OverflowError("int too big to convert: " + std::string(s));
  }
  if (!neg && v > (unsigned __int128)INT64_MAX) throw OverflowError("int too big to convert: " + std::string(s));
  // Negating in 128 bits matters for 2^63, which has no positive int64_t form.
  return neg ? int64_t(-(__int128)v) : int64_t(v);
}

double parse_float_cell(const std::string& cell) {
  auto v = parse_py_float(cell);
  if (!v) throw ValueError("could not convert string to float: " + repr_str(reader::display_text(cell)));
  return *v;
}

// A container type other than "int" and "dec" becomes text, so an unknown type still yields a
// column.
std::string type_word(const std::string& coltype) {
  return coltype == "int" ? "int" : coltype == "dec" ? "double" : "string";
}

// `k` is the position within the projected rows, not the container's column index. `target` is
// compared exactly: a word other than "int", "double" and "float", such as "DOUBLE", gives a text
// column.
ArrowColumn build_column(const std::string& name, const std::string& target, const std::vector<reader::Row>& rows,
                         size_t k) {
  ArrowColumn c;
  c.name = name;
  c.length = int64_t(rows.size());
  // A row shorter than the projection has no cell here: it reaches DuckDB
  // as NULL (a cleared validity bit), never as a made-up value.
  auto absent = [&](size_t i) {
    if (k < rows[i].size()) return false;
    // The bitmap is created at the first missing cell with its bits set, which marks the rows
    // already handled as present. Eleven rows need (11 + 7) / 8 = 2 bytes.
    if (c.validity.empty()) c.validity.assign((rows.size() + 7) / 8, 0xFF);
    // Bits count from the least significant end: row 10 is bit 2 of byte 1, which goes from 0xFF
    // to 0xFB.
    c.validity[i / 8] = uint8_t(c.validity[i / 8] & ~(1u << (i % 8)));
    ++c.null_count;
    return true;
  };
  if (target == "int") {
    c.type = ArrowColumn::kInt64;
    c.i64.reserve(rows.size());
    // A missing cell still pushes a placeholder, so that the vector index stays equal to the row
    // number. absent() must run first and once per row: it guards the access to rows[i][k] and
    // also counts the null.
    for (size_t i = 0; i < rows.size(); ++i) c.i64.push_back(absent(i) ? 0 : parse_int_cell(rows[i][k]));
  } else if (target == "double" || target == "float") {
    c.type = ArrowColumn::kFloat64;
    c.f64.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) c.f64.push_back(absent(i) ? 0.0 : parse_float_cell(rows[i][k]));
  } else {
    c.type = ArrowColumn::kUtf8;
    // One more than the rows, because the offsets already begin with a 0.
    c.offsets.reserve(rows.size() + 1);
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      if (absent(i)) {
        // Repeating the end offset gives the null row zero length. Cells "g0", missing, "g1"
        // produce offsets 0, 2, 2, 4.
        c.offsets.push_back(int32_t(c.data.size()));
        continue;
      }
      // Cells are bytes of the container; utf8 needs valid UTF-8.
      if (utf8_valid(r[k])) {
        c.data += r[k];
      } else {
        // Each byte is taken as a Latin-1 character, so the text can grow: the single byte 0xE9
        // becomes the two bytes 0xC3 0xA9.
        c.data += latin1_to_utf8(r[k]);
      }
      // Tested before the cast below, because the offsets are 32-bit and a larger size would not
      // fit.
      if (c.data.size() > size_t(INT32_MAX)) throw OverflowError("column " + repr_str(name) + " holds over 2 GiB of text");
      c.offsets.push_back(int32_t(c.data.size()));
    }
  }
  return c;
}

}  // namespace

// Only the lower bound of an integer is checked. One past the last name is returned unchanged, and
// read_qv7 tests projected indexes again when it looks up their names.
int64_t _resolve(const ColumnRef& col, const Names& names) {
  if (!col.is_int()) {
    const std::string& s = std::get<std::string>(col.v);
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return int64_t(i);
    throw ValueError(repr_str(s) + " is not in list");
  }
  const int64_t i = std::get<int64_t>(col.v);
  if (i < 0) throw ValueError("negative column index " + std::to_string(i));
  return i;
}

ReadResult read_qv7(const std::string& path, const std::optional<Designations>& columns,
                    const std::optional<Where>& where, const std::optional<Names>& names,
                    const std::optional<TypeOverrides>& types) {
  reader::QV7Reader r(path);
  const Json schema = r.schema();
  const int64_t ncols = schema["columns"].get<int64_t>();
  std::vector<std::string> coltypes;
  for (const auto& t : schema["coltypes"]) coltypes.push_back(t.get<std::string>());
  const Names settled = settle_names(names, ncols);

  std::optional<std::vector<int64_t>> projection;
  // A missing list means all columns, while a present but empty list means none and leads to a
  // table without columns.
  if (columns) {
    projection.emplace();
    for (const auto& c : *columns) projection->push_back(_resolve(c, settled));
  }
  std::optional<qtabular::Predicates> filter;
  // An empty filter is treated like a missing one, and the scan then gets a null pointer.
  if (where && !where->empty()) {
    filter.emplace();
    for (const auto& [k, v] : *where) filter->set(_resolve(k, settled), v);
  }
  qtabular::QueryResult res = r.scan(filter ? &*filter : nullptr, projection);

  // out_idx[k] is the container column behind cell k of the returned rows, so it must keep the
  // order of the projection.
  std::vector<int64_t> out_idx;
  if (projection) {
    out_idx = *projection;
  } else {
    for (int64_t i = 0; i < ncols; ++i) out_idx.push_back(i);
  }
  ReadResult out;
  out.stats = res.stats;
  for (size_t k = 0; k < out_idx.size(); ++k) {
    const int64_t i = out_idx[k];
    // A names list shorter than the container fails here: with one name for three columns, column
    // 0 passes and column 1 throws.
    if (i < 0 || uint64_t(i) >= settled.size())
      throw IndexError("column index " + std::to_string(i) + " has no name (" + std::to_string(settled.size()) +
                       " names)");
    const std::string& name = settled[size_t(i)];
    std::string target;
    // The loop does not stop at a match, so the last non-empty word for a name wins. An empty word
    // leaves the container's type in force.
    if (types)
      for (const auto& [n, w] : *types)
        if (n == name && !w.empty()) target = w;
    if (target.empty()) {
      if (uint64_t(i) >= coltypes.size()) throw IndexError("column index " + std::to_string(i) + " out of range");
      target = type_word(coltypes[size_t(i)]);
    }
    ArrowColumn col = build_column(name, target, res.rows, k);
    // Column names stay unique in the table. A later column of the same name takes over the
    // earlier one's place, so the projection c1, c0, c1 yields c1, c0.
    bool replaced = false;
    for (auto& c : out.table.columns)
      if (c.name == name) {
        c = std::move(col);
        replaced = true;
        break;
      }
    if (!replaced) out.table.columns.push_back(std::move(col));
  }
  return out;
}

// Reads the container's schema without scanning rows. Surplus names are ignored, but too few raise
// IndexError.
std::vector<SchemaEntry> schema_of(const std::string& path, const std::optional<Names>& names) {
  reader::QV7Reader r(path);
  const Json schema = r.schema();
  const int64_t ncols = schema["columns"].get<int64_t>();
  const Names settled = settle_names(names, ncols);
  std::vector<SchemaEntry> out;
  for (int64_t i = 0; i < ncols; ++i) {
    if (uint64_t(i) >= settled.size())
      throw IndexError("column index " + std::to_string(i) + " has no name (" + std::to_string(settled.size()) +
                       " names)");
    const std::string t = schema["coltypes"][size_t(i)].get<std::string>();
    // These types match what build_column produces when no override is given.
    out.push_back({settled[size_t(i)], t, t == "int" ? "BIGINT" : t == "dec" ? "DOUBLE" : "VARCHAR"});
  }
  return out;
}

Json schema_json(const std::vector<SchemaEntry>& s) {
  Json out = Json::array();
  for (const auto& e : s) {
    Json j = Json::object();
    j["name"] = e.name;
    j["qv7_type"] = e.qv7_type;
    j["duckdb_type"] = e.duckdb_type;
    out.push_back(std::move(j));
  }
  return out;
}

namespace {

// Doubling an embedded quote keeps it part of the identifier: a"b becomes "a""b".
std::string quote_ident(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void exec(duckdb_connection con, const std::string& sql) {
  duckdb_result res;
  if (duckdb_query(con, sql.c_str(), &res) != DuckDBSuccess) {
    // The error text belongs to the result, so it is copied before the result is destroyed.
    const std::string msg = duckdb_result_error(&res) ? duckdb_result_error(&res) : "query failed";
    duckdb_destroy_result(&res);
    throw SqlError(msg);
  }
  duckdb_destroy_result(&res);
}

}  // namespace

qtabular::QueryStats attach_qv7(duckdb_connection con, const std::string& name, const std::string& path,
                                const std::optional<Designations>& columns, const std::optional<Where>& where,
                                const std::optional<Names>& names, const std::optional<TypeOverrides>& types) {
  ReadResult r = read_qv7(path, columns, where, names, types);
  // Only the table is moved out of `r`; its stats stay intact for the return value.
  auto table = std::make_shared<const ArrowTable>(std::move(r.table));
  // The engine's Arrow scan reads a stream once; the rows are copied into a
  // temporary table of the connection so that the name answers any number
  // of queries.
  static std::atomic<uint64_t> serial{0};
  // The counter is shared by the whole process and atomic, so concurrent calls get different view
  // names.
  const std::string scan = "__qv7_arrow_scan_" + std::to_string(serial++);
  ArrowArrayStream stream;
  export_stream(table, &stream);
  // Releases the stream on every way out, including a throw. A cleared `release` means the stream
  // was already released or taken over.
  struct StreamGuard {
    ArrowArrayStream* s;
    ~StreamGuard() {
      if (s->release) s->release(s);
    }
  } guard{&stream};
  if (duckdb_arrow_scan(con, scan.c_str(), reinterpret_cast<duckdb_arrow_stream>(&stream)) != DuckDBSuccess)
    throw SqlError("the Arrow table could not be registered as " + repr_str(name));
  try {
    exec(con, "CREATE OR REPLACE TEMP TABLE " + quote_ident(name) + " AS SELECT * FROM " + quote_ident(scan));
  } catch (...) {
    // A failure of this cleanup is swallowed so that the first error is the one the caller sees.
    try {
      exec(con, "DROP VIEW IF EXISTS " + quote_ident(scan));
    } catch (...) {
    }
    throw;
  }
  // The view was built on the address of the local stream, so it has to go before the guard
  // releases that stream.
  exec(con, "DROP VIEW IF EXISTS " + quote_ident(scan));
  return r.stats;
}

namespace {

// Null is tested first, because the typed getters return an ordinary default such as 0 for it. The
// text from duckdb_value_varchar is owned by the caller, hence the duckdb_free calls.
std::string value_text(duckdb_result* res, idx_t col, idx_t row) {
  if (duckdb_value_is_null(res, col, row)) return "None";
  switch (duckdb_column_type(res, col)) {
    case DUCKDB_TYPE_BOOLEAN:
      return duckdb_value_boolean(res, col, row) ? "True" : "False";
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE:
      return py_float_repr(duckdb_value_double(res, col, row));
    case DUCKDB_TYPE_VARCHAR: {
      char* v = duckdb_value_varchar(res, col, row);
      std::string s = repr_str(v ? v : "");
      duckdb_free(v);
      return s;
    }
    default: {
      char* v = duckdb_value_varchar(res, col, row);
      std::string s = v ? v : "";
      duckdb_free(v);
      return s;
    }
  }
}

}  // namespace

int demo_main(const std::vector<std::string>& argv) {
  if (argv.size() < 2) {
    print_stdout("usage: qv7_duckdb <file.qv7> [SQL]\n");
    return 2;
  }
  const std::string path = argv[1];
  JsonDumpOptions o;
  // An indent of 0 still breaks lines, without leading spaces.
  o.indent = 0;
  print_stdout("schema: " + json_dumps(schema_json(schema_of(path)), o) + "\n");
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
  if (duckdb_open(nullptr, &db) != DuckDBSuccess) throw SqlError("could not open an in-memory database");
  // The guard holds addresses because `con` is still null here. It disconnects before closing the
  // database, and skips a handle that was never opened.
  struct Close {
    duckdb_database* db;
    duckdb_connection* con;
    ~Close() {
      if (*con) duckdb_disconnect(con);
      if (*db) duckdb_close(db);
    }
  } close{&db, &con};
  if (duckdb_connect(db, &con) != DuckDBSuccess) throw SqlError("could not connect to the database");
  attach_qv7(con, "t", path);
  const std::string sql = argv.size() > 2 ? argv[2] : "SELECT count(*) FROM t";
  duckdb_result res;
  if (duckdb_query(con, sql.c_str(), &res) != DuckDBSuccess) {
    const std::string msg = duckdb_result_error(&res) ? duckdb_result_error(&res) : "query failed";
    duckdb_destroy_result(&res);
    throw SqlError(msg);
  }
  std::string line = "[";
  const idx_t cols = duckdb_column_count(&res), rows = duckdb_row_count(&res);
  for (idx_t r = 0; r < rows; ++r) {
    if (r) line += ", ";
    line += "(";
    for (idx_t c = 0; c < cols; ++c) {
      if (c) line += ", ";
      line += value_text(&res, c, r);
    }
    // A Python tuple of one item needs a trailing comma, so a count prints as [(1000,)]. A result
    // without rows prints as [].
    if (cols == 1) line += ",";
    line += ")";
  }
  duckdb_destroy_result(&res);
  print_stdout(line + "]\n");
  return 0;
}

}  // namespace qv7::duck
