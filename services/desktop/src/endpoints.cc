// The four API endpoints: compress, archive page, schema and query.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "qv7/common/cleanup.h"
#include "qv7/common/files.h"
#include "qv7/container/autoselect.h"
#include "qv7/container/ops_loader.h"
#include "qv7/container/pipeline.h"
#include "qv7/desktop/desktop.h"
#include "qv7/page/page.h"
#include "qv7/reader/qv7reader.h"
#include "qv7/remote/entry.h"

namespace qv7::desktop {

namespace fs = std::filesystem;
using qtabular::PredSpec;
using qtabular::PredValue;
using qtabular::Predicates;

namespace {

// Turns request bodies, headers and parameters into a status and a JSON reply. The upload calls
// stage the body under the temp root, run the codec pipeline or page builder on that copy, leave
// the result in the output directory and drop the copy on return. Schema and query calls go to the
// remote library when `url` is non-empty, else to a local reader opened for that one request.
// Compress, page and query turn a QV7Error into a 402 reply; exceptions not caught here pass to
// the caller. The state kept between requests is the set of lazily bound library functions.
constexpr const char* kTooLarge = "file too large for the desktop uploader";
constexpr const char* kRefused = "verification gate refused this file (no output written)";
constexpr int64_t kDefaultLimit = 1000;
// A larger limit is lowered to this value without an error; query_limit's digit loop also relies
// on it being small enough that one more decimal digit cannot overflow int64_t.
constexpr int64_t kLimitCap = 100000;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An empty TMPDIR counts as unset. Trailing slashes are dropped, so "/var/tmp//" gives "/var/tmp",
// but a lone "/" is kept because the loop stops at one character.
std::string temp_root() {
  const char* t = std::getenv("TMPDIR");
  std::string d = t && *t ? t : "/tmp";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// A non-empty HOME wins over the password database, so a user can redirect the default output
// directory through the environment.
std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw IOError("no home directory for ~/QV7");
}

// Creates `dir` with any missing parents; an existing directory is fine.
void make_dirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw IOError(ec.message() + ": " + repr_str(dir));
  // Catches a path that exists as something other than a directory, so the caller fails here with
  // the path named and not later on opening a file beneath it.
  if (!fs::is_directory(dir)) throw IOError("not a directory: " + repr_str(dir));
}

// Loops because write() may accept fewer bytes than it was given; each pass drops the accepted
// part from the front of `data`. An empty body writes nothing and succeeds. The descriptor stays
// open on both success and failure, so closing it is the caller's job.
void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // A single call is held to 1 GiB, since the system limits how much one write() transfers; a
    // 2.5 GiB body therefore takes at least three passes.
    const ssize_t n = ::write(fd, data.data(), std::min<size_t>(data.size(), size_t{1} << 30));
    if (n < 0) {
      // A signal that arrives before any byte was written is no failure: the same range is tried
      // again.
      if (errno == EINTR) continue;
      throw IOError(errno_message(errno, path));
    }
    data.remove_prefix(size_t(n));
  }
}

// The verified pipeline's refusal and its other ways out, for one call.
uint64_t run_compress(const std::string& domain, const std::string& in, const std::string& out,
                      const std::string& delimiter) {
  CompressOptions o;
  o.delimiter = delimiter;
  o.quiet = true;
  // The same four codecs decide the "queryable" member of the reply in api_compress, so both lists
  // have to change together.
  o.keep_queryable = domain == "qcolumnar" || domain == "qjson" || domain == "qjson2" || domain == "qlog";
  return compress(domain, in, out, o);
}

// ---- Libraries bound on first use ----

using PageBuildFn = void (*)(const char*, const char*, const char*, const char*, page::BuildResult*);
using RemoteSchemaFn = void (*)(const char*, Json*, uint64_t*);
using RemoteQueryFn = void (*)(const char*, const Predicates*, const std::vector<int64_t>*, remote::RemoteResult*);

// A failed binding is tried again by the next request.
template <class Fn>
Fn bind(const char* library, const char* symbol) {
  static_assert(std::is_pointer_v<Fn>);
  OptionalLibrary lib(library);
  // The returned pointer outlives `lib`, so callers depend on the library staying loaded after
  // that object is gone.
  return reinterpret_cast<Fn>(lib.symbol(symbol));
}

