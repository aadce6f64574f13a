// Codec auto-selection: which codec (and delimiter) suits one input file.
//
// The file's head is sniffed into a family (detect_family); the family names
// a short ordered list of candidate codecs. Families with one candidate
// answer at once, and under the "query" policy a queryable candidate is
// taken without a trial. Otherwise every candidate compresses the same slice
// of the file (its first 4 MiB, cut at a line feed) and the smallest trial
// wins, except that a queryable candidate within 1.1 times the smallest wins
// over it. A candidate whose trial fails (for instance a codec missing from
// this build) drops out; when all fail, the first candidate is the answer.
//
// Nothing is printed: callers report the choice. No state is shared between
// calls, so any number may run at once on different threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv7 {

// Writes the first `cap` bytes of `path` (or all of a file of at most `cap`
// bytes), cut just before the last line feed among them when there is one
// past offset 0, to a new temporary file (0600, exclusive, system temporary
// directory, name ending ".qv7autosel") and returns its path; the caller
// removes it. A read error is thrown before any file exists; a write error
// removes the file before it is thrown.
// REQUIRES: cap > 0.
std::string _newline_slice_to_tmp(const std::string& path, uint64_t cap);

// The size of the smaller of the structured container (MAGIC, codec byte,
// stream set at xz preset 6) and the RAW container (MAGIC, codec byte,
// backend byte, the whole input at xz preset 6) that `domain` would make of
// `path`, trailers not counted. Absent when anything in the trial fails.
// An absent or empty `delimiter` builds the codec with ",".
std::optional<uint64_t> _trial_size(const std::string& domain, const std::string& path,
                                    const std::optional<std::string>& delimiter);

struct AutoChoice {
  std::string codec;                     // a domain of the registry
  std::optional<std::string> delimiter;  // for a table only

  bool operator==(const AutoChoice&) const = default;
};

// One successful trial of a candidate codec.
struct TrialRecord {
  uint64_t size;
  std::string codec;
  std::optional<std::string> delimiter;
};

// The pick among successful trials: ordered by size, then by codec name,
// the first queryable codec ("qcolumnar", "qjson") whose size is at most
// 1.1 times the smallest, else the smallest. Absent for no trials.
std::optional<AutoChoice> _pick_trial(std::vector<TrialRecord> trials);

// `optimize` "query" prefers a queryable codec; every other value sizes.
// Throws IOError when `path` cannot be read, and the temporary file's
// errors when the slice cannot be written (no temporary file is left).
AutoChoice auto_select(const std::string& path, const std::string& optimize = "size");

}  // namespace qv7
