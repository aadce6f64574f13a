// LosslessVCF::decode on the thirteen streams, split from the input at
// kStreamSeparator in stream order, under a small output cap; the output
// must respect the cap.
#include "../fuzz_target.h"
#include "qv7/vcf/lossless_vcf.h"

namespace {
constexpr uint64_t kCap = uint64_t{1} << 20;
}

QV7_FUZZ_TARGET(vcf_decode) {
  static const std::vector<std::string> names(std::begin(qv7::vcf::kStreamNames), std::end(qv7::vcf::kStreamNames));
  const qv7::StreamMap streams = qv7::fuzz::split_streams(qv7::fuzz::as_view(data, size), names);
  qv7::fuzz::run_guarded([&] {
    qv7::vcf::LosslessVCF codec;
    const std::string out = codec.decode(streams, kCap);
    qv7::fuzz::fuzz_check(out.size() <= kCap, "vcf output above its cap");
  });
  return 0;
}
