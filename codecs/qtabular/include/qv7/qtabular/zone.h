// Zone-map reading, the row test and group pruning, shared by the queryable
// codecs that lay out their index and blocks like this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv7/qtabular/queryable_columnar.h"

namespace qv7::qtabular {

// One zigzag varint of up to ten bytes at `pos` (advanced past it), held to
// the int64 range. Varint errors as decode_varint.
int64_t read_signed_sat(std::string_view buf, size_t& pos);
// The little-endian binary64 in the 8 bytes at `p` (the caller checks room).
double get_f64(std::string_view s, size_t p);

// Whether cell `v` satisfies the condition: integer ranges take the integer
// reading (the one the zone maps bound), decimal ranges the number reading;
// a cell without that reading, and a NaN cell, matches no range.
bool row_passes(const Matcher& mt, std::string_view v);
// Whether the zone map of `e` proves that no row of its block can match.
bool zone_skips(const Matcher& mt, const BlockEntry& e);

}  // namespace qv7::qtabular
