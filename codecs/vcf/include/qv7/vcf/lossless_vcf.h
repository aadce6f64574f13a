// LosslessVCF: the VCF genotype codec (domain "vcf").
//
// Input is read as Latin-1 bytes and cut at line feeds only (a carriage
// return stays at the end of its line). A line that does not start with '#'
// and splits at tabs into the nine fixed columns plus exactly `nsamp` sample
// fields is a structured row; `nsamp` is fixed by the first line with more
// than nine fields. Every other line is kept verbatim. The result is
// thirteen streams, in this order:
//   "meta"     varint line count; 0x01/0x00 trailing line feed; varint nsamp;
//              0x01/0x00 POS delta flag; varint length + reference token;
//              varint vocabulary size, then per token a varint length and
//              its bytes (token id 0 first)
//   "flags"    one byte per line: 0x01 structured row, 0x00 verbatim
//   "chrom" "pos" "id" "ref" "alt" "qual" "filter" "info" "format"
//              the fixed columns of the structured rows joined with 0x0A;
//              "pos" holds zigzag varint deltas instead when the POS delta
//              flag is set
//   "gt"       per structured row: varint k, then k pairs (varint gap,
//              varint token id) for the sample fields that differ from the
//              reference token, in increasing sample number; the first gap
//              is the sample number itself
//   "verbatim" the verbatim lines joined with 0x0A
// and the stats {"lines", "structured", "verbatim", "samples", "vocab"}.
//
// The reference token is the most frequent sample field (ties: the one seen
// first); token ids follow the counts, highest first, ties in order of first
// sight. POS is delta-coded only when every structured row's POS is plain
// decimal (digits, no leading zero) and below 2^63, so every delta and every
// running sum fits a signed 64-bit integer.
//
// The object holds no state: any instance decodes what another encoded, and
// every encode_lines call derives its sample count, reference token,
// vocabulary and POS mode from its own lines, so each chunk's streams decode
// alone.
//
// decode treats its streams as untrusted and checks what it is about to
// build before building it: the output is capped (kMaxDecodedBytes unless
// told otherwise) and a row of `nsamp` fields that cannot fit under the cap
// is refused before anything is allocated for it. Inconsistent streams
// raise KeyError (a missing stream), ValueError ("truncated varint",
// "varint too long", "varint too large" for a POS delta beyond 64 bits, a
// POS sum beyond the signed 64-bit range), IndexError (a missing flag byte,
// column value, verbatim line or meta field; a token id or sample number
// out of range) or QV7Error (output beyond the cap).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/codec.h"

namespace qv7::vcf {

// Number of fixed VCF columns and the index of POS among them.
inline constexpr size_t FIXED = 9;
inline constexpr size_t POS_COL = 1;

// The decode ceiling of the container backends: no decoded result is larger.
inline constexpr uint64_t kMaxDecodedBytes = uint64_t{1} << 34;

// The stream names in stream-set order.
inline constexpr const char* kStreamNames[] = {"meta", "flags", "chrom",  "pos", "id",   "ref",     "alt",
                                               "qual", "filter", "info", "format", "gt", "verbatim"};
// The fixed-column streams, column 0 first.
inline constexpr const char* kColumnNames[FIXED] = {"chrom", "pos",    "id",   "ref",   "alt",
                                                    "qual",  "filter", "info", "format"};

class LosslessVCF : public Codec {
 public:
  LosslessVCF() = default;

  // Reads the whole file. With `max_lines`, keeps the first max_lines lines
  // (a negative value drops that many from the end) and returns as
  // `original` the kept lines joined with line feeds, plus one line feed
  // when the file ended with one. Throws IOError when the file can't be read.
  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;

  bool has_encode_lines() const override { return true; }
  // REQUIRES: no line holds a line feed (ValueError otherwise).
  LinesResult encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl) override;

  std::string decode(const StreamMap& streams) override;
  // The same with an explicit output cap in bytes.
  std::string decode(const StreamMap& streams, uint64_t max_output);
};

}  // namespace qv7::vcf
