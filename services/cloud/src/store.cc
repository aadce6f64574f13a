/*
 * Keeps objects as compressed container files below one root directory, each with a JSON sidecar
 * of facts beside it. A key reaches the disk through _path, which turns it into a file name or
 * refuses it. put builds and verifies a container in a private work directory before moving it
 * into place, and get decompresses through such a directory as well. reader_for hands out readers
 * for queries, cached by key and reused while the file's stamp is unchanged. The cache and the
 * counters share _lock, which is not held during file work. Two limits are read from the
 * environment once per process.
 */
#include "qv7/cloud/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/common/numparse.h"
#include "qv7/common/text.h"
#include "qv7/container/autoselect.h"
#include "qv7/container/constants.h"
#include "qv7/container/integrity.h"
#include "qv7/container/pipeline.h"
#include "qv7/reader/qv7reader.h"

namespace qv7::cloud {

namespace fs = std::filesystem;

namespace {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---- Limits ------------------------------------------------------------------

struct Limit {
  bool ok = false;
  int64_t value = 0;
  std::string error;
};

// Keeps a failure as text because an exception leaving a static's initialiser would leave it
// uninitialised, and the next call would run it again. take throws the kept message at each use
// instead.
Limit read_limit(const char* name, int64_t def, int64_t scale) {
  Limit out;
  try {
    out.value = _limit_value(std::getenv(name), def, scale);
    out.ok = true;
  } catch (const ValueError& e) {
    out.error = e.what();
  }
  return out;
}

const Limit& put_limit() {
  // The setting is in units of 1048576 bytes, so the default 512 becomes 536870912. Changing the
  // variable after the first use has no effect.
  static const Limit l = read_limit("QV7_CLOUD_MAX_PUT_MB", 512, 1048576);
  return l;
}
const Limit& rows_limit() {
  static const Limit l = read_limit("QV7_CLOUD_MAX_ROWS", 100000, 1);
  return l;
}
int64_t take(const Limit& l) {
  if (!l.ok) throw ValueError(l.error);
  return l.value;
}

// ---- Paths -------------------------------------------------------------------

// posixpath.normpath of an absolute path: empty and "." components dropped,
// ".." removes the component before it (never the root).
std::string normalise_absolute(std::string_view p) {
  // The components are views into `p`, which must outlive them. For /a/./b//../c the list holds a,
  // then a and b, then a again after the "..", and the result is /a/c.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(c);
    }
    i = j + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (auto c : parts) {
    out += '/';
    out += c;
  }
  return out;
}

// Works on the text alone and does not resolve links; the file system is asked only for the
// current directory, when `p` is relative.
std::string absolute_normal(const std::string& p) {
  if (!p.empty() && p[0] == '/') return normalise_absolute(p);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) throw IOError(errno_message(ec.value(), "."));
  return normalise_absolute(cwd.string() + "/" + p);
}

// Whether `root` is, by whole components, a leading path of `p`.
bool under_root(const std::string& p, const std::string& root) {
  // The root "/" already ends in the slash that the general test looks for, hence its own case.
  // With root /data, /data/x passes but /database does not, as its character at index 5 is b.
  if (root == "/") return !p.empty() && p[0] == '/';
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

// ---- Work directories --------------------------------------------------------

// A fresh private directory in the system's temporary directory, removed
// with its contents when the object dies (errors ignored).
class WorkDir {
 public:
  explicit WorkDir(const std::string& prefix) {
    std::string tmpl = system_temp_dir() + "/" + prefix + "XXXXXX";
    // mkdtemp writes the final name into the buffer, so path_ is set only afterwards. On failure
    // the constructor throws, the destructor does not run and nothing is removed.
    if (!::mkdtemp(tmpl.data())) throw IOError(errno_message(errno, tmpl));
    path_ = tmpl;
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_new_file(const std::string& path, std::string_view data) {
  // O_EXCL makes an existing entry an error, so no earlier file is overwritten, and mode 0600
  // keeps the data to the owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw IOError(errno_message(errno, path));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause of the failed write is saved first.
      int e = errno;
      ::close(fd);
      throw IOError(errno_message(e, path));
    }
    // write may accept fewer bytes than offered; the loop goes on from the first byte not yet
    // written.
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw IOError(errno_message(errno, path));
}

bool is_regular_file(const std::string& path, struct stat* st_out = nullptr) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st_out) *st_out = st;
  return true;
}

// Writes `data` beside `target` and renames it over whatever entry sits
// there (a link is replaced, not followed).
void replace_file(const std::string& target, std::string_view data) {
  AtomicOutput out(target, AtomicOutput::Placement::kReplaceEntry);
  out.write(data);
  out.commit();
}

