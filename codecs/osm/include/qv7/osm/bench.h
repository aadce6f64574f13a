// The benchmark of the OSM XML codec: a private named-stream blob and the
// measuring command.
//
// Blob: V(stream count), then per stream V(name length), the ASCII name,
// V(data length) and the stream as one xz stream (CRC64). serialize writes
// the eight element streams in their fixed order at the given preset;
// deserialize reads any such blob back, decoding xz under a memory limit and
// at most `max_total` bytes in all.
//
// run encodes a file, packs, unpacks and decodes it, compares the result
// with the input byte for byte and prints a report. bench_main is the
// command line: [path] [preset] [line limit, 0 = none] [PBF size]; it ends
// with status 0 when the round trip is exact, 2 when it is not, 1 on error.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qv7/common/codec.h"
#include "qv7/common/ordered_map.h"
#include "qv7/osm/reader.h"

namespace qv7::osm {

// Stream name to (raw size, compressed size), in blob order.
using SizeTable = OrderedMap<std::string, std::pair<uint64_t, uint64_t>>;

struct Serialized {
  std::string blob;
  SizeTable sizes;
};

// Throws LZMAError for a preset outside 0 to 9.
void check_preset(int64_t preset);

// Throws KeyError for a missing element stream, LZMAError for a preset
// outside 0 to 9 (each stream is looked up before it is compressed).
Serialized serialize(const StreamMap& streams, int64_t preset = 9);
// Throws ValueError ("truncated varint", ...), UnicodeError for a non-ASCII
// name, and the xz decoder's errors; a later entry of the same name replaces
// an earlier one in its place.
StreamMap deserialize(std::string_view blob, uint64_t max_total = kMaxDecodedBytes);

struct BenchReport {
  std::string file_name;          // last path component
  std::optional<int64_t> max_lines;
  std::optional<int64_t> pbf_size;
  Stats counts;
  SizeTable sizes;
  uint64_t blob_size = 0;
  std::string original;           // input bytes in scope
  std::string decoded;
  double t_enc = 0, t_ser = 0, t_dec = 0;  // seconds since the start
  bool lossless() const { return original == decoded; }
};

void print_report(const BenchReport& r, std::ostream& out);

struct RunResult {
  bool lossless;
  uint64_t blob_size;
};

RunResult run(const std::string& input_path, int64_t preset = 9, std::optional<int64_t> max_lines = std::nullopt,
              std::optional<int64_t> pbf_size = std::nullopt, std::ostream* out = nullptr);

// The benchmark commands of both OSM codecs: [input] [preset] [max lines,
// 0 for all] [PBF size]. `runner` performs one run and says whether it was
// lossless; the status is 0, 2 for a round trip that was not, 1 after an
// error printed as "error: <message>".
using BenchRunner = std::function<bool(const std::string& path, int64_t preset, std::optional<int64_t> max_lines,
                                       std::optional<int64_t> pbf_size)>;
int bench_command(int argc, char** argv, const BenchRunner& runner);

int bench_main(int argc, char** argv);

}  // namespace qv7::osm