PageBuildFn page_builder() {
  // A function-local static is initialized once even with concurrent callers. If bind throws, the
  // static stays uninitialized, which is what lets a later call try again; the two accessors below
  // work the same way.
  static const PageBuildFn fn = bind<PageBuildFn>("qv7_page", "qv7_page_build");
  return fn;
}
RemoteSchemaFn remote_schema() {
  static const RemoteSchemaFn fn = bind<RemoteSchemaFn>("qv7remote", "qv7_remote_schema");
  return fn;
}
RemoteQueryFn remote_query() {
  static const RemoteQueryFn fn = bind<RemoteQueryFn>("qv7remote", "qv7_remote_query");
  return fn;
}

// ---- Query request ----

bool falsy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    default: return false;
  }
}

std::string shown(const Json& v) { return json_dumps(v); }

// Converts one bound of a condition. Null becomes the "none" value, which leaves that side of a
// [lo, hi] pair without a number, and a boolean becomes 1 or 0. The column name is used for the
// error text alone.
PredValue pred_value(const Json& v, const std::string& column) {
  switch (v.type()) {
    case Json::value_t::null: return PredValue::none();
    case Json::value_t::boolean: return PredValue::integer(v.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer: return PredValue::integer(v.get<int64_t>());
    // The parser yields this type for non-negative integers, so an ordinary 10 comes through here
    // too. Going through decimal digits keeps values above the int64_t maximum exact, such as
    // 18446744073709551615, where a cast would turn them negative.
    case Json::value_t::number_unsigned: {
      qtabular::BigInt b;
      b.mag = std::to_string(v.get<uint64_t>());
      return PredValue::integer(b);
    }
    case Json::value_t::number_float: return PredValue::real(v.get<double>());
    case Json::value_t::string: return PredValue::text(v.get<std::string>());
    default:
      throw TypeError("condition of column " + repr_str(column) + ": a bound must be a number, text or null, not " +
                      shown(v));
  }
}

// Accepts two shapes: ["=", 5] gives the pair of text "=" and 5, while [10, 20] is converted
// element by element. The number of elements in the second shape is not checked here. An empty
// array has no first element to inspect and raises IndexError.
PredSpec condition(const Json& c, const std::string& column) {
  if (!c.is_array())
    throw TypeError("condition of column " + repr_str(column) + " must be an array ([lo, hi] or [\"=\", v]), not " +
                    shown(c));
  if (c.empty()) throw IndexError("list index out of range");
  // The marker is recognised only as a string in first place. Elements after the second are
  // ignored in this form, so ["=", 5, 9] means the same as ["=", 5].
  if (c[0].is_string() && c[0].get_ref<const std::string&>() == "=") {
    if (c.size() < 2) throw IndexError("list index out of range");
    return PredSpec{PredValue::text("="), pred_value(c[1], column)};
  }
  PredSpec out;
  for (const auto& e : c) out.push_back(pred_value(e, column));
  return out;
}

// Python's int() of the limit member, refused below zero, capped above.
int64_t query_limit(const Json& v) {
  int64_t n = 0;
  switch (v.type()) {
    case Json::value_t::boolean: n = v.get<bool>() ? 1 : 0; break;
    case Json::value_t::number_integer: n = v.get<int64_t>(); break;
    // Returns at once, with the cap applied while the value is still unsigned; converting first
    // could make a huge limit negative and have it refused below.
    case Json::value_t::number_unsigned: return int64_t(std::min<uint64_t>(v.get<uint64_t>(), kLimitCap));
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
      const double t = std::trunc(d);
      // The range is settled before the cast, because converting a double outside int64_t's range
      // is undefined. 2.9 becomes 2, 1e300 becomes the cap, -7.5 becomes -1 and is refused below,
      // and -0.5 truncates to zero and is accepted.
      n = t >= double(kLimitCap) ? kLimitCap : t <= -1 ? -1 : int64_t(t);
      break;
    }
    case Json::value_t::string: {
      std::string s = v.get<std::string>();
      size_t b = 0, e = s.size();
      while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
      while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
      std::string t = s.substr(b, e - b);
      bool neg = false;
      size_t i = 0;
      // Takes at most one sign. A text that is empty, blank or just a sign leaves no digits and is
      // refused by the next check.
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
      if (i == t.size()) throw ValueError("invalid literal for int() with base 10: " + repr_str(s));
      int64_t acc = 0;
      for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') throw ValueError("invalid literal for int() with base 10: " + repr_str(s));
        // Stops accumulating once the value has passed the cap, so acc never exceeds 1000009
        // however many digits follow. The loop still runs to the end, so a stray character after a
        // long number is reported all the same.
        if (acc <= kLimitCap) acc = acc * 10 + (t[i] - '0');
      }
      n = neg ? -acc : acc;
      break;
    }
    default: throw ValueError("limit must be an integer, not " + shown(v));
  }
  // Catches negatives from the signed, float and string cases. For a long negative string or a
  // float the number shown may be the shortened one, not the text sent.
  if (n < 0) throw ValueError("limit must not be negative: " + std::to_string(n));
  return std::min(n, kLimitCap);
}

