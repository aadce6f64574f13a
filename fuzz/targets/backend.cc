// _backend_decompress_limited under a small ceiling. The first byte is the
// backend id (0 xz, 1 zstd, 2 stored, any other value decodes as xz); the
// rest is the payload.
#include "../fuzz_target.h"
#include "qv7/container/backends.h"

namespace {
constexpr uint64_t kCap = uint64_t{1} << 20;
}

QV7_FUZZ_TARGET(backend) {
  if (size < 1) return 0;
  const int id = data[0];
  const std::string_view payload = qv7::fuzz::as_view(data + 1, size - 1);
  qv7::fuzz::run_guarded([&] {
    const std::string out = qv7::_backend_decompress_limited(payload, id, kCap);
    qv7::fuzz::fuzz_check(out.size() <= kCap, "backend output above its ceiling");
    if (id == qv7::B_STORED) qv7::fuzz::fuzz_check(out == payload, "stored payload changed");
  });
  return 0;
}
