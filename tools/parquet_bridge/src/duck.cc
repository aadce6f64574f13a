/*
 * Moves tables between an in-memory DuckDB connection and the Table type, whose cells are text or
 * null. On the way out, query picks a reader for each result column and renders the fetched
 * vectors to text; on the way in, load derives a CREATE TABLE from the column types and parses the
 * text back into vectors for an appender. Both directions lean on the same parse, render and
 * normalize functions, so a value has one spelling whichever way it travels. DuckDB handles are
 * held by small guards, because failures are thrown as ValueError from the middle of these steps.
 */
#include "qv7/parquet_bridge/duck.h"

#include <duckdb.h>

#include <cstring>
#include <memory>

#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"

namespace qv7::parquet_bridge {

// Wraps a name in double quotes and doubles those inside it, so a"b becomes "a""b". This lets
// column names with spaces, keywords or punctuation stand in SQL.
std::string sql_ident(const std::string& name) {
  std::string s = "\"";
  for (char c : name) s += c == '"' ? std::string("\"\"") : std::string(1, c);
  return s + "\"";
}

// The same scheme with single quotes: it's becomes 'it''s'. Backslashes need no treatment because
// a plain SQL string literal gives them no meaning.
std::string sql_literal(const std::string& text) {
  std::string s = "'";
  for (char c : text) s += c == '\'' ? std::string("''") : std::string(1, c);
  return s + "'";
}

namespace {

// Owns one logical type handle. Copying it would destroy the handle twice, so use it as a local
// and don't pass it by value; the same holds for Result and Chunk.
struct LogicalType {
  duckdb_logical_type t = nullptr;
  ~LogicalType() {
    if (t) duckdb_destroy_logical_type(&t);
  }
};

// r starts uninitialised, so live must be set once DuckDB has filled it in and not before;
// otherwise the destructor would free garbage.
struct Result {
  duckdb_result r;
  bool live = false;
  ~Result() {
    if (live) duckdb_destroy_result(&r);
  }
};

struct Chunk {
  duckdb_data_chunk c = nullptr;
  ~Chunk() {
    if (c) duckdb_destroy_data_chunk(&c);
  }
};

// What cell_text needs to decode one column: id and internal select the storage layout in the
// vector, while type selects how the value is spelled and is what the Table column reports.
struct ColumnReader {
  DataType type;
  duckdb_type id;
  duckdb_type internal = DUCKDB_TYPE_INVALID;  // decimals
};

std::string type_name_of(duckdb_logical_type lt) {
  // Only for messages: DuckDB's own type names for what we refuse.
  switch (duckdb_get_type_id(lt)) {
    case DUCKDB_TYPE_BLOB: return "BLOB";
    case DUCKDB_TYPE_TIME: return "TIME";
    case DUCKDB_TYPE_TIME_TZ: return "TIME WITH TIME ZONE";
    case DUCKDB_TYPE_INTERVAL: return "INTERVAL";
    case DUCKDB_TYPE_HUGEINT: return "HUGEINT";
    case DUCKDB_TYPE_UHUGEINT: return "UHUGEINT";
    case DUCKDB_TYPE_UUID: return "UUID";
    case DUCKDB_TYPE_LIST: return "LIST";
    case DUCKDB_TYPE_ARRAY: return "ARRAY";
    case DUCKDB_TYPE_STRUCT: return "STRUCT";
    case DUCKDB_TYPE_MAP: return "MAP";
    case DUCKDB_TYPE_ENUM: return "ENUM";
    case DUCKDB_TYPE_UNION: return "UNION";
    default: return "type id " + std::to_string(int(duckdb_get_type_id(lt)));
  }
}

// Maps a DuckDB type to the Table's type and throws for one that has no exact text form here. The
// column name is needed just for that message.
ColumnReader column_reader(const std::string& name, duckdb_logical_type lt) {
  ColumnReader r;
  r.id = duckdb_get_type_id(lt);
  DataType& t = r.type;
  switch (r.id) {
    case DUCKDB_TYPE_BOOLEAN: t.kind = Kind::kBool; break;
    case DUCKDB_TYPE_TINYINT: t.kind = Kind::kInt8; break;
    case DUCKDB_TYPE_SMALLINT: t.kind = Kind::kInt16; break;
    case DUCKDB_TYPE_INTEGER: t.kind = Kind::kInt32; break;
    case DUCKDB_TYPE_BIGINT: t.kind = Kind::kInt64; break;
    case DUCKDB_TYPE_UTINYINT: t.kind = Kind::kUInt8; break;
    case DUCKDB_TYPE_USMALLINT: t.kind = Kind::kUInt16; break;
    case DUCKDB_TYPE_UINTEGER: t.kind = Kind::kUInt32; break;
    case DUCKDB_TYPE_UBIGINT: t.kind = Kind::kUInt64; break;
    case DUCKDB_TYPE_FLOAT: t.kind = Kind::kFloat; break;
    case DUCKDB_TYPE_DOUBLE: t.kind = Kind::kDouble; break;
    case DUCKDB_TYPE_VARCHAR: t.kind = Kind::kString; break;
    case DUCKDB_TYPE_DATE: t.kind = Kind::kDate32; break;
    case DUCKDB_TYPE_TIMESTAMP: t.kind = Kind::kTimestamp; t.unit = Unit::kUs; break;
    case DUCKDB_TYPE_TIMESTAMP_S: t.kind = Kind::kTimestamp; t.unit = Unit::kS; break;
    case DUCKDB_TYPE_TIMESTAMP_MS: t.kind = Kind::kTimestamp; t.unit = Unit::kMs; break;
    case DUCKDB_TYPE_TIMESTAMP_NS: t.kind = Kind::kTimestamp; t.unit = Unit::kNs; break;
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      t.kind = Kind::kTimestamp;
      t.unit = Unit::kUs;
      t.tz = "UTC";  // DuckDB holds zoned timestamps as UTC instants
      break;
    case DUCKDB_TYPE_DECIMAL:
      t.kind = Kind::kDecimal;
      t.precision = duckdb_decimal_width(lt);
      t.scale = duckdb_decimal_scale(lt);
      // A decimal is stored as a scaled integer whose width depends on its precision, so the
      // physical type has to be remembered for decoding.
      r.internal = duckdb_decimal_internal_type(lt);
      break;
    default:
      throw ValueError("column " + repr_str(name) + " has type " + type_name_of(lt) +
                       ", which cannot be carried value-exactly; conversion refused");
  }
  return r;
}

// Reads element `row` of a flat vector. T must have exactly the width of the stored element, since
// it also sets the stride; memcpy avoids alignment and aliasing trouble.
template <class T>
T at(void* data, idx_t row) {
  T v;
  std::memcpy(&v, static_cast<const char*>(data) + row * sizeof(T), sizeof(T));
  return v;
}

// Renders one value as text. The caller must have ruled out null first, because the slot of a null
// row holds no meaningful data.
std::string cell_text(const ColumnReader& c, void* data, idx_t row) {
  switch (c.id) {
    case DUCKDB_TYPE_BOOLEAN: return at<bool>(data, row) ? "true" : "false";
    case DUCKDB_TYPE_TINYINT: return std::to_string(at<int8_t>(data, row));
    case DUCKDB_TYPE_SMALLINT: return std::to_string(at<int16_t>(data, row));
    case DUCKDB_TYPE_INTEGER: return std::to_string(at<int32_t>(data, row));
    case DUCKDB_TYPE_BIGINT: return std::to_string(at<int64_t>(data, row));
    case DUCKDB_TYPE_UTINYINT: return std::to_string(at<uint8_t>(data, row));
    case DUCKDB_TYPE_USMALLINT: return std::to_string(at<uint16_t>(data, row));
    case DUCKDB_TYPE_UINTEGER: return std::to_string(at<uint32_t>(data, row));
    case DUCKDB_TYPE_UBIGINT: return std::to_string(at<uint64_t>(data, row));
    // Widening 0.1f to double prints as 0.10000000149011612; normalize with the float type then
    // shortens that to 0.1, which still reads back to the same float.
    case DUCKDB_TYPE_FLOAT: return normalize(c.type, py_float_repr(double(at<float>(data, row))));
    case DUCKDB_TYPE_DOUBLE: return normalize(c.type, py_float_repr(at<double>(data, row)));
    case DUCKDB_TYPE_VARCHAR: {
      // Short strings live inside duckdb_string_t itself, so the data pointer may point into s.
      // The text must be copied out while s is alive, and by length, as it may contain NUL bytes.
      duckdb_string_t s = at<duckdb_string_t>(data, row);
      return std::string(duckdb_string_t_data(&s), duckdb_string_t_length(s));
    }
    case DUCKDB_TYPE_DATE: return render_date(at<int32_t>(data, row));
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      return render_timestamp(at<int64_t>(data, row), c.type.unit, c.type.tz.has_value());
    case DUCKDB_TYPE_DECIMAL: {
      __int128 v = 0;
      switch (c.internal) {
        case DUCKDB_TYPE_SMALLINT: v = at<int16_t>(data, row); break;
        case DUCKDB_TYPE_INTEGER: v = at<int32_t>(data, row); break;
        case DUCKDB_TYPE_BIGINT: v = at<int64_t>(data, row); break;
        default: {
          duckdb_hugeint h = at<duckdb_hugeint>(data, row);
          // Joins the signed upper and unsigned lower halves. For -1 the upper half is -1 and the
          // lower is all ones, which together give -1 again.
          v = (__int128(h.upper) << 64) | __int128(h.lower);
        }
      }
      return render_decimal(v, c.type.scale);
    }
    default:
      throw ValueError("unsupported column type");
  }
}

// Chooses the column type for the CREATE TABLE in load. The choice must stay in step with
// set_cell, which writes whatever storage type DuckDB then reports for the column.
std::string duck_type_sql(const DataType& t) {
  switch (t.kind) {
    case Kind::kBool: return "BOOLEAN";
    case Kind::kInt8: return "TINYINT";
    case Kind::kInt16: return "SMALLINT";
    case Kind::kInt32: return "INTEGER";
    case Kind::kInt64: return "BIGINT";
    case Kind::kUInt8: return "UTINYINT";
    case Kind::kUInt16: return "USMALLINT";
    case Kind::kUInt32: return "UINTEGER";
    case Kind::kUInt64: return "UBIGINT";
    // Half floats are widened to FLOAT, which can represent each of their values.
    case Kind::kHalf:
    case Kind::kFloat: return "FLOAT";
    case Kind::kDouble: return "DOUBLE";
    case Kind::kString:
    case Kind::kLargeString: return "VARCHAR";
    case Kind::kDate32:
    case Kind::kDate64: return "DATE";
    case Kind::kTimestamp:
      // A zoned column becomes TIMESTAMPTZ whatever its unit, and that type holds microseconds;
      // set_cell does the rescaling this makes necessary.
      if (t.tz) return "TIMESTAMPTZ";
      return t.unit == Unit::kS ? "TIMESTAMP_S" : t.unit == Unit::kMs ? "TIMESTAMP_MS"
             : t.unit == Unit::kNs ? "TIMESTAMP_NS" : "TIMESTAMP";
    case Kind::kDecimal:
      // DuckDB decimals stop at 38 digits, so a wider type is refused rather than rounded.
      if (t.precision < 1 || t.precision > 38 || t.scale < 0 || t.scale > t.precision)
        throw ValueError("decimal type " + t.word() + " cannot be written to Parquet here");
      return "DECIMAL(" + std::to_string(t.precision) + ", " + std::to_string(t.scale) + ")";
  }
  return "VARCHAR";
}

template <class T>
void put(void* data, idx_t row, T v) {
  std::memcpy(static_cast<char*>(data) + row * sizeof(T), &v, sizeof(T));
}

// Parses one non-null cell and stores it at `row` of the vector. id and internal describe the
// storage, t the Table's own type, which supplies the range, unit or scale the text is checked
// against.
void set_cell(duckdb_vector vec, duckdb_type id, duckdb_type internal, const DataType& t, idx_t row,
              const std::string& s) {
  void* data = duckdb_vector_get_data(vec);
  // normalize has already checked the text against the range of t, so the narrowing casts below
  // lose nothing as long as the storage type matches t. The 38 and 0 just ask for a plain integer.
  auto integer = [&]() -> __int128 { return parse_decimal(normalize(t, s), 38, 0); };
  switch (id) {
    case DUCKDB_TYPE_BOOLEAN: put<bool>(data, row, normalize(t, s) == "true"); break;
    case DUCKDB_TYPE_TINYINT: put<int8_t>(data, row, int8_t(integer())); break;
    case DUCKDB_TYPE_SMALLINT: put<int16_t>(data, row, int16_t(integer())); break;
    case DUCKDB_TYPE_INTEGER: put<int32_t>(data, row, int32_t(integer())); break;
    case DUCKDB_TYPE_BIGINT: put<int64_t>(data, row, int64_t(integer())); break;
    case DUCKDB_TYPE_UTINYINT: put<uint8_t>(data, row, uint8_t(integer())); break;
    case DUCKDB_TYPE_USMALLINT: put<uint16_t>(data, row, uint16_t(integer())); break;
    case DUCKDB_TYPE_UINTEGER: put<uint32_t>(data, row, uint32_t(integer())); break;
    case DUCKDB_TYPE_UBIGINT: put<uint64_t>(data, row, uint64_t(integer())); break;
    // Parsed straight to float, because going through double could round twice.
    case DUCKDB_TYPE_FLOAT: put<float>(data, row, std::strtof(normalize(t, s).c_str(), nullptr)); break;
    case DUCKDB_TYPE_DOUBLE: put<double>(data, row, std::strtod(normalize(t, s).c_str(), nullptr)); break;
    // Strings can't be written with put: DuckDB copies the bytes into memory that belongs to the
    // vector. Passing the length keeps embedded NUL bytes.
    case DUCKDB_TYPE_VARCHAR: duckdb_vector_assign_string_element_len(vec, row, s.data(), s.size()); break;
    case DUCKDB_TYPE_DATE: put<int32_t>(data, row, int32_t(parse_date(s))); break;
    case DUCKDB_TYPE_TIMESTAMP_TZ: {
      // Stored as microseconds; a finer zoned value must be whole microseconds.
      int64_t ticks = parse_timestamp(s, t.unit, true);
      const int64_t tps = ticks_per_second(t.unit);
      if (tps > 1000000 && ticks % (tps / 1000000) != 0)
        throw ValueError("zoned timestamp " + repr_str(s) + " is finer than microseconds");
      // Milliseconds are scaled up, so 1500 becomes 1500000; nanoseconds are scaled down, so
      // 1500000 becomes 1500, while 1500001 was refused above.
      put<int64_t>(data, row, tps >= 1000000 ? ticks / (tps / 1000000) : ticks * (1000000 / tps));
      break;
    }
    // No rescaling here: duck_type_sql chose the column type from t.unit, so the parsed ticks are
    // already in the unit DuckDB stores.
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS: put<int64_t>(data, row, parse_timestamp(s, t.unit, false)); break;
    case DUCKDB_TYPE_DECIMAL: {
      __int128 v = parse_decimal(s, t.precision, t.scale);
      switch (internal) {
        case DUCKDB_TYPE_SMALLINT: put<int16_t>(data, row, int16_t(v)); break;
        case DUCKDB_TYPE_INTEGER: put<int32_t>(data, row, int32_t(v)); break;
        case DUCKDB_TYPE_BIGINT: put<int64_t>(data, row, int64_t(v)); break;
        default: {
          duckdb_hugeint h;
          // The low 64 bits go in unsigned and the arithmetic shift keeps the sign in the upper
          // half, the reverse of the join in cell_text.
          h.lower = uint64_t(v);
          h.upper = int64_t(v >> 64);
          put<duckdb_hugeint>(data, row, h);
        }
      }
      break;
    }
    default:
      throw ValueError("unsupported column type");
  }
}

}  // namespace

// Opens a private database and one connection, throwing ValueError if any step fails. Both
// settings must be in the config before the open; they stop DuckDB from fetching or loading
// extensions on its own.
Duck::Duck() {
  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) == DuckDBError) throw ValueError("cannot configure DuckDB");
  duckdb_set_config(config, "autoinstall_known_extensions", "false");
  duckdb_set_config(config, "autoload_known_extensions", "false");
  char* err = nullptr;
  duckdb_database db = nullptr;
  // A null path asks for an in-memory database, so nothing is kept after the object is gone.
  duckdb_state st = duckdb_open_ext(nullptr, &db, config, &err);
  duckdb_destroy_config(&config);
  if (st == DuckDBError) {
    // The message belongs to DuckDB, so it is copied before being freed.
    std::string msg = err ? err : "cannot open DuckDB";
    if (err) duckdb_free(err);
    throw ValueError(msg);
  }
  db_ = db;
  duckdb_connection con = nullptr;
  if (duckdb_connect(db, &con) == DuckDBError) {
    // The destructor does not run when a constructor throws, so the database already opened has to
    // be closed here.
    duckdb_close(&db);
    throw ValueError("cannot connect to DuckDB");
  }
  con_ = con;
}

