// A real S3-compatible server on loopback for the tests: s3rver (installed by
// scripts/setup.sh into ~/.cache/qv7-s3rver, or QV7_S3RVER_DIR), started on a
// free port in a scratch directory with the buckets given, and stopped when
// the object dies. Debian's awscli checks and seeds the buckets from outside.
#pragma once

#include <string>
#include <vector>

#include "qv7/s3/client.h"
#include "test_util.h"

namespace qv7::test {

class S3Server {
 public:
  // The access key pair s3rver accepts.
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  // Empty when s3rver or node is not installed (the tests then skip).
  static std::string missing();

  explicit S3Server(const std::vector<std::string>& buckets);
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  s3::ClientConfig config() const;
  // Environment entries that point awscli (or qv7-tier) at this server.
  std::vector<std::string> env() const;
  // Runs `aws <args>` against this server.
  RunResult aws(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  std::string endpoint_;
  int pid_ = -1;
};

// The awscli program, or empty.
std::string aws_program();

}  // namespace qv7::test
