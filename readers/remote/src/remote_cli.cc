// The qv7remote command line.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"
#include "qv7/common/text.h"
#include "qv7/remote/remote_qv7.h"

namespace qv7::remote {

namespace {

// Printed as it stands when no URL is given; it is the only usage text, so changes to the
// arguments must be made here as well.
constexpr const char* kDescription =
    "qv7remote -- query a queryable .qv7 container that lies in any HTTP server or S3 bucket, with no\n"
    "deployed infrastructure: no gateway, no decode server, just ranged GETs.\n"
    "\n"
    "Why this works: the small streams (meta, index) precede the large \"blocks\" stream, so the reader\n"
    "fetches a few kilobytes of header, learns every block's offset and length from the index, and\n"
    "range-GETs only the blocks a query touches: the same predicate and projection pushdown as the\n"
    "local engine, over the wire.\n"
    "\n"
    "    r = RemoteQV7(\"https://bucket.example.com/data/events.qv7\")\n"
    "    rows, stats = r.query({0: (29500, None)}, select=[0, 2])\n"
    "    print(stats[\"http_bytes_fetched\"], \"of\", stats[\"file_bytes\"])\n"
    "\n"
    "Authentication: pass extra headers. A presigned URL needs none; a bearer token goes in an\n"
    "Authorization header (sent only to the URL's own origin). The client does not sign requests, so a\n"
    "bucket that demands SigV4 signatures needs a presigned URL.\n"
    "\n"
    "The server must honour RFC 7233 Range requests, as S3, GCS, MinIO, nginx and this system's own\n"
    "gateways do.\n"
    "\n"
    "usage: qv7remote URL [PREDICATES_JSON]   e.g. qv7remote http://host/t.qv7 '{\"0\": [29500, null]}'\n";

// Follows Python's idea of false: null, false, zero of each number type, and empty text, arrays
// and objects. So 0, "" and {} on the command line all mean no predicates, while "0" in quotes
// does not.
bool json_falsy(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return true;
    case nlohmann::json::value_t::boolean: return !v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<int64_t>() == 0;
    case nlohmann::json::value_t::number_unsigned: return v.get<uint64_t>() == 0;
    case nlohmann::json::value_t::number_float: return v.get<double>() == 0;
    case nlohmann::json::value_t::string: return v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return v.empty();
    default: return false;
  }
}

// Turns one JSON item into a codec value; arrays and objects nested in a predicate are refused.
qtabular::PredValue pred_value(const nlohmann::json& v) {
  using qtabular::PredValue;
  switch (v.type()) {
    case nlohmann::json::value_t::null: return PredValue::none();
    // Booleans count as integers, as in Python: true is 1 and false is 0.
    case nlohmann::json::value_t::boolean: return PredValue::integer(v.get<bool>() ? 1 : 0);
    case nlohmann::json::value_t::number_integer: return PredValue::integer(v.get<int64_t>());
    // The JSON parser stores whole numbers without a minus sign as unsigned, so 29500 comes
    // through here. Going by way of decimal digits keeps values above the int64_t maximum exact.
    case nlohmann::json::value_t::number_unsigned: {
      qtabular::BigInt b;
      b.mag = std::to_string(v.get<uint64_t>());
      return PredValue::integer(b);
    }
    case nlohmann::json::value_t::number_float: return PredValue::real(v.get<double>());
    case nlohmann::json::value_t::string: {
      // Cells are held as Latin-1, so the UTF-8 text from the command line must be converted
      // before it can match; text that does not fit is an error, not a silent miss.
      std::string latin1;
      if (!try_utf8_to_latin1(v.get_ref<const std::string&>(), latin1))
        throw ValueError("predicate text outside Latin-1: " + v.dump());
      return PredValue::text(latin1);
    }
    default: throw ValueError("predicate item is not a number, text or null: " + v.dump());
  }
}

}  // namespace

std::optional<Predicates> parse_cli_predicates(const std::string& text) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(std::string("predicates are not JSON: ") + e.what());
  }
  // This comes before the object check, so that false values of other types, such as [] or 0, are
  // accepted as no predicates.
  if (json_falsy(v)) return std::nullopt;
  if (!v.is_object()) throw ValueError("predicates must be a JSON object of column index to array");
  Predicates p;
  for (const auto& [key, spec] : v.items()) {
    // JSON keys are text, so the column index is read by Python's integer rules and a column name
    // is refused here.
    std::optional<int64_t> col = parse_py_int(key);
    if (!col) throw ValueError("invalid literal for int() with base 10: " + repr_str(key));
    if (!spec.is_array()) throw ValueError("predicate of column " + key + " is not an array");
    qtabular::PredSpec items;
    for (const auto& item : spec) items.push_back(pred_value(item));
    p.set(*col, std::move(items));
  }
  if (p.empty()) return std::nullopt;
  return p;
}

int remote_main(int argc, char** argv) {
  if (argc < 2) {
    try {
      print_stdout(kDescription);
    } catch (const ExitRequest& e) {
      return e.status;
    }
    return 2;
  }
  try {
    // The container is opened before the predicates are parsed, so an unreachable URL is reported
    // ahead of malformed predicate text, and malformed text still costs the header fetch.
    RemoteQV7 r(argv[1]);
    std::optional<Predicates> preds;
    if (argc > 2) preds = parse_cli_predicates(argv[2]);
    RemoteResult res = r.query(preds ? &*preds : nullptr);
    std::string out = "schema: " + py_repr(r.schema()) + "\n";
    // At most ten rows are shown; the matched count below still covers the full result.
    for (size_t i = 0; i < res.rows.size() && i < 10; ++i) out += row_repr(res.rows[i]) + "\n";
    const Json& st = res.stats;
    // This lookup on a const object needs the key to exist. The query sets it each time, to null
    // when the size is unknown.
    const Json& fb = st["file_bytes"];
    // The byte and request figures cover the query alone, because query() subtracts what opening
    // had already used.
    out += "... " + std::to_string(st["matched"].get<uint64_t>()) + " matched; fetched " +
           grouped(int64_t(st["http_bytes_fetched"].get<uint64_t>())) + " B over " +
           std::to_string(st["http_requests"].get<uint64_t>()) + " range-GETs (file: " +
           (fb.is_null() ? std::string("size unknown") : grouped(int64_t(fb.get<uint64_t>())) + " B") + ")\n";
    print_stdout(out);
    return 0;
  } catch (const Error& e) {
    // Flushing first keeps earlier output ahead of the error text when both streams go to one
    // place.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", e.kind(), e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "MemoryError: out of memory\n");
    return 1;
  } catch (const ExitRequest& e) {  // standard output is gone
    return e.status;
  }
}

}  // namespace qv7::remote
