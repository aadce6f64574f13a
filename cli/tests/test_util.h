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
// The same with `input` fed to the program's standard input through a pipe.
RunResult run_with_input(const std::string& exe, const std::vector<std::string>& args, const std::string& input,
                         const std::vector<std::string>& env = {}, int timeout_s = 120);

// Starts `exe` with standard output on `out_fd` and standard error on
// `err_fd` (-1: /dev/null), standard input on /dev/null, without waiting.
int spawn(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
          int out_fd = -1, int err_fd = -1);
// The same with standard input on `in_fd` (a pipe the test writes, say).
int spawn_fed(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
              int in_fd, int out_fd = -1, int err_fd = -1);
// Waits for a spawned child; SIGKILLs it after `timeout_s`. Returns the raw
// wait status.
int wait_for(int pid, int timeout_s);
// A loopback TCP port that was free a moment ago (bound with port 0 and
// released), for servers a test starts on its own port.
int free_port();
// A TCP connection to host:port (an IPv4 address), or -1 when none opens.
int connect_tcp(int port, const char* host = "127.0.0.1");
// The qv7 program of this build.
std::string qv7();
RunResult run_qv7(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

std::string slurp(const std::string& path);
void spit(const std::string& path, const std::string& data);
bool exists(const std::string& path);
// The lines of `text` without their LFs (a last line without one counts).
std::vector<std::string> lines_of(const std::string& text);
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
