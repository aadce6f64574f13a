// The video back-end table: the five general-purpose compressors a stream
// of a video container may be stored with, by their one-byte id (ids of the
// video codec alone, unrelated to the main container's backend ids):
//   0 raw LZMA2 (no .xz container, header or check; one LZMA2 filter with
//     the options of preset 9), 1 zstd level 19 (one frame), 2 bzip2 level 9,
//   3 zlib level 9 (RFC 1950), 4 Brotli quality 11.
// Without the Brotli library at build time, id 4 compresses and decodes as
// id 0 and is not offered to the encoder.
//
// Decoding treats its input as untrusted: output grows as it is produced,
// never beyond the caller's `max_out` bytes (more is a QV7Error), and a
// stream must be complete. Failures: LZMAError for id 0, QV7Error for the
// others ("corrupt <name> stream", "... stream exceeds its size limit").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv7::video {

using CompressFn = std::string (*)(std::string_view);
using DecompressFn = std::string (*)(std::string_view, uint64_t max_out);

struct Backend {
  CompressFn compress;
  DecompressFn decompress;
};

std::string _xz_c(std::string_view b);
std::string _xz_d(std::string_view b, uint64_t max_out);
std::string _zs_c(std::string_view b);
std::string _zs_d(std::string_view b, uint64_t max_out);
std::string _bz_c(std::string_view b);
std::string _bz_d(std::string_view b, uint64_t max_out);
std::string _zl_c(std::string_view b);
std::string _zl_d(std::string_view b, uint64_t max_out);
std::string _br_c(std::string_view b);
std::string _br_d(std::string_view b, uint64_t max_out);

// The table entry of `id`; KeyError for an id outside 0..4.
const Backend& codec_of(int id);

// The ids the encoder tries, in this order: 0, 2, 3, 1, then 4 when the
// Brotli library is part of the build.
const std::vector<int>& available_backends();

// (id, compressed bytes) of the available back-end with the shortest
// output, the earlier id of the list winning ties; (0, "") for empty input,
// without running any back-end.
std::pair<int, std::string> best_codec(std::string_view blob);

}  // namespace qv7::video