// The connection goes first because it belongs to the database.
Duck::~Duck() {
  duckdb_connection con = con_;
  duckdb_database db = db_;
  if (con) duckdb_disconnect(&con);
  if (db) duckdb_close(&db);
}

// Runs SQL whose rows are not wanted; load uses it for its CREATE TABLE.
void Duck::exec(const std::string& sql) {
  Result res;
  duckdb_state st = duckdb_query(con_, sql.c_str(), &res.r);
  // Set before the state is checked: DuckDB requires a result to be destroyed after a failed query
  // too, and the error text read below lives in it.
  res.live = true;
  if (st == DuckDBError) {
    const char* e = duckdb_result_error(&res.r);
    throw ValueError(e ? e : "DuckDB statement failed");
  }
}

// Runs one prepared statement and copies the whole result into memory as text. Parameters are
// bound as VARCHAR, so the SQL must cast them where it needs another type.
Table Duck::query(const std::string& sql, const std::vector<std::string>& params) {
  duckdb_prepared_statement stmt = nullptr;
  // Declared ahead of the result, so the statement outlives it on every way out. A failed prepare
  // must also be destroyed, as it holds the error message.
  struct StmtGuard {
    duckdb_prepared_statement* s;
    ~StmtGuard() { duckdb_destroy_prepare(s); }
  } guard{&stmt};
  if (duckdb_prepare(con_, sql.c_str(), &stmt) == DuckDBError) {
    const char* e = duckdb_prepare_error(stmt);
    throw ValueError(e ? e : "DuckDB prepare failed");
  }
  for (size_t i = 0; i < params.size(); ++i)
    if (duckdb_bind_varchar_length(stmt, i + 1, params[i].data(), params[i].size()) == DuckDBError)
      throw ValueError("cannot bind a DuckDB parameter");
  Result res;
  duckdb_state st = duckdb_execute_prepared(stmt, &res.r);
  res.live = true;
  if (st == DuckDBError) {
    const char* e = duckdb_result_error(&res.r);
    throw ValueError(e ? e : "DuckDB query failed");
  }
  Table t;
  const idx_t ncol = duckdb_column_count(&res.r);
  std::vector<ColumnReader> readers;
  for (idx_t c = 0; c < ncol; ++c) {
    LogicalType lt;
    lt.t = duckdb_column_logical_type(&res.r, c);
    Column col;
    col.name = duckdb_column_name(&res.r, c);
    // Runs before any row is fetched, so an unsupported column type is refused up front, even for
    // an empty result.
    readers.push_back(column_reader(col.name, lt.t));
    col.type = readers.back().type;
    t.columns.push_back(std::move(col));
  }
  for (;;) {
    Chunk ch;
    ch.c = duckdb_fetch_chunk(res.r);
    if (!ch.c) break;
    const idx_t n = duckdb_data_chunk_get_size(ch.c);
    if (n == 0) continue;
    for (idx_t c = 0; c < ncol; ++c) {
      duckdb_vector vec = duckdb_data_chunk_get_vector(ch.c, c);
      void* data = duckdb_vector_get_data(vec);
      // A null mask means that the chunk has no nulls in this column, so it must be tested before
      // it is read.
      uint64_t* valid = duckdb_vector_get_validity(vec);
      auto& cells = t.columns[c].cells;
      for (idx_t r = 0; r < n; ++r) {
        // An empty Cell stands for null and stays distinct from a cell holding an empty string.
        if (valid && !duckdb_validity_row_is_valid(valid, r)) cells.emplace_back();
        else cells.emplace_back(cell_text(readers[c], data, r));
      }
    }
    t.rows += n;
  }
  return t;
}

