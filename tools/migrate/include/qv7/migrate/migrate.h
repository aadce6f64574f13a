// Bulk migration: every matching file of a source tree becomes one verified
// container in a mirrored destination tree, many files at a time.
//
// The job (`_encode_one`) takes four texts and returns one result record; it
// never fails for a file: errors, and the verification gate's refusal, become
// records with "ok" false. The driver (`main`) lists the tree (`_walk`), runs
// the jobs on a pool of threads or of worker processes with a per-file time
// limit, prints a progress line per finished file, a summary, a projection
// for a target volume and every failure, and on request writes a JSON
// manifest of the whole outcome.
//
// Loading this library puts QV7_ENCODE_WORKERS=1 into the environment unless
// the variable is already set, so that each encode stays on its job's thread
// and the pool's workers are not multiplied by the codecs' block threads.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/pyfmt.h"

namespace qv7::migrate {

// The suffixes a migration takes when the user names none.
inline constexpr std::array<std::string_view, 8> DEFAULT_EXTS = {".csv",    ".tsv",   ".log", ".json",
                                                                 ".ndjson", ".jsonl", ".txt", ".vcf"};

// Sets QV7_ENCODE_WORKERS to "1" when the environment has no such variable;
// a value already there stays. Runs when the library is loaded.
void apply_encode_workers_default();

// The files below `src` to migrate, sorted by code point. Directories that
// cannot be listed are skipped silently; links to directories below the root
// are not entered; names ending in ".qv7" are never listed; with `exts` not
// empty, a name is listed only when its lower-cased form ends with one of
// them (compared unchanged).
std::vector<std::string> _walk(const std::string& src, const std::vector<std::string>& exts);

// One migration job: {src, dst, codec, optimize}. Returns the success record
// ("src", "dst", "codec", "orig", "qv7", "sec", "ok") or the failure record
// ("src", "ok", "err", "sec"). Throws ValueError only when the job does not
// hold exactly four texts.
Json _encode_one(const std::vector<std::string>& job);

// A byte count in binary units with one decimal: "1.5 KB", "2048.0 TB".
std::string _human(double n);
// A duration: "45s", "1.5 min", "2.0 h", "11.6 days".
std::string _fmt_dur(double sec);

// The command line. `argv` holds the program name first, then its words.
// Returns normally after a completed run (also when files failed); throws
// ExitRequest{1} when nothing matches, ExitRequest{2} for an argument error
// and ExitRequest{0} after --help. Other errors propagate.
void main(const std::vector<std::string>& argv);

}  // namespace qv7::migrate
