#include "qv7/cloud/store.h"

#include <chrono>

#include "qv7/common/errors.h"

namespace qv7::cloud {

namespace {
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

int64_t max_put_body() { return int64_t{512} * 1048576; }
int64_t max_sql_rows() { return 100000; }
void load_limits() {}

CloudStore::CloudStore(const std::string& root_in) : root(root_in), t0(now_seconds()) {
  for (const char* k : {"puts", "gets", "deletes", "sql", "orig_bytes_in", "stored_bytes", "bytes_served",
                        "sql_bytes_read", "sql_block_bytes", "sql_rows"})
    stats.set(k, 0);
}

std::string CloudStore::_path(std::string_view, std::string_view) const { throw NotImplementedError("_path"); }
std::vector<std::string> CloudStore::list_keys(std::string_view) const { return {}; }
bool CloudStore::delete_object(const std::string&) { return false; }
Meta CloudStore::put(const std::string&, std::string_view, const std::string&) {
  throw NotImplementedError("put");
}
std::optional<std::string> CloudStore::get(const std::string&) { return std::nullopt; }
std::optional<Meta> CloudStore::meta(const std::string&) { return std::nullopt; }
std::pair<ReaderPtr, ColumnNames> CloudStore::reader_for(const std::string&) { return {nullptr, std::nullopt}; }

void CloudStore::add_stats(std::initializer_list<std::pair<std::string_view, int64_t>> adds) {
  std::lock_guard<std::mutex> g(_lock);
  for (const auto& [k, v] : adds) stats[std::string(k)] += v;
}

OrderedMap<std::string, int64_t> CloudStore::stats_snapshot() const {
  std::lock_guard<std::mutex> g(_lock);
  return stats;
}

std::string CloudStore::hex_digest(std::string_view) { return {}; }
std::string meta_text(const Meta& m) { return json_dumps(m); }
double ratio_of(uint64_t orig, uint64_t stored) {
  return static_cast<double>(orig) / static_cast<double>(stored > 1 ? stored : 1);
}

}  // namespace qv7::cloud
