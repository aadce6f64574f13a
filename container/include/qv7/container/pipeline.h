// Verified one-shot compression and decompression of whole files.
//
// compress encodes a file with the codec of a domain, packs its streams into
// a structured container (MAGIC, codec byte, stream set) and refuses to
// trust it until the container decodes, exactly as decompress will decode
// it, back to the input bytes. It then builds the RAW container (MAGIC,
// RAW_ID, backend byte, the whole input through the backend), writes it
// instead when it is strictly smaller (never for a queryable domain with
// keep_queryable), verifies that too, appends the integrity trailer and
// writes the file through a temporary file renamed into place.
//
// decompress reads any container the system writes: framed streaming
// containers go to decompress_stream, bundles to the installed bundle
// extractor, RAW and structured containers are decoded here. The restored
// bytes are checked against the trailer's digest before anything is
// written, and written through a temporary file renamed into place, so a
// failed decompress never leaves a partial or wrong file and never
// destroys a file already at the output path.
//
// Refusals that end a command with a status are ExitRequest{status};
// malformed input is QV7Error. Both functions keep no state and may run on
// several threads at once (each call prints its report in one write).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv7/common/files.h"
#include "qv7/container/constants.h"

namespace qv7 {

struct CompressOptions {
  int preset = 9;                           // xz preset (zstd: level 3 below 10)
  std::optional<std::string> template_csv;  // the ssh codec's event templates
  std::optional<int64_t> max_lines;         // encode only the first lines
  std::string delimiter = ",";              // delimited codecs
  bool quote_aware = false;                 // delimited codecs: RFC 4180 fields
  int backend = B_XZ;                       // of every stream and of the RAW payload
  std::optional<int64_t> row_group;         // block-based codecs
  bool bloom = false;                       // "qcolumnar"
  bool quiet = false;                       // print neither report nor RAW note
  bool keep_queryable = false;              // keep a queryable encoding even when RAW is smaller
  std::string block_backend = "auto";       // block-based codecs: "auto" or "zstd"
  std::optional<std::string> label;         // the input's name in the report (default: its file name)
};

inline constexpr std::string_view REFUSAL_LINE = "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch";

// Compresses `input_path` into `output_path` and returns the number of bytes
// written (the whole file, trailer included). Unless `quiet`, prints the
// six-line report. A container that does not decode back to the input: the
// refusal line is printed (even when quiet) and ExitRequest{2} thrown;
// nothing is written. Errors of the registry, the codec, the backends and
// the file system propagate; in every failing case `output_path` is left as
// it was.
uint64_t compress(const std::string& domain, const std::string& input_path, const std::string& output_path,
                  const CompressOptions& options = {});

// Restores the input of the container at `input_path` into `output_path`
// (for a bundle: the directory to extract into). Prints
// "[<label>] decompressed -> <output> (<n> bytes)" and the integrity line.
// QV7Error for a malformed container and for restored bytes that do not
// match the trailer's digest; nothing is written then.
void decompress(const std::string& input_path, const std::string& output_path);

// decompress for a container already in memory (`blob`, trailer included)
// into any sink, with `shown` naming the sink in the printed lines. Framed
// containers are decoded frame by frame into the sink; a bundle is refused
// with QV7Error (it restores to a directory, not to bytes).
void decompress_to(std::string_view blob, ByteSink& out, const std::string& shown);

struct DecodedContainer {
  std::string label;  // "raw" or the domain
  std::string data;   // the restored bytes
};

// Decodes a RAW or structured container held in memory, without its
// trailer, exactly as decompress does (the codec comes from
// make_codec(domain) alone). QV7Error "not an QV-7 file (...)",
// "truncated raw container", "unknown codec id <n>", and the errors of the
// backends, unpack and the codec. Framed and bundle containers are refused
// with QV7Error: they do not decode to one byte string here.
DecodedContainer decode_container(std::string_view core);

}  // namespace qv7
