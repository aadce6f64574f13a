// A small HTTP server of the tests' own on 127.0.0.1 (ephemeral port). It
// answers by request path with the handler registered for it (404
// otherwise), records each request's head, and stops with its owner; every
// wait in it is bounded in time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv7::test {

// One accept thread gives each connection a worker thread of its own, so a handler that stalls
// holds up no other request. mu_ guards stop_ and requests_, but the workers read handlers_
// without it, so register a path before any request can arrive.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd, const std::string& request)>;

  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    // The bind asked for port 0, so the number the kernel picked has to be read back before url()
    // can name it.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the body, not the initialiser list, because loop() uses members declared after
    // thread_, such as mu_ and stop_.
    thread_ = std::thread([this] { loop(); });
  }

  ~LoopbackServer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // The accept thread is joined first: only it adds to workers_, so the list no longer changes
    // while the workers are joined.
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  void on(const std::string& path, Handler h) { handlers_[path] = std::move(h); }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // Request heads received so far, in arrival order.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  // Waits until the test ends or `seconds` pass: a stalled server.
  void stall(double seconds) {
    std::unique_lock<std::mutex> l(mu_);
    // The predicate also covers a stop set before the wait began, which returns at once.
    cv_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return stop_; });
  }

  static void send_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
      // end the test program.
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += size_t(n);
    }
  }

 private:
  void loop() {
    while (true) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit is how often stop_ is looked at again when nobody connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (req.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(req);
    }
    // Takes the text between the first two spaces: "GET /data HTTP/1.1" gives "/data". A query
    // string stays part of the key, and an empty request gives an empty path.
    std::string path = req.substr(req.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    auto it = handlers_.find(path);
    if (it != handlers_.end())
      it->second(c, req);
    else
      send_all(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::map<std::string, Handler> handlers_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::string> requests_;
};

}  // namespace qv7::test
