/*
 * Turns a key into bytes by stamping its source, deriving a cache name from that stamp, and then
 * trying memory, disk and finally a fresh rendering or read. Since the name covers the source's
 * size and modification time, no step invalidates old results: a changed source simply asks for
 * another name, and the old disk file waits for eviction. The mutex guards the memory cache and
 * the counters but is not held during file work, so two threads may make the same result at once;
 * each renames a complete file into place.
 */
#include "qv7/iceberg_portal/gateway.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/common/workdir.h"

#ifdef QV7_HAVE_PARQUET_BRIDGE
#include "qv7/parquet_bridge/bridge.h"
#endif

namespace qv7::iceberg {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& path) { throw IOError(errno_message(err, path)); }

// The seconds are widened before the multiplication so that the product is formed in 64 bits: 2 s
// and 5 ns give 2000000005.
int64_t mtime_ns(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// `p` made absolute against the working directory, with ".", "..", repeated
// and trailing separators removed lexically (links are not resolved).
std::string absolute_normal(const std::string& p) {
  std::string full = (!p.empty() && p[0] == '/') ? p : current_dir() + "/" + p;
  std::vector<std::string> parts;
  size_t i = 0;
  // Empty parts come from repeated or trailing separators and are dropped, so "/a//b/../c/" yields
  // the parts a and c and the result "/a/c". The last part ends at full.size(), which puts i one
  // past it and ends the loop.
  while (i <= full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    const std::string part = full.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // At the top there is nothing to remove, so "/../a" becomes "/a", as the kernel resolves it.
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// mkdir -p; the last component gets `mode`.
void make_dirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw_errno(EEXIST, path);
    return;
  }
  const std::string parent = dir_name(path);
  if (!parent.empty() && parent != path && parent != "/" && parent != ".") make_dirs(parent, 0777);
  // Another process may create the directory after the first stat, so EEXIST is no failure here.
  // The stat that follows decides whether what now exists is a directory.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw_errno(errno, path);
  if (::stat(path.c_str(), &st) != 0) throw_errno(errno, path);
  if (!S_ISDIR(st.st_mode)) throw_errno(ENOTDIR, path);
}

// The shared default directory must be the caller's own: a directory (not a
// link) owned by this user that no one else may enter, so that nobody else
// can plant results in it or links under its temporary names.
void make_private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw_errno(errno, path);
  struct stat st;
  // lstat describes a link itself rather than its target, so a link to a directory fails the next
  // test. Type and owner are tested before chmod, which would follow a link.
  if (::lstat(path.c_str(), &st) != 0) throw_errno(errno, path);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw IOError("cache directory is not a directory owned by this user: " + path);
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) throw_errno(errno, path);
}

// The cache's own file names: 40 lower-case hexadecimal digits, ".parquet".
bool is_cache_name(std::string_view name) {
  // 40 digits and the 8 characters of ".parquet" make 48; the length test also keeps substr(40)
  // within the name.
  if (name.size() != 48 || name.substr(40) != ".parquet") return false;
  for (size_t i = 0; i < 40; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A whole cache file, or nullopt when it is not there (any more): another
// thread's eviction may remove it between the test and the read.
std::optional<std::string> read_cache_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno(errno, path);
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_errno(errno, path);
  if (!S_ISREG(st.st_mode)) throw_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
  // The size from fstat is a first guess, not a limit. Once that many bytes are in place, reads go
  // through the extra buffer until one returns 0, so a file that grew is read to its end; one that
  // shrank is cut to the bytes received by the final resize.
  std::string out(size_t(st.st_size), '\0');
  size_t got = 0;
  char extra[4096];
  for (;;) {
    const bool in_place = got < out.size();
    const ssize_t n = in_place ? ::read(fd, out.data() + got, out.size() - got) : ::read(fd, extra, sizeof extra);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, path);
    }
    if (n == 0) break;
    if (!in_place) out.append(extra, size_t(n));
    got += size_t(n);
  }
  out.resize(got);
  return out;
}

// Uses lstat, so a dangling link counts as existing. In stamp_of the stat that follows then
// throws, and a broken link is reported instead of being taken for a missing source.
bool entry_exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string sha1_hex(std::string_view data) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return to_hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d), "", false);
}

// Parquet rendering of a container's table, written to `out`.
void render_parquet(const std::string& container_path, const std::string& out) {
#ifdef QV7_HAVE_PARQUET_BRIDGE
  parquet_bridge::write_parquet(parquet_bridge::from_qv7_table(container_path), out);
#else
  (void)out;
  // In a build without the bridge, plain files can still be served, but a container whose result
  // is not already cached ends here.
  throw NotImplementedError("Parquet from containers is not available in this build (no DuckDB): " +
                            container_path);
#endif
}

}  // namespace

