#include "qv7/s3_portal/gateway.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>

#include <openssl/evp.h>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/text.h"
#include "qv7/iceberg_portal/gateway.h"
#ifdef QV7_HAVE_PARQUET_BRIDGE
#include "qv7/parquet_bridge/bridge.h"
#endif
#include "qv7/reader/qv7reader.h"
#include "qv7/s3_portal/select.h"
#include "qv7/s3_portal/xml_error.h"

namespace qv7::s3_portal {
namespace {

constexpr std::string_view kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";
constexpr std::string_view kSidecar = ".schema.json";

bool key_is_set(const std::optional<std::string>& k) { return k && !k->empty(); }

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Modification time in nanoseconds of a regular file (symbolic links
// followed); nullopt for anything else or a missing name.
std::optional<int64_t> regular_mtime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The same, but a file that vanished after it was found is an error.
int64_t mtime_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw IOError(errno_message(errno, path));
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string md5_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr)) throw Error("MD5 failed");
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += d[md[i] >> 4];
    out += d[md[i] & 15];
  }
  return out;
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Names of the entries directly inside `dir` (without "." and "..").
std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  return out;
}

std::string listing_time(int64_t mtime_ns) {
  int64_t secs = mtime_ns >= 0 ? mtime_ns / 1000000000 : -((-mtime_ns + 999999999) / 1000000000);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

}  // namespace

S3Gateway::S3Gateway(const std::string& root, const GatewaySettings& s)
    : bucket(s.bucket), host(s.host), port(s.port), region(s.region), t0(wall_clock()) {
  if (key_is_set(s.access_key) != key_is_set(s.secret_key))
    throw ValueError("access_key and secret_key must be set together");
  iceberg::GatewayOptions o;
  o.cache_dir = s.cache_dir;
  o.max_cache_mb = s.max_cache_mb;
  core = std::make_unique<iceberg::ColdTierGateway>(root, o);
  if (key_is_set(s.access_key)) verifier.emplace(*s.access_key, *s.secret_key);
}

S3Gateway::~S3Gateway() { stop(); }

std::vector<std::string> S3Gateway::list_keys(std::string_view prefix) const {
  const std::string& root = core->root();
  std::set<std::string> keys;
  for (const std::string& name : dir_names(root)) {
    if (name.starts_with('.') || has_control(name)) continue;
    if (!regular_mtime(root + "/" + name)) continue;
    if (name.ends_with(kSidecar)) continue;
    std::string key = name.ends_with(iceberg::QV7_SUFFIX) ? name.substr(0, name.size() - iceberg::QV7_SUFFIX.size())
                                                            : name;
    if (key.starts_with(prefix)) keys.insert(std::move(key));
  }
  return {keys.begin(), keys.end()};
}

std::optional<ObjectFacts> S3Gateway::stat(const std::string& key) {
  const std::string base = core->root() + "/" + key;
  std::string backing = base + std::string(iceberg::QV7_SUFFIX);
  if (!regular_mtime(backing)) {
    backing = base;
    if (!regular_mtime(backing)) return std::nullopt;
  }
  const int64_t mtime = mtime_of(backing);
  {
    std::lock_guard<std::mutex> g(_lock);
    auto it = _sizes.find(key);
    if (it != _sizes.end() && it->second.mtime_ns == mtime) return it->second;
  }
  iceberg::Bytes data = core->_materialize(key);
  if (!data) return std::nullopt;
  ObjectFacts f{data->size(), mtime, etag_of(key, data)};
  std::lock_guard<std::mutex> g(_lock);
  _sizes[key] = f;
  return f;
}

std::pair<std::shared_ptr<const reader::QV7Reader>, std::optional<std::vector<std::string>>> S3Gateway::_reader_for(
    const std::string& key) {
  const std::string path = core->root() + "/" + key + std::string(iceberg::QV7_SUFFIX);
  if (!regular_mtime(path)) return {nullptr, std::nullopt};
  const int64_t mtime = mtime_of(path);
  {
    std::lock_guard<std::mutex> g(_lock);
    auto it = _readers.find(key);
    if (it != _readers.end() && it->second.mtime_ns == mtime) return {it->second.reader, it->second.names};
  }
  std::shared_ptr<const reader::QV7Reader> r;
  try {
    r = std::make_shared<const reader::QV7Reader>(path);
  } catch (const NotQueryable&) {
    return {nullptr, std::nullopt};
  }
  std::optional<std::vector<std::string>> names;
#ifdef QV7_HAVE_PARQUET_BRIDGE
  std::optional<Json> side = parquet_bridge::load_schema(path);
#else
  // Without the Parquet bridge no schema sidecar is written or read.
  std::optional<Json> side;
#endif
  const bool empty_value = !side || side->is_null() || (side->is_boolean() && !side->get<bool>()) ||
                           ((side->is_object() || side->is_array() || side->is_string()) && side->empty()) ||
                           (side->is_number() && side->get<double>() == 0);
  if (!empty_value && !side->is_object())
    throw ValueError("schema sidecar of " + repr_str(key) + " is not a JSON object");
  if (side && side->is_object() && !side->empty()) {
    auto h = side->find("header");
    if (h != side->end() && h->is_boolean() && !h->get<bool>()) {
      auto c = side->find("columns");
      if (c == side->end() || !c->is_array()) throw ValueError("schema sidecar of " + repr_str(key) + " has no columns");
      names.emplace();
      for (const Json& col : *c) {
        if (!col.is_object() || !col.contains("name") || !col["name"].is_string())
          throw ValueError("schema sidecar of " + repr_str(key) + ": a column without a name");
        names->push_back(col["name"].get<std::string>());
      }
    }
  }
  if (!names) {
    if (auto own = r->column_names()) {
      names.emplace();
      for (const std::string& n : *own) names->push_back(utf8_replace(n));
    }
  }
  std::lock_guard<std::mutex> g(_lock);
  _readers[key] = ReaderEntry{mtime, r, names};
  return {r, names};
}

