// unpack_limited on the whole input, then a round trip: what was read must
// pack (stored) and unpack again to the same map.
#include "../fuzz_target.h"
#include "qv7/container/streamset.h"

namespace {
constexpr uint64_t kCap = uint64_t{8} << 20;
}

QV7_FUZZ_TARGET(streamset) {
  const std::string_view blob = qv7::fuzz::as_view(data, size);
  qv7::StreamMap streams;
  bool ok = false;
  qv7::fuzz::run_guarded([&] {
    streams = qv7::unpack_limited(blob, 0, kCap);
    ok = true;
  });
  if (!ok) return 0;
  std::vector<std::string> names;
  for (const auto& [name, bytes] : streams) names.push_back(name);
  const qv7::PackResult packed = qv7::pack(streams, 0, qv7::B_STORED, names);
  qv7::fuzz::fuzz_check(qv7::unpack_limited(packed.body, 0, kCap) == streams, "stream set changed in a round trip");
  return 0;
}
