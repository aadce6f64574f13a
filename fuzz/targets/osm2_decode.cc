// ColumnarOSM::decode (the registered "osm" codec) on its 31 streams, split
// from the input at kStreamSeparator in stream order, under a small output
// limit.
#include "../fuzz_target.h"
#include "qv7/osm2/columnar_osm.h"

namespace {
constexpr uint64_t kCap = uint64_t{1} << 20;
}

QV7_FUZZ_TARGET(osm2_decode) {
  static const std::vector<std::string> names(qv7::osm2::kColumnarStreams.begin(),
                                              qv7::osm2::kColumnarStreams.end());
  const qv7::StreamMap streams = qv7::fuzz::split_streams(qv7::fuzz::as_view(data, size), names);
  qv7::fuzz::run_guarded([&] {
    qv7::osm2::ColumnarOSM codec;
    codec.set_max_decoded_bytes(kCap);
    const std::string out = codec.decode(streams);
    qv7::fuzz::fuzz_check(out.size() <= kCap, "osm output above its limit");
  });
  return 0;
}
