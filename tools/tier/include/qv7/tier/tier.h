// qv7-tier: keeps an S3 bucket tiered. A scan pass lists the objects under a
// prefix, picks those whose name and age pass the policy, turns each into a
// verified container stored beside it under "<key>.qv7" (optionally deleting
// the object once the stored container is confirmed), and appends the pass's
// tierings to a hash-chained ledger object at the bucket root.
//
// Everything runs on one thread, one object at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/pyfmt.h"
#include "qv7/s3/client.h"

namespace qv7::tier {

inline constexpr std::string_view LEDGER_KEY = ".qv7_tier_ledger.jsonl";
inline constexpr std::string_view QV7_SUFFIX = ".qv7";
// Key suffixes never tiered: the containers themselves and compressed data.
const std::vector<std::string>& ALREADY();

// ------------------------------------------------------------------ policy

// "7d", "12h", "30m", "90s", "2w" or a bare number of seconds, truncated
// toward zero; kept as a double so that huge values cannot overflow.
// ValueError for a text that is not an age.
double _dur(std::string_view s);
// A listing's last-modified time ("2024-01-31T12:00:00.000Z", with a zone or
// offset; without one: local time), or a number, as seconds since the epoch.
// ValueError for anything else.
double _epoch(const std::string& dt);
// The "--include" text cut at "," with blanks trimmed and empty pieces dropped.
std::vector<std::string> include_list(std::string_view text);
// Shell-style match of the whole `name`: "*", "?", "[set]", "[!set]", ranges;
// an unclosed "[" matches itself; case-sensitive; linear in practice.
bool name_match(std::string_view pattern, std::string_view name);
// The name test: not the ledger, no ALREADY suffix, and the base name
// matches one of `includes` (an empty list takes every name).
bool should_tier(const std::string& key, const std::vector<std::string>& includes);
// The age test: `now` minus the last-modified time is at least `threshold`.
bool old_enough(double now, const std::string& last_modified, double threshold);

// ------------------------------------------------------------------ options

struct Options {
  std::string bucket;
  std::string endpoint;
  std::string region;
  std::string access_key;
  std::string secret_key;
  std::string prefix;
  std::string older_than = "7d";
  std::string include = "*.csv,*.tsv,*.log,*.json,*.ndjson,*.jsonl";
  bool delete_original = false;
  int64_t interval = 300;
  bool once = false;
  bool dry_run = false;
  std::optional<double> now;
};

// The client: "--endpoint" and "--region" when non-empty; the key pair from
// "--access-key"/"--secret-key", each falling back on QV7_TIER_ACCESS_KEY /
// QV7_TIER_SECRET_KEY, used only when both are non-empty; otherwise the
// default lookup (environment, shared credentials file).
std::unique_ptr<s3::Client> make_client(const Options& args);

// ------------------------------------------------------------------ tiering

using LogSink = std::function<void(const std::string&)>;
// Writes the line and a line feed to standard output.
void stdout_log(const std::string& line);

// Lower-case hex SHA-256 of a file, read in chunks of 1 MiB.
std::string _sha256_file(const std::string& path);

// An error after an object's container was stored: the pass records
// `record` in the ledger before `cause` ends it.
class TieredThenFailed : public std::exception {
 public:
  TieredThenFailed(Json record, std::exception_ptr cause) : record(std::move(record)), cause(cause) {}
  const char* what() const noexcept override { return "tiered, then failed"; }
  Json record;
  std::exception_ptr cause;
};

// Tiers one object. Absent when its container exists already; otherwise the
// ledger record ("would_tier", "verify_failed" or "tiered").
std::optional<Json> tier_object(s3::Client& s3, const std::string& bucket, const std::string& key,
                                bool delete_original, bool dry_run, const LogSink& log);

// ------------------------------------------------------------------ ledger

// The chain value of `rec` after `prev`: SHA-256 of prev and the record's
// JSON with sorted member names.
std::string chain_value(const std::string& prev, const Json& rec);
// Appends `recs` to the ledger object; nothing at all for an empty list.
// Only a missing object starts an empty history; the write is conditional
// on the object read (retried a few times when someone else changed it).
void append_ledger(s3::Client& s3, const std::string& bucket, const std::vector<Json>& recs);

// ------------------------------------------------------------------ scan

// Hands each listing entry of `bucket` under `prefix` to `fn`, page by page.
void iter_objects(s3::Client& s3, const std::string& bucket, const std::string& prefix,
                  const std::function<void(const s3::ListEntry&)>& fn);
// One scan pass; returns every record it made, in listing order.
std::vector<Json> run_once(s3::Client& s3, const Options& args, const LogSink& log = stdout_log);

// The program; returns the exit status (the loop mode never returns).
int tier_main(const std::vector<std::string>& argv);

}  // namespace qv7::tier
