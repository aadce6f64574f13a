// The object verbs (PUT, GET, HEAD, DELETE), the bucket listing and
// location, and the select endpoint of the service.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "qv7/cloud/service.h"
#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"
#include "qv7/common/text.h"
#include "qv7/httpd/server.h"
#include "qv7/iceberg_portal/byte_range.h"
#include "qv7/reader/qv7reader.h"
#include "qv7/s3/sigv4.h"
#include "qv7/s3_portal/select.h"
#include "qv7/s3_portal/xml_error.h"

namespace qv7::cloud {

using s3_portal::_xml_error;

namespace {

constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// The first 32 hex digits of the SHA-256, in quotes. PUT takes the hash from the stored meta while
// GET hashes the data again, and both pass through here so that clients can compare the tags.
std::string etag_of(std::string_view sha256_hex) { return "\"" + std::string(sha256_hex.substr(0, 32)) + "\""; }

// The decimal text of a meta member that holds a count; `fallback` when the
// mapping lacks it.
std::string count_text(const Json& m, const char* name, const std::string& fallback) {
  // The member is looked up first because operator[] on a const Json must not be used with a
  // missing name.
  if (!m.is_object() || !m.contains(name)) return fallback;
  const Json& v = m[name];
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return py_float_repr(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string text_member(const Json& m, const char* name, const std::string& fallback) {
  // The fallback covers a missing member only: one that holds null gives the text "null", and a
  // number gives its JSON text.
  if (!m.is_object() || !m.contains(name)) return fallback;
  const Json& v = m[name];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// An integer query value: decimal with white space and one sign; out of the
// 64-bit range it saturates. nullopt when it is not an integer at all.
std::optional<int64_t> saturating_int(std::string_view s) {
  // Values within 64 bits are done here. The rest only tells a number that is too large from text
  // that is no number.
  if (auto v = parse_py_int(s)) return v;
  std::string_view t = s;
  while (!t.empty() && is_latin1_space(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && is_latin1_space(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  bool neg = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  // Only digits are left, so the value is out of range: "99999999999999999999" gives the largest
  // int64_t, the same with '-' the smallest, while "12a" was refused above.
  return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// JSON's false-like values: null, false, 0, "", {} and [].
bool false_like(const Json& v) {
  // Lets a select call write "where": {} or "select": [] and have it count as not given.
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string() || v.is_object() || v.is_array()) return v.empty();
  return false;
}

// A request error of the select call, answered 400 "bad request: ...".
struct BadRequest {
  // Not derived from std::exception, so a handler for that type does not catch it. The helpers
  // that throw it must be called inside the try block in _select that names it.
  std::string text;
};

// Used for error texts only. Arrays are the JSON type left for the last line.
const char* type_name(const Json& v) {
  if (v.is_null()) return "NoneType";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number_float()) return "float";
  if (v.is_string()) return "str";
  if (v.is_object()) return "dict";
  return "list";
}

reader::PredValue pred_value(const Json& v) {
  if (v.is_null()) return reader::PredValue::none();
  if (v.is_boolean()) return reader::PredValue::integer(int64_t{v.get<bool>() ? 1 : 0});
  // This must precede the integer case, since is_number_integer is also true for unsigned values.
  // 9223372036854775808 is one past the int64_t range, so it becomes a real instead of wrapping to
  // a negative number.
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    return reader::PredValue::real(v.get<double>());
  if (v.is_number_integer()) return reader::PredValue::integer(v.get<int64_t>());
  if (v.is_number_float()) return reader::PredValue::real(v.get<double>());
  if (v.is_string()) return reader::PredValue::text(v.get<std::string>());
  // Arrays and objects end here; a predicate compares with single values only.
  throw BadRequest{std::string("unsupported predicate value of type '") + type_name(v) + "'"};
}

// Turns one value of "where", an array such as ["=", 5], into the reader's form. Anything but an
// array, and an empty array, is a bad request.
reader::PredSpec pred_spec(const Json& v) {
  if (!v.is_array()) {
    if (v.is_object()) throw BadRequest{"0"};
    throw BadRequest{std::string("'") + type_name(v) + "' object is not subscriptable"};
  }
  if (v.empty()) throw BadRequest{"list index out of range"};
  // Equality takes exactly one operand: a missing one is an error and further ones are ignored, so
  // ["=", 5, 9] acts like ["=", 5]. Other arrays are passed on whole, element by element.
  if (v[0].is_string() && v[0].get<std::string>() == "=") {
    if (v.size() < 2) throw BadRequest{"list index out of range"};
    return {reader::PredValue::text("="), pred_value(v[1])};
  }
  reader::PredSpec spec;
  for (const Json& item : v) spec.push_back(pred_value(item));
  return spec;
}

// The limit of a select call: an integer, a number cut toward zero or a
// decimal text.
int64_t select_limit(const Json& body) {
  if (!body.contains("limit")) return s3_portal::DEFAULT_SELECT_LIMIT;
  const Json& v = body["limit"];
  std::optional<int64_t> n;
  // Unsigned is tested before integer because is_number_integer covers both, and a large unsigned
  // value must be capped, not wrapped.
  if (v.is_boolean()) n = v.get<bool>() ? 1 : 0;
  else if (v.is_number_unsigned()) n = int64_t(std::min<uint64_t>(v.get<uint64_t>(), uint64_t(INT64_MAX)));
  else if (v.is_number_integer()) n = v.get<int64_t>();
  else if (v.is_number_float() && std::isfinite(v.get<double>())) {
    double d = std::trunc(v.get<double>());
    // Casting a double outside the int64_t range is undefined. The bound 9.2e18 lies just under
    // the maximum of about 9.22e18, so whatever reaches the cast fits.
    n = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : int64_t(d);
  } else if (v.is_string()) {
    n = saturating_int(v.get<std::string>());
  }
  // Null, arrays, objects and text that is not an integer arrive here without a value.
  if (!n) throw BadRequest{"limit must be an integer"};
  // The result lies between 0 and max_sql_rows(): 2.9 has become 2, and "-5" ends as 0. _select
  // relies on its not being negative.
  return std::max<int64_t>(0, std::min<int64_t>(*n, max_sql_rows()));
}

// The time the object's container was written, as the listing writes it:
// S3 clients read it for every listed key and refuse a listing without it.
std::string last_modified(const CloudStore& store, const std::string& key) {
  struct stat st{};
  // The container may vanish between the listing and this call; the entry then goes out without
  // the element instead of failing the page.
  if (::stat(store._path(key).c_str(), &st) != 0) return {};
  std::tm tm{};
  // UTC, as the "Z" in the text says. gmtime_r fills the local struct, so concurrent requests
  // share no buffer.
  gmtime_r(&st.st_mtime, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "<LastModified>%04d-%02d-%02dT%02d:%02d:%02d.%03dZ</LastModified>", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(st.st_mtim.tv_nsec / 1000000));
  return buf;
}

}  // namespace

// ---- PUT, GET, HEAD, DELETE --------------------------------------------------------

void Handler::_put(const std::string& key, std::string_view body) {
  // The type is stored with the object, and _get sends it back as Content-Type.
  std::string ctype = ex_.request().header("Content-Type").value_or("application/octet-stream");
  Meta m;
  try {
    m = svc.store.put(key, body, ctype);
  } catch (const RuntimeError&) {
    return _reply(422, _xml_error("VerifyFailed", "compressed object failed byte-exact verification"));
  } catch (const ValueError& e) {
    // The key and body errors share a type, so the message tells them apart. The store's wording
    // "invalid key" must not change alone, or such keys would be answered 422 instead of 403.
    if (std::string_view(e.what()) == "invalid key") return _denied("invalid key");
    // The pipeline refused the body: its own reason, never an access error.
    return _reply(422, _xml_error("InvalidObject", utf8_replace(e.what())));
  }
  // The body is empty; everything the client learns about the stored object is in the headers,
  // taken from the meta that put returned.
  _reply(200, {}, "application/xml",
         {{"ETag", etag_of(text_member(m, "sha256", ""))},
          {"x-qv7-codec", text_member(m, "codec", "")},
          {"x-qv7-original-bytes", count_text(m, "orig_bytes", "0")},
          {"x-qv7-compressed-bytes", count_text(m, "compressed_bytes", "0")},
          {"x-qv7-ratio", m.contains("ratio") && m["ratio"].is_number() ? ratio_text(m["ratio"].get<double>())
                                                                          : std::string("0.0")}});
}

void Handler::_get(const std::string& key, bool include_body) {
  // The whole object is held in memory, and a range is cut out of it later.
  std::optional<std::string> data = svc.store.get(key);
  if (!data) return _reply(404, _xml_error("NoSuchKey", key));
  std::optional<Meta> found = svc.store.meta(key);
  // The meta is read after the data and may be missing or not an object. An empty object then
  // makes the fallbacks below apply instead of failing the request.
  Json m = found && found->is_object() ? *found : Json::object();
  const uint64_t total = data->size();
  // The tag is that of the whole object, even when only a range is sent.
  ReplyHeaders headers = {{"ETag", etag_of(s3::sha256_hex(*data))},
                          {"Accept-Ranges", "bytes"},
                          {"x-qv7-compressed-bytes", count_text(m, "compressed_bytes", "0")}};
  // S3 clients set a downloaded file's time from Last-Modified and refuse a
  // reply without it: the time the container was written.
  struct stat st{};
  if (::stat(svc.store._path(key).c_str(), &st) == 0) headers.emplace_back("Last-Modified", httpd::http_date(st.st_mtime));
  // One Content-Type: the one the object was stored with.
  const std::string ctype = text_member(m, "content_type", "binary/octet-stream");
  std::optional<iceberg::ByteRange> range;
  try {
    auto rng = ex_.request().header("Range");
    range = iceberg::parse_byte_range(rng ? std::optional<std::string_view>(*rng) : std::nullopt, total);
  } catch (const RangeNotSatisfiable&) {
    return _reply(416, _xml_error("InvalidRange", "unsatisfiable"), "application/xml",
                  {{"Content-Range", "bytes */" + std::to_string(total)}});
  } catch (const ValueError&) {
    return _reply(400, _xml_error("InvalidRange", "malformed Range"));
  }
  // Both ends of the range are included: first 0 and last 99 make 100 bytes.
  const uint64_t served = range ? range->second - range->first + 1 : total;
  // Counted after the range has been accepted, so a missing object or a refused range leaves the
  // counters alone.
  svc.store.add_stats({{"gets", 1}, {"bytes_served", int64_t(served)}});
  if (!range) return _reply(200, *data, ctype, headers, include_body);
  headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                            std::to_string(range->second) + "/" + std::to_string(total));
  // Cut through a string_view, so the slice is not copied first.
  _reply(206, std::string_view(*data).substr(size_t(range->first), size_t(served)), ctype, headers, include_body);
}

void Handler::_delete(const std::string& key) {
  (void)svc.store.delete_object(key);
  // The result of the deletion is not looked at: a key that did not exist also gets 204, as S3
  // clients expect.
  _reply(204);
}

// ---- Listing and location ------------------------------------------------------------

void Handler::_list(const QueryMap& q) {
  // A location query is answered alone, and the other parameters are then ignored.
  if (q.contains("location")) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint xmlns=\"" +
                       std::string(kS3Namespace) + "\">" + httpd::xml_escape(svc.region) +
                       "</LocationConstraint>";
    return _reply(200, body);
  }
  // parse_query leaves values encoded, so the prefix is decoded here before it is matched against
  // keys.
  std::string prefix = q.contains("prefix") ? httpd::percent_decode(q.at("prefix")) : std::string();
  std::optional<int64_t> page_size = saturating_int(q.contains("max-keys") ? q.at("max-keys") : "1000");
  if (!page_size) return _reply(400, _xml_error("InvalidArgument", "max-keys"));
  // Saturation and this clamp together let any integer through: "5000" gives 1000 and "-3" gives
  // 0. Only text that is no integer gets the 400 above.
  const int64_t size = std::clamp<int64_t>(*page_size, 0, 1000);

  // A key the store would refuse (a stray ".qv7" file, a name that is not
  // text) is left out instead of failing the whole page.
  std::vector<std::string> keys;
  for (std::string& k : svc.store.list_keys(prefix)) {
    try {
      (void)svc.store._path(k);
    } catch (const ValueError&) {
      continue;
    }
    keys.push_back(std::move(k));
  }
  // Refused keys are already gone, so the count and the truncation flag speak of keys a client can
  // use. With 1200 keys and a size of 1000, n is 1000 and IsTruncated is true.
  const size_t n = std::min(keys.size(), size_t(size));
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"" +
                    std::string(kS3Namespace) + "\">\n<Name>" + httpd::xml_escape(svc.bucket) +
                    "</Name>\n<Prefix>" + httpd::xml_escape(prefix) + "</Prefix>\n<KeyCount>" +
                    std::to_string(n) + "</KeyCount><MaxKeys>" + std::to_string(size) +
                    "</MaxKeys>\n<IsTruncated>" + (keys.size() > size_t(size) ? "true" : "false") +
                    "</IsTruncated>\n";
  for (size_t i = 0; i < n; ++i) {
    // Read only for the keys on this page. An object without meta is still listed, with size 0 and
    // an empty tag.
    std::optional<Meta> found = svc.store.meta(keys[i]);
    Json m = found && found->is_object() ? *found : Json::object();
    std::string sha = text_member(m, "sha256", "");
    // The same 32 digits as in etag_of, with the quotes written as XML entities.
    out += "<Contents><Key>" + httpd::xml_escape(keys[i]) + "</Key>" + last_modified(svc.store, keys[i]) + "<ETag>&quot;" +
           httpd::xml_escape(sha.substr(0, 32)) + "&quot;</ETag><Size>" + count_text(m, "orig_bytes", "0") +
           "</Size><StorageClass>STANDARD</StorageClass></Contents>\n";
  }
  out += "</ListBucketResult>";
  _reply(200, out);
}

// ---- Select -----------------------------------------------------------------------------

void Handler::_select(const std::string& key, std::string_view body) {
  ReaderPtr reader;
  ColumnNames names;
  try {
    std::tie(reader, names) = svc.store.reader_for(key);
  } catch (const std::exception& e) {
    return _json(400, Json{{"error", "query error: " + utf8_replace(e.what())}});
  }
  // An object may exist and still have no reader. That is a conflict with the object's kind (409),
  // not an error in the request; past this line `reader` is not null.
  if (!reader) return _json(409, Json{{"error", "object is not a queryable QV-7"}});
  Json req = Json::parse(body.empty() ? std::string_view("{}") : body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return _reply(400, _xml_error("MalformedJSON", "select body"));

  OrderedMap<std::string, int64_t> by_name;
  if (names)
    for (size_t i = 0; i < names->size(); ++i) by_name.set((*names)[i], int64_t(i));
  // Turns a column given by number or name into an index. The reader's own lookup errors become
  // BadRequest, so the caller has one kind of error to handle.
  auto resolve = [&](const Json& col) -> int64_t {
    // The parser stores non-negative numbers as unsigned, so this case holds the negative ones.
    // They are passed on as they are.
    if (col.is_number_integer() && !col.is_number_unsigned()) return col.get<int64_t>();
    if (col.is_number_unsigned()) {
      uint64_t u = col.get<uint64_t>();
      if (u <= uint64_t(INT64_MAX)) return int64_t(u);
      throw BadRequest{"column index out of range"};
    }
    if (!col.is_string()) throw BadRequest{std::string("unhashable or unknown column of type '") + type_name(col) + "'"};
    const std::string text = col.get<std::string>();
    // The object's own column names go first; the reader's lookup is asked only when no name
    // matches.
    if (const int64_t* at = by_name.find(text)) return *at;
    try {
      return reader->resolve(reader::ColumnRef(text));
    } catch (const KeyError& e) {
      throw BadRequest{utf8_replace(e.what())};
    } catch (const ValueError& e) {
      throw BadRequest{utf8_replace(e.what())};
    }
  };

  reader::Predicates where;
  std::optional<std::vector<int64_t>> projection;
  int64_t limit = 0;
  try {
    if (req.contains("where") && !false_like(req["where"])) {
      const Json& w = req["where"];
      if (!w.is_object()) throw BadRequest{"'where' must be an object"};
      for (const auto& [name, value] : w.items()) {
        // The predicate is checked before its column is looked up, so with both wrong the client
        // hears about the predicate. Member names are always text, so "0" here is looked up as a
        // name, not taken as an index.
        reader::PredSpec spec = pred_spec(value);
        where.set(resolve(Json(name)), std::move(spec));
      }
    }
    if (req.contains("select") && !false_like(req["select"])) {
      const Json& s = req["select"];
      if (!s.is_array()) throw BadRequest{std::string("'") + type_name(s) + "' object is not iterable"};
      // An engaged projection means the client chose columns; without one, all columns are
      // returned. The order and any repeats of the request are kept.
      projection.emplace();
      for (const Json& col : s) projection->push_back(resolve(col));
    }
    limit = select_limit(req);
  } catch (const BadRequest& e) {
    return _json(400, Json{{"error", "bad request: " + e.text}});
  }

  reader::QueryResult result;
  try {
    // The scan is not told the limit. It returns every matching row and the cut is made below,
    // which is how "truncated" can be known.
    result = reader->scan(where.empty() ? nullptr : &where, projection);
  } catch (const std::exception& e) {
    return _json(400, Json{{"error", "query error: " + utf8_replace(e.what())}});
  }

  std::vector<int64_t> cols;
  if (projection) {
    cols = *projection;
  } else {
    // A schema without a column count gives no columns instead of an error.
    int64_t ncols = reader->schema().value("columns", int64_t{0});
    for (int64_t i = 0; i < ncols; ++i) cols.push_back(i);
  }
  Json columns = Json::array();
  // A column with no known name is labelled by its index, so index 3 becomes "c3".
  for (int64_t i : cols)
    columns.push_back(names && i >= 0 && size_t(i) < names->size() ? reader::display_text((*names)[size_t(i)])
                                                                   : "c" + std::to_string(i));
  Json rows = Json::array();
  // The cast is sound because select_limit never returns a negative number. A limit of 0 keeps no
  // rows, and "truncated" then tells whether there were any.
  const size_t keep = std::min(result.rows.size(), size_t(limit));
  for (size_t r = 0; r < keep; ++r) {
    Json row = Json::array();
    for (const std::string& cell : result.rows[r]) row.push_back(reader::display_text(s3_portal::_csv_cell(cell)));
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["columns"] = std::move(columns);
  out["rows"] = std::move(rows);
  // The number of rows in this reply, not of all rows that matched.
  out["row_count"] = keep;
  out["truncated"] = result.rows.size() > keep;
  out["stats"] = result.stats.to_json();
  _json(200, out);
}

}  // namespace qv7::cloud