std::string default_cache_dir() {
  return system_temp_dir() + "/qv7_coldtier_cache-" + std::to_string(::geteuid());
}

ColdTierGateway::ColdTierGateway(const std::string& root, const GatewayOptions& options)
    : root_(absolute_normal(root)), host_(options.host), port_(options.port) {
  if (options.max_cache_mb < 0) throw ValueError("max_cache_mb must not be negative");
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const uint64_t mb = uint64_t(options.max_cache_mb);
  // The division tests for overflow before multiplying: 2048 gives 2147483648 bytes, while 2^44 or
  // more would not fit in 64 bits and becomes the largest value.
  max_cache_ = mb > std::numeric_limits<uint64_t>::max() / kMiB ? std::numeric_limits<uint64_t>::max() : mb * kMiB;
  max_mem_ = max_cache_;
  if (options.cache_dir && !options.cache_dir->empty()) {
    cache_dir_ = *options.cache_dir;
    make_dirs(cache_dir_, 0700);
  } else {
    cache_dir_ = default_cache_dir();
    make_dirs(system_temp_dir(), 0777);
    make_private_dir(cache_dir_);
  }
}

ColdTierGateway::~ColdTierGateway() = default;

uint64_t ColdTierGateway::hits() const {
  std::lock_guard<std::mutex> g(lock_);
  return hits_;
}
uint64_t ColdTierGateway::misses() const {
  std::lock_guard<std::mutex> g(lock_);
  return misses_;
}
uint64_t ColdTierGateway::mem_bytes() const {
  std::lock_guard<std::mutex> g(lock_);
  return mem_bytes_;
}
size_t ColdTierGateway::mem_entries() const {
  std::lock_guard<std::mutex> g(lock_);
  return mem_.size();
}

std::string ColdTierGateway::_cache_path(const std::string& key, const SourceStamp& s) const {
  // NUL cannot occur in a path, so the fields cannot run into each other.
  std::string id = "qv7-coldtier";
  id += '\0' + root_ + '\0' + key + '\0' + (s.container ? "container" : "plain");
  id += '\0' + std::to_string(s.size) + '\0' + std::to_string(s.mtime_ns);
  // Appending these fields only when a sidecar exists means that adding, changing the size of or
  // removing one gives the container a new cache name.
  if (s.has_sidecar) id += '\0' + std::to_string(s.sidecar_size) + '\0' + std::to_string(s.sidecar_mtime_ns);
  return cache_dir_ + "/" + sha1_hex(id) + ".parquet";
}

std::optional<SourceStamp> ColdTierGateway::stamp_of(const std::string& key, std::string* container_path,
                                                     std::string* plain_path) const {
  // No file name holds a NUL: such a key names nothing.
  if (key.find('\0') != std::string::npos) return std::nullopt;
  *plain_path = root_ + "/" + key;
  *container_path = *plain_path + std::string(QV7_SUFFIX);
  SourceStamp s;
  struct stat st;
  // The container wins when both sources exist, so a plain file beside it is not looked at.
  if (entry_exists(*container_path)) {
    s.container = true;
    if (::stat(container_path->c_str(), &st) != 0) throw_errno(errno, *container_path);
    const std::string sidecar = *container_path + ".schema.json";
    struct stat sc;
    // A sidecar that cannot be examined is treated as absent, not as an error.
    if (::stat(sidecar.c_str(), &sc) == 0) {
      s.has_sidecar = true;
      s.sidecar_size = uint64_t(sc.st_size);
      s.sidecar_mtime_ns = mtime_ns(sc);
    }
  } else if (entry_exists(*plain_path)) {
    if (::stat(plain_path->c_str(), &st) != 0) throw_errno(errno, *plain_path);
  } else {
    return std::nullopt;
  }
  s.size = uint64_t(st.st_size);
  s.mtime_ns = mtime_ns(st);
  return s;
}

Bytes ColdTierGateway::mem_get(const std::string& key, const std::string& cache_name) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = mem_.find(key);
  // An entry for the same key but another cache name was made from a different version of the
  // source. It counts as a miss and stays until _mem_put replaces it.
  if (it == mem_.end() || it->second->cache_name != cache_name) return nullptr;
  ++hits_;
  // Moves the node to the most recently used end without copying it; splice keeps the iterator
  // stored in mem_ valid.
  mem_order_.splice(mem_order_.end(), mem_order_, it->second);
  return it->second->bytes;
}

