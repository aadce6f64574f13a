// The directory tiering watcher: finds files of a tree that have gone cold
// (old enough and the same size at two scans), compresses each through the
// verified pipeline into a container beside it, optionally deletes the
// original after decoding the container again, and records every action in
// a hash-chained JSON-lines ledger in the watched root.
//
// Everything runs on one thread. Report lines go to standard output through
// the C stdio stream the pipeline prints on, so the two interleave in order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/workdir.h"

namespace qv7::watch {

// The ledger's file name, in the watched root; never tiered, in any directory.
inline constexpr std::string_view LEDGER = ".qv7_watch_ledger.jsonl";
// The chain value a ledger's first record links to.
inline constexpr std::string_view CHAIN_START = "genesis";
// Lower-case extensions of files that are never tiered.
const std::set<std::string>& SKIP_EXT();

// "30m", "12h", "7d", "2w" or a plain number of seconds, as a float. Only the
// last character can be a unit. IndexError for "", ValueError for anything
// whose number part does not read as a number.
double parse_age(std::string_view s);

// Whole-name shell wildcard match in the rules of Python's fnmatchcase:
// "*", "?", "[set]" with ranges, "[!set]"; an unclosed "[" is literal; no
// backslash escapes; "[^x]" is the set of '^' and 'x'. Case-sensitive.
// Both texts are taken as UTF-8 (an invalid byte counts as one character).
bool fnmatch(std::string_view name, std::string_view pattern);

// posixpath.abspath: joined to the working directory when relative, then
// normalised lexically ("//" at the start is kept, as POSIX allows).
using ::qv7::abspath;

// SHA-256 hex of prev|op|detail|at (the texts as UTF-8).
std::string chain_digest(std::string_view prev, std::string_view op, std::string_view detail,
                         std::string_view at);
// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_now_text();
// Lower-case hex SHA-256 of a whole file; IOError when it cannot be read.
std::string file_sha256(const std::string& path);

// The record of one tiered file.
struct TierRecord {
  std::string file;  // path relative to the root
  std::string codec;
  uint64_t in_bytes = 0;
  uint64_t out_bytes = 0;
  std::string sha256;
};
// The ledger detail of a tier record: JSON with sorted keys.
std::string tier_detail(const TierRecord& r);

// The line that totals one scan's records (run prints it for a scan that
// tiered something).
std::string scan_summary(const std::vector<TierRecord>& recs);

class Watcher {
 public:
  Watcher(const std::string& root, double older_than, const std::optional<std::string>& include = std::nullopt,
          bool delete_original = false, bool dry_run = false);

  std::string root;                     // absolute, normalised
  double older;                         // age threshold in seconds
  std::vector<std::string> include;     // patterns; empty: every file
  bool del;                             // delete originals after the re-check
  bool dry;                             // report only
  std::map<std::string, uint64_t> sizes;  // size at the last size test, per path
  std::string lpath;                    // the ledger

  // Called by tier right before the original is re-checked for deletion
  // (tests use it to change the file at that moment).
  std::function<void(const std::string& path)> before_delete_check;

  // Appends one record; the predecessor is read from the ledger's last line.
  void _log(const std::string& op, const std::string& detail);
  // True when the ledger is absent or its chain is intact.
  bool verify_ledger() const;

  // Walks the tree and hands each cold, size-stable file to `yield`, which
  // returns false to stop the walk.
  void candidates(const std::function<bool(const std::string&)>& yield);
  std::vector<std::string> candidates();

  // Tiers one file; the record when a container was written.
  std::optional<TierRecord> tier(const std::string& p);
  std::vector<TierRecord> scan_once();
  // The line run prints first.
  std::string banner(int64_t interval) const;
  // Banner, then scan / summary / pause for ever. ValueError for a negative
  // interval, after the first scan.
  [[noreturn]] void run(int64_t interval);
};

// The program: parses `args` (without the program name), returns the exit
// status. Output and errors go to stdout/stderr.
int watch_main(const std::vector<std::string>& args);

}  // namespace qv7::watch
