// The managed object store: every object lives under one root directory as a
// verified container beside a small JSON meta sidecar.
//
// Key "a/b/c" is the container <root>/a/b/c.qv7 and the sidecar
// <root>/a/b/c.qv7meta; there is no index, the stored keys are the container
// files under the root. A write (put) compresses the bytes in a private work
// directory, decodes the container again and compares the SHA-256 of the
// result with that of the bytes received; only then are the container and
// the sidecar renamed into place, each from a temporary file in its
// destination directory, so a reader never meets a partial file. A read
// (get) decodes the whole container; meta reads the sidecar, or rebuilds the
// object's facts from the container when the sidecar is unreadable.
//
// Queries need an open reader of a queryable container; reader_for keeps one
// per key in a memo that stays valid while the container file keeps its
// identity (device, inode, modification time in nanoseconds, size).
//
// All request threads share one store. `_lock` guards `stats` and `_readers`
// and nothing else; it is held only for short map updates, never while files
// are read, written, moved or walked, nor while a container is encoded,
// decoded or opened.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/ordered_map.h"
#include "qv7/common/pyfmt.h"

namespace qv7::reader {
class QV7Reader;
}

namespace qv7::cloud {

// Key to container file name, and key to sidecar file name.
inline constexpr std::string_view QV7_SUFFIX = ".qv7";
inline constexpr std::string_view META_SUFFIX = ".qv7meta";

// The run-time error kind ("verify_failed", a service's start guard).
class RuntimeError : public Error {
 public:
  explicit RuntimeError(const std::string& msg) : Error(msg) {}
  const char* kind() const noexcept override { return "RuntimeError"; }
};

// The largest POST body (SQL statements and select requests).
inline constexpr int64_t MAX_SQL_BODY = 1048576;

// The largest PUT body: QV7_CLOUD_MAX_PUT_MB (default "512") times 1048576.
// The row cap of SQL and select answers: QV7_CLOUD_MAX_ROWS (default
// "100000"). Each variable is read once, at the first call; unset takes the
// default, a set one must be a base-10 integer (surrounding white space and
// one sign allowed), else ValueError (on that call and every later one).
// Zero and negative values are taken as they are.
int64_t max_put_body();
int64_t max_sql_rows();
// Reads both variables now, so that a service refuses to start on a bad
// value instead of failing its first request.
void load_limits();
// One setting's value: `text` (nullptr when unset) read as above, times
// `scale`, saturated to the int64 range.
int64_t _limit_value(const char* text, int64_t def, int64_t scale);

// The facts of one stored object: the sidecar's JSON object, or the
// synthesized five-member mapping of an object whose sidecar is unreadable.
using Meta = Json;

// The memo entry of one key: the container file's identity when the reader
// was opened, the reader, and its column names.
struct FileStamp {
  uint64_t dev = 0, ino = 0;
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
using ReaderPtr = std::shared_ptr<const reader::QV7Reader>;
using ColumnNames = std::optional<std::vector<std::string>>;
struct ReaderEntry {
  FileStamp stamp;
  ReaderPtr reader;
  ColumnNames names;
};

class CloudStore {
 public:
  // Makes `root` absolute (against the current directory) and lexically
  // normal, and creates it with every missing parent. IOError when it cannot
  // be created.
  explicit CloudStore(const std::string& root);
  CloudStore(const CloudStore&) = delete;
  CloudStore& operator=(const CloudStore&) = delete;

  // The absolute path of the file that holds `key` with `suffix`.
  // ValueError "invalid key" for a key that is empty after stripping its
  // leading and trailing "/", has a ".." segment, holds "\", ":", a control
  // byte or text that is not UTF-8, or would lie outside the root.
  std::string _path(std::string_view key, std::string_view suffix = QV7_SUFFIX) const;

  // Every stored key that starts with `prefix`, in code-point order. Walks
  // the whole tree (not entering symbolic links to directories); unreadable
  // directories contribute nothing.
  std::vector<std::string> list_keys(std::string_view prefix = "") const;

  // Removes the object's container and sidecar; true when the container was
  // removed. Never fails for a missing object or an invalid key. Drops the
  // key's memo entry.
  bool delete_object(const std::string& key);

  // Stores `data` under `key` as a verified container and returns the meta
  // mapping written to the sidecar. ValueError "invalid key"; RuntimeError
  // "verify_failed" when the decoded container does not give `data` back
  // (also when the pipeline refuses its own output); every other error of
  // the pipeline and the file system passes up. Nothing under the root
  // changes on failure.
  Meta put(const std::string& key, std::string_view data,
           const std::string& content_type = "application/octet-stream");

  // The exact bytes stored under `key`; nullopt when it has no container
  // file. ValueError "invalid key"; decoding errors (QV7Error) pass up.
  std::optional<std::string> get(const std::string& key);

  // The sidecar's object, or the synthesized facts when the sidecar is
  // missing or unreadable (not JSON, not an object), or nullopt when there
  // is no container either. ValueError "invalid key".
  std::optional<Meta> meta(const std::string& key);

  // The open reader of a queryable object and its column names, shared by
  // every caller while the container file is unchanged; {nullptr, nullopt}
  // when the object has no container or it is not queryable.
  std::pair<ReaderPtr, ColumnNames> reader_for(const std::string& key);

  // Adds to counters under `_lock` (each name one of the ten keys).
  void add_stats(std::initializer_list<std::pair<std::string_view, int64_t>> adds);
  // A copy of the counters, taken under `_lock`.
  OrderedMap<std::string, int64_t> stats_snapshot() const;

  const std::string root;  // absolute, lexically normal
  mutable std::mutex _lock;
  std::unordered_map<std::string, ReaderEntry> _readers;  // key as passed -> entry
  // puts, gets, deletes, sql, orig_bytes_in, stored_bytes, bytes_served,
  // sql_bytes_read, sql_block_bytes, sql_rows: only ever added to.
  OrderedMap<std::string, int64_t> stats;
  const double t0;  // construction time, seconds since the epoch

 private:
  // The SHA-256 of `data` as 64 lowercase hexadecimal digits.
  static std::string hex_digest(std::string_view data);
};

// The sidecar text of a meta mapping: one line, ", " and ": " separators,
// every character outside space..tilde escaped, no final newline.
std::string meta_text(const Meta& m);

// orig / max(stored, 1), rounded to 3 decimal places, ties to even.
double ratio_of(uint64_t orig, uint64_t stored);

}  // namespace qv7::cloud
