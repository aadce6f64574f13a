// The read-only S3 gateway object: one bucket whose objects are the regular
// files directly inside a cold-tier directory.
//
// Key space: a container "<key>.qv7" is the object <key> (served as the
// Parquet its core makes from it); any other file is the object of its own
// name. Schema sidecars ("*.schema.json"), dot-files and names holding
// control characters are not listed. An unlisted file can still be read by
// its exact name.
//
// The gateway owns its cold-tier core and two memos keyed by object key and
// checked against the backing file's modification time: the object facts
// (size, time, ETag) of `stat` and the query reader of `_reader_for`. One
// lock guards the memos and is never held while the core, a reader or a
// file read runs. Request counters are atomics. All connection threads
// share one gateway.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qv7/common/pyfmt.h"
#include "qv7/s3_portal/sigv4_verifier.h"

namespace qv7::iceberg {
class ColdTierGateway;
}
namespace qv7::httpd {
class HttpServer;
}
namespace qv7::reader {
class QV7Reader;
}

namespace qv7::s3_portal {

struct GatewaySettings {
  std::string bucket = "qv7";
  std::string host = "127.0.0.1";
  int port = 0;
  std::optional<std::string> access_key;  // a key is set when present and non-empty
  std::optional<std::string> secret_key;
  std::optional<std::string> cache_dir;   // the core's disk cache; absent: its default
  int64_t max_cache_mb = 2048;
  std::string region = "us-east-1";
};

// What a listing shows of one object.
struct ObjectFacts {
  uint64_t size = 0;       // bytes as served (the Parquet of a container)
  int64_t mtime_ns = 0;    // the backing file's modification time
  std::string etag;        // lower-case hex MD5 of the served bytes
};

// The request counters of the stats answer, in its order.
struct Counters {
  std::atomic<uint64_t> objects_served{0}, bytes_served{0}, selects{0}, select_bytes_read{0},
      select_block_bytes_total{0}, select_rows{0};
};

class S3Gateway {
 public:
  // ValueError "access_key and secret_key must be set together" when exactly
  // one key is set; the core's errors when its cache cannot be made.
  explicit S3Gateway(const std::string& root, const GatewaySettings& settings = {});
  ~S3Gateway();
  S3Gateway(const S3Gateway&) = delete;
  S3Gateway& operator=(const S3Gateway&) = delete;

  // The listed keys beginning with `prefix`, sorted bytewise. A root that is
  // missing or unreadable lists nothing.
  std::vector<std::string> list_keys(std::string_view prefix = "") const;
  // Size, time and ETag of `key`; nullopt when no regular file backs it.
  std::optional<ObjectFacts> stat(const std::string& key);
  // The reader of the key's container and the column names known for it
  // (the sidecar's names for a table stored without header, else the
  // reader's own, as UTF-8); (null, nullopt) without a queryable container.
  std::pair<std::shared_ptr<const reader::QV7Reader>, std::optional<std::vector<std::string>>> _reader_for(
      const std::string& key);
  // The select call on `key` (see select.h): status and answer.
  std::pair<int, Json> select(const std::string& key, const Json& req);

  // Listing parameters beyond prefix and page size: where to resume.
  struct ListPosition {
    std::optional<std::string> start_after;         // list keys after this one
    std::optional<std::string> continuation_token;  // as handed out by a truncated page
  };
  // The ListObjectsV2 document of keys beginning with `prefix`, at most
  // `max_keys` of them. A truncated page carries NextContinuationToken.
  // ValueError for a token this gateway did not make.
  std::string _list_objects_xml(std::string_view prefix, int64_t max_keys, const ListPosition& pos = {});

  // Binds, starts the accept loop on a background thread and returns
  // "http://<host>:<port>". RuntimeError "refusing to bind non-loopback host
  // without credentials" without a verifier on another host than
  // 127.0.0.1, localhost or ::1; IOError when the address cannot be bound.
  std::string start();
  // Ends the accept loop and closes the listening socket; connections still
  // being served finish on their own.
  void stop();

  // The stats answer object (counters, at-rest bytes, known sizes, savings,
  // uptime).
  Json stats_answer() const;

  std::unique_ptr<iceberg::ColdTierGateway> core;
  const std::string bucket;
  const std::string host;
  int port;
  const std::string region;
  std::optional<SigV4Verifier> verifier;
  const double t0;
  Counters stats;

 private:
  struct ReaderEntry {
    int64_t mtime_ns;
    std::shared_ptr<const reader::QV7Reader> reader;
    std::optional<std::vector<std::string>> names;
  };
  std::map<std::string, ObjectFacts> _sizes;
  std::map<std::string, ReaderEntry> _readers;
  mutable std::mutex _lock;
  std::shared_ptr<httpd::HttpServer> _httpd;
  std::mutex _listener_lock;
};

// The continuation token of a page that ends at `last_key`, and back.
std::string continuation_token(std::string_view last_key);
std::optional<std::string> token_key(std::string_view token);

}  // namespace qv7::s3_portal
