// ColumnarDelimited::decode (the registered "columnar" codec) on its ten
// streams, split from the input at kStreamSeparator in stream order, under
// a small output limit.
#include "../fuzz_target.h"
#include "qv7/tabular/columnar_delimited.h"

namespace {
constexpr uint64_t kCap = uint64_t{1} << 20;
}

QV7_FUZZ_TARGET(tabular_decode) {
  static const std::vector<std::string> names(qv7::tabular::kColumnarStreams.begin(),
                                              qv7::tabular::kColumnarStreams.end());
  const qv7::StreamMap streams = qv7::fuzz::split_streams(qv7::fuzz::as_view(data, size), names);
  qv7::fuzz::run_guarded([&] {
    qv7::tabular::ColumnarDelimited codec;
    const std::string out = codec.decode(streams, kCap);
    qv7::fuzz::fuzz_check(out.size() <= kCap, "columnar output above its limit");
  });
  return 0;
}
