/*
 * Keeps a table as a directory of segment files plus one JSON manifest, and changes it in a fixed
 * order: take an id, write the segment file, update the segment list and event log in memory, then
 * save the manifest. Scans get their file list from the current segment list or from a replay of
 * the event log, and hand it to a catalog. Appending encodes in a child process; compaction
 * encodes here, compares the decoded result and deletes the merged files only after the save. The
 * manifest member is the state these operations share.
 */
#include "qv7/table/table.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/common/numparse.h"
#include "qv7/container/integrity.h"
#include "qv7/container/pipeline.h"
#include "qv7/container/query.h"
#include "qv7/reader/catalog.h"

extern char** environ;

namespace qv7::table {

namespace {

// One hook for the whole process, shared by every table object and read without a lock, so it has
// to be set before a change starts.
StepHook g_step_hook = nullptr;

void step(const char* name) {
  if (g_step_hook) g_step_hook(name);
}

// An empty directory gives the bare name, which then resolves against the working directory; a
// trailing slash is not doubled.
std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Returns a reference into `obj`, valid only until that object is changed. A wrong shape is
// TypeError and an absent key KeyError, so a damaged manifest raises this program's own errors.
const Json& member(const Json& obj, const char* key) {
  if (!obj.is_object()) throw TypeError("manifest entry is not an object");
  auto it = obj.find(key);
  if (it == obj.end()) throw KeyError(key);
  return *it;
}

const std::string& text_member(const Json& obj, const char* key) {
  const Json& v = member(obj, key);
  if (!v.is_string()) throw TypeError(std::string("'") + key + "' is not a text");
  return v.get_ref<const std::string&>();
}

int64_t int_member(const Json& obj, const char* key) {
  const Json& v = member(obj, key);
  if (!v.is_number_integer()) throw TypeError(std::string("'") + key + "' is not an integer");
  return v.get<int64_t>();
}

// The events list, or an empty one when the manifest has none.
const Json& events_of(const Json& manifest) {
  // Static because the function returns a reference, which must outlive the call.
  static const Json kEmpty = Json::array();
  if (!manifest.is_object()) return kEmpty;
  auto it = manifest.find("events");
  if (it == manifest.end() || it->is_null()) return kEmpty;
  return *it;
}

// Closes the descriptor only on failure; after a success it still belongs to the caller. errno is
// saved first because close may overwrite it.
void sync_fd(int fd, const std::string& path) {
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    throw IOError(errno_message(err, path));
  }
}

// On POSIX systems a rename is sure to survive a crash only once the directory itself is synced.
void sync_directory(const std::string& dir) {
  const std::string d = dir.empty() ? "." : dir;
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw IOError(errno_message(errno, d));
  sync_fd(fd, d);
  ::close(fd);
}

// The id written in a segment file name, when the name is one.
std::optional<int64_t> id_of_file_name(std::string_view name) {
  // Eight is the length of the prefix plus the suffix: `seg_000012.qv7` has 14 characters, which
  // leaves the six of `000012` to parse.
  if (name.size() < 8 || name.substr(0, 4) != "seg_" || name.substr(name.size() - 4) != ".qv7") return std::nullopt;
  return parse_py_int(name.substr(4, name.size() - 8));
}

struct ChildResult {
  int wait_status = 0;
  std::string out, err;
};

// Runs argv[0] with argv, standard output and error captured, standard
// input, working directory and environment inherited.
ChildResult run_child(const std::vector<std::string>& argv) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 on
  // descriptors 1 and 2 do not carry the flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw IOError(errno_message(errno, argv[0]));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw IOError(errno_message(err, argv[0]));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number instead of setting errno. The write ends are closed by
  // now, which the reading below relies on: the parent's own copies would hold back end of file
  // forever.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw IOError(errno_message(rc, argv[0]));
  }
  ChildResult res;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open_count = 2;
  char buf[65536];
  // Both pipes are read as data arrives. Reading one to its end first could deadlock, with the
  // child blocked on the other, full pipe while the parent waits for the first to close.
  while (open_count > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the finished pipe drops out while the other goes
        // on.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // Waiting comes after the pipes are drained, since a child still blocked on output would never
  // exit. It also reaps the child, so no zombie remains.
  while (::waitpid(pid, &res.wait_status, 0) < 0) {
    if (errno != EINTR) throw IOError(errno_message(errno, argv[0]));
  }
  return res;
}