// Moves the finished container into place in one rename; across file
// systems through a temporary file in the destination directory.
void move_into_place(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  // Only a move across file systems takes the copying route, which holds the whole container in
  // memory. `from` then stays where it is, for its work directory to clear away.
  if (errno != EXDEV) throw IOError(errno_message(errno, to));
  replace_file(to, read_file(from));
}

// The pipeline asks to end a command with a status; inside the store that
// is an ordinary error: the gate's refusal (2) is a failed verification,
// anything else (standard output gone) an I/O failure.
[[noreturn]] void rethrow_exit(const ExitRequest& e) {
  if (e.status == 2) throw RuntimeError("verify_failed");
  throw IOError("the container library ended the operation with status " + std::to_string(e.status));
}

// The SHA-256 of a file's bytes, read in pieces (the decoded copy of a
// large object is never held in memory beside the body).
std::string file_hex_digest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IOError(errno_message(errno, path));
  Sha256 h;
  std::string buf(1 << 20, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw IOError(errno_message(e, path));
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return to_hex(h.digest(), "", false);
}

FileStamp stamp_of(const struct stat& st) {
  FileStamp s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  // The cast comes before the multiplication so that it is done in 64 bits: 2 seconds and 5
  // nanoseconds give 2000000005.
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = static_cast<uint64_t>(st.st_size);
  return s;
}

}  // namespace

// A missing variable (null `text`) gives the default, text that is no integer throws, and an
// integer too long for int64 saturates by its sign. The scale is applied to the default too.
int64_t _limit_value(const char* text, int64_t def, int64_t scale) {
  int64_t v = def;
  if (text) {
    if (auto p = parse_py_int(text)) {
      v = *p;
    } else {
      // Too long for int64, or no integer at all.
      std::string t = py_strip_utf8(text);
      const bool neg = !t.empty() && t[0] == '-';
      if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.erase(0, 1);
      bool digits_only = !t.empty() && is_ascii_digit(t.front()) && is_ascii_digit(t.back());
      for (size_t i = 0; digits_only && i < t.size(); ++i) {
        if (is_ascii_digit(t[i])) continue;
        // The neighbours exist because the first and last characters were found to be digits. An
        // underscore must stand between two digits: 1_000 passes, 1__000 does not.
        if (t[i] == '_' && is_ascii_digit(t[i + 1]) && is_ascii_digit(t[i - 1])) continue;
        digits_only = false;
      }
      if (!digits_only) throw ValueError("invalid literal for int() with base 10: " + repr_str(text));
      v = neg ? INT64_MIN : INT64_MAX;
    }
  }
  // The product of two int64 values fits in 128 bits, so it can be formed first and clamped
  // afterwards.
  __int128 scaled = static_cast<__int128>(v) * scale;
  if (scaled > INT64_MAX) scaled = INT64_MAX;
  if (scaled < INT64_MIN) scaled = INT64_MIN;
  return static_cast<int64_t>(scaled);
}

int64_t max_put_body() { return take(put_limit()); }
int64_t max_sql_rows() { return take(rows_limit()); }
// Reading both limits makes a malformed setting surface here as a ValueError instead of at the
// first call that needs the limit.
void load_limits() {
  max_put_body();
  max_sql_rows();
}

// ---- CloudStore --------------------------------------------------------------

CloudStore::CloudStore(const std::string& root_in) : root(absolute_normal(root_in)), t0(now_seconds()) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw IOError(errno_message(ec.value(), root));
  if (!fs::is_directory(root, ec)) throw IOError(errno_message(EEXIST, root));
  // Creating the counters up front lets a snapshot list them at 0 before anything has been
  // counted.
  for (const char* k : {"puts", "gets", "deletes", "sql", "orig_bytes_in", "stored_bytes", "bytes_served",
                        "sql_bytes_read", "sql_block_bytes", "sql_rows"})
    stats.set(k, 0);
}

// Maps a key to its file by dropping outer and repeated slashes and joining the rest to the root:
// with root /data, the key /a//b/ gives /data/a/b plus the suffix. A refused key throws
// ValueError.
std::string CloudStore::_path(std::string_view key, std::string_view suffix) const {
  // Control bytes (NUL above all: the file system would cut the name there)
  // and text that is not UTF-8 never name an object.
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7F) throw ValueError("invalid key");
  if (!utf8_valid(key)) throw ValueError("invalid key");
  size_t b = key.find_first_not_of('/');
  if (b == std::string_view::npos) throw ValueError("invalid key");
  size_t e = key.find_last_not_of('/');
  std::string_view k = key.substr(b, e - b + 1);
  std::string joined = root;
  size_t i = 0;
  bool any = false;
  while (i <= k.size()) {
    size_t j = k.find('/', i);
    if (j == std::string_view::npos) j = k.size();
    std::string_view seg = k.substr(i, j - i);
    // A ".." is refused outright, even where it would stay below the root, as in a/../b.
    if (seg == "..") throw ValueError("invalid key");
    if (!seg.empty()) {
      if (!joined.empty() && joined.back() != '/') joined += '/';
      joined += seg;
      any = true;
    }
    i = j + 1;
  }
  if (!any || k.find('\\') != std::string_view::npos || k.find(':') != std::string_view::npos)
    throw ValueError("invalid key");
  joined += suffix;
  std::string result = normalise_absolute(joined);
  // The test is made on the normalised path with its suffix, the very string that callers go on to
  // open.
  if (!under_root(result, root)) throw ValueError("invalid key");
  return result;
}

