// codec_json3_timing <input> [repeats=5] [preset=9]: times the NDJSON codec.
// Encoding is reading the file, shredding it and compressing every stream
// (the blob); decoding is unpacking the blob and rebuilding the bytes.
// shred_s and rebuild_s time the codec alone (no xz). Prints the best of
// `repeats` runs of each as
//   blob=<bytes> input=<bytes> encode_s=<s> decode_s=<s> shred_s=<s> rebuild_s=<s> lossless=<0|1>
// and exits 2 when the round trip is not lossless. For bench/ only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"
#include "qv7/json3/bench.h"
#include "qv7/json3/shred_derive_json.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw qv7::ValueError("usage: codec_json3_timing <input> [repeats] [preset]");
    int64_t repeats = argc > 2 ? qv7::parse_py_int(argv[2]).value_or(0) : 5;
    int64_t preset = argc > 3 ? qv7::parse_py_int(argv[3]).value_or(-1) : 9;
    if (repeats < 1) throw qv7::ValueError("repeats must be a positive integer");
    double best_enc = 1e300, best_dec = 1e300, best_shred = 1e300, best_rebuild = 1e300;
    uint64_t blob_size = 0, input_size = 0;
    bool lossless = true;
    for (int64_t i = 0; i < repeats; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      qv7::EncodeResult enc = qv7::json3::ShredDeriveJSON().encode(argv[1]);
      best_shred = std::min(best_shred, seconds_since(t0));
      qv7::json3::Serialized ser = qv7::json3::serialize(enc.streams, preset);
      best_enc = std::min(best_enc, seconds_since(t0));

      t0 = std::chrono::steady_clock::now();
      std::string decoded = qv7::json3::ShredDeriveJSON().decode(qv7::json3::deserialize(ser.blob));
      best_dec = std::min(best_dec, seconds_since(t0));

      t0 = std::chrono::steady_clock::now();
      std::string again = qv7::json3::ShredDeriveJSON().decode(enc.streams);
      best_rebuild = std::min(best_rebuild, seconds_since(t0));

      lossless = lossless && decoded == enc.original && again == enc.original;
      blob_size = ser.blob.size();
      input_size = enc.original.size();
    }
    std::printf("blob=%llu input=%llu encode_s=%.6f decode_s=%.6f shred_s=%.6f rebuild_s=%.6f lossless=%d\n",
                static_cast<unsigned long long>(blob_size), static_cast<unsigned long long>(input_size), best_enc,
                best_dec, best_shred, best_rebuild, lossless ? 1 : 0);
    return lossless ? 0 : 2;
  } catch (const std::exception& e) {
    std::cerr << "codec_json3_timing: " << qv7::error_kind(e) << ": " << e.what() << std::endl;
    return 1;
  }
}