// Copies the other statistics in their order, then adds the three file counts at the end under
// segment names. A missing count throws from at().
Json rename_scan_stats(const Json& catalog_stats) {
  Json out = Json::object();
  for (auto it = catalog_stats.begin(); it != catalog_stats.end(); ++it) {
    if (it.key() == "files_total" || it.key() == "files_skipped" || it.key() == "files_scanned") continue;
    out[it.key()] = it.value();
  }
  out["segments_total"] = catalog_stats.at("files_total");
  out["segments_skipped"] = catalog_stats.at("files_skipped");
  out["segments_scanned"] = catalog_stats.at("files_scanned");
  return out;
}

// Returns one piece more than there are separators, empty ones included: `a,,b` gives three pieces
// and an empty text gives one empty piece.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string strip(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

}  // namespace

void set_step_hook(StepHook hook) { g_step_hook = hook; }

std::string HERE() {
  Dl_info info{};
  // dladdr finds the loaded object that contains this very function, so the result does not depend
  // on the working directory or on how the program was started. canonical then resolves symbolic
  // links; if that fails, the absolute path is used.
  if (::dladdr(reinterpret_cast<void*>(&set_step_hook), &info) == 0 || !info.dli_fname)
    throw RuntimeError("cannot locate the table library");
  std::error_code ec;
  auto p = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) p = std::filesystem::absolute(info.dli_fname);
  return p.parent_path().string();
}

std::string qv7_program() {
  const std::string here = HERE();
  const std::string beside = here + "/qv7";
  struct stat st;
  // Only a regular file counts here. Otherwise a library in `/x/lib` leads to `/x/bin/qv7`, which
  // is returned without a check, so a missing program first shows when an append tries to start
  // it.
  if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return beside;
  return std::filesystem::path(here).parent_path().string() + "/bin/qv7";
}

uint64_t _count_rows(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw IOError(errno_message(errno, path));
  uint64_t lines = 0;
  bool pending = false;  // bytes after the last line feed
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    lines += static_cast<uint64_t>(std::count(buf, buf + n, '\n'));
    // Overwritten for each block, so in the end it describes the last byte of the file. `a\nb`
    // gives one line feed plus a pending piece, 2 rows; an empty file never enters the loop and
    // gives 0.
    pending = buf[n - 1] != '\n';
  }
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) throw IOError(errno_message(EIO, path));
  return lines + (pending ? 1 : 0);
}

std::string segment_file_name(int64_t id) {
  // Id 7 gives `seg_000007.qv7` and id 1234567 gives `seg_1234567.qv7`. The longest 64-bit value
  // still fits the buffer with room to spare.
  char buf[48];
  std::snprintf(buf, sizeof buf, "seg_%06lld.qv7", static_cast<long long>(id));
  return buf;
}

std::string utc_now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// For a first append the hashed text is `genesis|append|seg_000000.qv7:<digest>|<time>`. The
// stored chains depend on this exact layout, so changing the separator or the order makes
// verify_chain fail on existing tables.
std::string chain_value(std::string_view prev, std::string_view op, std::string_view detail, std::string_view at) {
  std::string text;
  text.reserve(prev.size() + op.size() + detail.size() + at.size() + 3);
  text.append(prev).append("|").append(op).append("|").append(detail).append("|").append(at);
  return to_hex(sha256(text), "", false);
}

std::string file_sha256(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw IOError(errno_message(errno, path));
  Sha256 h;
  std::string buf(1 << 20, '\0');
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) h.update(std::string_view(buf.data(), n));
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) throw IOError(errno_message(EIO, path));
  return to_hex(h.digest(), "", false);
}

