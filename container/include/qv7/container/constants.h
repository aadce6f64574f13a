// The numbers the container formats and the pipeline share.
//
// A container starts with a 4-byte magic and one codec byte (offset 4):
// MAGIC for structured, RAW and bundle containers, MAGIC_STREAM for the
// framed streaming container. CODEC_ID maps each codec name (its "domain")
// to its codec byte, in registry order; ID_DOMAIN is the exact inverse.
// Two codec bytes live outside that table: BUNDLE_ID (12) and RAW_ID (255);
// decoders test for them before looking a byte up.
//
// Every container the pipeline writes ends with an integrity trailer of
// INTEG_LEN bytes: the SHA-256 of the decoded bytes followed by INTEG_MAGIC.
//
// All values here are compile-time constants; nothing in this unit keeps
// state, so everything may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv7/common/errors.h"

namespace qv7 {

// The error kinds of malformed container input and of files that are not
// queryable containers live in common/errors.h so that the reader libraries
// and this library can both reach them without depending on each other.
using qv7::NotQueryable;
using qv7::QV7Error;

inline constexpr std::string_view MAGIC{"QV7\x02", 4};
inline constexpr std::string_view MAGIC_STREAM{"QV7\x03", 4};
inline constexpr std::string_view INTEG_MAGIC{"\xA1\x53\x36\x01", 4};
// SHA-256 digest (32 bytes) followed by INTEG_MAGIC.
inline constexpr size_t INTEG_LEN = 32 + INTEG_MAGIC.size();

struct CodecIdEntry {
  std::string_view domain;
  uint8_t id;
};

// Codec name to codec byte, in registry order.
inline constexpr std::array<CodecIdEntry, 12> CODEC_ID{{
    {"ssh", 0},
    {"json", 1},
    {"osm", 2},
    {"log", 3},
    {"columnar", 4},
    {"vcf", 5},
    {"jsondoc", 6},
    {"qcolumnar", 7},
    {"qjson", 8},
    {"dicom", 9},
    {"embed", 10},
    {"qjson2", 11},
}};

// Codec byte to codec name: the inverse of CODEC_ID, in the same order.
inline constexpr std::array<CodecIdEntry, 12> ID_DOMAIN = CODEC_ID;

// Codec byte of a bundle container (written by the bundle library).
inline constexpr uint8_t BUNDLE_ID = 12;
// Codec byte of the RAW container: the whole input through one backend.
inline constexpr uint8_t RAW_ID = 255;

// Domains whose codecs encode chunks of lines (encode_lines); only these
// can be written as a framed stream.
inline constexpr std::array<std::string_view, 5> STREAMABLE{"log", "columnar", "vcf", "ssh", "json"};

// Backend ids. Any other byte value is treated as xz in both directions.
inline constexpr int B_XZ = 0;
inline constexpr int B_ZSTD = 1;
inline constexpr int B_STORED = 2;

// Largest slice of an input that auto-selection encodes per candidate.
inline constexpr uint64_t AUTO_SLICE = 4194304;  // 4 MiB
// Decode ceiling of the backends: no payload decodes to more than this.
inline constexpr uint64_t MAX_BACKEND_OUT = uint64_t{1} << 34;  // 16 GiB

inline constexpr std::string_view QV7_VERSION{"0.2.3"};

// Codec byte of a domain; nullopt for a name that is not in CODEC_ID
// (exact comparison: case and white space count).
constexpr std::optional<uint8_t> codec_id_of(std::string_view domain) {
  for (const auto& e : CODEC_ID)
    if (e.domain == domain) return e.id;
  return std::nullopt;
}

// Domain of a codec byte; nullopt for 12, 255 and every byte outside
// ID_DOMAIN.
constexpr std::optional<std::string_view> domain_of(int id) {
  for (const auto& e : ID_DOMAIN)
    if (e.id == id) return e.domain;
  return std::nullopt;
}

constexpr bool is_streamable(std::string_view domain) {
  for (auto d : STREAMABLE)
    if (d == domain) return true;
  return false;
}

// The domains whose structured containers the pipeline keeps queryable
// (compress's keep_queryable); "qjson2" counts here, unlike for the
// in-place readers (is_queryable_qv7).
constexpr bool is_queryable_domain(std::string_view domain) {
  return domain == "qcolumnar" || domain == "qjson" || domain == "qjson2";
}

// Codec byte (0..255) of the container at `path`: byte 4 when the file
// holds at least 5 bytes and starts with MAGIC or MAGIC_STREAM. nullopt for
// anything else, including a file that cannot be opened or read (missing,
// unreadable, a directory). Reads at most 5 bytes.
std::optional<int> qv7_codec_id(const std::string& path);

// Whether the codec byte of `path` is that of "qcolumnar" or "qjson"; only
// the byte is looked at (a MAGIC_STREAM file with byte 7 counts too).
bool is_queryable_qv7(const std::string& path);

}  // namespace qv7
