#include "s3_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace qv7::test {
namespace {

std::string s3rver_script() {
  const char* dir = std::getenv("QV7_S3RVER_DIR");
  std::string base = dir && *dir ? dir : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.cache/qv7-s3rver";
  return base + "/node_modules/s3rver/bin/s3rver.js";
}

std::string node_program() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

using qv7::test::free_port;

bool can_connect(int port) {
  const int fd = qv7::test::connect_tcp(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

}  // namespace

std::string aws_program() {
  for (const char* p : {"/usr/bin/aws", "/usr/local/bin/aws"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

std::string S3Server::missing() {
  if (node_program().empty()) return "node is not installed";
  if (access(s3rver_script().c_str(), R_OK) != 0) return "s3rver is not installed (scripts/setup.sh)";
  if (aws_program().empty()) return "awscli is not installed (scripts/setup.sh)";
  return "";
}

S3Server::S3Server(const std::vector<std::string>& buckets) {
  // Its continuation tokens use DES, which OpenSSL 3 keeps in the legacy provider.
  std::vector<std::string> args{"--openssl-legacy-provider", s3rver_script(), "-d", dir_ / "data", "-a", "127.0.0.1", "--silent"};
  for (const auto& b : buckets) args.insert(args.end(), {"--configure-bucket", b});
  int port = free_port();
  args.insert(args.end(), {"-p", std::to_string(port)});
  spit(dir_ / "keep", "");
  pid_ = spawn(node_program(), args, {});
  endpoint_ = "http://127.0.0.1:" + std::to_string(port);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!can_connect(port)) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("s3rver ended at start");
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("s3rver did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

S3Server::~S3Server() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (wait_for(pid_, 10) < 0) kill(pid_, SIGKILL);
  }
}

s3::ClientConfig S3Server::config() const {
  s3::ClientConfig c;
  c.endpoint = endpoint_;
  c.region = "us-east-1";
  c.credentials = {kAccessKey, kSecretKey, ""};
  c.timeout_seconds = 20;
  return c;
}

std::vector<std::string> S3Server::env() const {
  return {std::string("AWS_ACCESS_KEY_ID=") + kAccessKey, std::string("AWS_SECRET_ACCESS_KEY=") + kSecretKey,
          "AWS_DEFAULT_REGION=us-east-1", "AWS_EC2_METADATA_DISABLED=true", "AWS_CONFIG_FILE=/dev/null",
          "AWS_SHARED_CREDENTIALS_FILE=/dev/null", "AWS_PAGER="};
}

RunResult S3Server::aws(const std::vector<std::string>& args) const {
  std::vector<std::string> a{"--endpoint-url", endpoint_};
  a.insert(a.end(), args.begin(), args.end());
  return run(aws_program(), a, env(), 120);
}

}  // namespace qv7::test