// ---- directory, manifest, chain ----

AppendableTable::AppendableTable(std::string directory, std::optional<int64_t> row_group_)
    : dir(std::move(directory)), row_group(row_group_) {
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw IOError(errno_message(ec.value(), dir));
    struct stat st;
    // Checked separately because create_directories need not report an existing path that is
    // something other than a directory.
    if (::stat(dir.c_str(), &st) != 0) throw IOError(errno_message(errno, dir));
    if (!S_ISDIR(st.st_mode)) throw IOError(errno_message(EEXIST, dir));
  }
  mpath = join_path(dir, std::string(MANIFEST));
  manifest = _load();
}

Json AppendableTable::_load() const {
  if (path_exists(mpath)) {
    const std::string text = read_file(mpath);
    try {
      return Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      throw ValueError(mpath + ": " + e.what());
    }
  }
  // A new table exists only in memory until the first _save, so opening or scanning an empty
  // directory leaves no manifest behind.
  Json m = Json::object();
  m["created"] = utc_now_text();
  m["segments"] = Json::array();
  m["events"] = Json::array();
  return m;
}

// Writes the full text beside the manifest and swaps it in by rename. A failure before the rename
// leaves the previous manifest in place, and a stale temporary file is truncated by the next save.
void AppendableTable::_save() {
  const std::string tmp = mpath + ".tmp";
  JsonDumpOptions opt;
  opt.indent = 2;
  const std::string text = json_dumps(manifest, opt);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw IOError(errno_message(errno, tmp));
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from what was accepted and repeats a
  // call that a signal cut short.
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw IOError(errno_message(err, tmp));
    }
    done += static_cast<size_t>(w);
  }
  // Must come before the rename; otherwise a crash could leave the manifest's name on a file whose
  // contents never reached the disk.
  sync_fd(fd, tmp);
  if (::close(fd) != 0) throw IOError(errno_message(errno, tmp));
  step("save:synced");
  if (::rename(tmp.c_str(), mpath.c_str()) != 0) throw IOError(errno_message(errno, mpath));
  step("save:renamed");
  // The rename is durable before the caller deletes anything the old
  // manifest still names.
  sync_directory(dir);
}

int64_t AppendableTable::_next_id() {
  // Every id in use: live records (their id and their file name) and every
  // segment an event names.
  int64_t rebuilt = 0;
  // Keeps `rebuilt` one above the highest id seen. Ids below it, negative ones included, change
  // nothing.
  auto take = [&](int64_t id) {
    if (id >= rebuilt) rebuilt = id == INT64_MAX ? id : id + 1;
  };
  for (const Json& rec : member(manifest, "segments")) {
    take(int_member(rec, "id"));
    if (rec.is_object() && rec.contains("file") && rec["file"].is_string())
      if (auto id = id_of_file_name(rec["file"].get_ref<const std::string&>())) take(*id);
  }
  // Events still name segments that compaction has removed. Reusing such an id would give one file
  // name two meanings in the history that segments_as_of replays.
  for (const Json& ev : events_of(manifest)) {
    if (!ev.is_object() || !ev.contains("detail") || !ev["detail"].is_string()) continue;
    const std::string& detail = ev["detail"].get_ref<const std::string&>();
    if (auto id = id_of_file_name(std::string_view(detail).substr(0, detail.find(':')))) take(*id);
  }
  // The larger of the two wins: with records 0 and 1, an event naming `seg_000002.qv7` and a
  // stored next_id of 2, the result is 3 and 4 is stored. The new next_id is in memory only, so it
  // reaches the disk with the caller's _save.
  int64_t id = rebuilt;
  auto it = manifest.find("next_id");
  if (it != manifest.end() && it->is_number_integer()) id = std::max(id, it->get<int64_t>());
  manifest["next_id"] = id + 1;
  return id;
}

