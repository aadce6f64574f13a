// make_codec(domain)->decode(streams) for every domain this build can
// decode. The first byte is the domain's codec byte (inputs for a domain
// this build lacks are skipped), the rest a stream set read with
// unpack_limited.
#include "../fuzz_target.h"
#include "qv7/container/constants.h"
#include "qv7/container/registry.h"
#include "qv7/container/streamset.h"

namespace {
constexpr uint64_t kCap = uint64_t{8} << 20;
}

QV7_FUZZ_TARGET(registry_decode) {
  if (size < 1) return 0;
  const auto found = qv7::domain_of(data[0]);
  if (!found) return 0;
  const std::string domain(*found);
  if (!qv7::codec_available(domain)) return 0;
  const std::string_view blob = qv7::fuzz::as_view(data + 1, size - 1);
  qv7::fuzz::run_guarded([&] {
    const qv7::StreamMap streams = qv7::unpack_limited(blob, 0, kCap);
    auto codec = qv7::make_codec(domain);
    (void)codec->decode(streams);
  });
  return 0;
}
