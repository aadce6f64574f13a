/*
 * Starts programs as child processes for the tests, captures what they print, and offers small
 * helpers for files, ports and temporary directories. Every launch goes through one function that
 * wires the three standard descriptors and builds the environment. On top of it, the run functions
 * feed and drain pipes until the child's output ends and return its status, while the spawn
 * functions return a pid at once, which the caller later hands to wait_for to be reaped.
 */
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qv7::test {

namespace {

// Builds the child's environment from the test's own, with the NAME=value entries of `env` taking
// precedence. Inherited variables with "proxy" in their name in any case, such as HTTPS_PROXY or
// no_proxy, are dropped so the machine's settings don't redirect the child's requests; entries in
// `env` skip that filter.
std::vector<std::string> child_env(const std::vector<std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    std::string name = s.substr(0, s.find('='));
    std::string low = name;
    std::transform(low.begin(), low.end(), low.begin(), ::tolower);
    if (low.find("proxy") != std::string::npos) continue;
    bool replaced = false;
    for (const auto& x : env) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) envs.push_back(s);
  }
  for (const auto& x : env) envs.push_back(x);
  return envs;
}

// Starts the child with the given descriptors (-1: /dev/null).
pid_t start(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
            int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy made by dup2 stays open across exec, while the pipe ends opened with O_CLOEXEC close
  // there, so the child holds no stray ends.
  if (in_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> envs = child_env(env);
  std::vector<char*> envp, argv;
  // The pointers refer into envs and words, so they are collected only once those vectors are
  // complete (growth would move the strings), and both must outlive the spawn call.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{exe};
  words.insert(words.end(), args.begin(), args.end());
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid;
  // The path is used as given, with no PATH search. The error comes back as the return value, not
  // in errno.
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + exe + ": " + std::strerror(rc));
  return pid;
}

// Runs the child to its end. A null `input` means /dev/null as standard input; an empty one means
// a pipe that is closed at once.
RunResult run_fed(const std::string& exe, const std::vector<std::string>& args, const std::string* input,
                  const std::vector<std::string>& env, int timeout_s) {
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (input && pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // A child that stops reading early must not kill the test.
  if (input) signal(SIGPIPE, SIG_IGN);
  // The parent closes its copies of the child's pipe ends right after the start; while it held a
  // write end, reading would never reach end of file.
  pid_t pid = start(exe, args, env, in_pipe[0], out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (input) {
    ::close(in_pipe[0]);
    // A blocking write of a large input could wait on a child that is itself waiting for its full
    // output pipe to be drained.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  }

  RunResult r;
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {input ? in_pipe[1] : -1, POLLOUT, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  size_t fed = 0;
  if (input && input->empty()) {
    ::close(fds[2].fd);
    fds[2].fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count());
    // After the kill the loop goes on, to collect what is still in the pipes until both close.
    if (left <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // The floor of 100 ms also keeps the timeout from going negative past the deadline, which poll
    // would take as waiting forever.
    if (poll(fds, 3, std::max(left, 100)) < 0 && errno != EINTR) break;
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(fds[2].fd, input->data() + fed, input->size() - fed);
      if (n > 0) fed += size_t(n);
      // A full pipe (EAGAIN) is tried again later; any other error, such as EPIPE from a child
      // that stopped reading, ends the feeding without failing the run.
      if ((n < 0 && errno != EAGAIN) || fed == input->size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      // On Linux a drained pipe whose writers are gone reports POLLHUP without POLLIN, so end of
      // file would be missed by testing POLLIN alone.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // The child may have closed its outputs with input left over; closing this end gives it end of
  // file, so it isn't left reading while waitpid waits.
  if (fds[2].fd >= 0) ::close(fds[2].fd);
  int st = 0;
  waitpid(pid, &st, 0);
  // A death by signal becomes 128 plus its number, so a run killed at the deadline (SIGKILL, 9)
  // reports 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace

RunResult run(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
              int timeout_s) {
  return run_fed(exe, args, nullptr, env, timeout_s);
}

RunResult run_with_input(const std::string& exe, const std::vector<std::string>& args, const std::string& input,
                         const std::vector<std::string>& env, int timeout_s) {
  return run_fed(exe, args, &input, env, timeout_s);
}

// The caller keeps ownership of the descriptors passed in and must close its own copies.
int spawn(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
          int out_fd, int err_fd) {
  return start(exe, args, env, -1, out_fd, err_fd);
}

int spawn_fed(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
              int in_fd, int out_fd, int err_fd) {
  return start(exe, args, env, in_fd, out_fd, err_fd);
}

// Binds port 0 on the loopback address to have the kernel choose, then closes the socket so that
// the program under test can bind the number itself.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Returns a connected descriptor that the caller closes, or -1. `host` must be a dotted IPv4
// address: inet_pton resolves no names, so "localhost" gives -1.
int connect_tcp(int port, const char* host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  if (::inet_pton(AF_INET, host, &a.sin_addr) != 1 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns the raw wait status, to be read with WIFEXITED and its relatives. A child still running
// after `timeout_s` is killed, and its status then shows SIGKILL.
int wait_for(int pid, int timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    usleep(5000);
  }
  return st;
}

std::string qv7() { return std::string(QV7_BIN_DIR) + "/qv7"; }

RunResult run_qv7(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return run(qv7(), args, env);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // An empty file sets the fail bit on `s` here, which is harmless: the result is still the empty
  // string.
  s << f.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), std::streamsize(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// lstat doesn't follow links, so a dangling link counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A final newline adds no empty line: "a\nb\n" gives two entries, "a\n\nb" three, and empty text
// none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string data_path(const std::string& name) { return std::string(QV7_TEST_DATA_DIR) + "/" + name; }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X characters in place, so tmpl holds the real name afterwards. An
  // empty TMPDIR counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qv7-cli-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::list() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qv7::test
