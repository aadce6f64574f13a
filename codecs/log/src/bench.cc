#include "qv7/log/bench.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include "qv7/common/command.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/numparse.h"
#include "qv7/common/pyfmt.h"
#include "qv7/common/text.h"
#include "qv7/core/varint.h"
#include "qv7/core/xz.h"
#include "qv7/log/log_codec.h"
#include "qv7/ssh/blob.h"
#include "qv7/ssh/varint.h"

namespace qv7::log {
namespace {

uint32_t checked_preset(int64_t preset) {
  if (preset < 0 || preset > static_cast<int64_t>(UINT32_MAX)) throw LZMAError("Invalid or unsupported options");
  return static_cast<uint32_t>(preset);
}

std::string percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "n/a";
  return fixed(static_cast<double>(part) / static_cast<double>(whole) * 100, 2) + "%";
}

}  // namespace

Serialized serialize(const StreamMap& streams, int64_t preset) {
  const uint32_t p = checked_preset(preset);
  Serialized s;
  core::put_varint(s.blob, streams.size());
  for (const auto& [name, data] : streams) {
    std::string packed = core::xz_compress(data, p);
    s.sizes.set(name, {data.size(), packed.size()});
    ssh::put_blob_record(s.blob, name, packed);
  }
  return s;
}

StreamMap deserialize(std::string_view blob, uint64_t max_stream) {
  core::XzDecodeOptions opts;
  opts.concatenated = true;
  StreamMap out;
  ssh::BlobReader reader(blob);
  // Every stream takes at least two bytes, so a count beyond the blob fails
  // at the first varint that runs past its end.
  for (ssh::uint128 i = 0; i < reader.count(); ++i) {
    std::string_view name = reader.read_name();
    if (!utf8_valid(name)) throw UnicodeError("stream name is not valid UTF-8");
    out.set(std::string(name), core::xz_decompress(reader.read_data(), max_stream, opts));
  }
  return out;
}

RunResult run(const std::string& input_path, int64_t preset, std::optional<int64_t> max_lines, std::ostream& out,
              Codec* decoder) {
  EncodeResult enc = LosslessLog().encode(input_path, max_lines);
  Serialized ser = serialize(enc.streams, preset);
  LosslessLog fresh;
  std::string decoded = (decoder ? *decoder : static_cast<Codec&>(fresh)).decode(deserialize(ser.blob));
  const bool lossless = decoded == enc.original;
  const uint64_t lzma_size = core::xz_compress(enc.original, checked_preset(preset)).size();

  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> rows(ser.sizes.begin(), ser.sizes.end());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.second > b.second.second; });

  const uint64_t n = enc.original.size();
  std::string report = "\n=== Generic log: " + base_name(input_path) + " ===\n";
  report += "Original: " + grouped(static_cast<int64_t>(n)) + "  | " + py_repr(enc.stats) + "\n";
  for (const auto& [name, sz] : rows) {
    report += "  " + pad_right(name, 10) + " " + pad_left(grouped(static_cast<int64_t>(sz.first)), 12) + " -> " +
              pad_left(grouped(static_cast<int64_t>(sz.second)), 10) + "\n";
  }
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
        if (argc < 2) throw ValueError("missing input path");
        int64_t preset = argc > 2 ? int_arg(argv[2]) : 9;
        std::optional<int64_t> limit;
        if (argc > 3) {
          int64_t l = int_arg(argv[3]);
          if (l != 0) limit = l;
        }
        return run(argv[1], preset, limit, out, decoder).lossless;
      },
      out, err);
}

}  // namespace qv7::log
