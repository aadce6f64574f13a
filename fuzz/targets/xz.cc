// core::xz_decompress under a small ceiling. Bit 0 of the first byte selects
// concatenated decoding; the rest is the data.
#include "../fuzz_target.h"
#include "qv7/core/xz.h"

namespace {
constexpr uint64_t kCap = uint64_t{1} << 20;
}

QV7_FUZZ_TARGET(xz) {
  if (size < 1) return 0;
  qv7::core::XzDecodeOptions options;
  options.concatenated = (data[0] & 1) != 0;
  qv7::fuzz::run_guarded([&] {
    const std::string out = qv7::core::xz_decompress(qv7::fuzz::as_view(data + 1, size - 1), kCap, options);
    qv7::fuzz::fuzz_check(out.size() <= kCap, "xz output above its ceiling");
  });
  return 0;
}
