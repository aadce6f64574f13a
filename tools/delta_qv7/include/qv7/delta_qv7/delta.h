// Delta Lake tables tiered into verified queryable containers.
//
// The active data files of a table come from a replay of its JSON commit
// files (`_delta_log/*.json`; checkpoints are not read). Tiering converts
// each active Parquet file into `<file>.parquet.qv7` beside it, verifies it
// by reading the container back as a typed table and comparing it with the
// Parquet file, optionally removes the Parquet file, and appends one
// hash-chained record per tiered file to `.qv7_delta_ledger.jsonl` at the
// table root. Rehydration writes Parquet files back for data files that
// exist only as containers. The transaction log is never changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qv7/common/pyfmt.h"

namespace qv7::delta {

inline constexpr const char* QV7_SUFFIX = ".qv7";
inline constexpr const char* LEDGER_NAME = ".qv7_delta_ledger.jsonl";

using LogSink = std::function<void(const std::string&)>;
// Writes the line and a line feed to standard output.
void print_line(const std::string& line);

// `p` made absolute against the working directory and normalised
// lexically ("." and ".." folded, repeated separators collapsed).
std::string abs_normpath(const std::string& p);

// The active data files, as absolute paths in log order. A stored path is
// percent-decoded and must lie inside the table root; any other is left
// out with a "  !! " line on `log`. IOError "not a Delta table (no
// _delta_log): <abs path>" without a log directory.
std::vector<std::string> active_data_files(const std::string& table_path, const LogSink& log = print_line);
std::vector<std::string> _active_from_log(const std::string& table_path, const LogSink& log = print_line);

// SHA-256 of a file's bytes as lower-case hex, read in 1 MiB chunks.
std::string _sha256_file(const std::string& path);

std::string _ledger_path(const std::string& table_path);
// Appends `recs` (unchanged) to the ledger, each line chained on the one
// before. An empty batch touches nothing.
void _append_ledger(const std::string& table_path, const std::vector<Json>& recs);

struct TierOptions {
  bool delete_original = false;
  bool dry_run = false;
  std::optional<int64_t> row_group;
  LogSink log = print_line;
};

// Tiers the table's active Parquet files; returns every record of the run
// ("tiered", "would_tier", "verify_failed"). When handling a file fails,
// its unverified container and sidecar are removed and the "tiered" records
// gathered so far reach the ledger before the failure continues.
std::vector<Json> tier_table(const std::string& table_path, const TierOptions& options = {});

// Writes back the Parquet files that exist only as containers; returns
// how many were written.
int64_t rehydrate(const std::string& table_path, const LogSink& log = print_line);

// The command line "delta-qv7"; `args` are the words after the program
// name. Returns the exit status.
int delta_main(const std::vector<std::string>& args);

}  // namespace qv7::delta
