/*
 * Sends raw request bytes over one TCP socket and parses what comes back into replies. Received
 * bytes collect in a buffer, and those past the end of one reply stay there for the next, so
 * several requests can be sent at once and their replies read in turn. The end-of-stream flag is
 * set on a close or a receive error and tells these apart from a mere timeout. The one-shot call
 * opens a client, sends, reads a single reply and lets the destructor close the socket.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "test_util.h"

namespace qv7::s3test {

std::optional<std::string> Reply::header(const std::string& name) const {
  // Names compare without case, and the first of several equal headers wins.
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

std::vector<std::string> Reply::names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k != "Server" && k != "Date") out.push_back(k);
  return out;
}

Client::Client(int port) {
  fd_ = qv7::test::connect_tcp(port);
  if (fd_ < 0) throw std::runtime_error("connect failed");
}

Client::~Client() { ::close(fd_); }

void Client::send(const std::string& s) {
  if (::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) != ssize_t(s.size())) throw std::runtime_error("send failed");
}

std::string Client::read_some(int ms) {
  pollfd p{fd_, POLLIN, 0};
  // An empty result here is a timeout or a poll error, and eof_ stays false.
  if (::poll(&p, 1, ms) <= 0) return {};
  char b[65536];
  ssize_t k = ::recv(fd_, b, sizeof b, 0);
  if (k <= 0) {
    eof_ = true;
    return {};
  }
  return std::string(b, size_t(k));
}

Reply Client::reply(bool head_only) {
  while (buf_.find("\r\n\r\n") == std::string::npos && !eof_) {
    std::string more = read_some(10000);
    if (more.empty()) break;
    buf_ += more;
  }
  Reply r;
  const size_t end = buf_.find("\r\n\r\n");
  // Without a complete head the caller gets status 0 and no headers.
  if (end == std::string::npos) return r;
  const std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  r.status = std::stoi(status_line.substr(status_line.find(' ') + 1));
  while (line_end != std::string::npos) {
    size_t next = head.find("\r\n", line_end + 2);
    std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    size_t colon = line.find(':');
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    line_end = next;
  }
  // The reply to a HEAD states the length of a body that is not sent. Waiting for it would swallow
  // the next reply.
  size_t cl = head_only ? 0 : std::stoul(r.header("Content-Length").value_or("0"));
  while (buf_.size() < cl && !eof_) {
    std::string more = read_some(10000);
    if (more.empty()) break;
    buf_ += more;
  }
  r.body = buf_.substr(0, cl);
  buf_.erase(0, std::min(cl, buf_.size()));
  return r;
}

bool Client::closed() {
  while (!eof_) {
    // Bytes that still arrive are dropped; only silence without a close gives false.
    if (read_some(2000).empty() && !eof_) return false;
  }
  return true;
}

Reply request(int port, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  Client c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.send(req);
  return c.reply(method == "HEAD");
}

}  // namespace qv7::s3test