void Duck::load(const Table& t, const std::string& name) {
  std::string ddl = "CREATE TABLE " + sql_ident(name) + " (";
  for (size_t c = 0; c < t.columns.size(); ++c) {
    if (c) ddl += ", ";
    ddl += sql_ident(t.columns[c].name) + " " + duck_type_sql(t.columns[c].type);
  }
  exec(ddl + ")");
  duckdb_appender app = nullptr;
  if (duckdb_appender_create(con_, nullptr, name.c_str(), &app) == DuckDBError) {
    // The error text belongs to the appender, so it is copied before the appender is destroyed,
    // which is required even when creation failed.
    std::string msg = duckdb_appender_error(app) ? duckdb_appender_error(app) : "cannot append";
    duckdb_appender_destroy(&app);
    throw ValueError(msg);
  }
  struct AppGuard {
    duckdb_appender* a;
    ~AppGuard() { duckdb_appender_destroy(a); }
  } app_guard{&app};
  const size_t ncol = t.columns.size();
  std::vector<duckdb_logical_type> types(ncol);
  std::vector<duckdb_type> ids(ncol), internals(ncol, DUCKDB_TYPE_INVALID);
  for (size_t c = 0; c < ncol; ++c) {
    // The types are read back from the created table instead of being worked out again, so the
    // chunks match what the appender expects, including the physical width of decimals.
    types[c] = duckdb_appender_column_type(app, c);
    ids[c] = duckdb_get_type_id(types[c]);
    if (ids[c] == DUCKDB_TYPE_DECIMAL) internals[c] = duckdb_decimal_internal_type(types[c]);
  }
  // Declared after the vector it refers to, so it frees the handles before the vector itself goes
  // away.
  struct TypesGuard {
    std::vector<duckdb_logical_type>& v;
    ~TypesGuard() {
      for (auto& x : v) duckdb_destroy_logical_type(&x);
    }
  } types_guard{types};
  const idx_t cap = duckdb_vector_size();
  for (size_t base = 0; base < t.rows; base += cap) {
    // A chunk holds at most one vector of rows. With a capacity of 2048, 5000 rows go in as 2048,
    // 2048 and 904.
    const idx_t n = std::min<idx_t>(cap, t.rows - base);
    Chunk ch;
    ch.c = duckdb_create_data_chunk(types.data(), ncol);
    for (size_t c = 0; c < ncol; ++c) {
      duckdb_vector vec = duckdb_data_chunk_get_vector(ch.c, c);
      const Column& col = t.columns[c];
      for (idx_t r = 0; r < n; ++r) {
        const Cell& cell = col.cells[base + r];
        if (!cell) {
          // A new vector may have no validity mask at all, so one has to be made before a row can
          // be marked null.
          duckdb_vector_ensure_validity_writable(vec);
          duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vec), r);
        } else {
          set_cell(vec, ids[c], internals[c], col.type, r, *cell);
        }
      }
    }
    // A new chunk counts as empty whatever was written to its vectors, so the size must be set
    // before the append.
    duckdb_data_chunk_set_size(ch.c, n);
    if (duckdb_append_data_chunk(app, ch.c) == DuckDBError) {
      const char* e = duckdb_appender_error(app);
      throw ValueError(e ? e : "cannot append rows");
    }
  }
  // Closing flushes the rows still buffered, so an error can first show up here. Leaving it to the
  // guard would lose that error.
  if (duckdb_appender_close(app) == DuckDBError) {
    const char* e = duckdb_appender_error(app);
    throw ValueError(e ? e : "cannot append rows");
  }
}

}  // namespace qv7::parquet_bridge
