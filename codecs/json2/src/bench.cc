/*
 * Measures how well the shredded form of an NDJSON file compresses, and proves that it can be
 * undone. The file is encoded to named streams, packed into one blob, unpacked from that blob,
 * decoded and compared with the original text. The blob's size is reported beside that of plain xz
 * over the same text, and the lossless verdict goes back through command_main.
 */
#include "qv7/json2/bench.h"

#include <algorithm>
#include <vector>

#include "qv7/common/command.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"
#include "qv7/core/varint.h"
#include "qv7/core/xz.h"
#include "qv7/json2/shred_json.h"
#include "qv7/json3/bench.h"
#include "qv7/ssh/blob.h"
#include "qv7/ssh/varint.h"

namespace qv7::json2 {
namespace {

std::string g(uint64_t v) { return grouped(static_cast<int64_t>(v)); }

}  // namespace

Serialized serialize(const StreamMap& streams, int64_t preset) { return ssh::serialize_map(streams, preset); }

// The ceiling holds for the streams together: with max_total at 8000, a first stream of 5000 bytes
// leaves 3000 for the next. Bytes after the last counted record are not looked at. A repeated name
// goes through set again, so its later data wins.
StreamMap deserialize(std::string_view blob, uint64_t max_total) {
  core::XzDecodeOptions opts;
  opts.concatenated = true;
  StreamMap out;
  ssh::BlobReader reader(blob);
  uint64_t total = 0;
  for (ssh::uint128 i = 0; i < reader.count(); ++i) {
    const std::string_view name = reader.read_name();
    require_utf8(name, "a stream name");
    std::string data = core::xz_decompress(reader.read_data(), max_total - total, opts);
    total += data.size();
    out.set(std::string(name), std::move(data));
  }
  return out;
}

RunResult run(const std::string& input_path, int64_t preset, std::optional<int64_t> max_lines, std::ostream& out,
              Codec* decoder) {
  EncodeResult enc = ShredJSON().encode(input_path, max_lines);
  Serialized ser = serialize(enc.streams, preset);
  ShredJSON fresh;
  // Decodes from the blob's bytes instead of enc.streams, so the comparison covers serialize and
  // deserialize too.
  std::string decoded = (decoder ? *decoder : static_cast<Codec&>(fresh)).decode(deserialize(ser.blob));
  const std::string& original = enc.original;
  const bool lossless = decoded == original;
  const uint64_t lzma_size = core::xz_compress(original, ssh::checked_preset(preset)).size();
  const uint64_t n = original.size(), blob = ser.blob.size();

  const std::string scope =
      max_lines && *max_lines != 0 ? "first " + grouped(*max_lines) + " lines" : std::string("full file");
  const Stats& st = enc.stats;
  std::string r = "\n=== Lossless JSON v2 (shredded): " + base_name(input_path) + " (" + scope + ") ===\n";
  r += "Original (scope):    " + pad_left(g(n), 14) + " bytes\n";
  r += "Lines: " + g(st["lines"].get<uint64_t>()) + " | structured: " + g(st["structured"].get<uint64_t>()) +
       " | verbatim: " + g(st["verbatim"].get<uint64_t>()) +
       " | columns: " + std::to_string(st["columns"].get<uint64_t>()) +
       " | keys: " + std::to_string(st["keys"].get<uint64_t>()) + "\n";
  r += json3::report_tail("QV-7 v2", ser.sizes, n, blob, lzma_size, preset, lossless, original, decoded);
  out << r << std::flush;
  return {lossless, blob, lzma_size};
}

int command_main(int argc, char** argv, std::ostream& out, std::ostream& err, Codec* decoder) {
  return run_bench_command(
      [&] {
        std::string input = argc > 1 ? argv[1] : kDefaultInput;
        int64_t preset = argc > 2 ? int_arg(argv[2]) : 9;
        std::optional<int64_t> limit;
        if (argc > 3) {
          int64_t l = int_arg(argv[3]);
          // Zero means no limit on the command line, but ShredJSON::encode would keep no lines for
          // it, so it stays unset.
          if (l != 0) limit = l;
        }
        return run(input, preset, limit, out, decoder).lossless;
      },
      out, err);
}

}  // namespace qv7::json2
