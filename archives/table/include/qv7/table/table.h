// The appendable table: a directory of immutable queryable segments listed
// in one JSON manifest, whose event log is hash-chained.
//
// Layout of a table directory:
//   _manifest.json      the manifest, replaced whole and atomically at every
//                       change (temporary file, sync, rename, directory sync)
//   _manifest.json.tmp  the manifest being written
//   seg_NNNNNN.qv7      one queryable columnar container per segment, written
//                       once and never modified
//
// Appends compress each batch in a child process (the qv7 program of this
// installation); compaction encodes and verifies in-process. Every change
// allocates an id, changes the segment list, chains one event and saves the
// manifest once. One writer at a time; nothing is locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"
#include "qv7/reader/qv7reader.h"

namespace qv7::table {

using reader::ColumnRef;
using reader::RefPredicates;
using reader::Row;

// A general failure that carries only its message.
class RuntimeError : public Error {
 public:
  explicit RuntimeError(const std::string& msg) : Error(msg) {}
  const char* kind() const noexcept override { return "RuntimeError"; }
};

class FileNotFoundError : public IOError {
 public:
  explicit FileNotFoundError(const std::string& msg) : IOError(msg) {}
  const char* kind() const noexcept override { return "FileNotFoundError"; }
};

inline constexpr std::string_view MANIFEST = "_manifest.json";
// The `prev` of the first event of every log.
inline constexpr std::string_view CHAIN_START = "genesis";

// The absolute directory that holds the table library.
std::string HERE();
// The qv7 program that appends run: beside the library, or in the bin
// directory next to the library directory of this installation.
std::string qv7_program();

// Lines of a file: every 0x0A ends one, and a non-empty piece after the last
// one counts too. IOError when the file cannot be read.
uint64_t _count_rows(const std::string& path);

// "seg_" + id zero-padded to six digits (more when needed) + ".qv7".
std::string segment_file_name(int64_t id);
// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_now_text();
// The chain value of one event: hex SHA-256 of prev|op|detail|at.
std::string chain_value(std::string_view prev, std::string_view op, std::string_view detail, std::string_view at);
// Lower-case hex SHA-256 of a whole file.
std::string file_sha256(const std::string& path);

// Called with the name of each step that a change passes (a test hook for
// crash tests; nullptr: none). Steps: "append:child", "append:written",
// "save:synced", "save:renamed", "compact:merged", "compact:encoded",
// "compact:checked", "compact:saved", "compact:removed".
using StepHook = void (*)(const char* step);
void set_step_hook(StepHook hook);

// A projection for scans: absent (every column) or a list of designations.
using Select = std::optional<std::vector<ColumnRef>>;
// The projection of extract: absent, a list, or a text of comma-separated
// designations.
using ExtractSelect = std::variant<std::monostate, std::vector<ColumnRef>, std::string>;

struct ScanResult {
  std::vector<Row> rows;
  Json stats;  // ordered
};

class AppendableTable {
 public:
  // Creates `directory` and its missing parents, loads the manifest when
  // there is one (a parse error is ValueError), writes nothing.
  explicit AppendableTable(std::string directory, std::optional<int64_t> row_group = std::nullopt);

  std::string dir;
  std::optional<int64_t> row_group;
  std::string mpath;
  Json manifest;  // the working copy; reaches the disk only through _save

  Json _load() const;
  void _save();
  // The next segment id: never one that a live record or any event of the
  // log names, even when the stored next_id is behind.
  int64_t _next_id();
  void _chain(const std::string& op, const std::string& detail);
  bool verify_chain() const;

  // Compresses the batch through the qv7 program into a new segment,
  // records it, chains an "append" event and saves. `header` is accepted
  // for callers that pass it and not used. RuntimeError "segment compress
  // failed: <out>\n<err>" unless the child exits 0 and wrote the segment.
  Json append_csv(const std::string& csv_path, bool header = false);

  std::vector<std::string> segment_paths() const;
  ScanResult scan(const RefPredicates* where = nullptr, const Select& select = std::nullopt) const;
  // {out, rows, matched}
  Json extract(const std::string& out_qv7, const RefPredicates* where = nullptr, const ExtractSelect& select = {},
               std::optional<int64_t> as_of = std::nullopt) const;

  std::vector<std::string> segments_as_of(int64_t event_idx) const;
  ScanResult scan_as_of(int64_t event_idx, const RefPredicates* where = nullptr,
                        const Select& select = std::nullopt) const;

  // Merges the first `upto` segments (all when absent) into one; nullopt
  // when `upto` is below 2.
  std::optional<Json> compact(std::optional<int64_t> upto = std::nullopt);

  bool verify_immutable() const;
  Json stats() const;  // {segments, rows, bytes}
};

// The table program; `words` are the arguments after the program name.
// Returns the exit status; errors propagate.
int main_cli(const std::vector<std::string>& words);

}  // namespace qv7::table
