// LosslessDICOM::decode on the streams "meta", "pre", "suf", "pix" and
// "raw", split from the input at kStreamSeparator in that order, with a
// small ceiling on decoded images.
#include "../fuzz_target.h"
#include "qv7/dicom/lossless_dicom.h"

namespace {
constexpr uint64_t kImageCap = uint64_t{1} << 22;
}

QV7_FUZZ_TARGET(dicom_decode) {
  static const std::vector<std::string> names{"meta", "pre", "suf", "pix", "raw"};
  const qv7::StreamMap streams = qv7::fuzz::split_streams(qv7::fuzz::as_view(data, size), names);
  qv7::fuzz::run_guarded([&] {
    qv7::dicom::LosslessDICOM codec;
    codec.set_max_image_bytes(kImageCap);
    const std::string out = codec.decode(streams);
    qv7::fuzz::fuzz_check(out.size() <= size + kImageCap, "dicom output above its inputs and the image cap");
  });
  return 0;
}