// Holds at most one version per key, and mem_bytes_ stays the sum of the listed sizes. With a
// bound of 100 and entries of 60 and 30, adding 50 makes 140; dropping the 60 leaves 80. An entry
// of 150 pushes out the others and stays alone above the bound.
void ColdTierGateway::_mem_put(const std::string& key, const std::string& cache_name, Bytes buf) {
  if (auto it = mem_.find(key); it != mem_.end()) {
    mem_bytes_ -= it->second->bytes->size();
    mem_order_.erase(it->second);
    mem_.erase(it);
  }
  mem_bytes_ += buf->size();
  mem_order_.push_back(MemEntry{key, cache_name, std::move(buf)});
  mem_[key] = std::prev(mem_order_.end());
  while (mem_bytes_ > max_mem_ && mem_.size() > 1) {
    const MemEntry& oldest = mem_order_.front();
    mem_bytes_ -= oldest.bytes->size();
    // The key is a reference into the list node, so the map entry must go before pop_front
    // destroys that node. Callers that still share the bytes keep them alive.
    mem_.erase(oldest.key);
    mem_order_.pop_front();
  }
}

Bytes ColdTierGateway::make_result(const SourceStamp& stamp, const std::string& container_path,
                                   const std::string& plain_path, const std::string& cache_path) {
  // Each writer has a temporary file of its own, created exclusively; only
  // a complete file is renamed into place.
  TempFile tmp(".tmp", cache_dir_);
  std::string bytes;
  if (stamp.container) {
    tmp.close();
    render_parquet(container_path, tmp.path());
    // Read back before the rename: under its final name the file could already be evicted by
    // another thread.
    auto read = read_cache_file(tmp.path());
    if (!read) throw_errno(ENOENT, tmp.path());
    bytes = std::move(*read);
  } else {
    bytes = read_file(plain_path);
    tmp.write(bytes);
    tmp.close();
  }
  // The temporary file lies in the cache directory itself, so the rename stays within one
  // directory and replaces an existing result of the same name in one step.
  if (::rename(tmp.path().c_str(), cache_path.c_str()) != 0) throw_errno(errno, cache_path);
  tmp.release();
  return std::make_shared<const std::string>(std::move(bytes));
}

Bytes ColdTierGateway::_materialize(const std::string& key) {
  std::string container_path, plain_path;
  const std::optional<SourceStamp> stamp = stamp_of(key, &container_path, &plain_path);
  if (!stamp) return nullptr;
  const std::string cache_path = _cache_path(key, *stamp);
  const std::string cache_name = base_name(cache_path);

  if (Bytes b = mem_get(key, cache_name)) return b;

  if (entry_exists(cache_path)) {
    // If the file vanished since the test, control falls through and the result is made anew.
    // Otherwise its modification time is set to now, which moves it to the back of the eviction
    // order. A memory hit returns earlier and leaves that time alone.
    if (auto disk = read_cache_file(cache_path)) {
      ::utimensat(AT_FDCWD, cache_path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
      Bytes b = std::make_shared<const std::string>(std::move(*disk));
      std::lock_guard<std::mutex> g(lock_);
      ++hits_;
      _mem_put(key, cache_name, b);
      return b;
    }
  }

  // Runs without the lock so that a slow conversion does not hold up other keys. A failure leaves
  // by exception before the miss is counted or anything enters memory.
  Bytes b = make_result(*stamp, container_path, plain_path, cache_path);
  {
    std::lock_guard<std::mutex> g(lock_);
    ++misses_;
    _mem_put(key, cache_name, b);
  }
  _evict_if_needed();
  return b;
}

// Runs after a miss, without the lock. Unlike the memory cache it does not spare the newest file:
// a result larger than max_cache_ may be deleted at once, yet the caller already holds its bytes.
void ColdTierGateway::_evict_if_needed() {
  struct Entry {
    int64_t mtime;
    uint64_t size;
    std::string path;
  };
  std::vector<Entry> files;
  DIR* d = ::opendir(cache_dir_.c_str());
  if (!d) throw_errno(errno, cache_dir_);
  while (const dirent* e = ::readdir(d)) {
    if (!is_cache_name(e->d_name)) continue;
    const std::string p = cache_dir_ + "/" + e->d_name;
    struct stat st;
    // A file another pass removed meanwhile is simply not counted.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back(Entry{mtime_ns(st), uint64_t(st.st_size), p});
  }
  ::closedir(d);
  uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  for (const auto& f : files) {
    // With a bound of 100 and sizes 40, 50 and 30 from oldest to newest, removing the 40 brings
    // 120 down to 80 and the pass ends. A file that cannot be removed still counts, so the next
    // oldest is tried.
    if (total <= max_cache_) break;
    if (::unlink(f.path.c_str()) == 0) total -= f.size;
  }
}

}  // namespace qv7::iceberg
