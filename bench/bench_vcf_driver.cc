// qv7_bench_vcf <input> [repeats=3] [preset=9]: times the VCF codec the way
// a container uses it. Encoding is reading the file, encoding it and packing
// the streams (xz at `preset`); decoding is unpacking them and rebuilding
// the bytes with a fresh codec. Prints the best of `repeats` runs as
//   streams=<packed bytes> input=<bytes> encode_s=<s> decode_s=<s> lossless=<0|1>
//   codec_encode_s=<s> codec_decode_s=<s>
// (the second line: the codec alone, without packing or unpacking) and then
// one line per stream: "  <name> <raw bytes> <packed bytes>".
// Exits 2 when the round trip is not lossless. For bench/ only.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "qv7/common/timing.h"
#include "qv7/container/backends.h"
#include "qv7/container/registry.h"
#include "qv7/container/streamset.h"

int main(int argc, char** argv) {
  try {
    if (argc < 2) {
      std::fprintf(stderr, "usage: qv7_bench_vcf <input> [repeats] [preset]\n");
      return 2;
    }
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const int preset = argc > 3 ? std::atoi(argv[3]) : 9;
    qv7::BestTime best_enc, best_dec, codec_enc, codec_dec;
    size_t packed = 0, input = 0;
    bool lossless = true;
    qv7::StreamMap streams;
    for (int i = 0; i < std::max(1, repeats); ++i) {
      auto t0 = qv7::TimingClock::now();
      qv7::EncodeResult enc = qv7::make_codec("vcf")->encode(argv[1]);
      codec_enc.offer(qv7::seconds_since(t0));
      std::string body = qv7::pack(enc.streams, preset, qv7::B_XZ).body;
      best_enc.offer(qv7::seconds_since(t0));

      t0 = qv7::TimingClock::now();
      qv7::StreamMap unpacked = qv7::unpack(body);
      auto t1 = qv7::TimingClock::now();
      std::string back = qv7::make_codec("vcf")->decode(unpacked);
      best_dec.offer(qv7::seconds_since(t0));
      codec_dec.offer(qv7::seconds_since(t1));
      lossless = lossless && back == enc.original;
      packed = body.size();
      input = enc.original.size();
      streams = std::move(enc.streams);
    }
    std::printf("streams=%zu input=%zu encode_s=%.6f decode_s=%.6f lossless=%d\n", packed, input, best_enc.seconds(),
                best_dec.seconds(), lossless ? 1 : 0);
    std::printf("codec_encode_s=%.6f codec_decode_s=%.6f\n", codec_enc.seconds(), codec_dec.seconds());
    for (const auto& [name, bytes] : streams)
      std::printf("  %-8s %10zu %9zu\n", name.c_str(), bytes.size(),
                  qv7::_backend_compress(bytes, qv7::B_XZ, preset).size());
    return lossless ? 0 : 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv7_bench_vcf: %s\n", e.what());
    return 1;
  }
}
