/*
 * Starts and stops the real programs the end-to-end tests talk to, and provides two small clients
 * for them. Constructing a Desktop or an Nginx spawns the process and blocks until it has reported
 * its port or accepts a connection, so a test checks running() first and then builds addresses
 * with url(). The destructors signal the process and wait for it. The curl helper returns a parsed
 * status and body, while raw_exchange sends exact bytes that an HTTP client would not produce.
 */
#include "desktop_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "test_util.h"

namespace qv7::desktop::test {

namespace {

using qv7::test::free_port;

int connect_to(int port) { return qv7::test::connect_tcp(port); }

}  // namespace

std::string desktop_binary() { return std::string(QV7_BIN_DIR) + "/qv7_desktop"; }

Desktop::Desktop(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int fds[2];
  // On failure pid_ stays -1 and port_ stays 0, so running() is false and the destructor signals
  // nothing.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> all{"--port", "0", "--no-browser"};
  all.insert(all.end(), args.begin(), args.end());
  // The child writes its output to the pipe. The parent closes its own write end straight after,
  // because while that copy is open the read below cannot see end of file if the child exits
  // without a banner.
  pid_ = qv7::test::spawn(desktop_binary(), all, env, fds[1], -1);
  ::close(fds[1]);
  // The banner line, within 30 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polling in 200 ms slices lets the loop look at the deadline again even when the child stays
  // silent.
  while (banner_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    banner_.append(buf, size_t(n));
  }
  ::close(fds[0]);
  const std::string prefix = "http://127.0.0.1:";
  if (size_t at = banner_.find(prefix); at != std::string::npos) port_ = std::atoi(banner_.c_str() + at + prefix.size());
}

Desktop::~Desktop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGINT);
    qv7::test::wait_for(pid_, 10);
  }
}

std::string Desktop::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string nginx_binary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

Nginx::Nginx(const std::string& dir) : dir_(dir) {
  if (nginx_binary().empty()) return;
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/www").c_str(), 0755);
  ::mkdir((dir + "/tmp").c_str(), 0755);
  // A port that was free when probed can be taken before nginx binds it, so each attempt picks a
  // new port and rewrites the configuration.
  for (int attempt = 0; attempt < 5 && !pid_; ++attempt) {
    port_ = free_port();
    const std::string d = dir_;
    // With no daemon and no master process, the spawned pid is the server itself, so the signals
    // sent below reach it directly. The temporary paths all lie under the test's own directory.
    qv7::test::spit(d + "/nginx.conf",
                    "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                        "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n"
                        "  default_type application/octet-stream;\n  access_log off;\n"
                        "  client_body_temp_path " + d + "/tmp/body;\n  proxy_temp_path " + d +
                        "/tmp/proxy;\n  fastcgi_temp_path " + d + "/tmp/fastcgi;\n  uwsgi_temp_path " + d +
                        "/tmp/uwsgi;\n  scgi_temp_path " + d + "/tmp/scgi;\n  server {\n    listen 127.0.0.1:" +
                        std::to_string(port_) + ";\n    root " + d + "/www;\n  }\n}\n");
    const int pid =
        qv7::test::spawn(nginx_binary(), {"-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"}, {});
    // Up to 500 tries 10 ms apart, about 5 s. An nginx that exits early is noticed by waitpid and
    // ends the wait at once; a successful connect is what sets pid_.
    for (int i = 0; i < 500; ++i) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) break;
      if (int fd = connect_to(port_); fd >= 0) {
        ::close(fd);
        pid_ = pid;
        break;
      }
      usleep(10000);
    }
    if (!pid_) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

Nginx::~Nginx() {
  if (pid_) {
    ::kill(pid_, SIGTERM);
    qv7::test::wait_for(pid_, 10);
  }
}

std::string Nginx::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

HttpReply curl(const std::string& url, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-sS", "--max-time", "60", "-w", "\n%{http_code}"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(url);
  qv7::test::RunResult r = qv7::test::run("/usr/bin/curl", all, {}, 90);
  HttpReply out;
  // The -w option appends a newline and the status after the body, so the last newline is the
  // separator even if the body has its own: "a\nb\n200" gives body "a\nb" and status 200.
  const size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return out;
  out.status = std::atoi(r.out.c_str() + nl + 1);
  out.body = r.out.substr(0, nl);
  return out;
}

std::string raw_exchange(int port, const std::string& bytes, bool close_sending_side) {
  const int fd = connect_to(port);
  if (fd < 0) return "";
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    // A failed send does not end the exchange, since the server may have replied before it stopped
    // reading.
    if (n <= 0) break;
    off += size_t(n);
  }
  if (close_sending_side) ::shutdown(fd, SHUT_WR);
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace qv7::desktop::test