void AppendableTable::_chain(const std::string& op, const std::string& detail) {
  if (!manifest.contains("events") || manifest["events"].is_null()) manifest["events"] = Json::array();
  Json& events = manifest["events"];
  // Copied out as a string before push_back, which may move the events and would leave a reference
  // dangling.
  const std::string prev =
      events.empty() ? std::string(CHAIN_START) : text_member(events.back(), "chain");
  // Read once, so that the time stored in the event is the time that was hashed. A second reading
  // could cross a second boundary and break the chain.
  const std::string at = utc_now_text();
  Json ev = Json::object();
  ev["op"] = op;
  ev["detail"] = detail;
  ev["prev"] = prev;
  ev["chain"] = chain_value(prev, op, detail, at);
  ev["at"] = at;
  events.push_back(std::move(ev));
}

// Recomputes each link from the start value and stops at the first mismatch. Editing an event's
// detail changes its computed value, so it no longer equals the stored `chain`. An empty log
// verifies as true, while an event that lacks a field throws instead of returning false.
bool AppendableTable::verify_chain() const {
  std::string expected(CHAIN_START);
  for (const Json& ev : events_of(manifest)) {
    if (text_member(ev, "prev") != expected) return false;
    const std::string value =
        chain_value(expected, text_member(ev, "op"), text_member(ev, "detail"), text_member(ev, "at"));
    if (text_member(ev, "chain") != value) return false;
    expected = value;
  }
  return true;
}

// ---- appending ----

Json AppendableTable::append_csv(const std::string& csv_path, bool /*header*/) {
  // The id is used up in this object even if the append fails, so a retry on the same object
  // writes to a different file name.
  const int64_t nid = _next_id();
  const std::string name = segment_file_name(nid);
  const std::string out = join_path(dir, name);
  std::vector<std::string> argv = {qv7_program(), "compress", "qcolumnar", csv_path, out, "--keep-queryable"};
  // A row group of 0 is treated like none and leaves the choice to the child. Other values,
  // negative ones too, are passed on as given.
  if (row_group && *row_group != 0) {
    argv.push_back("--row-group");
    argv.push_back(std::to_string(*row_group));
  }
  // No record names this id, so whatever lies at the path is a leftover of
  // an interrupted append and must not pass for the child's output.
  if (::unlink(out.c_str()) != 0 && errno != ENOENT) throw IOError(errno_message(errno, out));
  step("append:child");
  ChildResult child = run_child(argv);
  // A child killed by a signal fails WIFEXITED and counts as a failure, just like a nonzero exit
  // status. Its partial output is then removed, and no record or event has been added yet.
  const bool ok = WIFEXITED(child.wait_status) && WEXITSTATUS(child.wait_status) == 0;
  if (!ok || !path_exists(out)) {
    if (!ok) remove_quiet(out);
    throw RuntimeError("segment compress failed: " + child.out + "\n" + child.err);
  }
  step("append:written");
  const std::string digest = file_sha256(out);
  Json rec = Json::object();
  rec["id"] = nid;
  rec["file"] = name;
  // Counted from the input, not the new container, by the same line rule that compact later
  // applies to the merged text.
  rec["rows"] = _count_rows(csv_path);
  rec["bytes"] = file_size(out);
  rec["sha256"] = digest;
  rec["added"] = utc_now_text();
  // The file is complete before the manifest names it. Stopping before the save leaves an unlisted
  // file, not a record that points nowhere.
  Json& segments = manifest["segments"];
  segments.push_back(rec);
  _chain("append", name + ":" + digest);
  _save();
  return rec;
}

// ---- scanning and extraction ----

std::vector<std::string> AppendableTable::segment_paths() const {
  std::vector<std::string> out;
  for (const Json& rec : member(manifest, "segments")) out.push_back(join_path(dir, text_member(rec, "file")));
  return out;
}

