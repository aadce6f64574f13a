// xz encoding and bounded decoding, the one place qv7 talks to liblzma.
//
// xz_compress writes one stream in the xz container format through
// liblzma's streaming preset encoder with a CRC64 check, so its output is
// byte for byte what `xz -<preset>` writes for the same input and liblzma
// version. (The one-shot buffer encoder writes a few bytes more.)
//
// xz_decompress is meant for untrusted input. It recognises the format by
// itself (xz container or the older lzma-alone format), decodes under a
// memory limit, never produces more than max_out + 1 bytes, and accepts only
// a stream that reaches its end marker: a cut stream is an error, never a
// silent prefix. Errors it throws:
//   LZMAError            corrupt data, unsupported format or options, memory
//                        limit exceeded;
//   EOFError             the data ended before the stream did (also for an
//                        empty input);
//   XzOutputLimitError   the stream decodes to more than max_out bytes;
//   std::bad_alloc       liblzma ran out of memory.
// These functions may run on any number of threads. In sanitizer builds
// each thread keeps one liblzma encoder and one decoder between calls, to
// save setting them up again; no call sees anything of another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv7/common/errors.h"

namespace qv7::core {

// Thrown when decoded output would exceed the caller's ceiling. Deliberately
// not an LZMAError: the data may be perfectly valid, only too large, and
// callers report the two cases differently.
class XzOutputLimitError : public Error {
 public:
  explicit XzOutputLimitError(const std::string& msg) : Error(msg) {}
  const char* kind() const noexcept override { return "XzOutputLimitError"; }
};

// Compresses `data` into one xz stream at `preset` (0 to 9, optionally OR-ed
// with LZMA_PRESET_EXTREME). Another preset fails with LZMAError.
std::string xz_compress(std::string_view data, uint32_t preset = 9);

// xz_compress, given up as soon as the stream grows beyond `max_size`
// bytes: the stream, byte for byte as xz_compress writes it, when it is at
// most `max_size` bytes long, otherwise nothing. For a trial whose result
// is only wanted when it is small enough, at the cost of the part encoded.
std::optional<std::string> xz_compress_within(std::string_view data, uint32_t preset, uint64_t max_size);

// Enough for every standard preset (xz -9e decodes in about 65 MiB) while
// refusing headers that ask for absurd dictionaries.
inline constexpr uint64_t kXzDefaultMemlimit = uint64_t{256} << 20;

struct XzDecodeOptions {
  // Decoder memory limit in bytes; exceeding it is an LZMAError.
  uint64_t memlimit = kXzDefaultMemlimit;
  // false: decode one stream and ignore whatever follows it.
  // true:  decode streams one after another and join their outputs. After at
  //        least one complete stream, a following part that fails to decode
  //        ends the data and is ignored; a following stream that starts
  //        correctly but is cut short is still an EOFError.
  bool concatenated = false;
};

// Decodes `data` (see the header comment). REQUIRES nothing of `data`; the
// result holds at most `max_out` bytes, otherwise XzOutputLimitError is
// thrown after at most max_out + 1 bytes were produced.
std::string xz_decompress(std::string_view data, uint64_t max_out,
                          const XzDecodeOptions& options = {});

}  // namespace qv7::core
