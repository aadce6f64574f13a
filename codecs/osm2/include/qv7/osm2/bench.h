// The columnar OSM codec's size benchmark.
//
// serialize packs any stream map, in its order, as a named-stream blob:
// V(count), then per stream V(name length), the ASCII name, V(data length)
// and the stream as one xz stream (CRC64). deserialize reads it back with
// the bounded reader of the OSM XML codec.
//
// run encodes a file with one ColumnarOSM, packs and unpacks the streams,
// decodes them with a fresh ColumnarOSM, compares and prints a report with
// the compressed size per stream group. bench_main is the command line:
// [path] [preset] [line limit, 0 = none] [PBF size]; status 0 when the round
// trip is exact, 2 when it is not, 1 on error.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "qv7/osm/bench.h"

namespace qv7::osm2 {

using osm::Serialized;
using osm::SizeTable;

// Throws LZMAError for a preset outside 0 to 9 (so an empty map, which
// compresses nothing, never fails), then UnicodeEncodeError for a name that
// is not ASCII.
Serialized serialize(const StreamMap& streams, int64_t preset = 9);
StreamMap deserialize(std::string_view blob, uint64_t max_total = osm::kMaxDecodedBytes);

struct BenchReport {
  std::string file_name;          // last path component
  std::optional<int64_t> max_lines;
  std::optional<int64_t> pbf_size;
  Stats counts;
  SizeTable sizes;
  uint64_t blob_size = 0;
  std::string original;           // input bytes in scope
  std::string decoded;
  double elapsed = 0;             // seconds
  bool lossless() const { return original == decoded; }
};

void print_report(const BenchReport& r, std::ostream& out);

struct RunResult {
  bool lossless;
  uint64_t blob_size;
};

RunResult run(const std::string& input_path, int64_t preset = 9, std::optional<int64_t> max_lines = std::nullopt,
              std::optional<int64_t> pbf_size = std::nullopt, std::ostream* out = nullptr);

int bench_main(int argc, char** argv);

}  // namespace qv7::osm2