// A missing or null member gives nullopt, while an empty list stays an empty list; the two remain
// distinct for the reader. Booleans and floats such as 2.0 are refused, and negative indices are
// passed on unchanged.
std::optional<std::vector<int64_t>> query_select(const Json& body) {
  auto it = body.find("select");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw TypeError("select must be a list of column indices, not " + shown(*it));
  std::vector<int64_t> out;
  for (const auto& e : *it) {
    if (!e.is_number_integer()) throw TypeError("select: a column index must be an integer, not " + shown(e));
    // Has to come before the signed conversion, which would wrap a larger value round to a
    // negative index.
    if (e.is_number_unsigned() && e.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      throw IndexError("column index " + shown(e) + " out of range");
    out.push_back(e.get<int64_t>());
  }
  return out;
}

// A text member ("url", "path"); nullopt when missing or null.
std::optional<std::string> text_member(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw TypeError(std::string(name) + " must be text, not " + shown(*it));
  return it->get<std::string>();
}

// Stops at `limit` or at the end of `rows`, whichever comes first. Cells pass through display_text
// so that the raw cell bytes are turned into text before they go into JSON.
Json rows_json(const std::vector<std::vector<std::string>>& rows, size_t limit) {
  Json out = Json::array();
  for (size_t i = 0; i < rows.size() && i < limit; ++i) {
    Json r = Json::array();
    for (const auto& cell : rows[i]) r.push_back(reader::display_text(cell));
    out.push_back(std::move(r));
  }
  return out;
}

// The local reader for a path that names an existing regular file.
reader::QV7Reader local_reader(const std::string& path) {
  struct stat st {};
  // stat() follows symbolic links, so a link to a regular file is accepted. A directory, FIFO or
  // device is reported as not found before the reader tries to open it.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw FileNotFoundError(path);
  return reader::QV7Reader(path);
}

}  // namespace

// The result is a single path component, which callers append to a directory. "a/b/data.csv" gives
// "data.csv"; a missing header, a name ending in "/", "." and ".." all give "input.bin".
std::string upload_name(const HeaderList& headers) {
  std::string v = first_header(headers, "X-Filename").value_or("input.bin");
  // A NUL would cut the name short where it reaches the file system, so the
  // file written would not be the one named in the reply.
  if (v.find('\0') != std::string::npos) return "input.bin";
  if (size_t slash = v.rfind('/'); slash != std::string::npos) v = v.substr(slash + 1);
  if (v.empty() || v == "." || v == "..") return "input.bin";
  return v;
}

// An empty configured directory counts as none. The home directory is looked up only in that case,
// so a missing home does not matter when an output directory is set.
std::string output_dir(const Config& cfg) {
  if (cfg.outdir && !cfg.outdir->empty()) return *cfg.outdir;
  return home_dir() + "/QV7";
}

// "data.qv7" gives "data.pocket.html" and "data.csv" gives "data.csv.pocket.html". The comparison
// is case-sensitive, so "data.QV7" keeps its ending.
std::string page_file_name(const std::string& upload) {
  const std::string stem = ends_with(upload, ".qv7") ? upload.substr(0, upload.size() - 4) : upload;
  return stem + ".pocket.html";
}

// Rounds by formatting to two decimals and reading the text back, so the JSON number prints short:
// 1000 bytes in and 300 out give 3.33. A zero output size yields infinity instead of a division.
double ratio2(uint64_t in, uint64_t out) {
  if (out == 0) return std::numeric_limits<double>::infinity();
  return std::strtod(fixed(double(in) / double(out), 2).c_str(), nullptr);
}

