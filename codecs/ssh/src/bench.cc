/*
 * Measures the SSH codec against plain xz on one input and reports the result. run() encodes the
 * log, packs the streams into a blob, decodes that blob and compares the bytes with its own read
 * of the file. Sizes and texts gather in a RunReport, which print_report() turns into text at the
 * very end. bench_main() supplies default arguments and hands the lossless result to the shared
 * command runner.
 */
#include "qv7/ssh/bench.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "qv7/common/command.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/numparse.h"
#include "qv7/common/pyfmt.h"
#include "qv7/ssh/lossless_ssh.h"
#include "qv7/ssh/xz.h"

namespace qv7::ssh {
namespace {

// Percentage with two decimals, so 25 of 200 gives 12.50; the zero check avoids dividing by zero.
std::string share(uint64_t part, uint64_t whole) {
  if (whole == 0) return fixed(0.0, 2);
  return fixed(static_cast<double>(part) / static_cast<double>(whole) * 100.0, 2);
}

std::string count(const Stats& stats, const char* key) { return grouped(stats.at(key).get<int64_t>()); }

std::string g(uint64_t v) { return grouped_u128(v); }

}  // namespace

void print_report(std::ostream& out, const RunReport& r) {
  const uint64_t n = r.original.size();
  const uint64_t b = r.blob_size, l = r.lzma_size;
  out << "\n=== Lossless SSH: " << base_name(r.input_path) << " ===\n";
  out << "Original:            " << pad_left(g(n), 12) << " bytes\n";
  out << "Lines: " << count(r.stats, "lines") << " | templated: " << count(r.stats, "templated")
      << " | structured-raw: " << count(r.stats, "structured_raw") << " | verbatim: " << count(r.stats, "verbatim")
      << "\n";
  out << "\nPer-stream (raw -> lzma):\n";
  for (const auto& [name, size] : r.sizes)
    out << "  " << pad_right(name, 14) << " " << pad_left(g(size.raw), 12) << " -> " << pad_left(g(size.packed), 10)
        << "\n";
  out << "\nQV-7 lossless:       " << pad_left(g(b), 12) << " bytes  (" << share(b, n) << "% of original)\n";
  out << "plain LZMA (preset" << r.preset << "): " << pad_left(g(l), 12) << " bytes  (" << share(l, n)
      << "% of original)\n";
  // A tie counts as an LZMA win by 0.0%. The margin is how much larger the loser is than the
  // winner: 80 against 100 bytes gives 25.0%, not 20.0%.
  const bool wins = b < l;
  double margin = wins ? (static_cast<double>(l) / static_cast<double>(b) - 1.0) * 100.0
                       : (static_cast<double>(b) / static_cast<double>(l) - 1.0) * 100.0;
  out << "Winner: " << (wins ? "QV-7 WINS" : "LZMA WINS") << " by " << fixed(std::fabs(margin), 1) << "%\n";
  const bool lossless = r.original == r.decoded;
  out << "\nLOSSLESS (byte-for-byte): " << (lossless ? "True" : "False") << "\n";
  if (lossless) return;
  const size_t shorter = std::min(r.original.size(), r.decoded.size());
  // The search stops at the shorter length because std::mismatch does not check the end of the
  // second range here.
  const auto diff = std::mismatch(r.original.begin(), r.original.begin() + static_cast<std::ptrdiff_t>(shorter),
                                  r.decoded.begin());
  // Reaching the shorter end means one text is a prefix of the other, so only the lengths below
  // tell them apart.
  if (diff.first != r.original.begin() + static_cast<std::ptrdiff_t>(shorter)) {
    size_t i = static_cast<size_t>(diff.first - r.original.begin());
    out << "  first diff at byte " << i << ": orig=" << repr_bytes(std::string_view(r.original).substr(i, 40))
        << " dec=" << repr_bytes(std::string_view(r.decoded).substr(i, 40)) << "\n";
  }
  out << "  len original=" << n << " decoded=" << r.decoded.size() << "\n";
}

RunResult run(const std::string& input_path, const std::optional<std::string>& template_csv, int64_t preset,
              std::ostream* out) {
  LosslessSSH codec(template_csv);
  RunReport r;
  r.input_path = input_path;
  r.preset = preset;
  r.original = read_file(input_path);
  EncodeResult enc = codec.encode(input_path);
  r.stats = std::move(enc.stats);
  Serialized ser = serialize(enc.streams, preset);
  enc = EncodeResult{};  // the codec's copy of the input is not needed
  // Decoding refills messages from the template texts in the blob, so reusing the encoding object
  // does not hide a damaged "templates" stream.
  r.decoded = codec.decode(deserialize(ser.blob));
  r.sizes = std::move(ser.sizes);
  r.blob_size = ser.blob.size();
  r.lzma_size = xz_compress(r.original, preset).size();
  print_report(out ? *out : std::cout, r);
  return RunResult{r.original == r.decoded, r.blob_size, r.lzma_size};
}

int bench_main(int argc, char** argv) {
  std::string input = argc > 1 ? argv[1] : "data_sets/SSH.log";
  std::string csv = argc > 2 ? argv[2] : "data_sets/OpenSSH_2k.log_templates.csv";
  return run_bench_command([&] {
    // Parsed inside the callback so that a bad preset is reported by the command runner like any
    // other error.
    int64_t preset = argc > 3 ? int_arg(argv[3]) : 9;
    return run(input, csv, preset).lossless;
  });
}

}  // namespace qv7::ssh
