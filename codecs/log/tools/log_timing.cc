// codec_log_timing <input> [repeats=5] [preset=9]: times the log codec the
// way a container uses it. Encoding is reading the file, encoding it and
// compressing every stream (the blob); decoding is unpacking the blob and
// rebuilding the bytes. Prints the best of `repeats` runs of each as
//   blob=<bytes> input=<bytes> encode_s=<seconds> decode_s=<seconds> lossless=<0|1>
// and exits 2 when the round trip is not lossless. For bench/ only.
#include <cstdio>
#include <iostream>

#include "qv7/common/errors.h"
#include "qv7/common/timing.h"
#include "qv7/log/bench.h"
#include "qv7/log/log_codec.h"

int main(int argc, char** argv) {
  try {
    const qv7::TimingArgs args = qv7::timing_args(argc, argv, "codec_log_timing");
    qv7::BestTime best_enc, best_dec;
    uint64_t blob_size = 0, input_size = 0;
    bool lossless = true;
    for (int64_t i = 0; i < args.repeats; ++i) {
      auto t0 = qv7::TimingClock::now();
      qv7::EncodeResult enc = qv7::log::LosslessLog().encode(args.input);
      qv7::log::Serialized ser = qv7::log::serialize(enc.streams, args.preset);
      best_enc.offer(qv7::seconds_since(t0));

      t0 = qv7::TimingClock::now();
      std::string decoded = qv7::log::LosslessLog().decode(qv7::log::deserialize(ser.blob));
      best_dec.offer(qv7::seconds_since(t0));

      lossless = lossless && decoded == enc.original;
      blob_size = ser.blob.size();
      input_size = enc.original.size();
    }
    std::printf("blob=%llu input=%llu encode_s=%.6f decode_s=%.6f lossless=%d\n",
                static_cast<unsigned long long>(blob_size), static_cast<unsigned long long>(input_size),
                best_enc.seconds(), best_dec.seconds(), lossless ? 1 : 0);
    return lossless ? 0 : 2;
  } catch (const std::exception& e) {
    std::cerr << "codec_log_timing: " << qv7::error_kind(e) << ": " << e.what() << std::endl;
    return 1;
  }
}