ScanResult AppendableTable::scan(const RefPredicates* where, const Select& select) const {
  // Paths are given in manifest order, the order in which the segments were added or merged.
  reader::QV7Catalog cat(segment_paths());
  auto r = cat.scan(where, select);
  return {std::move(r.rows), rename_scan_stats(r.stats.to_json())};
}

Json AppendableTable::extract(const std::string& out_qv7, const RefPredicates* where, const ExtractSelect& select_in,
                              std::optional<int64_t> as_of) const {
  Select select;
  if (auto* list = std::get_if<std::vector<ColumnRef>>(&select_in)) {
    select = *list;
  } else if (auto* text = std::get_if<std::string>(&select_in)) {
    // emplace makes an empty list, distinct from no list. An empty text has to skip split, which
    // would return one empty piece and so one empty column name.
    select.emplace();
    if (!text->empty())
      for (const auto& piece : split(*text, ',')) select->push_back(ColumnRef(strip(piece)));
  }
  ScanResult r = as_of ? scan_as_of(*as_of, where, select) : scan(where, select);
  std::vector<std::string> header;
  // The header follows the projection when there is one: a name is used as it is, and index 2
  // becomes the title `2`. Without one it comes from the first segment's column names, or else
  // from the width of the first row as c0, c1 and so on.
  if (select && !select->empty()) {
    for (const auto& c : *select)
      header.push_back(c.is_int() ? std::to_string(std::get<int64_t>(c.v)) : std::get<std::string>(c.v));
  } else {
    const auto paths = segment_paths();
    if (!paths.empty()) {
      reader::QV7Reader first(paths.front());
      if (auto names = first.column_names()) header = *names;
    }
    if (header.empty() && !r.rows.empty())
      for (size_t i = 0; i < r.rows.front().size(); ++i) header.push_back("c" + std::to_string(i));
  }
  _extract_rows(out_qv7, header, r.rows);
  Json res = Json::object();
  res["out"] = out_qv7;
  res["rows"] = r.rows.size();
  res["matched"] = r.stats.at("matched");
  return res;
}

// ---- time travel ----

std::vector<std::string> AppendableTable::segments_as_of(int64_t event_idx) const {
  // The replay trusts file names, digests and merge lists from the log, so the chain is verified
  // before any of them is used.
  if (!verify_chain()) throw RuntimeError("event chain verification failed -- history may be tampered");
  const Json& events = events_of(manifest);
  const int64_t n = static_cast<int64_t>(events.size());
  // Index -1 stands for the state before the first event, for which the loop below does not run
  // and the list is empty. With 3 events the valid range is -1 to 2.
  if (event_idx < -1 || event_idx >= n)
    throw IndexError("event_idx out of range (have " + std::to_string(n) + " events)");
  std::vector<std::string> live;
  std::vector<std::pair<std::string, std::string>> digests;  // file -> digest, last write wins
  auto set_digest = [&](const std::string& f, const std::string& d) {
    for (auto& [k, v] : digests)
      if (k == f) {
        v = d;
        return;
      }
    digests.emplace_back(f, d);
  };
  for (int64_t i = 0; i <= event_idx; ++i) {
    const Json& ev = events[static_cast<size_t>(i)];
    const std::string& detail = text_member(ev, "detail");
    // An append detail has the two fields name and digest. A compact detail adds `from=` and a
    // list of ids, so merging segments 0 and 1 into 2 starts with `seg_000002.qv7:`.
    const auto fields = split(detail, ':');
    if (fields.size() < 2) throw IndexError("list index out of range");
    set_digest(fields[0], fields[1]);
    const std::string& op = text_member(ev, "op");
    if (op == "append") {
      live.push_back(fields[0]);
    } else if (op == "compact") {
      const size_t p = detail.rfind("from=");
      if (p == std::string::npos) throw IndexError("list index out of range");
      std::string ids_text = detail.substr(p + 5);
      std::replace(ids_text.begin(), ids_text.end(), '\'', '"');
      Json ids;
      try {
        ids = Json::parse(ids_text);
      } catch (const nlohmann::json::exception& e) {
        throw ValueError(e.what());
      }
      if (!ids.is_array()) throw ValueError("compact detail does not list segment ids: " + repr_str(ids_text));
      std::vector<std::string> merged;
      for (const Json& id : ids) {
        if (!id.is_number_integer()) throw ValueError("compact detail does not list segment ids: " + repr_str(ids_text));
        merged.push_back(segment_file_name(id.get<int64_t>()));
      }
      // Replays the merge: the sources, rebuilt as file names from their ids, leave the live set
      // and the merged file joins it. With 0, 1 and 2 live, merging 0 and 1 into 3 leaves 2 and 3.
      std::erase_if(live, [&](const std::string& f) { return std::find(merged.begin(), merged.end(), f) != merged.end(); });
      live.push_back(fields[0]);
    }
  }
  // Every missing file is collected so that the error names them all. This is the usual result of
  // going back past a compaction, which deletes its sources.
  std::vector<std::string> missing;
  for (const auto& f : live)
    if (!path_exists(join_path(dir, f))) missing.push_back(f);
  if (!missing.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < missing.size(); ++i) list += (i ? ", '" : "'") + missing[i] + "'";
    list += "]";
    throw FileNotFoundError("time travel to event " + std::to_string(event_idx) + " needs reclaimed segment(s): " + list);
  }
  std::vector<std::string> paths;
  for (const auto& f : live) {
    const std::string p = join_path(dir, f);
    std::string want;
    for (auto& [k, v] : digests)
      if (k == f) want = v;
    // Compares with the digest in the verified event log, not the one in the segment record, so
    // changing both the file and its record is still noticed.
    if (file_sha256(p) != want) throw RuntimeError("segment " + f + " does not match its chained digest -- refusing");
    paths.push_back(p);
  }
  return paths;
}

