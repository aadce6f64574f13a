/*
 * Replays a table's commit log to find its live data files and moves them between Parquet and
 * container form. Tiering and rehydration both start from active_data_files, which normalises the
 * table path and hands it to the replay. Whether a file counts as tiered is read from disk: the
 * container beside the Parquet path decides it, and the ledger is not consulted. Tiering therefore
 * has to take a container away again when it fails before the comparison succeeds. Ledger records
 * go out in one batch per run, after the loop or from its failure path.
 */
#include "qv7/delta_qv7/delta.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <unordered_map>

#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/container/integrity.h"
#include "qv7/parquet_bridge/bridge.h"

namespace qv7::delta {

namespace pb = qv7::parquet_bridge;

void print_line(const std::string& line) { print_stdout(line + "\n"); }

std::string abs_normpath(const std::string& p) {
  std::string full = p;
  if (full.empty() || full[0] != '/') {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) throw IOError(errno_message(errno, "."));
    full = std::string(buf) + "/" + p;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound is inclusive so that the last segment, which has no slash after it, is handled too.
  // "/a/./b//../c" pushes a and b, drops b at "..", then pushes c, giving "/a/c".
  while (i <= full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string seg = full.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root has nothing to drop and is ignored, so "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

namespace {

bool is_regular(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ends_with(const std::string& s, const std::string& suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

// Percent-decoding of a log path (a URI path in the log); a "%" that does
// not start two hexadecimal digits stays as it is.
std::string percent_decode(const std::string& s) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string: "part%202" gives "part 2", while a trailing "%2" is
    // copied as it stands. Decoding is a single pass, so "%2520" becomes "%20" and not a space.
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += char(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Rounds by way of decimal text, so the stored ratio is the double nearest to a three-decimal
// number: 10.0 / 3 becomes 3.333.
double round3(double v) { return std::strtod(fixed(v, 3).c_str(), nullptr); }

}  // namespace

// Replays adds and removes over the sorted commits, then decodes and filters what is left. The
// root test compares text prefixes, so table_path must already be absolute and normalised, as
// active_data_files passes it.
std::vector<std::string> _active_from_log(const std::string& table_path, const LogSink& log) {
  const std::string log_dir = table_path + "/_delta_log";
  if (!is_dir(log_dir)) throw IOError("not a Delta table (no _delta_log): " + table_path);
  std::vector<std::string> commits;
  bool checkpoint = false;
  DIR* d = ::opendir(log_dir.c_str());
  if (!d) throw IOError(errno_message(errno, log_dir));
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    if (ends_with(name, ".checkpoint.parquet")) checkpoint = true;
    if (ends_with(name, ".json")) commits.push_back(log_dir + "/" + name);
  }
  ::closedir(d);
  if (checkpoint)
    std::cerr << "warning: table has a checkpoint; this build reads only the JSON commit files, so the active-file "
                 "set may under-count."
              << std::endl;
  // readdir gives no useful order, and replay depends on it because a remove must follow its add.
  // Commit names are zero-padded version numbers, so byte order is version order.
  std::sort(commits.begin(), commits.end());
  // Insertion-ordered set: a path keeps the place of its first add until it
  // is removed; erasing stays cheap for long logs.
  std::unordered_map<std::string, uint64_t> seq_of;
  // Keyed by sequence number, so walking the map yields paths in order of their first add, while
  // seq_of finds the number for a path. Both must change together.
  std::map<uint64_t, std::string> active;
  uint64_t next_seq = 0;
  for (const auto& c : commits) {
    std::ifstream in(c, std::ios::binary);
    if (!in) throw IOError(errno_message(errno, c));
    std::string line;
    while (std::getline(in, line)) {
      size_t b = line.find_first_not_of(" \t\r\n\f\v");
      if (b == std::string::npos) continue;
      Json j;
      try {
        j = Json::parse(line);
      } catch (const nlohmann::json::exception& ex) {
        throw ValueError("commit file " + c + ": " + ex.what());
      }
      // Lines holding neither an add nor a remove, such as protocol or metadata actions, fall
      // through without effect.
      if (!j.is_object()) continue;
      if (j.contains("add")) {
        const Json& a = j["add"];
        if (!a.is_object() || !a.contains("path")) throw KeyError("path");
        std::string path = a["path"].get<std::string>();
        // A repeated add of a live path changes nothing, but one after a remove gets a new number
        // and moves to the end. Paths are matched as stored, before percent-decoding.
        if (!seq_of.count(path)) {
          // seq_of takes its copy first, because the next statement moves path away.
          seq_of.emplace(path, next_seq);
          active.emplace(next_seq++, std::move(path));
        }
      } else if (j.contains("remove")) {
        const Json& r = j["remove"];
        if (!r.is_object() || !r.contains("path")) throw KeyError("path");
        auto it = seq_of.find(r["path"].get<std::string>());
        if (it != seq_of.end()) {
          active.erase(it->second);
          seq_of.erase(it);
        }
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& [_, stored] : active) {
    const std::string decoded = percent_decode(stored);
    const std::string full = decoded.size() && decoded[0] == '/' ? abs_normpath(decoded)
                                                                 : abs_normpath(table_path + "/" + decoded);
    // Only files under the table root are the table's: a log must not steer
    // tiering, deletion or rehydration anywhere else.
    if (decoded.find("://") != std::string::npos || full.rfind(table_path + "/", 0) != 0) {
      log("  !! refusing data file outside the table root: " + stored);
      continue;
    }
    out.push_back(full);
  }
  return out;
}

std::vector<std::string> active_data_files(const std::string& table_path, const LogSink& log) {
  // No Delta table reader is part of this build: the log replay answers.
  return _active_from_log(abs_normpath(table_path), log);
}

std::string _sha256_file(const std::string& path) { return sha256_file_hex(path); }

std::string _ledger_path(const std::string& table_path) { return abs_normpath(table_path) + "/" + LEDGER_NAME; }

// Each record's chain is the SHA-256 of the previous chain followed by the record's JSON with
// sorted keys, so changing an earlier line breaks the links after it. The first record is hashed
// with an empty previous chain.
void _append_ledger(const std::string& table_path, const std::vector<Json>& recs) {
  if (recs.empty()) return;
  const std::string path = _ledger_path(table_path);
  std::string prev;
  if (path_exists(path)) {
    const std::string text = read_file(path);
    std::string last;
    size_t b = 0;
    while (b <= text.size()) {
      size_t e = text.find('\n', b);
      if (e == std::string::npos) e = text.size();
      std::string ln = text.substr(b, e - b);
      // Blank lines are passed over, so the chain continues from the last line with content; a
      // ledger of blank lines alone starts a new chain.
      if (ln.find_first_not_of(" \t\r\f\v") != std::string::npos) last = ln;
      b = e + 1;
    }
    if (!last.empty()) {
      Json j;
      try {
        j = Json::parse(last);
      } catch (const nlohmann::json::exception& ex) {
        throw ValueError("ledger " + path + ": " + ex.what());
      }
      if (!j.is_object()) throw TypeError("ledger " + path + ": last record is not an object");
      if (!j.contains("chain")) throw KeyError("chain");
      prev = j["chain"].get<std::string>();
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw IOError(errno_message(errno, path));
  // Closes the descriptor on the error path as well, when a write throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  for (const Json& rec : recs) {
    JsonDumpOptions sorted;
    sorted.sort_keys = true;
    // The hash covers the record without its "chain" member and with sorted keys, whereas the
    // written line keeps insertion order. A checker must remove "chain" and sort before hashing.
    const std::string chain = to_hex(sha256(prev + json_dumps(rec, sorted)), "", false);
    Json line = rec;
    line["chain"] = chain;
    const std::string text = json_dumps(line) + "\n";
    size_t off = 0;
    // write may accept only part of the text, so the loop goes on from the offset reached.
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw IOError(errno_message(errno, path));
      }
      off += size_t(n);
    }
    prev = chain;
  }
}

// Handles files one at a time in log order. records collects every outcome for the caller, while
// tiered holds only the completed ones, which feed the ledger and the final sum.
std::vector<Json> tier_table(const std::string& table_path, const TierOptions& o) {
  const LogSink& log = o.log;
  std::vector<Json> records;
  std::vector<Json> tiered;
  const std::vector<std::string> files = active_data_files(table_path, log);
  for (const std::string& p : files) {
    const std::string c = p + QV7_SUFFIX;
    const std::string name = base_name(p);
    if (!is_regular(p)) {
      if (is_regular(c)) log("  skip (already tiered): " + name);
      else log("  !! active file missing entirely: " + p);
      continue;
    }
    if (is_regular(c)) {
      log("  skip (already tiered): " + name);
      continue;
    }
    if (o.dry_run) {
      log("  would tier: " + name);
      Json r = Json::object();
      r["path"] = p;
      r["action"] = "would_tier";
      records.push_back(std::move(r));
      continue;
    }
    // Tells the catch block whether the container has already matched its Parquet file.
    bool verified = false;
    try {
      const uint64_t pq_bytes = file_size(p);
      pb::ToOptions to;
      to.row_group = o.row_group;
      pb::to_qv7(p, c, to);
      const pb::Table back = pb::from_qv7_table(c);
      const pb::Table orig = pb::_read_table(p);
      const bool same = back.rows == orig.rows && back == orig;
      // A mismatch is not an error: the container and its schema sidecar go, the Parquet file
      // stays even with delete_original, and the run moves on.
      if (!same) {
        remove_quiet(c);
        remove_quiet(c + ".schema.json");
        log("  !! VERIFY FAILED, not tiering: " + name);
        Json r = Json::object();
        r["path"] = p;
        r["action"] = "verify_failed";
        records.push_back(std::move(r));
        continue;
      }
      verified = true;
      const uint64_t qv_bytes = file_size(c);
      Json r = Json::object();
      r["path"] = p;
      r["qv7_path"] = c;
      r["action"] = "tiered";
      r["parquet_bytes"] = pq_bytes;
      r["qv7_bytes"] = qv_bytes;
      // The divisor is at least 1, so an empty container cannot cause a division by zero. 3000
      // Parquet bytes against 1200 container bytes give 2.5.
      r["ratio"] = round3(double(pq_bytes) / double(std::max<uint64_t>(qv_bytes, 1)));
      // The hash has to be taken before the unlink below, while the Parquet file still exists.
      r["sha256_parquet"] = _sha256_file(p);
      r["ts"] = int64_t(std::time(nullptr));
      if (o.delete_original) {
        // A failed unlink throws before the record is stored, so "original_deleted" appears only
        // on records whose file was really removed.
        if (::unlink(p.c_str()) != 0) throw IOError(errno_message(errno, p));
        r["original_deleted"] = true;
      }
      log("  tiered " + name + ": " + grouped(int64_t(pq_bytes)) + " -> " + grouped(int64_t(qv_bytes)) + " (" +
          py_float_repr(r["ratio"].get<double>()) + "x)" + (o.delete_original ? "  [original removed]" : ""));
      records.push_back(r);
      tiered.push_back(std::move(r));
    } catch (...) {
      // An unverified container would pass for a tiered file on the next
      // run; the files tiered so far must keep their records.
      if (!verified) {
        remove_quiet(c);
        remove_quiet(c + ".schema.json");
      }
      try {
        _append_ledger(table_path, tiered);
      } catch (const std::exception& e) {
        // A ledger failure here is only logged, so that the rethrow below still carries the error
        // that stopped the run.
        log(std::string("  !! ledger not written: ") + e.what());
      }
      throw;
    }
  }
  if (!o.dry_run) _append_ledger(table_path, tiered);
  int64_t reclaimed = 0;
  // Sizes are subtracted as signed numbers, so a container larger than its Parquet file lowers the
  // sum.
  for (const auto& r : tiered) reclaimed += r["parquet_bytes"].get<int64_t>() - r["qv7_bytes"].get<int64_t>();
  log("== tiered " + std::to_string(tiered.size()) + " data file(s); reclaimed " + grouped(reclaimed) +
      " bytes ==");
  return records;
}

int64_t rehydrate(const std::string& table_path, const LogSink& log) {
  int64_t count = 0;
  for (const std::string& p : active_data_files(table_path, log)) {
    const std::string c = p + QV7_SUFFIX;
    // Skips files whose Parquet form is present, so a repeated call writes nothing, and files with
    // no container to read from. Containers stay in place afterwards.
    if (is_regular(p) || !is_regular(c)) continue;
    pb::write_parquet(pb::from_qv7_table(c), p);
    ++count;
    log("  rehydrated " + base_name(p));
  }
  log("== rehydrated " + std::to_string(count) + " data file(s) ==");
  return count;
}

}  // namespace qv7::delta
