// Value primitives of the OSM codecs, shared by every codec that reads the
// system's signed varints and vocabulary blocks.
//
// decode_signed_varint and decode_vocab are the readers of the byte forms
// that qv7/core/varint.h writes. quant/fmt_coord and parse_ts/fmt_ts turn
// OSM attribute texts into integers and back. All functions are pure: no
// state, no locale, no time zone; every failure is thrown to the caller and
// nothing is partly returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv7::osm {

// Calendar form of an OSM timestamp attribute (always UTC).
inline constexpr std::string_view EPOCH_FMT = "%Y-%m-%dT%H:%M:%SZ";

// Epoch seconds of 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
inline constexpr int64_t kMinEpoch = -62135596800;
inline constexpr int64_t kMaxEpoch = 253402300799;

struct SignedVarint {
  int64_t value;
  size_t next;  // offset just past the varint
};

// Reads the zigzag varint at `pos`. Throws ValueError "truncated varint" or
// "varint too long" (from decode_varint), and "varint too large" for a value
// that needs more than 64 bits after the zigzag mapping.
SignedVarint decode_signed_varint(std::string_view buf, size_t pos);

// Reads the vocabulary block that starts at the first byte of `buf`. Items
// are cut at their 0x00 terminator and must be strict UTF-8 (UnicodeError
// otherwise); a missing terminator is a ValueError. Bytes after the last
// item are ignored. The count never sizes anything in advance.
std::vector<std::string> decode_vocab(std::string_view buf);

// Coordinate text in degrees to an integer count of 1e-7 degree: the text
// read as the nearest double, times 1e7 in double precision, rounded half to
// even. Accepts surrounding white space, a sign, decimal or exponent forms
// and inf/infinity/nan. Throws ValueError for anything else and for nan,
// OverflowError for an infinite product or one outside the int64 range.
int64_t quant(std::string_view s);

// Quantised coordinate to text: q / 1e7 in double precision, written with
// seven decimals (correctly rounded), trailing zeros and a bare point
// removed. Never fails.
std::string fmt_coord(int64_t q);

// "%Y-%m-%dT%H:%M:%SZ" (four-digit year, other fields one or two digits, a
// day may also be " d", T and Z in either case, nothing around) to epoch
// seconds. Throws ValueError for any other text or an impossible date or
// time (leap seconds included).
int64_t parse_ts(std::string_view ts);

// Epoch seconds to "%Y-%m-%dT%H:%M:%SZ", all fields zero-padded (years below
// 1000 to four digits). Throws ValueError outside the years 1 to 9999.
std::string fmt_ts(int64_t epoch);

// Non-throwing forms for callers that only test a text: nullopt exactly
// where parse_ts and quant throw.
std::optional<int64_t> try_parse_ts(std::string_view ts);
std::optional<int64_t> try_quant(std::string_view s);

// Append fmt_ts(epoch) and fmt_coord(q) to `out` (fmt_ts's errors apply).
void append_ts(std::string& out, int64_t epoch);
void append_coord(std::string& out, int64_t q);

}  // namespace qv7::osm
