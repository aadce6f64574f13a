// The NDJSON codec's named-stream blob reader, each stream capped small.
#include "../fuzz_target.h"
#include "qv7/json3/bench.h"

namespace {
constexpr uint64_t kCap = uint64_t{1} << 20;
}

QV7_FUZZ_TARGET(json3_blob) {
  qv7::fuzz::run_guarded([&] {
    const qv7::StreamMap streams = qv7::json3::deserialize(qv7::fuzz::as_view(data, size), kCap);
    for (const auto& [name, bytes] : streams) qv7::fuzz::fuzz_check(bytes.size() <= kCap, "blob stream above its cap");
  });
  return 0;
}
