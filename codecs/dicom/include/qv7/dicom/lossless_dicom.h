// LosslessDICOM: the codec of DICOM files.
//
// A file is cut around the value of its PixelData element. Native pixels are
// stored through the reversible byte transform (qv7/dicom/transforms.h)
// that compresses smallest, or, when the QV7_DICOM_IMAGE_CODECS environment
// variable is set to anything non-empty when the object is made, as an
// exact JPEG 2000 or JPEG-LS codestream when that is smaller still.
// Encapsulated pixel data is kept as it stands. A file that is not DICOM, or
// whose pixel value cannot be located exactly once, is stored whole.
//
// Stream set, told apart by the first byte of "meta":
//   mode 0: "meta" = 00, "raw" = the file.
//   mode 1: "meta", "pre" (bytes before the pixel value), "suf" (bytes after
//           it), "pix" (the payload). "meta" is 01, transform id, decode
//           class, then varints rows, columns, samples per pixel, bits
//           allocated, pad length, then the pad: the bytes of the value
//           after the first frame. The file is "pre" + pixels + pad + "suf".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/codec.h"
#include "qv7/dicom/transforms.h"

namespace qv7::dicom {

class LosslessDICOM : public Codec {
 public:
  LosslessDICOM();

  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
  std::vector<std::string> stored_streams() const override { return stored_streams_; }

  // The stream set and stats of the file content `raw`.
  LinesResult encode_bytes(std::string_view raw);

  bool image_codecs = false;

  // Ceiling on the pixels an image codestream may decode to; larger ones are
  // refused before decoding. The default is the largest value a DICOM
  // element can hold, so no file this codec wrote is refused.
  void set_max_image_bytes(uint64_t n) { max_image_bytes_ = n; }

 private:
  LinesResult verbatim(std::string_view raw, const std::string& reason);
  LinesResult split_streams(std::string_view prefix, std::string_view suffix, uint8_t tid, uint8_t dc,
                            const Geometry& g, std::string_view pad, std::string pix, bool store_pix, Stats stats);

  std::vector<std::string> stored_streams_;
  uint64_t max_image_bytes_ = 0xFFFFFFFFu;
};

}  // namespace qv7::dicom
