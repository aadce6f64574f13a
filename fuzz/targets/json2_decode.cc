// ShredJSON::decode on the seven streams, split from the input at
// kStreamSeparator in stream order, under a small output cap.
#include "../fuzz_target.h"
#include "qv7/json2/shred_json.h"

namespace {
constexpr uint64_t kCap = uint64_t{1} << 20;
}

QV7_FUZZ_TARGET(json2_decode) {
  static const std::vector<std::string> names(qv7::json2::kStreamNames.begin(), qv7::json2::kStreamNames.end());
  const qv7::StreamMap streams = qv7::fuzz::split_streams(qv7::fuzz::as_view(data, size), names);
  qv7::fuzz::run_guarded([&] {
    const std::string out = qv7::json2::ShredJSON().decode(streams, kCap);
    qv7::fuzz::fuzz_check(out.size() <= kCap, "json output above its cap");
  });
  return 0;
}
