// The integrity trailer: the last INTEG_LEN (36) bytes of every container
// the pipeline writes, the SHA-256 of the bytes the container decodes to
// followed by INTEG_MAGIC (A1 53 36 01).
//
// Nothing else in a container announces the trailer: a byte string has one
// exactly when it is at least 36 bytes long and ends with INTEG_MAGIC. The
// digest covers the decoded bytes, never the container.
//
// All functions are stateless and may run on any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv7/container/constants.h"

namespace qv7 {

// Incremental SHA-256 (FIPS 180-4). Not copyable; one object per digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The 32-byte digest. REQUIRES: called once, after the last update.
  std::string digest();

 private:
  struct Ctx;
  struct CtxFree {
    void operator()(Ctx* c) const;
  };
  std::unique_ptr<Ctx, CtxFree> ctx_;  // the OpenSSL digest context
};

// SHA-256 of `data` as 32 raw bytes.
std::string sha256(std::string_view data);

// Lower-case hex SHA-256 of a file's content, read in pieces. IOError with
// the system's reason when it cannot be opened or read (a directory, no
// permission).
std::string sha256_file_hex(const std::string& path);

// `blob` followed by the SHA-256 of `original` and INTEG_MAGIC.
std::string _append_integrity(std::string_view blob, std::string_view original);

struct SplitBlob {
  std::string_view core;                 // the container without its trailer
  std::optional<std::string> expected;   // the trailer's 32-byte digest
};

// Separates the trailer; without one, `core` is the whole blob and
// `expected` absent. Never fails. `core` points into `blob`.
SplitBlob _split_integrity(std::string_view blob);
// `core` would point into a temporary.
SplitBlob _split_integrity(std::string&& blob) = delete;

inline constexpr std::string_view INTEGRITY_FAILED =
    "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 "
    "(corrupt file or tampered output); output discarded";

// Whether `data` hashes to `expected` (an `expected` of another length never
// matches). An absent `expected` counts as a match: there is nothing to check.
bool integrity_matches(std::string_view data, const std::optional<std::string>& expected);

// Checks `data`, already written to `output_path`, against `expected`:
//   absent:   prints "  (no integrity hash in file)", keeps the file;
//   match:    prints "  integrity: SHA-256 verified (decode == original)";
//   mismatch: removes `output_path` (ignoring a failure to remove) and
//             throws QV7Error INTEGRITY_FAILED.
// The pipeline itself checks before it writes (integrity_matches) and so
// never leaves a bad file behind even for a moment; this form serves callers
// that verify a file written by other means.
void _verify_integrity(std::string_view data, const std::optional<std::string>& expected,
                      const std::string& output_path);

// The line _verify_integrity prints for a check that passed or had nothing
// to check, without the line feed.
std::string integrity_line(const std::optional<std::string>& expected);

}  // namespace qv7
