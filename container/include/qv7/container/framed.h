// The framed streaming container: compression of line inputs of any length
// in memory bounded by one chunk, and its decoder.
//
// Layout: MAGIC_STREAM, the domain's codec byte, the chunk line count as a
// varint (informational), then one frame per chunk of input lines, then the
// integrity trailer (SHA-256 of the whole input, INTEG_MAGIC). A frame is a
// varint length L >= 1 and L bytes: kind 0 and the chunk's stream set
// (structured), or kind 1, a backend byte and the whole chunk through that
// backend (raw). Each frame decodes on its own; the decoded frames in order
// are the input.
//
// Neither direction ever leaves a partial file at the output path: both
// write to a temporary file beside it and rename it over the target only
// once everything has been written and checked. A refusal is an
// ExitRequest{2}; every other failure propagates as an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv7/common/files.h"
#include "qv7/container/chunking.h"
#include "qv7/container/constants.h"

namespace qv7 {

struct StreamOptions {
  int preset = 9;                    // for pack and the raw frames
  int64_t chunk_lines = 500000;      // lines per frame (below 1: one)
  std::string delimiter = ",";       // for the codec ("columnar")
  bool quote_aware = false;          // for the encoding codec only
  int backend = B_XZ;                // of every stream set and raw frame
  std::optional<std::string> label;  // the input's name in the report
};

// Compresses the lines of `input_path` (opened at the first chunk) or of an
// open `input` (read to its end, never closed) with the line-streamable
// codec `domain` into the framed container at `output_path`, printing a
// four-line report. Every frame is decoded back, exactly as
// decompress_stream decodes it, and compared with its chunk before it is
// written. Returns the size of the finished file.
// Errors: ValueError for a domain that cannot stream (nothing touched);
// ExitRequest{2} after "  !! REFUSING TO TRUST THIS OUTPUT" when a frame
// does not rebuild its chunk; reading, codec and writing errors propagate.
// In every failing case no file is left at `output_path` and a file that
// was there before is unchanged.
uint64_t compress_stream(const std::string& domain, const std::string& input_path,
                         const std::string& output_path, const StreamOptions& options = {});
uint64_t compress_stream(const std::string& domain, ByteSource& input, const std::string& output_path,
                         const StreamOptions& options = {});

// Decodes a framed container. `blob` is the container without its trailer
// (it begins with MAGIC_STREAM and holds at least 5 bytes), `expected` the
// trailer's digest. Prints "[<domain>/stream] decompressed -> <output>" and
// the integrity line. A missing trailer (`expected` absent), a malformed
// frame, a failing codec or a digest mismatch raise an error (QV7Error for
// the container's own faults) and leave `output_path` as it was.
void decompress_stream(std::string_view blob, const std::string& output_path,
                       const std::optional<std::string>& expected);
// The same into any sink, frame by frame; `output_path` only names it in
// the printed lines. The sink is committed when the digest matches and
// discarded otherwise.
void decompress_stream_to(std::string_view blob, ByteSink& out, const std::string& output_path,
                          const std::optional<std::string>& expected);

}  // namespace qv7
