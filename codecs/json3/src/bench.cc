/*
 * Measures the NDJSON codec on one file and formats the result as a text report. command_main
 * turns the arguments into a call of run, which gets the encoded streams, the blob, the decoded
 * text and the plain xz size from one ssh::blob_round_trip call. run writes the header lines
 * itself and leaves the size table, the winner and the losslessness check to report_tail, which
 * works from its arguments alone.
 */
#include "qv7/json3/bench.h"

#include <algorithm>
#include <vector>

#include "qv7/common/command.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"
#include "qv7/core/xz.h"
#include "qv7/json3/shred_derive_json.h"
#include "qv7/ssh/blob.h"

namespace qv7::json3 {
namespace {

std::string g(uint64_t v) { return grouped(static_cast<int64_t>(v)); }

// "  (12.34% of original)", or nothing for an empty original.
std::string share(uint64_t part, uint64_t whole) {
  if (whole == 0) return "";
  return "  (" + fixed(static_cast<double>(part) / static_cast<double>(whole) * 100, 2) + "% of original)";
}

}  // namespace

Serialized serialize(const StreamMap& streams, int64_t preset) { return ssh::serialize_map(streams, preset); }

StreamMap deserialize(std::string_view blob, uint64_t max_stream) {
  return ssh::deserialize_map(blob, max_stream, false);
}

std::string report_tail(std::string_view label, const ssh::StreamPairSizes& sizes, uint64_t n, uint64_t blob,
                        uint64_t lzma_size, int64_t preset, bool lossless, const std::string& original,
                        const std::string& decoded) {
  const auto rows = ssh::by_packed_size(sizes);
  std::string r;
  r += "\nStreams (raw -> lzma):\n";
  for (const auto& [name, sz] : rows)
    r += "  " + pad_right(name, 14) + " " + pad_left(g(sz.first), 14) + " -> " + pad_left(g(sz.second), 12) + "\n";
  r += "\n" + std::string(label) + " lossless:    " + pad_left(g(blob), 14) + " bytes" + share(blob, n) + "\n";
  r += "plain LZMA (preset" + std::to_string(preset) + "): " + pad_left(g(lzma_size), 14) + " bytes" +
       share(lzma_size, n) + "\n";
  const double b = static_cast<double>(blob), l = static_cast<double>(lzma_size);
  // The percentage is relative to the smaller size: a blob of 80 against 100 wins by 25.0%
  // (1.25x), a blob of 125 against 100 loses by 25.0%. Equal sizes go to LZMA with 0.0%.
  if (blob < lzma_size)
    r += "Winner: " + std::string(label) + " WINS by " + fixed((l / b - 1) * 100, 1) + "%  (" + fixed(l / b, 2) + "x)\n";
  else
    r += "Winner: LZMA WINS by " + fixed((b / l - 1) * 100, 1) + "%\n";
  r += std::string("\nLOSSLESS (byte-for-byte): ") + (lossless ? "True" : "False") + "\n";
  if (!lossless) {
    // Only the common length is compared. When one text is a prefix of the other, no position is
    // printed and the two lengths below show the difference.
    const size_t m = std::min(original.size(), decoded.size());
    size_t i = 0;
    while (i < m && original[i] == decoded[i]) ++i;
    if (i < m) {
      // The window runs from 30 bytes before the difference to 30 from it on: i = 100 shows bytes
      // 70 to 129, i = 10 shows 0 to 39. substr shortens it at the end of a text.
      const size_t lo = i >= 30 ? i - 30 : 0;
      auto window = [&](const std::string& s) { return repr_bytes(s.substr(std::min(lo, s.size()), i + 30 - lo)); };
      r += "  first diff @ " + std::to_string(i) + ": " + window(original) + " vs " + window(decoded) + "\n";
    }
    r += "  len original=" + std::to_string(original.size()) + " decoded=" + std::to_string(decoded.size()) + "\n";
  }
  return r;
}

RunResult run(const std::string& input_path, int64_t preset, std::optional<int64_t> max_lines, std::ostream& out,
              Codec* decoder) {
  // Decoding uses a second object, so the streams must suffice without any state the encoder
  // gathered.
  ShredDeriveJSON encoder, fresh;
  ssh::BlobRoundTrip rt =
      ssh::blob_round_trip(encoder, decoder ? *decoder : fresh, input_path, max_lines, preset, false);
  const EncodeResult& enc = rt.enc;
  const Serialized& ser = rt.ser;
  const std::string& decoded = rt.decoded;
  const std::string& original = enc.original;
  const bool lossless = rt.lossless;
  const uint64_t lzma_size = rt.lzma_size;
  const uint64_t n = original.size(), blob = ser.blob.size();

  // A limit of 0 means no limit, so it is reported as the full file.
  const std::string scope =
      max_lines && *max_lines != 0 ? "first " + grouped(*max_lines) + " lines" : std::string("full file");
  const Stats& st = enc.stats;
  std::string r = "\n=== codec_json3 (shred+derive): " + base_name(input_path) + " (" + scope + ") ===\n";
  r += "Original (scope):    " + pad_left(g(n), 14) + " bytes\n";
  r += "Lines: " + g(st["lines"].get<uint64_t>()) + " | structured: " + g(st["structured"].get<uint64_t>()) +
       " | verbatim: " + g(st["verbatim"].get<uint64_t>()) +
       " | columns: " + std::to_string(st["columns"].get<uint64_t>()) +
       " | derived leaves: " + g(st["derived"].get<uint64_t>()) + "\n";
  r += report_tail("QV-7 v3", ser.sizes, n, blob, lzma_size, preset, lossless, original, decoded);
  out << r << std::flush;
  return {lossless, blob, lzma_size};
}

int command_main(int argc, char** argv, std::ostream& out, std::ostream& err, Codec* decoder) {
  return run_bench_command(
      [&] {
        std::string input = argc > 1 ? argv[1] : kDefaultInput;
        // Parsed inside the callable, so an error in the arguments is raised under
        // run_bench_command like one from the run itself.
        PresetAndLines a = preset_and_lines_args(argc, argv);
        return run(input, a.preset, a.max_lines, out, decoder).lossless;
      },
      out, err);
}

}  // namespace qv7::json3
