/*
 * Measures how small the log codec packs a file and writes a text report of it. Packing, unpacking
 * and the round trip are delegated to the ssh helpers, so only the report and the command wiring
 * live here. The command parses its arguments, run does the round trip and prints, and the
 * lossless flag travels back to become the exit status.
 */
#include "qv7/log/bench.h"

#include <iostream>
#include <vector>

#include "qv7/common/command.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/numparse.h"
#include "qv7/common/pyfmt.h"
#include "qv7/core/xz.h"
#include "qv7/log/log_codec.h"
#include "qv7/ssh/blob.h"

namespace qv7::log {
namespace {

// An empty input makes `whole` zero, so the division is skipped. Otherwise 8 of 32 gives "25.00%".
std::string percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "n/a";
  return fixed(static_cast<double>(part) / static_cast<double>(whole) * 100, 2) + "%";
}

}  // namespace

Serialized serialize(const StreamMap& streams, int64_t preset) { return ssh::serialize_map(streams, preset); }

StreamMap deserialize(std::string_view blob, uint64_t max_stream) {
  return ssh::deserialize_map(blob, max_stream, true);
}

RunResult run(const std::string& input_path, int64_t preset, std::optional<int64_t> max_lines, std::ostream& out,
              Codec* decoder) {
  LosslessLog encoder, fresh;
  ssh::BlobRoundTrip rt =
      ssh::blob_round_trip(encoder, decoder ? *decoder : fresh, input_path, max_lines, preset, true);
  const EncodeResult& enc = rt.enc;
  const Serialized& ser = rt.ser;
  const bool lossless = rt.lossless;
  const uint64_t lzma_size = rt.lzma_size;

  // Largest packed size first; streams of equal size keep their stream order.
  const auto rows = ssh::by_packed_size(ser.sizes);

  const uint64_t n = enc.original.size();
  // The report is collected in a string and written in one go, so an error thrown before that
  // point leaves `out` untouched.
  std::string report = "\n=== Generic log: " + base_name(input_path) + " ===\n";
  report += "Original: " + grouped(static_cast<int64_t>(n)) + "  | " + py_repr(enc.stats) + "\n";
  for (const auto& [name, sz] : rows) {
    report += "  " + pad_right(name, 10) + " " + pad_left(grouped(static_cast<int64_t>(sz.first)), 12) + " -> " +
              pad_left(grouped(static_cast<int64_t>(sz.second)), 10) + "\n";
  }
  // The blob also holds the names and length varints, so this figure is larger than the sum of the
  // packed sizes above.
  report += "QV-7 generic-log: " + grouped(static_cast<int64_t>(ser.blob.size())) + "  (" +
            percent(ser.blob.size(), n) + ")\n";
  report += "plain LZMA:       " + grouped(static_cast<int64_t>(lzma_size)) + "  (" + percent(lzma_size, n) + ")\n";
  report += std::string("LOSSLESS: ") + (lossless ? "True" : "False") + "\n";
  out << report << std::flush;
  return {lossless, ser.blob.size(), lzma_size};
}

int command_main(int argc, char** argv, std::ostream& out, std::ostream& err, Codec* decoder) {
  return run_bench_command(
      [&] {
        // Thrown inside the callback so that it is reported like other errors, and before argv[1]
        // is read.
        if (argc < 2) throw ValueError("missing input path");
        PresetAndLines a = preset_and_lines_args(argc, argv);
        return run(argv[1], a.preset, a.max_lines, out, decoder).lossless;
      },
      out, err);
}

}  // namespace qv7::log