std::vector<std::string> CloudStore::list_keys(std::string_view prefix) const {
  std::vector<std::string> keys;
  // (absolute directory, its path relative to the root)
  std::vector<std::pair<std::string, std::string>> todo{{root, ""}};
  while (!todo.empty()) {
    // The entry is moved out before the pop, since the loop below appends to the same vector and
    // may reallocate it.
    auto [dir, rel] = std::move(todo.back());
    todo.pop_back();
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened is passed over, so the listing may be partial without an
    // error.
    if (!d) continue;
    while (struct dirent* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      std::string full = dir == "/" ? "/" + name : dir + "/" + name;
      std::string rel_name = rel.empty() ? name : rel + "/" + name;
      struct stat lst;
      if (::lstat(full.c_str(), &lst) != 0) continue;
      if (S_ISDIR(lst.st_mode)) {
        todo.emplace_back(full, rel_name);
        continue;
      }
      // A link counts as what it points to (a broken one as a file), and a
      // link to a directory is not entered.
      struct stat st;
      if (S_ISLNK(lst.st_mode) && ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (name.size() >= QV7_SUFFIX.size() && name.compare(name.size() - QV7_SUFFIX.size(), QV7_SUFFIX.size(),
                                                           QV7_SUFFIX) == 0)
        keys.push_back(rel_name.substr(0, rel_name.size() - QV7_SUFFIX.size()));
    }
    ::closedir(d);
  }
  std::vector<std::string> out;
  // The prefix is compared as plain text, not by path components: log matches both logs/a and
  // log.txt.
  for (auto& k : keys)
    if (k.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(k));
  std::sort(out.begin(), out.end());
  return out;
}

// Returns true only if the container itself was removed; a sidecar deleted on its own does not
// count. An invalid key gives false rather than an exception.
bool CloudStore::delete_object(const std::string& key) {
  bool removed = false;
  for (std::string_view suffix : {QV7_SUFFIX, META_SUFFIX}) {
    std::string p;
    try {
      p = _path(key, suffix);
    } catch (const ValueError&) {
      continue;
    }
    if (::unlink(p.c_str()) == 0 && suffix == QV7_SUFFIX) removed = true;
  }
  std::lock_guard<std::mutex> g(_lock);
  _readers.erase(key);
  if (removed) stats["deletes"] += 1;
  return removed;
}

std::string CloudStore::hex_digest(std::string_view data) { return to_hex(sha256(data), "", false); }

// Nothing below the root is touched until the new container has been unpacked and its digest
// matched, so a failure before that leaves an earlier object as it was. The work directory is
// cleared on every way out, exceptions included.
Meta CloudStore::put(const std::string& key, std::string_view data, const std::string& content_type) {
  const std::string path = _path(key);
  WorkDir work("qv7cloud");
  const std::string in = work.file("in"), out = work.file("out.qv7"), chk = work.file("chk");
  write_new_file(in, data);
  const uint64_t orig_bytes = data.size();
  const std::string digest = hex_digest(data);

  AutoChoice choice;
  try {
    choice = auto_select(in, "query");
    CompressOptions opt;
    opt.preset = 9;
    // A missing or empty delimiter from the selection falls back to a comma.
    opt.delimiter = choice.delimiter && !choice.delimiter->empty() ? *choice.delimiter : ",";
    opt.quote_aware = false;
    opt.backend = B_XZ;
    opt.keep_queryable = true;
    opt.quiet = true;
    compress(choice.codec, in, out, opt);
  } catch (const ExitRequest& e) {
    rethrow_exit(e);
  }
  const uint64_t compressed_bytes = file_size(out);
  try {
    decompress(out, chk);
  } catch (const ExitRequest& e) {
    rethrow_exit(e);
  }
  // Compares the unpacked copy with the digest of the caller's bytes, not of the temporary input
  // file, so a fault in writing that file is caught too.
  if (file_hex_digest(chk) != digest) throw RuntimeError("verify_failed");

  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) throw IOError(errno_message(ec.value(), fs::path(path).parent_path().string()));
  move_into_place(out, path);

  Meta m = Json::object();
  m["key"] = key;
  m["content_type"] = content_type;
  m["orig_bytes"] = orig_bytes;
  m["compressed_bytes"] = compressed_bytes;
  m["ratio"] = ratio_of(orig_bytes, compressed_bytes);
  m["sha256"] = digest;
  m["codec"] = choice.codec;
  m["ts"] = static_cast<int64_t>(std::time(nullptr));
  // The sidecar follows the container, in a separate step: between the two, a reader can meet the
  // new container with the old facts or none.
  replace_file(_path(key, META_SUFFIX), meta_text(m));

  std::lock_guard<std::mutex> g(_lock);
  stats["puts"] += 1;
  stats["orig_bytes_in"] += static_cast<int64_t>(orig_bytes);
  stats["stored_bytes"] += static_cast<int64_t>(compressed_bytes);
  // Dropped only after the new file is in place. A reader already handed out lives on through its
  // shared pointer.
  _readers.erase(key);
  return m;
}

