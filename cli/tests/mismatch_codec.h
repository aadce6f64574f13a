// A stand-in codec for tests of the verified pipeline's refusal: installed
// over a real domain with ScopedCodecOverride, it keeps the input as one
// stream and decodes it back unchanged, except that an input holding
// "@@MISMATCH@@" decodes with one byte too many.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "qv7/common/codec.h"
#include "qv7/container/registry.h"
#include "test_util.h"

namespace qv7::test {

inline constexpr const char* kMismatchMark = "@@MISMATCH@@";

// Decodes counted over every codec one factory builds.
struct DecodeCount {
  std::atomic<int> n{0};
};

class MismatchCodec : public Codec {
 public:
  // Decodes before the `from`-th one (counted in `count`) are still right.
  MismatchCodec(std::shared_ptr<DecodeCount> count, int from) : count_(std::move(count)), from_(from) {}
  EncodeResult encode(const std::string& path, std::optional<int64_t>) override {
    EncodeResult r;
    r.original = slurp(path);
    r.streams.set("body", r.original);
    return r;
  }
  std::string decode(const StreamMap& streams) override {
    std::string d = streams.at("body");
    const int n = ++count_->n;
    if (n >= from_ && d.find(kMismatchMark) != std::string::npos) d += "!";
    return d;
  }

 private:
  std::shared_ptr<DecodeCount> count_;
  int from_;
};

// A factory for ScopedCodecOverride; `count` (if given) sees every decode.
inline CodecFactory mismatch_codec(int from_decode = 1, std::shared_ptr<DecodeCount> count = nullptr) {
  if (!count) count = std::make_shared<DecodeCount>();
  return [count, from_decode](const CodecOptions&) { return std::make_unique<MismatchCodec>(count, from_decode); };
}

}  // namespace qv7::test