std::string S3Gateway::etag_of(const std::string& key, const std::shared_ptr<const std::string>& data) {
  {
    std::lock_guard<std::mutex> g(_lock);
    auto it = _digests.find(key);
    if (it != _digests.end() && it->second.bytes.lock() == data) return it->second.md5;
  }
  std::string md5 = md5_hex(*data);
  std::lock_guard<std::mutex> g(_lock);
  _digests[key] = DigestEntry{data, md5};
  return md5;
}

std::pair<int, Json> S3Gateway::select(const std::string& key, const Json& req) {
  auto [r, names] = _reader_for(key);
  return run_select(r.get(), names, req);
}

std::string continuation_token(std::string_view last_key) {
  std::string out(4 * ((last_key.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(last_key.data()), int(last_key.size()));
  out.resize(size_t(n));
  return out;
}

std::optional<std::string> token_key(std::string_view token) {
  if (token.empty() || token.size() % 4 != 0) return std::nullopt;
  for (char c : token)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  std::string out(token.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(token.data()), int(token.size()));
  if (n < 0) return std::nullopt;
  size_t pad = token.ends_with("==") ? 2 : token.ends_with("=") ? 1 : 0;
  out.resize(size_t(n) - pad);
  return out;
}

std::string S3Gateway::_list_objects_xml(std::string_view prefix, int64_t max_keys, const ListPosition& pos) {
  std::vector<std::string> keys = list_keys(prefix);
  // Resume after the token's key (it wins over start-after, as clients expect).
  std::optional<std::string> after = pos.start_after ? pos.start_after : pos.marker;
  if (pos.continuation_token) {
    after = token_key(*pos.continuation_token);
    if (!after) throw ValueError("continuation-token");
  }
  if (after) keys.erase(keys.begin(), std::upper_bound(keys.begin(), keys.end(), *after));
  const size_t cut = size_t(std::max<int64_t>(max_keys, 0));
  const size_t shown = std::min(cut, keys.size());
  const bool truncated = keys.size() > cut;

  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"";
  out.append(kNamespace).append("\">\n");
  out += "<Name>" + ::qv7::xml_escape(bucket) + "</Name>\n";
  out += "<Prefix>" + ::qv7::xml_escape(prefix) + "</Prefix>\n";
  out += "<KeyCount>" + std::to_string(shown) + "</KeyCount>\n";
  out += "<MaxKeys>" + std::to_string(max_keys) + "</MaxKeys>\n";
  out += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
  if (pos.continuation_token) out += "\n<ContinuationToken>" + ::qv7::xml_escape(*pos.continuation_token) + "</ContinuationToken>";
  if (truncated && shown > 0)
    out += "\n<NextContinuationToken>" + continuation_token(keys[shown - 1]) + "</NextContinuationToken>";
  if (pos.start_after) out += "\n<StartAfter>" + ::qv7::xml_escape(*pos.start_after) + "</StartAfter>";
  if (pos.marker) out += "\n<Marker>" + ::qv7::xml_escape(*pos.marker) + "</Marker>";
  for (size_t i = 0; i < shown; ++i) {
    std::optional<ObjectFacts> f = stat(keys[i]);
    if (!f) continue;
    out += "\n<Contents><Key>" + ::qv7::xml_escape(keys[i]) + "</Key><LastModified>" + listing_time(f->mtime_ns) +
           "</LastModified><ETag>&quot;" + f->etag + "&quot;</ETag><Size>" + std::to_string(f->size) +
           "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  out += "\n</ListBucketResult>";
  return out;
}

Json S3Gateway::stats_answer() const {
  Json o = Json::object();
  const uint64_t read = stats.select_bytes_read.load(), total = stats.select_block_bytes_total.load();
  o["objects_served"] = stats.objects_served.load();
  o["bytes_served"] = stats.bytes_served.load();
  o["selects"] = stats.selects.load();
  o["select_bytes_read"] = read;
  o["select_block_bytes_total"] = total;
  o["select_rows"] = stats.select_rows.load();
  uint64_t at_rest = 0;
  const std::string& root = core->root();
  for (const std::string& name : dir_names(root)) {
    if (!name.ends_with(iceberg::QV7_SUFFIX)) continue;
    struct stat st;
    if (::stat((root + "/" + name).c_str(), &st) != 0) throw IOError(errno_message(errno, root + "/" + name));
    at_rest += uint64_t(st.st_size);
  }
  uint64_t known = 0;
  {
    std::lock_guard<std::mutex> g(_lock);
    for (const auto& [k, f] : _sizes) known += f.size;
  }
  o["at_rest_bytes"] = at_rest;
  o["materialized_known_bytes"] = known;
  o["pushdown_bytes_saved"] = int64_t(total) - int64_t(read);
  o["uptime_s"] = int64_t(wall_clock() - t0);
  return o;
}

}  // namespace qv7::s3_portal
