// qv7::video::decode_frames on a whole video container, each stream capped
// at 4 MiB once decompressed; the frames can never hold more samples than
// the residual stream has bytes.
#include "../fuzz_target.h"
#include "qv7/video/codec.h"

namespace {
constexpr uint64_t kStreamCap = uint64_t{1} << 22;
}

QV7_FUZZ_TARGET(video_decode) {
  qv7::fuzz::run_guarded([&] {
    qv7::video::DecodeLimits limits;
    limits.max_stream_bytes = kStreamCap;
    const std::string_view blob = qv7::fuzz::as_view(data, size);
    const auto frames = qv7::video::decode_frames(blob, limits);
    size_t samples = 0;
    for (const auto& f : frames) samples += f.px.size();
    qv7::fuzz::fuzz_check(samples <= kStreamCap, "more samples than the residual stream can hold");
  });
  return 0;
}