ScanResult AppendableTable::scan_as_of(int64_t event_idx, const RefPredicates* where, const Select& select) const {
  const auto paths = segments_as_of(event_idx);
  reader::QV7Catalog cat(paths);
  auto r = cat.scan(where, select);
  // Keeps the catalog's own file count names, which scan renames, and adds the event index.
  Json stats = r.stats.to_json();
  stats["as_of_event"] = event_idx;
  return {std::move(r.rows), std::move(stats)};
}

// ---- compaction ----

std::optional<Json> AppendableTable::compact(std::optional<int64_t> upto_in) {
  const Json& segments = member(manifest, "segments");
  const int64_t upto = upto_in ? *upto_in : static_cast<int64_t>(segments.size());
  if (upto < 2) return std::nullopt;
  // An `upto` beyond the list means all segments. The records are then copied, because they are
  // still needed for the deletions after the manifest's list has been replaced.
  const size_t take = std::min(static_cast<size_t>(upto), segments.size());
  std::vector<Json> merged(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(take));
  // Compaction deletes the files it merged: only names inside the table
  // directory, whatever an edited manifest says.
  for (const Json& rec : merged) {
    const std::string& f = text_member(rec, "file");
    if (f.empty() || f == "." || f == ".." || f.find('/') != std::string::npos)
      throw ValueError("segment file name " + repr_str(f) + " is not a name inside the table directory");
  }

  TempFile merged_file(".csv");
  merged_file.close();
  std::string merged_bytes;
  bool ends_lf = true;
  int64_t expected = 0;
  for (const Json& rec : merged) {
    TempFile scratch;
    scratch.close();
    decompress(join_path(dir, text_member(rec, "file")), scratch.path());
    std::string content = read_file(scratch.path());
    if (!content.empty()) {
      // A segment may end without a line feed. Joining `a,1` and `b,2\n` directly would fuse two
      // rows into one; the added line feed keeps the count at 2. Empty segments are skipped and
      // leave `ends_lf` as it was.
      if (!ends_lf) merged_bytes += '\n';
      merged_bytes += content;
      ends_lf = content.back() == '\n';
    }
  }
  {
    std::FILE* f = std::fopen(merged_file.path().c_str(), "wb");
    if (!f) throw IOError(errno_message(errno, merged_file.path()));
    bool ok = std::fwrite(merged_bytes.data(), 1, merged_bytes.size(), f) == merged_bytes.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) throw IOError(errno_message(EIO, merged_file.path()));
  }
  step("compact:merged");
  // The recorded rows must equal the lines of the merged text. The check runs before an id is
  // taken, so a mismatch leaves even the manifest in memory unchanged.
  for (const Json& rec : merged) expected += int_member(rec, "rows");
  const uint64_t counted = _count_rows(merged_file.path());
  if (static_cast<int64_t>(counted) != expected)
    throw RuntimeError("compaction row-count mismatch (" + std::to_string(counted) + " != " + std::to_string(expected) +
                       "); table unchanged");

  const int64_t nid = _next_id();  // may move the manifest's members
  const Json& live = manifest["segments"];
  const std::string name = segment_file_name(nid);
  const std::string out = join_path(dir, name);
  CompressOptions opt;
  opt.row_group = row_group;
  opt.keep_queryable = true;
  opt.quiet = true;
  compress("qcolumnar", merged_file.path(), out, opt);
  step("compact:encoded");
  bool same;
  {
    // Decodes the new segment again and compares it byte for byte with the merged text, which is
    // why that text stays in memory. The sources are deleted later, so this is the last chance to
    // find a bad encoding.
    TempFile check;
    check.close();
    decompress(out, check.path());
    same = read_file(check.path()) == merged_bytes;
  }
  if (!same) {
    remove_quiet(out);
    throw RuntimeError("compaction verify failed; table unchanged");
  }
  step("compact:checked");
  Json rec = Json::object();
  rec["id"] = nid;
  rec["file"] = name;
  rec["rows"] = expected;
  rec["bytes"] = file_size(out);
  rec["sha256"] = file_sha256(out);
  rec["added"] = utc_now_text();
  Json from = Json::array();
  for (const Json& m : merged) from.push_back(int_member(m, "id"));
  rec["compacted_from"] = from;

  Json rest = Json::array();
  rest.push_back(rec);
  // The merged segment takes the place of its sources and the rest follow in order: merging the
  // first two of 0, 1, 2, 3 gives 4, 2, 3, so current scans keep the row order.
  for (size_t i = take; i < live.size(); ++i) rest.push_back(live[i]);
  manifest["segments"] = std::move(rest);
  _chain("compact", name + ":" + rec["sha256"].get<std::string>() + ":from=" + json_dumps(from));
  _save();
  step("compact:saved");
  // Deletion comes after the save. Stopping part way leaves files that no record lists, whereas
  // deleting first could leave the saved manifest naming files that are gone.
  for (const Json& m : merged) {
    remove_quiet(join_path(dir, text_member(m, "file")));
    step("compact:removed");
  }
  return rec;
}

// ---- integrity and statistics ----

bool AppendableTable::verify_immutable() const {
  // Checks the files against the current records and does not look at the event chain;
  // verify_chain covers that. A missing file gives false, and a table without segments gives true.
  for (const Json& rec : member(manifest, "segments")) {
    const std::string p = join_path(dir, text_member(rec, "file"));
    const std::string& want = text_member(rec, "sha256");
    if (!path_exists(p)) return false;
    if (file_sha256(p) != want) return false;
  }
  return true;
}

// Sums the recorded values without opening a segment. `bytes` is the size of the encoded files,
// not of the original input.
Json AppendableTable::stats() const {
  const Json& segments = member(manifest, "segments");
  int64_t rows = 0, bytes = 0;
  for (const Json& rec : segments) {
    rows += int_member(rec, "rows");
    bytes += int_member(rec, "bytes");
  }
  Json s = Json::object();
  s["segments"] = segments.size();
  s["rows"] = rows;
  s["bytes"] = bytes;
  return s;
}

}  // namespace qv7::table
