// Object tiering, the ledger object and the scan pass.
#include "qv7/tier/tier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "qv7/common/cleanup.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/text.h"
#include "qv7/container/autoselect.h"
#include "qv7/container/pipeline.h"
#include "qv7/s3/sigv4.h"

namespace qv7::tier {

namespace {

// An unset variable and an empty one look the same to the caller.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

// Builds the client from the options, with each half of the credentials falling back to its own
// QV7_TIER_ variable. They are set only when both halves are non-empty; otherwise the ClientConfig
// defaults stand.
std::unique_ptr<s3::Client> make_client(const Options& args) {
  s3::ClientConfig cfg;
  if (!args.endpoint.empty()) cfg.endpoint = args.endpoint;
  if (!args.region.empty()) cfg.region = args.region;
  std::string key = !args.access_key.empty() ? args.access_key : env("QV7_TIER_ACCESS_KEY");
  std::string secret = !args.secret_key.empty() ? args.secret_key : env("QV7_TIER_SECRET_KEY");
  if (!key.empty() && !secret.empty()) cfg.credentials = {key, secret, ""};
  return std::make_unique<s3::Client>(cfg);
}

// Flushes after each line so that progress shows at once even when stdout is a pipe or a file.
void stdout_log(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string _sha256_file(const std::string& path) { return s3::file_digests(path).sha256; }

// ------------------------------------------------------------------ tiering

namespace {

// The private work directory of one object and its three files, removed on
// every way out; a removal error is ignored.
class WorkDir {
 public:
  WorkDir() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string.
    std::string tmpl = system_temp_dir() + "/qv7tierXXXXXX";
    if (!mkdtemp(tmpl.data())) throw IOError(errno_message(errno, tmpl));
    path_ = tmpl;
    // mkdtemp makes it owner-only; say so explicitly in case of an odd umask.
    ::chmod(path_.c_str(), S_IRWXU);
    // These names must match the destructor's list and the ones tier_object asks for: rmdir works
    // only on an empty directory, so a file left off the destructor's list would keep the
    // directory in place.
    for (const char* n : {"in", "out.qv7", "chk"}) regs_.emplace_back(file(n));
  }
  ~WorkDir() {
    for (const char* n : {"in", "out.qv7", "chk"}) remove_quiet(file(n));
    ::rmdir(path_.c_str());
  }
  // The destructor of a copy would remove the directory while the first object still uses it.
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::vector<TempRegistration> regs_;
};

// Rounds by way of decimal text, so 10 / 3 is recorded as 3.33.
double round2(double v) { return std::strtod(fixed(v, 2).c_str(), nullptr); }

}  // namespace

// Tiers one object: download, compress, decompress and compare, upload, and on request delete the
// original. Returns nullopt for an object that already has a container, otherwise a record whose
// "action" tells the outcome. Failures are thrown; one in the deletion step comes wrapped in
// TieredThenFailed, because the container is stored by then.
std::optional<Json> tier_object(s3::Client& s3, const std::string& bucket, const std::string& key,
                                bool delete_original, bool dry_run, const LogSink& log) {
  const std::string qkey = key + std::string(QV7_SUFFIX);
  try {
    s3.head_object(bucket, qkey);
    log("  skip (already tiered): " + key);
    return std::nullopt;
  } catch (const std::exception&) {
    // Absent, refused or unreachable: tiered as if absent.
  }
  // Placed after the container check and before the download, so a dry run reports skips too but
  // creates no work files.
  if (dry_run) {
    log("  would tier: " + key);
    Json rec = Json::object();
    rec["key"] = key;
    rec["action"] = "would_tier";
    return rec;
  }
  WorkDir work;
  const std::string in = work.file("in"), out = work.file("out.qv7"), chk = work.file("chk");
  s3.download_file(bucket, key, in);
  uint64_t orig = file_size(in);
  std::string digest = _sha256_file(in);
  AutoChoice choice = auto_select(in, "query");
  CompressOptions opt;
  opt.preset = 9;
  opt.delimiter = choice.delimiter && !choice.delimiter->empty() ? *choice.delimiter : ",";
  opt.quote_aware = false;
  opt.backend = B_XZ;
  opt.keep_queryable = true;
  opt.quiet = true;
  compress(choice.codec, in, out, opt);
  uint64_t comp = file_size(out);
  decompress(out, chk);
  std::fflush(stdout);
  // The round trip must give back the downloaded bytes before anything is uploaded. A mismatch is
  // returned as a record, not thrown, so the pass goes on with the next object.
  if (_sha256_file(chk) != digest) {
    log("  !! VERIFY FAILED, not tiering: " + key);
    Json rec = Json::object();
    rec["key"] = key;
    rec["action"] = "verify_failed";
    return rec;
  }
  std::string md5 = s3::file_digests(out).md5;
  s3.upload_file(out, bucket, qkey);
  // The lower bound of 1 rules out a division by zero.
  double ratio = round2(static_cast<double>(orig) / static_cast<double>(comp > 1 ? comp : 1));
  Json rec = Json::object();
  rec["key"] = key;
  rec["qv7_key"] = qkey;
  rec["action"] = "tiered";
  rec["orig_bytes"] = orig;
  rec["compressed_bytes"] = comp;
  rec["ratio"] = ratio;
  rec["sha256"] = digest;
  rec["codec"] = choice.codec;
  rec["ts"] = static_cast<int64_t>(std::time(nullptr));
  if (delete_original) {
    try {
      // The original goes only once the store shows the container we made.
      s3::ObjectHead head = s3.head_object(bucket, qkey);
      if (head.content_length != comp)
        throw QV7Error("container " + qkey + " is stored with " + std::to_string(head.content_length) +
                       " bytes, not " + std::to_string(comp) + "; original kept");
      // S3 gives a plain single-part upload its MD5 as the ETag, while a multipart ETag ends in a
      // dash and the part count. That form is not the MD5 of the file, so the length check has to
      // do alone.
      bool single_part = head.etag.size() == 32 && head.etag.find('-') == std::string::npos;
      if (single_part && head.etag != md5)
        throw QV7Error("container " + qkey + " is stored with ETag " + head.etag + ", not the MD5 " + md5 +
                       " of the uploaded file; original kept");
      s3.delete_object(bucket, key);
    } catch (...) {
      // The record must still reach the ledger although the pass is about to end. It travels with
      // the cause; run_once saves the one and rethrows the other.
      throw TieredThenFailed(rec, std::current_exception());
    }
    // Set only after the delete has returned, so a record without it does not claim that the
    // original is gone.
    rec["original_deleted"] = true;
  }
  log("  tiered " + key + ": " + grouped(static_cast<int64_t>(orig)) + " -> " +
      grouped(static_cast<int64_t>(comp)) + " (" + py_float_repr(ratio) + "x)" +
      (delete_original ? "  [original deleted]" : ""));
  return rec;
}

// ------------------------------------------------------------------ ledger

std::string chain_value(const std::string& prev, const Json& rec) {
  // Sorting the keys makes the hash independent of member order. Each value covers the previous
  // one, so a change to an early record alters the values after it.
  JsonDumpOptions sorted;
  sorted.sort_keys = true;
  return s3::sha256_hex(prev + json_dumps(rec, sorted));
}

namespace {

bool blank(const std::string& line) { return py_strip_utf8(line).empty(); }

}  // namespace

// Adds records by rewriting the whole ledger object: read, check, append, then write on condition
// that it has not changed since. Each retry starts from a fresh read, so the chain continues from
// the line that is last at that moment.
void append_ledger(s3::Client& s3, const std::string& bucket, const std::vector<Json>& recs) {
  // Returns before any request, so a pass that tiered nothing does not touch the ledger.
  if (recs.empty()) return;
  const std::string key(LEDGER_KEY);
  for (int attempt = 0;; ++attempt) {
    std::string body;
    std::optional<std::string> etag;
    bool exists = true;
    try {
      s3::GetResult g = s3.get_object(bucket, key);
      body = std::move(g.body);
      etag = g.etag;
    } catch (const s3::S3Error& e) {
      // Only a missing object starts an empty history.
      if (e.code() != "NoSuchKey") throw;
      exists = false;
    }
    if (!utf8_valid(body)) throw UnicodeError("ledger object " + key + " is not valid UTF-8; not updated");
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < body.size()) {
      size_t nl = body.find('\n', pos);
      std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      // Blank lines are dropped, and the rewrite ends each kept line with a line feed even if the
      // stored text lacked the final one.
      if (!blank(line)) lines.push_back(std::move(line));
      pos = nl == std::string::npos ? body.size() : nl + 1;
    }
    std::string prev;
    // Only the last line is parsed, since its chain value is what the next record needs; earlier
    // lines are copied as they are. With no lines, prev stays empty and starts the chain.
    if (!lines.empty()) {
      Json last = Json::parse(lines.back(), nullptr, false);
      if (last.is_discarded() || !last.is_object() || !last.contains("chain"))
        throw ValueError("ledger object " + key + ": the last line is not a record with a chain value; not updated");
      if (!last["chain"].is_string())
        throw TypeError("ledger object " + key + ": the last chain value is not text; not updated");
      prev = last["chain"].get<std::string>();
    }
    for (const Json& rec : recs) {
      std::string c = chain_value(prev, rec);
      Json line = rec;
      // Erasing first makes the new chain value the last member. The line is a copy, so the
      // caller's record stays as it was.
      line.erase("chain");
      line["chain"] = c;
      lines.push_back(json_dumps(line));
      prev = c;
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    s3::PutConditions cond;
    // The first condition guards an update of the version just read; the second guards creation,
    // so a ledger that appeared in the meantime is not overwritten.
    if (exists && etag && !etag->empty()) cond.if_match = etag;
    if (!exists) cond.if_none_match_any = true;
    try {
      s3.put_object(bucket, key, out, cond);
      return;
    } catch (const s3::S3Error& e) {
      // Someone else wrote the ledger between the read and the write: read
      // it again and add the records after theirs.
      bool changed = e.status() == 412 || e.code() == "PreconditionFailed" || e.status() == 409;
      // Attempts 0 to 4 make five tries; a conflict on the fifth is thrown.
      if (!changed || attempt >= 4) throw;
    }
  }
}

// ------------------------------------------------------------------ scan

void iter_objects(s3::Client& s3, const std::string& bucket, const std::string& prefix,
                  const std::function<void(const s3::ListEntry&)>& fn) {
  std::optional<std::string> token;
  for (;;) {
    s3::ListPage page = s3.list_objects_v2(bucket, prefix, token);
    for (const auto& e : page.contents) fn(e);
    if (!page.is_truncated) return;
    // Returning here would silently leave objects unseen, and asking again without a token would
    // start over at the first page.
    if (!page.next_continuation_token || page.next_continuation_token->empty())
      throw ValueError("the listing of " + bucket + " is truncated but gives no continuation token");
    token = page.next_continuation_token;
  }
}

// Runs one pass and returns its records, including those of dry runs and failed verification. The
// age text is parsed first, so a bad one throws before any request, and the clock is read once so
// that all objects are measured against the same moment.
std::vector<Json> run_once(s3::Client& s3, const Options& args, const LogSink& log) {
  double threshold = _dur(args.older_than);
  double now;
  if (args.now) {
    now = *args.now;
  } else {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    now = static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
  }
  std::vector<std::string> includes = include_list(args.include);
  std::vector<Json> result;
  auto tiered = [&] {
    std::vector<Json> t;
    for (const auto& r : result)
      if (r.value("action", "") == "tiered") t.push_back(r);
    return t;
  };
  // Records of objects already tiered reach the ledger before an error or an
  // exit request ends the pass; later passes skip those objects, so this is
  // their only chance.
  auto save_before_leaving = [&] {
    if (args.dry_run) return;
    try {
      append_ledger(s3, args.bucket, tiered());
    } catch (const std::exception& e) {
      // Logged, not thrown, so the caller sees the error that ended the pass.
      log(std::string("  !! ledger not updated: ") + e.what());
    }
  };
  try {
    iter_objects(s3, args.bucket, args.prefix, [&](const s3::ListEntry& e) {
      if (e.key.empty()) throw KeyError("Key");
      // The name test comes first, so a missing time is an error only for objects whose names are
      // wanted.
      if (!should_tier(e.key, includes)) return;
      if (e.last_modified.empty()) throw KeyError("LastModified");
      if (!old_enough(now, e.last_modified, threshold)) return;
      std::optional<Json> rec = tier_object(s3, args.bucket, e.key, args.delete_original, args.dry_run, log);
      if (rec) result.push_back(std::move(*rec));
    });
  } catch (TieredThenFailed& t) {
    // The container exists although the pass failed, so its record joins the others before the
    // ledger is written.
    result.push_back(std::move(t.record));
    save_before_leaving();
    std::rethrow_exception(t.cause);
  } catch (...) {
    save_before_leaving();
    throw;
  }
  std::vector<Json> done = tiered();
  // On a normal finish a ledger failure does reach the caller, and the summary line is not logged.
  if (!args.dry_run) append_ledger(s3, args.bucket, done);
  // Signed, because the container of a tiny object can be larger than the object.
  int64_t reclaimed = 0;
  for (const auto& r : done)
    reclaimed += r["orig_bytes"].get<int64_t>() - r["compressed_bytes"].get<int64_t>();
  log("== tiered " + std::to_string(done.size()) + " object(s); reclaimed " + grouped(reclaimed) + " bytes ==");
  return result;
}

}  // namespace qv7::tier
