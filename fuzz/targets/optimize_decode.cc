// optimize::decompress_column under a 1 MiB payload ceiling: a numeric
// column container with its header, parameters, payload and trailer.
#include "../fuzz_target.h"
#include "qv7/optimize/optimize.h"

namespace {
constexpr uint64_t kCap = uint64_t{1} << 20;
}

QV7_FUZZ_TARGET(optimize_decode) {
  qv7::fuzz::run_guarded([&] {
    const std::string_view blob = qv7::fuzz::as_view(data, size);
    const auto [values, meta] = qv7::optimize::decompress_column(blob, kCap);
    qv7::fuzz::fuzz_check(values.size() <= kCap, "more values than payload bytes");
    qv7::fuzz::fuzz_check(meta.mode == "lossless" || meta.mode == "bounded", "unknown mode text");
  });
  return 0;
}
