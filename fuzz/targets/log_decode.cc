// LosslessLog::decode on the six streams, split from the input at
// kStreamSeparator in stream order, under a small output cap; the output
// must respect the cap.
#include "../fuzz_target.h"
#include "qv7/log/log_codec.h"

namespace {
constexpr uint64_t kCap = uint64_t{1} << 20;
}

QV7_FUZZ_TARGET(log_decode) {
  static const std::vector<std::string> names{"meta", "templates", "flags", "tids", "vars", "verbatim"};
  const qv7::StreamMap streams = qv7::fuzz::split_streams(qv7::fuzz::as_view(data, size), names);
  qv7::fuzz::run_guarded([&] {
    qv7::log::LosslessLog codec;
    const std::string out = codec.decode(streams, kCap);
    qv7::fuzz::fuzz_check(out.size() <= kCap, "log output above its cap");
  });
  return 0;
}
