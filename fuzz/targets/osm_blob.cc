// The OSM codecs' named-stream blob reader (shared by both), with a small
// total cap.
#include "../fuzz_target.h"
#include "qv7/osm/bench.h"

namespace {
constexpr uint64_t kCap = uint64_t{1} << 20;
}

QV7_FUZZ_TARGET(osm_blob) {
  qv7::fuzz::run_guarded([&] {
    const qv7::StreamMap streams = qv7::osm::deserialize(qv7::fuzz::as_view(data, size), kCap);
    uint64_t total = 0;
    for (const auto& [name, bytes] : streams) total += bytes.size();
    qv7::fuzz::fuzz_check(total <= kCap, "blob streams above their cap");
  });
  return 0;
}
