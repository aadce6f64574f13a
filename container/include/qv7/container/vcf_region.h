// Region extraction from a container that holds a VCF file.
//
// extract_vcf_region decompresses the container into a temporary file,
// copies every header line ('#' first) and every record on the region's
// chromosome whose POS lies in [START, END] into a second temporary file, and
// compresses that with the "vcf" codec into a new verified container. The
// filter works on bytes: lines are cut after each line feed and written
// exactly as stored, line end included, so records with CR LF ends, lone
// carriage returns or bytes that are not UTF-8 come out unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv7/container/constants.h"

namespace qv7 {

struct VcfRegion {
  std::string chrom;
  std::string start;  // decimal digits without leading zeros ("0" for zero)
  std::string end;
};

// CHROM ":" START "-" END, the whole text (one final line feed tolerated):
// CHROM one or more bytes other than ':', START and END one or more ASCII
// digits. nullopt for any other text.
std::optional<VcfRegion> parse_vcf_region(std::string_view text);

// Whether one line (line end included) is kept for `region`, and whether it
// counts as a record: header lines are kept and not counted; a record is
// kept when its first tab-separated field equals CHROM and its second,
// read as an integer (surrounding white space and a sign allowed), lies
// between START and END inclusive. Any other line is dropped.
enum class RegionLine { Drop, Header, Record };
RegionLine classify_region_line(std::string_view line, const VcfRegion& region);

// Returns the number of records written. QV7Error "bad region '<region>',
// expected CHR:START-END" before anything is created when the region does
// not parse; the errors of decompress and compress pass through (a refused
// compression ends with ExitRequest{2}). Both temporary files are removed
// on every way out; `out_qv7` is only written by a successful compress.
uint64_t extract_vcf_region(const std::string& input_qv7, const std::string& region, const std::string& out_qv7,
                            int backend = B_XZ, int preset = 9);

}  // namespace qv7
