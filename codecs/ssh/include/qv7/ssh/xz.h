// One-shot xz (the .xz container format) compression and decompression.
//
// xz_compress writes one complete xz stream with the preset encoder and a
// CRC-64 check, byte for byte what the xz tool writes for the same preset
// on a single thread. xz_decompress is meant for untrusted input: it bounds
// the decoder's memory and the decoded size, and only a stream that reaches
// its end marker is accepted (concatenated streams and stream padding are
// accepted as the xz tool accepts them). Every failure is an LZMAError
// whose text names the cause; the library's out-of-memory is bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv7::ssh {

// Decoder memory limit: well above what any preset's dictionary needs.
inline constexpr uint64_t kXzMemlimit = uint64_t{1} << 28;

// REQUIRES: nothing; a preset outside 0..9 (optionally or'ed with the
// extreme flag 0x80000000 as an unsigned value) is an LZMAError
// "Invalid or unsupported options".
std::string xz_compress(std::string_view data, int64_t preset = 9);

// Decodes `data`, refusing more than `max_out` decoded bytes with
// LZMAError "xz output exceeds decode ceiling".
std::string xz_decompress(std::string_view data, uint64_t max_out, uint64_t memlimit = kXzMemlimit);

}  // namespace qv7::ssh
