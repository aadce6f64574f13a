// The cold-tier gateway object: a name of the cold-tier directory turned
// into the complete bytes that the HTTP services hand out.
//
// Sources of a key, in order: the container `<root>/<key>.qv7` (with its
// schema sidecar), rendered as Parquet; else the plain file `<root>/<key>`,
// unchanged. Every result is made once and kept twice: in a memory cache of
// whole byte strings (least recently used first out) and in a disk cache of
// one file per result (oldest modification time first out), both bounded by
// the same byte count.
//
// A cached result belongs to one version of its source: the disk name is the
// SHA-1 of the root, the key, which source it came from, and that source's
// (and a container's sidecar's) size and modification time. A rewritten
// container or file is made anew; a source that is gone is not served.
//
// The default disk cache is a per-user directory (mode 0700, owned by the
// caller) in the system temporary directory. Eviction removes only the
// cache's own names (40 hexadecimal digits and ".parquet"); cache files are
// written to exclusively created temporary files and renamed into place, so
// concurrent writers of one result never publish a partial file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv7::iceberg {

// The container of the name N is the file N followed by this suffix in the
// same directory.
inline constexpr std::string_view QV7_SUFFIX = ".qv7";

// The directory the gateway objects share when none is given: the system
// temporary directory joined with "qv7_coldtier_cache-<uid>".
std::string default_cache_dir();

struct GatewayOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  std::optional<std::string> cache_dir;   // absent or empty: default_cache_dir()
  int64_t max_cache_mb = 2048;            // bounds memory and disk alike
};

// What a result was made from; part of its cache name.
struct SourceStamp {
  bool container = false;      // the container, else the plain file
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool has_sidecar = false;    // containers: the schema sidecar's stamp
  uint64_t sidecar_size = 0;
  int64_t sidecar_mtime_ns = 0;
};

using Bytes = std::shared_ptr<const std::string>;

class ColdTierGateway {
 public:
  // Creates the cache directory (and missing parents). IOError when it
  // cannot be created, or when the default directory is not a directory
  // owned by the caller. ValueError for a negative max_cache_mb.
  explicit ColdTierGateway(const std::string& root, const GatewayOptions& options = {});
  ~ColdTierGateway();
  ColdTierGateway(const ColdTierGateway&) = delete;
  ColdTierGateway& operator=(const ColdTierGateway&) = delete;

  // The complete bytes for `key`, or null when neither source exists.
  // Failures of the sources, of the conversion and of the file system reach
  // the caller. The key is joined to the root unchanged: callers refuse keys
  // that leave the root before calling. Safe on many threads at once.
  Bytes _materialize(const std::string& key);

  // `cache_dir` joined with the cache name of (key, stamp): 40 lower-case
  // hexadecimal digits and ".parquet".
  std::string _cache_path(const std::string& key, const SourceStamp& stamp) const;
  // Inserts into the memory cache and evicts down to max_mem; the newest
  // entry always stays. The caller holds the lock (lock()).
  void _mem_put(const std::string& key, const std::string& cache_name, Bytes buf);
  // Brings the disk cache down to max_cache bytes, oldest first.
  void _evict_if_needed();

  const std::string& root() const { return root_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& cache_dir() const { return cache_dir_; }
  uint64_t max_cache() const { return max_cache_; }
  uint64_t max_mem() const { return max_mem_; }
  // Bounds in bytes, for embedding programs and tests that need finer
  // steps than mebibytes.
  void set_max_cache(uint64_t bytes) { max_cache_ = bytes; }
  void set_max_mem(uint64_t bytes) { max_mem_ = bytes; }

  uint64_t hits() const;
  uint64_t misses() const;
  uint64_t mem_bytes() const;
  size_t mem_entries() const;
  std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(lock_); }

 private:
  struct MemEntry {
    std::string key;
    std::string cache_name;
    Bytes bytes;
  };

  std::optional<SourceStamp> stamp_of(const std::string& key, std::string* container_path,
                                      std::string* plain_path) const;
  Bytes mem_get(const std::string& key, const std::string& cache_name);
  Bytes make_result(const SourceStamp& stamp, const std::string& container_path, const std::string& plain_path,
                    const std::string& cache_path);

  std::string root_;
  std::string host_;
  int port_ = 0;
  std::string cache_dir_;
  uint64_t max_cache_ = 0;
  uint64_t max_mem_ = 0;

  mutable std::mutex lock_;
  std::list<MemEntry> mem_order_;   // least recently used first
  std::map<std::string, std::list<MemEntry>::iterator> mem_;
  uint64_t mem_bytes_ = 0;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

}  // namespace qv7::iceberg
