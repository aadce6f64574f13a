// Exact re-encoding of native pixels as lossless JPEG 2000 (reversible 5/3
// wavelet) or JPEG-LS (near-lossless 0).
//
// Either codec may be left out of a build (CMake options QV7_DICOM_OPENJPEG
// and QV7_DICOM_CHARLS); a missing one offers no candidate and cannot decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv7/common/errors.h"
#include "qv7/dicom/transforms.h"

namespace qv7::dicom {

// A codestream an image codec refused, or a codec this build lacks.
class ImageCodecError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ImageCodecError"; }
};

bool have_j2k();
bool have_jls();

struct ImageCandidate {
  uint8_t tid;
  std::string payload;
};

// The smallest codestream that decodes back to exactly `region` (JPEG 2000
// wins a tie), or nothing. Never throws for a codec's failure.
std::optional<ImageCandidate> image_candidate(std::string_view region, const Geometry& g);

// Decodes a T_IMG_J2K (raw codestream or JP2 file) or T_IMG_JLS payload to
// interleaved samples, one byte each up to 8 bits of precision, else two
// bytes little endian. An image whose size differs from `expected_bytes` is
// refused before its samples are decoded.
std::string decode_image(uint8_t tid, std::string_view blob, uint64_t expected_bytes);

// The encoders alone, for tests and outside checks.
std::string encode_j2k(std::string_view region, const Geometry& g);
std::string encode_jls(std::string_view region, const Geometry& g);

}  // namespace qv7::dicom
