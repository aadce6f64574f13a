// codec_json3_timing <input> [repeats=5] [preset=9]: times the NDJSON codec.
// Encoding is reading the file, shredding it and compressing every stream
// (the blob); decoding is unpacking the blob and rebuilding the bytes.
// shred_s and rebuild_s time the codec alone (no xz). Prints the best of
// `repeats` runs of each as
//   blob=<bytes> input=<bytes> encode_s=<s> decode_s=<s> shred_s=<s> rebuild_s=<s> lossless=<0|1>
// and exits 2 when the round trip is not lossless. For bench/ only.
#include <cstdio>
#include <iostream>

#include "qv7/common/errors.h"
#include "qv7/common/timing.h"
#include "qv7/json3/bench.h"
#include "qv7/json3/shred_derive_json.h"

int main(int argc, char** argv) {
  try {
    const qv7::TimingArgs args = qv7::timing_args(argc, argv, "codec_json3_timing");
    qv7::BestTime best_enc, best_dec, best_shred, best_rebuild;
    uint64_t blob_size = 0, input_size = 0;
    bool lossless = true;
    for (int64_t i = 0; i < args.repeats; ++i) {
      auto t0 = qv7::TimingClock::now();
      qv7::EncodeResult enc = qv7::json3::ShredDeriveJSON().encode(args.input);
      best_shred.offer(qv7::seconds_since(t0));
      qv7::json3::Serialized ser = qv7::json3::serialize(enc.streams, args.preset);
      best_enc.offer(qv7::seconds_since(t0));

      t0 = qv7::TimingClock::now();
      std::string decoded = qv7::json3::ShredDeriveJSON().decode(qv7::json3::deserialize(ser.blob));
      best_dec.offer(qv7::seconds_since(t0));

      t0 = qv7::TimingClock::now();
      std::string again = qv7::json3::ShredDeriveJSON().decode(enc.streams);
      best_rebuild.offer(qv7::seconds_since(t0));

      lossless = lossless && decoded == enc.original && again == enc.original;
      blob_size = ser.blob.size();
      input_size = enc.original.size();
    }
    std::printf("blob=%llu input=%llu encode_s=%.6f decode_s=%.6f shred_s=%.6f rebuild_s=%.6f lossless=%d\n",
                static_cast<unsigned long long>(blob_size), static_cast<unsigned long long>(input_size),
                best_enc.seconds(), best_dec.seconds(), best_shred.seconds(), best_rebuild.seconds(), lossless ? 1 : 0);
    return lossless ? 0 : 2;
  } catch (const std::exception& e) {
    std::cerr << "codec_json3_timing: " << qv7::error_kind(e) << ": " << e.what() << std::endl;
    return 1;
  }
}
