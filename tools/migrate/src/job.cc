// The migration job, the tree listing and the size and duration texts.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/container/autoselect.h"
#include "qv7/container/pipeline.h"
#include "qv7/migrate/migrate.h"

namespace qv7::migrate {

// Lists the files to migrate, carries out one job at a time and words sizes and durations. A job
// settles its codec, makes the parent directories, compresses, and then builds its record;
// standard exceptions and exit requests on that path are turned into failure records timed from
// the same start. Jobs share no variables here, but they do share the destination tree, so making
// directories has to tolerate other jobs doing the same. The environment default belongs before
// job threads start, since setenv is not safe beside concurrent reads of the environment.
void apply_encode_workers_default() {
  if (!std::getenv("QV7_ENCODE_WORKERS")) ::setenv("QV7_ENCODE_WORKERS", "1", 0);
}

namespace {

// Runs before any job can: when the program starts, or when the qv7 command
// opens this library for its migrate subcommand.
[[maybe_unused]] const bool kEnvDefault = (apply_encode_workers_default(), true);

// Keeps the text of dir unchanged at the front, which the driver needs to cut src off again. A
// trailing slash is not doubled: "/" and "a" give "/a".
std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The length test must come first; without it the subtraction would wrap around and compare would
// throw out_of_range.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Containers are refused before the empty-list case, so they stay out even when no suffix is asked
// for. "DATA.CSV" matches ".csv".
bool wanted(const std::string& name, const std::vector<std::string>& exts) {
  if (ends_with(name, ".qv7")) return false;
  if (exts.empty()) return true;
  const std::string low = ascii_lower(name);
  return std::any_of(exts.begin(), exts.end(), [&](const std::string& e) { return ends_with(low, e); });
}

// Top-down walk with an explicit stack (no recursion on deep trees). A
// directory that cannot be opened contributes nothing.
void walk_tree(const std::string& root, const std::vector<std::string>& exts, std::vector<std::string>& out) {
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(dir.c_str());
    // A root that is missing or is a plain file also ends here and yields an empty list.
    if (!d) continue;
    // Subdirectories are collected and pushed only after the handle is closed, so one directory is
    // open at a time however deep the tree is.
    std::vector<std::string> subdirs;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = join_path(dir, name);
      bool is_dir = false, is_link = false;
      if (e->d_type == DT_DIR) {
        is_dir = true;
      } else if (e->d_type == DT_LNK) {
        is_link = true;
      } else if (e->d_type == DT_UNKNOWN) {
        // Some file systems do not report an entry type. lstat looks at the entry itself, so a
        // link is still seen as a link; if it fails, the entry is treated as a file.
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) {
          is_dir = S_ISDIR(st.st_mode);
          is_link = S_ISLNK(st.st_mode);
        }
      }
      if (is_link) {
        // A link counts as what it points to; a dangling one as a file. A
        // link to a directory is neither listed nor entered.
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      }
      if (is_dir) {
        subdirs.push_back(path);
      } else if (wanted(name, exts)) {
        out.push_back(path);
      }
    }
    ::closedir(d);
    // Pushed in reverse so that the subdirectory read first is popped first.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(std::move(*it));
  }
}

// mkdir -p: an existing directory, also one another job has just made, is
// no error.
void make_parents(const std::string& dst) {
  const size_t slash = dst.rfind('/');
  if (slash == std::string::npos) return;
  const std::string parent = dst.substr(0, slash);
  // Starts at 1 so that the leading slash of an absolute path gives no empty prefix. For
  // "/out/a/b.csv.qv7" the parent is "/out/a", and the prefixes made are "/out" and "/out/a".
  for (size_t i = 1; i <= parent.size(); ++i) {
    if (i != parent.size() && parent[i] != '/') continue;
    const std::string prefix = parent.substr(0, i);
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    // Saved at once, because the stat below can overwrite errno.
    const int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // A prefix that exists but is no directory is reported as ENOTDIR. The message names the whole
    // parent, not the prefix that failed.
    throw IOError(errno_message(err == EEXIST ? ENOTDIR : err, parent));
  }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

std::vector<std::string> _walk(const std::string& src, const std::vector<std::string>& exts) {
  std::vector<std::string> out;
  walk_tree(src, exts, out);
  // readdir gives no fixed order; sorting makes the job order repeatable. Byte order equals code
  // point order for UTF-8.
  std::sort(out.begin(), out.end());
  return out;
}

Json _encode_one(const std::vector<std::string>& job) {
  if (job.size() != 4)
    throw ValueError("a migration job holds 4 texts (source, destination, codec, policy), not " +
                     std::to_string(job.size()));
  const std::string &src = job[0], &dst = job[1], &codec = job[2], &optimize = job[3];
  const auto t0 = std::chrono::steady_clock::now();
  auto failure = [&](const std::string& err) {
    Json rec = Json::object();
    rec["src"] = src;
    rec["ok"] = false;
    rec["err"] = err;
    rec["sec"] = seconds_since(t0);
    return rec;
  };
  try {
    // Replaced only for "auto", so a success record names the codec used.
    std::string domain = codec;
    CompressOptions opt;
    opt.quiet = true;
    if (codec == "auto") {
      AutoChoice choice = auto_select(src, optimize);
      domain = choice.codec;
      // Codecs without a delimiter ignore it; the pipeline's default stands in.
      if (choice.delimiter) opt.delimiter = *choice.delimiter;
    }
    // Comes after the codec choice, so a source that fails there leaves no new directories behind.
    make_parents(dst);
    const uint64_t n = compress(domain, src, dst, opt);
    Json rec = Json::object();
    rec["src"] = src;
    rec["dst"] = dst;
    rec["codec"] = domain;
    rec["orig"] = file_size(src);
    rec["qv7"] = n;
    rec["sec"] = seconds_since(t0);
    rec["ok"] = true;
    return rec;
  } catch (const ExitRequest& e) {
    return failure("exit " + std::to_string(e.status));
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to stand before the general one.
    return failure("MemoryError: ");
  } catch (const std::exception& e) {
    return failure(std::string(error_kind(e)) + ": " + e.what());
  }
}

std::string _human(double n) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double v = n;
  for (const char* unit : kUnits) {
    // The limit applies before rounding: 1536 gives "1.5 KB", while 1048575 is just under 1024 KB
    // and prints as "1024.0 KB". TB takes whatever is left, however large.
    if (std::fabs(v) < 1024 || std::string_view(unit) == "TB") return fixed(v, 1) + " " + unit;
    v /= 1024;
  }
  return fixed(v, 1) + " TB";  // not reached
}

std::string _fmt_dur(double sec) {
  // Each unit lasts past its first whole step: seconds up to 90, minutes up to 90, hours up to 48.
  // So 90 gives "1.5 min", 5400 "1.5 h" and 172800 "2.0 days".
  if (sec < 90) return fixed(sec, 0) + "s";
  if (sec < 5400) return fixed(sec / 60, 1) + " min";
  if (sec < 172800) return fixed(sec / 3600, 1) + " h";
  return fixed(sec / 86400, 1) + " days";
}

}  // namespace qv7::migrate
