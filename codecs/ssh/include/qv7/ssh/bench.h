// The SSH codec's benchmark: encode a log, pack the streams into a
// named-stream blob, decode the blob back, compare with the input, and
// report against whole-file xz at the same preset.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "qv7/common/codec.h"
#include "qv7/ssh/blob.h"

namespace qv7::ssh {

struct RunResult {
  bool lossless;       // decoded bytes equal the input bytes
  uint64_t blob_size;  // length of the named-stream blob
  uint64_t lzma_size;  // the whole input as one xz stream
};

// Everything the report prints.
struct RunReport {
  std::string input_path;
  Stats stats;  // "lines", "templated", "structured_raw", "verbatim"
  BlobSizes sizes;
  uint64_t blob_size = 0;
  uint64_t lzma_size = 0;
  int64_t preset = 9;
  std::string original;
  std::string decoded;
};

// Prints the report lines. For an empty input the shares of the original
// are printed as 0.00.
void print_report(std::ostream& out, const RunReport& r);

// Runs the benchmark and prints its report to `out` once every step has
// finished; any error propagates before the first line is printed.
RunResult run(const std::string& input_path, const std::optional<std::string>& template_csv, int64_t preset = 9,
              std::ostream* out = nullptr);

// The benchmark command: [input log] [template CSV] [preset]. Exit status
// 0 after a lossless run, 2 when the round trip was not lossless, 1 after
// "error: <message>" on standard error.
int bench_main(int argc, char** argv);

}  // namespace qv7::ssh
