// Pieces shared by the writers of the media container.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/media/media.h"

namespace qv7::media::detail {

std::string sha256(std::string_view data);

// Running SHA-256 over the payloads, in order.
class RunningHash {
 public:
  RunningHash() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  ~RunningHash() { EVP_MD_CTX_free(ctx_); }
  RunningHash(const RunningHash&) = delete;
  RunningHash& operator=(const RunningHash&) = delete;
  void update(std::string_view d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string digest() {
    unsigned char out[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return std::string(reinterpret_cast<char*>(out), 32);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// One record to be written: every value already in its field's range
// except where noted; check_fields() refuses the rest before anything is
// written.
struct OutRecord {
  uint64_t off = 0;
  uint64_t ln = 0;
  double t = 0;  // rounded to the nearest 32-bit float when written
  int64_t H = 0, W = 0, C = 0;
  std::string sha;
  std::vector<uint16_t> feat;  // exactly 64 binary16 patterns
};

// Checks every field of the header and records (LayoutError naming the
// first value that does not fit), then writes the whole container through a
// temporary file beside `out_path` and renames it. Returns the file size;
// `payload_start` receives the payload area's offset.
uint64_t write_container(const std::string& out_path, double fps, const std::vector<OutRecord>& records,
                         const std::string& global_hash, const std::string& body, uint64_t* payload_start);

// Python-style position: a negative i counts from the end. Throws
// IndexError outside -n..n-1.
size_t position(int64_t i, size_t n, const char* what);

// ValueError "frame <i> integrity check failed".
[[noreturn]] void integrity_failure(int64_t i);

// binary16 of a double, rounded once (to nearest, ties to even).
uint16_t double_to_half(double v);

std::vector<uint16_t> half_patterns(const std::vector<float>& feat);

}  // namespace qv7::media::detail
