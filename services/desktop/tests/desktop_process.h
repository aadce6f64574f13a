// The end-to-end tests' helpers: the qv7_desktop program started on a free
// loopback port, nginx as a range server, curl and raw-socket requests.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv7::desktop::test {

std::string desktop_binary();

// qv7_desktop --port 0 --no-browser plus `args`; its banner is read before
// the constructor returns. Interrupted (SIGINT) when the object dies.
class Desktop {
 public:
  explicit Desktop(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  bool running() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  const std::string& banner() const { return banner_; }
  std::string url(const std::string& path = "/") const;

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string banner_;
};

// nginx in the foreground serving `dir`/www on a free loopback port.
class Nginx {
 public:
  explicit Nginx(const std::string& dir);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  bool running() const { return pid_ > 0; }
  std::string www(const std::string& name) const { return dir_ + "/www/" + name; }
  std::string url(const std::string& name) const;

 private:
  std::string dir_;
  int port_ = 0;
  int pid_ = 0;
};
std::string nginx_binary();

struct HttpReply {
  int status = 0;
  std::string body;
};
// curl with `args` against `url`; the status and the body.
HttpReply curl(const std::string& url, const std::vector<std::string>& args = {});
// Sends `bytes` on a fresh connection, optionally closes the sending side,
// and returns everything the server sent until it closed (or 20 s passed).
std::string raw_exchange(int port, const std::string& bytes, bool close_sending_side);

}  // namespace qv7::desktop::test