Reply api_compress(const std::string& body, const HeaderList& headers, const Config& cfg) {
  const std::string name = upload_name(headers);
  // A body of exactly MAX_UPLOAD bytes is still accepted. The check precedes any disk work, so an
  // oversized upload leaves nothing to clean up.
  if (body.size() > MAX_UPLOAD) return {413, Json{{"error", kTooLarge}}};

  std::string tmp = temp_root() + "/qv7desk_XXXXXX_" + name;
  // mkstemps replaces the six X characters in place and needs the length of what follows them: the
  // underscore plus the name, so 6 for "a.csv". Keeping the name last leaves its extension visible
  // in the path handed to auto_select and compress.
  const int fd = ::mkstemps(tmp.data(), int(name.size() + 1));
  if (fd < 0) throw IOError(errno_message(errno, tmp));
  // Registers the file for the process-wide temp cleanup, because the unlink calls below do not
  // run if the process is ended by a signal.
  TempRegistration reg(tmp);
  Reply reply;
  // The outer try covers everything from the first write on, so each exception that escapes
  // removes the temporary file before it travels further. The refusals caught inside become
  // replies and reach the unlink after the block.
  try {
    try {
      write_all(fd, body, tmp);
    } catch (...) {
      ::close(fd);
      throw;
    }
    // close() can report a write error that was held back until then, so its result is checked
    // before the file is read again. It stands outside the inner try, so a failed close is not
    // followed by a second one.
    if (::close(fd) != 0) throw IOError(errno_message(errno, tmp));

    std::string domain = "log", delimiter = ",";
    try {
      AutoChoice c = auto_select(tmp, "query");
      domain = c.codec;
      if (c.delimiter && !c.delimiter->empty()) delimiter = *c.delimiter;
    } catch (const std::exception&) {
      // A file that cannot be classified is still compressed, as "log" with a comma, so a failure
      // in codec selection does not fail the upload.
      domain = "log";
      delimiter = ",";
    }
    const std::string dir = output_dir(cfg);
    make_dirs(dir);
    const std::string output = dir + "/" + name + ".qv7";
    try {
      // The size compress reports is the file it wrote, even when another
      // upload of the same name replaces it right after.
      const uint64_t out_bytes = run_compress(domain, tmp, output, delimiter);
      const bool queryable = domain == "qcolumnar" || domain == "qjson" || domain == "qjson2" || domain == "qlog";
      reply = {200, Json{{"output", output},
                         {"codec", domain},
                         {"in_bytes", uint64_t(body.size())},
                         {"out_bytes", out_bytes},
                         {"ratio", ratio2(body.size(), out_bytes)},
                         {"verified", true},
                         {"queryable", queryable}}};
    } catch (const ExitRequest&) {
      reply = {422, Json{{"error", kRefused}}};
    } catch (const QV7Error& e) {
      reply = {402, Json{{"error", e.what()}}};
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // ENOENT is accepted because the goal, that the file is gone, has already been met.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw IOError(errno_message(errno, tmp));
  return reply;
}

Reply api_page(const std::string& body, const HeaderList& headers, const Config& cfg) {
  // Binding comes first, so a missing page library is reported before the upload is staged or any
  // directory is made.
  const PageBuildFn build = page_builder();
  const std::string name = upload_name(headers);
  if (body.size() > MAX_UPLOAD) return {413, Json{{"error", kTooLarge}}};

  std::string stage = temp_root() + "/qv7desk_XXXXXX";
  // mkdtemp makes a new directory open to this user alone. Inside it the upload can keep its exact
  // name, with no random part, so the builder sees the name the client sent.
  if (!::mkdtemp(stage.data())) throw IOError(errno_message(errno, stage));
  // The destructor removes the stage on each way out, including the early 422 and 402 returns and
  // exceptions. It uses the error_code form because an exception thrown from a destructor would
  // end the process.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{stage};

  const std::string src = stage + "/" + name;
  TempRegistration reg(src);  // removed by the fatal signals too, while the page is built
  {
    // O_EXCL and O_NOFOLLOW make the call fail if anything, even a symbolic link, already has this
    // name; the file is readable by its owner alone.
    const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw IOError(errno_message(errno, src));
    try {
      write_all(fd, body, src);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) throw IOError(errno_message(errno, src));
  }
  const std::string dir = output_dir(cfg);
  make_dirs(dir);
  const std::string output = dir + "/" + page_file_name(name);
  page::BuildResult r;
  try {
    build(src.c_str(), output.c_str(), nullptr, nullptr, &r);
  } catch (const ExitRequest&) {
    return {422, Json{{"error", kRefused}}};
  } catch (const QV7Error& e) {
    return {402, Json{{"error", e.what()}}};
  }
  return {200, Json{{"output", output}, {"html_bytes", r.html_bytes}, {"archive_bytes", r.archive_bytes},
                    {"name", r.name}}};
}

// A non-empty "url" takes precedence over "path", and an empty one counts as absent. A missing
// "path" is a TypeError, whereas an empty one reaches local_reader and is reported as not found.
// The "columns" member is present only in local replies and is an empty list when the archive has
// no column names.
Reply api_schema(const OrderedMap<std::string, std::string>& params) {
  const std::string* url = params.find("url");
  if (url && !url->empty()) {
    Json schema;
    uint64_t header_bytes = 0;
    remote_schema()(url->c_str(), &schema, &header_bytes);
    return {200, Json{{"schema", schema}, {"remote", true}, {"header_bytes_fetched", header_bytes}}};
  }
  const std::string* path = params.find("path");
  if (!path) throw TypeError("a local archive is named by the \"path\" parameter");
  reader::QV7Reader rd = local_reader(*path);
  Json names = Json::array();
  for (const auto& n : rd.column_names().value_or(std::vector<std::string>{})) names.push_back(reader::display_text(n));
  return {200, Json{{"schema", rd.schema()}, {"columns", names}, {"remote", false}}};
}

// Parses and checks the conditions, select, limit and url before opening an archive or contacting
// a server, so a malformed request fails early. An empty text is treated as {}, which then fails
// for lack of a "path".
Reply api_query(const std::string& text) {
  Json body;
  if (text.empty()) {
    body = Json::object();
  } else {
    try {
      body = Json::parse(text);
    } catch (const Json::exception& e) {
      throw JSONDecodeError(e.what());
    }
  }
  if (!body.is_object()) throw TypeError("the query must be a JSON object, not " + shown(body));

  // Column key to condition, in request order; integer-like names are
  // indexes, other names are resolved against the archive below.
  std::vector<std::pair<reader::ColumnRef, PredSpec>> where;
  if (auto w = body.find("where"); w != body.end() && !falsy(*w)) {
    if (!w->is_object()) throw TypeError("where must be an object of column to condition, not " + shown(*w));
    for (auto it = w->begin(); it != w->end(); ++it) {
      const std::optional<int64_t> i = reader::integer_reference(reader::ColumnRef(it.key()));
      where.emplace_back(i ? reader::ColumnRef(*i) : reader::ColumnRef(it.key()), condition(it.value(), it.key()));
    }
  }
  const std::optional<std::vector<int64_t>> select = query_select(body);
  // A missing limit means 1000, but an explicit null is handed to query_limit and refused, unlike
  // a null select, url or where.
  const int64_t limit = query_limit(body.contains("limit") ? body["limit"] : Json(kDefaultLimit));
  const std::optional<std::string> url = text_member(body, "url");

  // Shared by both branches, which differ only in how `index` turns a key into a column number.
  // Two keys can lead to the same column, for example an index and the name of that column; the
  // later condition then replaces the earlier one.
  auto build = [&](const std::function<int64_t(const reader::ColumnRef&)>& index) {
    Predicates p;
    for (const auto& [key, spec] : where) {
      const int64_t col = index(key);
      if (p.contains(col)) p[col] = spec;
      else p.set(col, spec);
    }
    return p;
  };

  std::vector<std::vector<std::string>> rows;
  Json stats;
  try {
    if (url && !url->empty()) {
      // The column names are not at hand here, so a key that is not an integer is refused. This
      // happens before remote_query() binds the library or any request is sent.
      const Predicates p = build([](const reader::ColumnRef& k) {
        if (!k.is_int())
          throw ValueError("a remote query names columns by index, not by name: " + k.quoted());
        return std::get<int64_t>(k.v);
      });
      remote::RemoteResult r;
      // Null pointers stand for "no filter" and "no column selection"; an empty select list is
      // still passed as a list.
      remote_query()(url->c_str(), p.empty() ? nullptr : &p, select ? &*select : nullptr, &r);
      rows = std::move(r.rows);
      stats = std::move(r.stats);
    } else {
      const std::optional<std::string> path = text_member(body, "path");
      if (!path) throw KeyError("path");
      reader::QV7Reader rd = local_reader(*path);
      // Names are resolved by the opened archive, so the reader has to exist before the predicates
      // can be built.
      const Predicates p = build([&](const reader::ColumnRef& k) { return rd.resolve(k); });
      qtabular::QueryResult r = rd.scan(p.empty() ? nullptr : &p, select);
      rows = std::move(r.rows);
      stats = r.stats.to_json();
    }
  } catch (const QV7Error& e) {
    return {402, Json{{"error", e.what()}}};
  }
  // The limit cuts the finished result and is not passed to the scan, so "truncated" can compare
  // against the full count. With a limit of 200, 250 matches give row_count 200 and truncated
  // true, while exactly 200 give false; a limit of 0 returns no rows but still tells whether there
  // were matches.
  const size_t n = std::min<uint64_t>(rows.size(), uint64_t(limit));
  return {200, Json{{"rows", rows_json(rows, n)},
                    {"row_count", uint64_t(n)},
                    {"truncated", rows.size() > size_t(limit)},
                    {"stats", stats}}};
}

}  // namespace qv7::desktop
