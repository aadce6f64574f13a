// The text a JSON shredder's decoder rebuilds, held to a byte ceiling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qv7/common/errors.h"

namespace qv7::json3 {

// QV7Error "json output exceeds decode ceiling" for an append that would
// pass `cap` bytes.
class DecodeOutput {
 public:
  explicit DecodeOutput(uint64_t cap) : cap_(cap) {}
  void append(std::string_view s) {
    if (s.size() > cap_ - out_.size()) throw QV7Error("json output exceeds decode ceiling");
    out_.append(s);
  }
  void put(char c) {
    if (out_.size() >= cap_) throw QV7Error("json output exceeds decode ceiling");
    out_ += c;
  }
  std::string& str() { return out_; }

 private:
  uint64_t cap_;
  std::string out_;
};

}  // namespace qv7::json3
