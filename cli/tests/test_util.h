// Helpers of the end-to-end tests: running the real qv7 program, scratch
// directories and files.
#pragma once

#include <string>
#include <vector>

namespace qv7::test {

struct RunResult {
  int status = -1;  // exit status; 128+signal when killed
  std::string out;
  std::string err;
};

// Runs `exe` with `args`; `env` entries ("NAME=value") are added to the
// environment (proxy variables are always removed). Killed after
// `timeout_s` seconds.
RunResult run(const std::string& exe, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {}, int timeout_s = 120);
// The qv7 program of this build.
std::string qv7();
RunResult run_qv7(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

std::string slurp(const std::string& path);
void spit(const std::string& path, const std::string& data);
bool exists(const std::string& path);
std::string data_path(const std::string& name);  // file of cli/tests/data

// A fresh directory under the system temporary directory, removed with
// everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries, sorted.
  std::vector<std::string> list() const;

 private:
  std::string path_;
};

}  // namespace qv7::test
