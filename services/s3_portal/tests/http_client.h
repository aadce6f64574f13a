// A raw HTTP client for the gateway tests: bytes out exactly as given,
// replies parsed by their Content-Length.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv7::s3test {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
  // The header names in order, Server and Date left out.
  std::vector<std::string> names() const;
};

class Client {
 public:
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void send(const std::string& bytes);
  // One reply; `head_only` for the reply to a HEAD (no body follows).
  Reply reply(bool head_only = false);
  // Whether the server closed the connection (waits up to two seconds).
  bool closed();

 private:
  std::string read_some(int ms);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection.
Reply request(int port, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "");

}  // namespace qv7::s3test
