// Bounded-memory compression into a queryable container.
//
// The codec's encode_streaming reads the file itself in passes; the streams
// are packed into a structured container (never RAW, so it stays queryable
// in place), verified by decoding exactly as decompress does (a codec built
// from the domain alone) against a second, whole read of the input, then
// the integrity trailer is appended and the file written through a
// temporary file. Prints the five-line "[bounded-memory]" report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qv7/container/constants.h"

namespace qv7 {

// Returns the bytes written. A mismatch prints the refusal line and throws
// ExitRequest{2} with nothing written; a codec without a bounded-memory
// encoder is NotImplementedError before anything is read.
uint64_t compress_queryable_streaming(const std::string& domain, const std::string& input_path,
                                      const std::string& output_path, int preset = 9,
                                      const std::string& delimiter = ",", int backend = B_XZ,
                                      std::optional<int64_t> row_group = std::nullopt);

}  // namespace qv7
