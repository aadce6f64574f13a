/*
 * Replaces Parquet files under a directory tree with containers written beside them. A recursive
 * walk collects the candidates, each is converted, and the source is unlinked only after the
 * container has passed a comparison with it. Sizes of the tiered files add up in a summary, from
 * which the ratio and a one-line report are made. The comparison can be swapped for a process-wide
 * hook, which has to be set before the run it should affect. Without the Parquet bridge an empty
 * tree still gives an empty summary, while a single candidate makes the call throw.
 */
#include "qv7/iceberg_portal/tier.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"
#include "qv7/iceberg_portal/gateway.h"

#ifdef QV7_HAVE_PARQUET_BRIDGE
#include "qv7/parquet_bridge/bridge.h"
#endif

namespace qv7::iceberg {

namespace {

using FileId = std::pair<dev_t, ino_t>;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// One directory: its "*.parquet" files first, then each subdirectory in
// listing order. A directory already walked (a link back up the tree, or
// two links to one place) is not walked again; a file reached twice is
// listed once. Unreadable directories are passed over.
void walk(const std::string& dir, std::set<FileId>& dirs_seen, std::set<FileId>& files_seen,
          std::vector<std::string>& out) {
  struct stat self;
  if (::stat(dir.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return;
  // stat() follows links, so the key belongs to the target; recording it before descending is what
  // ends a link cycle.
  if (!dirs_seen.insert({self.st_dev, self.st_ino}).second) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // Subdirectories wait until this stream is closed, so deep trees do not hold one open descriptor
  // per level.
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    const std::string p = join(dir, name);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) continue;  // a dangling link, or gone
    if (S_ISDIR(st.st_mode)) {
      // A dataset directory named "*.parquet" is not a file to convert; its
      // own files are found inside it.
      subdirs.push_back(p);
    } else if (ends_with(name, ".parquet") && S_ISREG(st.st_mode)) {
      if (files_seen.insert({st.st_dev, st.st_ino}).second) out.push_back(p);
    }
  }
  ::closedir(d);
  for (const auto& s : subdirs) walk(s, dirs_seen, files_seen, out);
}

// An empty function here selects the built-in comparison of the two tables.
TableCheck& table_check() {
  static TableCheck check;
  return check;
}

}  // namespace

void _set_table_check(TableCheck check) { table_check() = std::move(check); }

std::vector<std::string> _parquet_candidates(const std::string& root) {
  std::vector<std::string> out;
  if (root.empty()) return out;
  std::set<FileId> dirs_seen, files_seen;
  walk(root, dirs_seen, files_seen, out);
  return out;
}

double tier_ratio(uint64_t parquet_bytes, uint64_t qv7_bytes) {
  // Rounds by printing two decimals and parsing them back: 1000 / 300 gives 3.33. The divisor must
  // not be zero, which the caller checks.
  return std::strtod(fixed(double(parquet_bytes) / double(qv7_bytes), 2).c_str(), nullptr);
}

TierSummary tier_dir_to_qv7(const std::string& root, std::optional<int64_t> row_group,
                            const std::function<void(const std::string&)>& report) {
  TierSummary s;
  const std::vector<std::string> candidates = _parquet_candidates(root);
#ifndef QV7_HAVE_PARQUET_BRIDGE
  (void)row_group;
  (void)report;
  if (!candidates.empty())
    throw NotImplementedError("Parquet tiering is not available in this build (no DuckDB): " + candidates[0]);
#else
  namespace pb = parquet_bridge;
  for (const std::string& p : candidates) {
    const std::string out = p + std::string(QV7_SUFFIX);
    const std::string sidecar = out + ".schema.json";
    pb::ToOptions to;
    to.row_group = row_group;
    pb::to_qv7(p, out, to);
    bool same;
    // An exception removes both outputs and ends the run, leaving earlier files tiered; a mere
    // mismatch further down skips this one file.
    try {
      // The container must give the table back before its source goes.
      if (table_check()) {
        same = table_check()(p, out);
      } else {
        const pb::Table back = pb::from_qv7_table(out);
        const pb::Table orig = pb::_read_table(p);
        same = back.rows == orig.rows && back == orig;
      }
    } catch (...) {
      remove_quiet(out);
      remove_quiet(sidecar);
      throw;
    }
    if (!same) {
      remove_quiet(out);
      remove_quiet(sidecar);
      if (report) report("  !! VERIFY FAILED, not tiering: " + p);
      continue;
    }
    // Both sizes are taken while the source still exists, and a file that failed the check never
    // reaches the totals.
    const uint64_t pq = file_size(p);
    const uint64_t qv = file_size(out);
    s.parquet_bytes += pq;
    s.qv7_bytes += qv;
    s.files += 1;
    if (::unlink(p.c_str()) != 0) throw IOError(errno_message(errno, p));
  }
#endif
  // With nothing tiered the ratio stays unset, which also avoids dividing by zero; summary_line
  // then prints it as 0.
  if (s.qv7_bytes != 0) s.ratio = tier_ratio(s.parquet_bytes, s.qv7_bytes);
  return s;
}

std::string summary_line(const TierSummary& s) {
  return "tiered " + std::to_string(s.files) + " file(s): " + grouped(int64_t(s.parquet_bytes)) + " -> " +
         grouped(int64_t(s.qv7_bytes)) + " B = " + (s.ratio ? py_float_repr(*s.ratio) : std::string("0")) +
         "x smaller";
}

}  // namespace qv7::iceberg
