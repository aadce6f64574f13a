// The NDJSON shredder's named-stream blob reader, the streams capped small.
#include "../fuzz_target.h"
#include "qv7/json2/bench.h"

namespace {
constexpr uint64_t kCap = uint64_t{1} << 20;
}

QV7_FUZZ_TARGET(json2_blob) {
  qv7::fuzz::run_guarded([&] {
    const qv7::StreamMap streams = qv7::json2::deserialize(qv7::fuzz::as_view(data, size), kCap);
    uint64_t total = 0;
    for (const auto& [name, bytes] : streams) total += bytes.size();
    qv7::fuzz::fuzz_check(total <= kCap, "blob streams above their cap");
  });
  return 0;
}
