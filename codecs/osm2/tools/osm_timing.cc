// Times both OSM codecs on one file for bench/bench_osm.sh.
//
// Usage: codec_osm_timing <file.osm> [repeats]
// Prints one line per codec: name, best encode seconds, best decode
// seconds (streams to bytes, without xz), blob bytes (every stream xz -9),
// and whether the round trip was exact. Exit status 1 when it was not.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "qv7/common/errors.h"
#include "qv7/osm/bench.h"
#include "qv7/osm/lossless_osm.h"
#include "qv7/osm2/bench.h"
#include "qv7/osm2/columnar_osm.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class Codec, class Serialize>
bool time_codec(const char* name, const std::string& path, int repeats, Serialize serialize) {
  double best_enc = 1e30, best_dec = 1e30;
  qv7::EncodeResult enc;
  std::string decoded;
  for (int i = 0; i < repeats; ++i) {
    Codec c;
    auto t0 = Clock::now();
    enc = c.encode(path);
    best_enc = std::min(best_enc, std::chrono::duration<double>(Clock::now() - t0).count());
    Codec d;
    t0 = Clock::now();
    decoded = d.decode(enc.streams);
    best_dec = std::min(best_dec, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  bool exact = decoded == enc.original;
  size_t blob = serialize(enc.streams).blob.size();
  std::printf("%s %.6f %.6f %zu %s\n", name, best_enc, best_dec, blob, exact ? "exact" : "MISMATCH");
  return exact;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: codec_osm_timing <file.osm> [repeats]\n");
    return 2;
  }
  int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  try {
    bool ok = time_codec<qv7::osm::LosslessOSM>(
        "codec_osm", argv[1], repeats, [](const qv7::StreamMap& s) { return qv7::osm::serialize(s, 9); });
    ok &= time_codec<qv7::osm2::ColumnarOSM>(
        "osm", argv[1], repeats, [](const qv7::StreamMap& s) { return qv7::osm2::serialize(s, 9); });
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", qv7::error_kind(e), e.what());
    return 1;
  }
}