std::optional<std::string> CloudStore::get(const std::string& key) {
  const std::string path = _path(key);
  if (!is_regular_file(path)) return std::nullopt;
  WorkDir work("qv7cloudr");
  const std::string out = work.file("out");
  try {
    decompress(path, out);
  } catch (const ExitRequest& e) {
    rethrow_exit(e);
  }
  return read_file(out);
}

// Answers from the sidecar if it parses as an object. Otherwise the facts are worked out from the
// container, which costs a full decompression and yields no codec, ratio or ts.
std::optional<Meta> CloudStore::meta(const std::string& key) {
  // An invalid key also ends in the ValueError handler here, but the second _path call below
  // throws it again, so the caller still sees it.
  try {
    std::string text = read_file(_path(key, META_SUFFIX));
    Json v = Json::parse(text);
    // Only an object can be the facts of an object; anything else counts as
    // an unreadable sidecar.
    if (v.is_object()) return v;
  } catch (const IOError&) {
  } catch (const ValueError&) {
  } catch (const Json::exception&) {
  }
  const std::string path = _path(key);
  if (!is_regular_file(path)) return std::nullopt;
  std::optional<std::string> data = get(key);
  if (!data) return std::nullopt;  // removed meanwhile
  Meta m = Json::object();
  m["key"] = key;
  m["content_type"] = "application/octet-stream";
  m["orig_bytes"] = static_cast<uint64_t>(data->size());
  struct stat st;
  m["compressed_bytes"] = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : uint64_t{0};
  m["sha256"] = hex_digest(*data);
  return m;
}

// Gives a null reader both for an absent object and for one that is not queryable; run_sql reports
// the two with one message. Other errors in opening the file reach the caller.
std::pair<ReaderPtr, ColumnNames> CloudStore::reader_for(const std::string& key) {
  const std::string path = _path(key);
  struct stat st;
  if (!is_regular_file(path, &st)) return {nullptr, std::nullopt};
  // The stamp is taken before the file is opened: a container replaced in
  // between is then remembered under the older stamp and opened again at
  // the next call, never the other way round.
  const FileStamp stamp = stamp_of(st);
  {
    std::lock_guard<std::mutex> g(_lock);
    if (auto it = _readers.find(key); it != _readers.end() && it->second.stamp == stamp)
      return {it->second.reader, it->second.names};
  }
  ReaderPtr r;
  try {
    // Opened without the lock so that a slow file does not hold up other keys. Two threads may
    // open the same container at once; the later one's entry stays in the cache, and both readers
    // remain valid.
    r = std::make_shared<const reader::QV7Reader>(path);
  } catch (const NotQueryable&) {
    return {nullptr, std::nullopt};
  }
  ColumnNames names = r->column_names();
  std::lock_guard<std::mutex> g(_lock);
  _readers[key] = ReaderEntry{stamp, r, names};
  return {r, names};
}

void CloudStore::add_stats(std::initializer_list<std::pair<std::string_view, int64_t>> adds) {
  // One lock covers the whole list, so a snapshot never shows a query counted without its rows and
  // bytes.
  std::lock_guard<std::mutex> g(_lock);
  for (const auto& [k, v] : adds) stats[std::string(k)] += v;
}

OrderedMap<std::string, int64_t> CloudStore::stats_snapshot() const {
  std::lock_guard<std::mutex> g(_lock);
  return stats;
}

std::string meta_text(const Meta& m) { return json_dumps(m); }

double ratio_of(uint64_t orig, uint64_t stored) {
  // A stored size of 0 is taken as 1 to avoid dividing by zero.
  const double q = static_cast<double>(orig) / static_cast<double>(stored > 1 ? stored : 1);
  if (!std::isfinite(q)) return q;
  // Rounds by way of decimal text: 1000 over 300 is printed as 3.333 and read back as that double.
  return std::strtod(fixed(q, 3).c_str(), nullptr);
}

}  // namespace qv7::cloud
