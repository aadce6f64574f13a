/*
 * Converts Parquet tables to compressed containers with a JSON sidecar, and turns containers back
 * into CSV or typed tables. On the way in, the source is read through DuckDB behind a private
 * link, rendered as CSV in a temporary file and compressed; the sidecar is written last. On the
 * way back, the container is decompressed into memory and either rewritten as standard CSV or
 * split into fields that the sidecar names and types. The sidecar ties the two directions
 * together: its column order and type words must match the container's fields.
 */
#include "qv7/parquet_bridge/bridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/container/pipeline.h"
#include "qv7/parquet_bridge/duck.h"

namespace qv7::parquet_bridge {

namespace {

// Sidecars beyond this size are refused rather than read into memory; a
// sidecar that the writer produces for any realistic table is far smaller.
constexpr uint64_t kMaxSidecarBytes = uint64_t{256} << 20;

std::string absolute_path(const std::string& p) {
  if (!p.empty() && p[0] == '/') return p;
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) throw IOError(errno_message(errno, "."));
  return std::string(buf) + "/" + p;
}

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text cannot loop: replacing "a" by "aa" in "a" gives "aa" and stops. An empty search text would
// match at each position, hence the early return.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// A private directory holding one symbolic link to the source, so that
// DuckDB opens exactly that file: no glob pattern, URL or home-directory
// form in the user's path is ever interpreted.
class SourceLink {
 public:
  explicit SourceLink(const std::string& src) {
    struct stat st;
    // Checked up front so that a missing source or a directory is reported under the caller's own
    // path, before a temporary directory exists.
    if (::stat(src.c_str(), &st) != 0) throw IOError(errno_message(errno, src));
    if (S_ISDIR(st.st_mode)) throw IOError(errno_message(EISDIR, src));
    std::string tmpl = system_temp_dir() + "/qv7pq.XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw IOError(errno_message(errno, tmpl));
    dir_ = tmpl;
    link_ = dir_ + "/source.parquet";
    reg_dir_ = std::make_unique<TempRegistration>(link_);
    // The target must be absolute: a relative target would be resolved from the link's own
    // directory, not from the working directory.
    if (::symlink(absolute_path(src).c_str(), link_.c_str()) != 0) {
      // Saved first because rmdir may overwrite errno. The directory is removed by hand since a
      // destructor does not run for an object whose constructor throws.
      int e = errno;
      ::rmdir(dir_.c_str());
      throw IOError(errno_message(e, link_));
    }
  }
  ~SourceLink() {
    ::unlink(link_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return link_; }

 private:
  std::string dir_, link_;
  std::unique_ptr<TempRegistration> reg_dir_;
};

// Reads the source through a link and a database that live for this one call. With names_only the
// result has the columns but no rows, and cluster_by is ignored.
Table read_parquet(const std::string& src, const std::optional<std::vector<std::string>>& cluster_by,
                   bool names_only = false) {
  // Declared before the database so that it is destroyed after it: the link outlives DuckDB's use
  // of the file.
  SourceLink link(src);
  Duck d;
  try {
    if (names_only) return d.query("SELECT * FROM read_parquet($1) LIMIT 0", {link.path()});
    if (!cluster_by || cluster_by->empty()) return d.query("SELECT * FROM read_parquet($1)", {link.path()});
    // A stable sort: ties keep the file's row order, nulls come last.
    std::string order;
    // Each key ends in a comma because file_row_number always follows. Keys a and b give: "a" ASC
    // NULLS LAST, "b" ASC NULLS LAST, file_row_number. That last key breaks ties by file position,
    // and EXCLUDE keeps it out of the result.
    for (const auto& k : *cluster_by) order += sql_ident(k) + " ASC NULLS LAST, ";
    return d.query("SELECT * EXCLUDE (file_row_number) FROM read_parquet($1, file_row_number = true) ORDER BY " +
                       order + "file_row_number",
                   {link.path()});
  } catch (const ValueError& e) {
    // DuckDB names the private link; the caller knows the source by its own name.
    std::string msg = replace_all(e.what(), link.path(), src);
    // Rethrown as the same kind, so that callers who tell QV7Error from a plain ValueError still
    // can.
    if (dynamic_cast<const QV7Error*>(&e)) throw QV7Error(msg);
    throw ValueError(msg);
  }
}

// lstat does not follow links, so a dangling symbolic link counts as present; load_schema then
// goes on to read it instead of reporting that there is no sidecar.
bool exists_entry(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

class StringSink : public ByteSink {
 public:
  void write(std::string_view data) override { text.append(data); }
  std::string text;
};

std::string decompress_text(const std::string& qv7_path, const std::string& shown) {
  const std::string blob = read_file(qv7_path);
  StringSink sink;
  decompress_to(blob, sink, shown);
  // The move is spelled out because a member of a local object is not moved implicitly on return;
  // without it the whole text would be copied.
  return std::move(sink.text);
}

// Asks normalize itself, so a column guessed as integer holds no text that the later conversion to
// int64 would refuse.
bool looks_int64(const std::string& s) {
  try {
    normalize(DataType{Kind::kInt64}, s);
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

bool looks_double(const std::string& s) {
  try {
    normalize(DataType{Kind::kDouble}, s);
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

}  // namespace

// Takes the last dot of the final path component, provided some character before it there is not a
// dot. "a.tar.gz" gives ".gz", while "data/.orc" gives none because the name starts with its dot.
std::string path_extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < start) return "";
  for (size_t i = start; i < dot; ++i)
    if (path[i] != '.') return path.substr(dot);
  return "";
}

std::string path_stem(const std::string& path) { return path.substr(0, path.size() - path_extension(path).size()); }

Table _read_table(const std::string& path) {
  std::string ext = path_extension(path);
  // Lowercased so that ".ORC" is refused like ".orc". Other extensions are not checked here and
  // are read as Parquet.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".orc") throw ValueError("ORC sources are not available in this build (no ORC reader): " + path);
  return read_parquet(path, std::nullopt);
}

void write_parquet(const Table& t, const std::string& path) {
  Duck d;
  d.load(t, "t");
  // The temporary file goes into the target's own directory because rename cannot move a file
  // across file systems.
  const std::string dir = dir_name(path).empty() ? "." : dir_name(path);
  TempFile tmp(".parquet.part", dir);
  tmp.close();
  d.exec("COPY \"t\" TO " + sql_literal(absolute_path(tmp.path())) + " (FORMAT parquet)");
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) throw IOError(errno_message(errno, path));
  // Must follow the rename: until then the temporary name still belongs to tmp.
  tmp.release();
}

std::string sidecar_text(const Table& t, const std::optional<std::vector<std::string>>& cluster_by) {
  Json cols = Json::array();
  for (const auto& c : t.columns) {
    Json e = Json::object();
    e["name"] = c.name;
    e["type"] = c.type.word();
    cols.push_back(std::move(e));
  }
  Json j = Json::object();
  j["columns"] = std::move(cols);
  j["rows"] = t.rows;
  // Tells from_qv7_table that the first record is data and that the names come from this list,
  // matched to fields by position.
  j["header"] = false;
  // An empty key list is recorded as null, the same as no list, since neither sorts the table.
  if (cluster_by && !cluster_by->empty()) j["cluster_by"] = *cluster_by;
  else j["cluster_by"] = nullptr;
  return json_dumps(j);
}

std::optional<Json> load_schema(const std::string& qv7_path) {
  const std::string p = qv7_path + ".schema.json";
  if (!exists_entry(p)) return std::nullopt;
  struct stat st;
  // The size is tested before the read, so an oversized sidecar never reaches memory. stat follows
  // links here, so a linked sidecar is measured by its target.
  if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > kMaxSidecarBytes)
    throw ValueError("schema sidecar too large: " + p);
  const std::string text = read_file(p);
  Json j;
  try {
    j = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(std::string("schema sidecar ") + p + " is not valid JSON: " + e.what());
  }
  if (j.is_null()) return std::nullopt;
  return j;
}

std::optional<DataType> _type_from_str(const std::string& s) {
  static const std::map<std::string, Kind> words = {
      {"int8", Kind::kInt8},       {"int16", Kind::kInt16},   {"int32", Kind::kInt32},
      {"int64", Kind::kInt64},     {"uint8", Kind::kUInt8},   {"uint16", Kind::kUInt16},
      {"uint32", Kind::kUInt32},   {"uint64", Kind::kUInt64}, {"float", Kind::kFloat},
      {"double", Kind::kDouble},   {"halffloat", Kind::kHalf}, {"string", Kind::kString},
      {"large_string", Kind::kLargeString}, {"bool", Kind::kBool}, {"date32[day]", Kind::kDate32},
      {"date64[ms]", Kind::kDate64}};
  if (auto it = words.find(s); it != words.end()) return DataType{it->second};
  auto trim = [](std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  };
  if (s.size() >= 11 && s.rfind("timestamp[", 0) == 0 && s.back() == ']') {
    // Takes what lies between the brackets. For "timestamp[us, tz=UTC]", 21 characters long, that
    // is the 10 characters "us, tz=UTC", which split at the comma into unit "us" and zone "UTC".
    std::string_view inner = std::string_view(s).substr(10, s.size() - 11);
    const size_t comma = inner.find(',');
    std::string_view unit = trim(inner.substr(0, comma));
    DataType t{Kind::kTimestamp};
    if (unit == "s") t.unit = Unit::kS;
    else if (unit == "ms") t.unit = Unit::kMs;
    else if (unit == "us") t.unit = Unit::kUs;
    else if (unit == "ns") t.unit = Unit::kNs;
    else return std::nullopt;
    if (comma != std::string_view::npos) {
      // The zone is kept: a zoned column comes back zoned.
      std::string_view z = trim(inner.substr(comma + 1));
      if (z.rfind("tz=", 0) == 0) z.remove_prefix(3);
      z = trim(z);
      if (!z.empty()) t.tz = std::string(z);
    }
    return t;
  }
  for (const char* prefix : {"decimal128(", "decimal256("}) {
    const std::string pre = prefix;
    if (s.rfind(pre, 0) == 0 && s.back() == ')') {
      std::string_view inner = std::string_view(s).substr(pre.size(), s.size() - pre.size() - 1);
      const size_t comma = inner.find(',');
      if (comma == std::string_view::npos) return std::nullopt;
      std::string ps(trim(inner.substr(0, comma))), ss(trim(inner.substr(comma + 1)));
      // Two digits at most keep atoi in range, and the digit test also turns away signs, so a
      // negative scale yields no type.
      if (ps.empty() || ss.empty() || ps.size() > 2 || ss.size() > 2 ||
          ps.find_first_not_of("0123456789") != std::string::npos ||
          ss.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      DataType t{Kind::kDecimal};
      t.precision = std::atoi(ps.c_str());
      t.scale = std::atoi(ss.c_str());
      // 38 digits is the most that fits any value into the __int128 used for decimals. A
      // decimal256 word is therefore accepted up to that precision too.
      if (t.precision < 1 || t.precision > 38 || t.scale > t.precision) return std::nullopt;
      return t;
    }
  }
  return std::nullopt;
}

ConversionResult to_qv7(const std::string& src, const std::optional<std::string>& out, const ToOptions& options) {
  const std::string out_path = out ? *out : path_stem(src) + ".qv7";
  std::string ext = path_extension(src);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  Table t;
  if (options.cluster_by && !options.cluster_by->empty()) {
    if (ext == ".orc") _read_table(src);  // refuses
    // Reads just the column names first, so a misspelt key is reported without loading the rows.
    // The comparison is case-sensitive.
    const Table head = read_parquet(src, std::nullopt, true);
    std::vector<std::string> missing;
    for (const auto& k : *options.cluster_by) {
      bool found = false;
      for (const auto& c : head.columns) found = found || c.name == k;
      if (!found) missing.push_back(k);
    }
    if (!missing.empty()) throw ValueError("cluster_by columns not in table: " + repr_str_list(missing));
    t = read_parquet(src, options.cluster_by);
  } else {
    t = _read_table(src);
  }
  const std::string sidecar_path = out_path + ".schema.json";
  // Built before compression starts, so an error while rendering it leaves no new container
  // behind.
  const std::string sidecar = sidecar_text(t, options.cluster_by);
  {
    TempFile csv(".parqcsv");
    csv.write(to_csv(t));
    csv.close();
    CompressOptions co;
    co.preset = 9;
    co.row_group = options.row_group;
    co.keep_queryable = true;
    // Strings are quoted: the codec must split fields the way the text was written.
    co.quote_aware = true;
    co.label = base_name(src);
    compress("qcolumnar", csv.path(), out_path, co);
  }
  try {
    // Written after the container, so a failed compression does not replace an existing sidecar.
    write_file_atomic(sidecar_path, sidecar);
  } catch (...) {
    // An older sidecar would describe another table than the new container.
    remove_quiet(sidecar_path);
    throw;
  }
  ConversionResult r;
  r.rows = int64_t(t.rows);
  r.cols = int64_t(t.columns.size());
  r.source_bytes = file_size(src);
  r.qv7 = file_size(out_path);
  r.ratio = r.qv7 == 0 ? 0.0 : double(r.source_bytes) / double(r.qv7);
  r.out = out_path;
  r.schema_path = sidecar_path;
  return r;
}

// Does not consult the sidecar, so the CSV has no added header line. Decompression finishes before
// the output is written; if it throws, a file already at that path is left as it was.
std::string from_qv7(const std::string& qv7_path, const std::optional<std::string>& out) {
  const std::string csv_path = out ? *out : qv7_path + ".csv";
  const std::string text = decompress_text(qv7_path, csv_path);
  write_file_atomic(csv_path, to_standard_csv(text));
  return csv_path;
}

Table from_qv7_table(const std::string& qv7_path, const std::optional<std::string>& out) {
  const std::string text = decompress_text(qv7_path, out ? *out : qv7_path + " (table)");
  // Written before the sidecar is examined, so the CSV is kept even when building the table then
  // throws.
  if (out) write_file_atomic(*out, to_standard_csv(text));

  std::optional<std::vector<std::string>> names;
  std::map<std::string, DataType> types;
  std::optional<Json> schema = load_schema(qv7_path);
  // An empty object is treated like a missing sidecar.
  if (schema && !(schema->is_object() && schema->empty())) {
    if (!schema->is_object()) throw TypeError("schema sidecar of " + qv7_path + " is not a JSON object");
    const auto h = schema->find("header");
    // Nothing but a literal false counts. With "header" missing or true, names come from the first
    // record, while the types below still apply by name.
    const bool header_false = h != schema->end() && h->is_boolean() && !h->get<bool>();
    if (!schema->contains("columns")) throw KeyError("columns");
    const Json& cols = schema->at("columns");
    if (!cols.is_array()) throw TypeError("schema sidecar \"columns\" is not a list");
    if (header_false) {
      names.emplace();
      for (const auto& e : cols) {
        if (!e.is_object() || !e.contains("name")) throw KeyError("name");
        if (!e["name"].is_string()) throw TypeError("schema sidecar column name is not a string");
        names->push_back(e["name"].get<std::string>());
      }
    }
    for (const auto& e : cols) {
      if (!e.is_object() || !e.contains("type")) throw KeyError("type");
      if (!e["type"].is_string()) throw TypeError("schema sidecar column type is not a string");
      // An unknown type word is not an error here; the column's type is then guessed from its
      // cells.
      if (auto ty = _type_from_str(e["type"].get<std::string>())) {
        if (!e.contains("name")) throw KeyError("name");
        types[e["name"].get<std::string>()] = *ty;
      }
    }
  }

  std::vector<std::vector<Field>> recs = parse_csv(text);
  size_t first = 0;
  if (!names) {
    names.emplace();
    if (!recs.empty()) {
      for (auto& f : recs[0]) names->push_back(f.text);
      first = 1;
    }
  }
  Table t;
  const size_t ncol = names->size();
  // Cannot wrap below zero: first is 1 only when there is at least one record.
  t.rows = recs.size() - first;
  // Checked for the whole table before any column is built, because the loops below index each
  // record up to ncol. The reported row counts from 0 and leaves out a header record.
  for (size_t r = first; r < recs.size(); ++r)
    if (recs[r].size() != ncol)
      throw CsvError("CSV parse error: expected " + std::to_string(ncol) + " columns, got " +
                     std::to_string(recs[r].size()) + " in row " + std::to_string(r - first));
  for (size_t c = 0; c < ncol; ++c) {
    Column col;
    col.name = (*names)[c];
    auto it = types.find(col.name);
    if (it != types.end()) {
      col.type = it->second;
    } else {
      // No type from the sidecar: integers, then floating point, else text.
      bool all_int = true, all_num = true, any = false;
      for (size_t r = first; r < recs.size(); ++r) {
        const Field& f = recs[r][c];
        // An unquoted empty field is a null and says nothing about the type; a column of nothing
        // but nulls ends up as string.
        if (!f.quoted && f.text.empty()) continue;
        any = true;
        // A quoted field marks text even if it looks like a number, because the container's CSV
        // quotes its strings.
        if (f.quoted) {
          all_int = all_num = false;
          break;
        }
        // Once one cell fails as an integer, it and later cells are tried as floating point. Cells
        // "1" and "2.5" give double; "1" and "x" give string.
        if (all_int && !looks_int64(f.text)) all_int = false;
        if (!all_int && !looks_double(f.text)) {
          all_num = false;
          break;
        }
      }
      col.type = DataType{!any ? Kind::kString : all_int ? Kind::kInt64 : all_num ? Kind::kDouble : Kind::kString};
    }
    col.cells.reserve(t.rows);
    for (size_t r = first; r < recs.size(); ++r) {
      const Field& f = recs[r][c];
      // Quoting separates null from the empty string: an unquoted empty field becomes an absent
      // cell, a quoted one stays "" in a string column. For other types normalize throws on text
      // that is no value of the type.
      if (!f.quoted && f.text.empty()) col.cells.emplace_back();
      else if (col.type.is_string()) col.cells.emplace_back(f.text);
      else col.cells.emplace_back(normalize(col.type, f.text));
    }
    t.columns.push_back(std::move(col));
  }
  return t;
}

}  // namespace qv7::parquet_bridge
