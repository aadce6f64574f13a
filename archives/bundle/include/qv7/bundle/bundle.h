// The bundle container: many files in one file of the container family.
//
// A bundle is MAGIC, the codec byte BUNDLE_ID (12) and one stream set: the
// stream "e<i>" holds entry i's complete inner container (written by the
// verified pipeline, stored unchanged) and the last stream, "manifest", the
// xz-compressed JSON list describing the entries:
//   [{"name": ..., "size": ..., "sha256": ..., "codec": ..., "qv7_bytes": ...},
//   ...]
// A bundle has no integrity trailer of its own; every entry is checked
// against its inner trailer and against the manifest's digest when it is
// extracted.
//
// Reading treats a bundle as untrusted: entry names that are not safe
// relative paths, a nested bundle and a manifest of the wrong shape are
// refused with QV7Error; extraction writes each entry through a temporary
// file renamed into place only after both checks passed, and never through
// a symbolic link below the output directory.
//
// All functions are free, keep no state and run on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"
#include "qv7/container/constants.h"

namespace qv7::bundle {

using qv7::BUNDLE_ID;

// An input path that is not an existing regular file.
class FileNotFoundError : public IOError {
 public:
  using IOError::IOError;
  const char* kind() const noexcept override { return "FileNotFoundError"; }
};

// Packs `inputs` (in order, one entry each) into the bundle `out_path` and
// returns the manifest written. Each entry is named by its path relative to
// the working directory, or by its base name when it lies outside it.
// Unless `quiet`, prints one "  + " line per entry and a "bundle: " summary.
// The bundle is written only once every entry is done; a failing entry
// leaves `out_path` as it was. An input that changes while it is being
// packed fails the whole call (QV7Error).
Json create(const std::string& out_path, const std::vector<std::string>& inputs, bool quiet = false);

// create with the entry names given: pairs of (file path, entry name).
Json create_named(const std::string& out_path, const std::vector<std::pair<std::string, std::string>>& inputs,
                  bool quiet = false);

// A subset selector: a position in the manifest (negative: from the end)
// or an entry name.
using Selector = std::variant<int64_t, std::string>;

// Writes to `out_path` a new bundle of the chosen entries of `in_path`
// (each extracted and verified first, then packed again under its source
// name). Returns the chosen names in selector order.
std::vector<std::string> subset(const std::string& in_path, const std::string& out_path,
                                const std::vector<Selector>& sel, bool quiet = false);

// The manifest of the bundle at `path`.
Json list_entries(const std::string& path);

// Extracts the entries named `entry` (every entry when absent) into
// `outdir`, created when missing, and returns the destination paths in
// manifest order. Unless `quiet`, prints "  = <name> (<size> B, sha256
// verified)" after each entry; the decoder's own lines are always printed.
std::vector<std::string> extract(const std::string& path, const std::string& outdir = ".",
                                 const std::optional<std::string>& entry = std::nullopt, bool quiet = false);

// Extracts every entry into a scratch directory (removed afterwards) and
// returns {true, "<n> entries byte-exact"}; every failure is raised.
std::pair<bool, std::string> verify(const std::string& path);

// The qv7_bundle program (words after the program name); returns the exit
// status. Errors escape to the caller.
int main_cli(const std::vector<std::string>& words);

}  // namespace qv7::bundle
