/*
 * Builds small trade tables for the tests and turns them into containers. Rows from trades go
 * through trades_csv into make_container, and write_sidecar then describes the columns of the file
 * at that path. The same seed gives the same rows.
 */
#include "fixtures.h"

#include "qv7/container/pipeline.h"
#include "test_util.h"

namespace qv7::s3test {

std::vector<Trade> trades(int n, uint32_t seed) {
  // The comma, the quotes and the multi-byte characters are there to exercise CSV quoting and
  // UTF-8 handling.
  static const char* kNames[] = {"ann", "bob", "cy, jr", "dee \"d\"", "eve"};
  static const char* kCities[] = {"Z\xc3\xbcrich", "Oslo", "S\xc3\xa3o Paulo", "Lyon", "\xe6\x9d\xb1\xe4\xba\xac"};
  std::vector<Trade> out;
  uint32_t x = seed * 2654435761u + 7;
  for (int i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps by definition, so the sequence is the same on every platform.
    x = x * 1103515245u + 12345u;
    out.push_back({i, kNames[(x >> 20) % 5], int64_t((x >> 8) % 1000), kCities[(x >> 4) % 5]});
  }
  return out;
}

namespace {
// Quotes are doubled inside a quoted field: dee "d" becomes "dee ""d""".
std::string field(const std::string& v) {
  if (v.find_first_of(",\"\n") == std::string::npos) return v;
  std::string q = "\"";
  for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}
}  // namespace

std::string trades_csv(const std::vector<Trade>& rows) {
  std::string t;
  for (const Trade& r : rows)
    t += std::to_string(r.id) + "," + field(r.name) + "," + std::to_string(r.price) + "," + field(r.city) + "\n";
  return t;
}

std::string make_container(const std::string& dir, const std::string& file, const std::string& text,
                           std::optional<int64_t> row_group) {
  const std::string src = dir + "/" + file + ".src.csv";
  const std::string out = dir + "/" + file;
  test::spit(src, text);
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.quote_aware = true;
  o.row_group = row_group;
  compress("qcolumnar", src, out, o);
  // The CSV source lies in the same directory as the container and would otherwise remain there as
  // a file of its own.
  std::remove(src.c_str());
  return out;
}

void write_sidecar(const std::string& container, const std::vector<std::string>& names) {
  std::string j = "{\"columns\": [";
  // Names are inserted without escaping, so they must hold no quote or backslash.
  for (size_t i = 0; i < names.size(); ++i) j += std::string(i ? ", " : "") + "{\"name\": \"" + names[i] + "\", \"type\": \"string\"}";
  j += "], \"rows\": 0, \"header\": false, \"cluster_by\": null}";
  test::spit(container + ".schema.json", j);
}

}  // namespace qv7::s3test
