// File operations over containers and inputs: the round-trip verification
// report, the benchmark against general-purpose compressors, container
// inspection, the integrity check and the message for files that cannot be
// queried.
//
// Each operation prints its own report on standard output (error lines on
// standard error). Where a check fails, the operation ends the command by
// throwing ExitRequest with the status the command reports; temporary files
// are removed on every way out. Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qv7/common/pyfmt.h"

namespace qv7 {

struct RoundTripOptions {
  std::optional<std::string> template_csv;  // event templates (ssh)
  int preset = 9;                           // xz preset of every stream
  std::optional<int64_t> max_lines;         // encode only the first lines
  std::string delimiter = ",";              // delimited codecs
  bool quote_aware = false;                 // delimited codecs
};

// Encodes `input_path` with `domain`, packs the streams (xz, nothing stored),
// decodes them with a fresh codec and compares with the input. Prints
//   [<domain>] <name>: original=<n>  qv7=<packed+5>  LOSSLESS=<True|False>
// and on a mismatch the first differing window, then throws ExitRequest{2}.
// Returns true when the round trip matched. Codec and reading errors
// propagate before anything is printed.
bool verify(const std::string& domain, const std::string& input_path, const RoundTripOptions& options = {});

// The round trip of verify (AssertionError "QV-7 not lossless -- aborting
// bench" when it fails, before any output), then a size table of the
// structure-aware container against gzip -9, bzip2 -9, xz -9, zstd -19 and,
// when built with Brotli, brotli q11, smallest first.
void bench(const std::string& domain, const std::string& input_path, const RoundTripOptions& options = {});

// Prints the inspection report of `path`: file size, container format,
// codec, integrity trailer and, for queryable containers, the schema the
// query reader sees. A file that is not a container prints
// "<path>: not an QV-7 file" on standard error and throws ExitRequest{2}.
// Reads only the head and the tail of the file.
void _cli_info(const std::string& path);

// Decodes the container into a temporary file and compares the SHA-256 of
// the result with its trailer. Prints one verdict line; returns when the
// digests match, otherwise throws ExitRequest{1} (no trailer) or
// ExitRequest{2} (not decodable, or digests differ).
void _cli_integrity(const std::string& path);

// The user message for a file that cannot be queried, starting with its
// base name; different for a bundle container. Never fails.
std::string _friendly_not_queryable(const std::string& path);

// The schema of a queryable container as the query reader reports it: a map
// with "kind", "rows", optionally "structured", "columns", "row_groups",
// "row_group" and "coltypes" (a list of type names). The reader library
// registers its implementation when it is loaded; inspection loads it on
// demand from the install's library directory.
using SchemaReader = Json (*)(const std::string& path);
void set_schema_reader(SchemaReader reader);

}  // namespace qv7
