// start() and stop() of the gateway: the HTTP/1.1 listener and its bounds.
#include "qv7/common/errors.h"
#include "qv7/httpd/server.h"
#include "qv7/s3_portal/gateway.h"
#include "qv7/s3_portal/handler.h"

namespace qv7::s3_portal {
namespace {

class RuntimeError : public Error {
 public:
  explicit RuntimeError(const std::string& msg) : Error(msg) {}
  const char* kind() const noexcept override { return "RuntimeError"; }
};

}  // namespace

std::string S3Gateway::start() {
  if (host != "127.0.0.1" && host != "localhost" && host != "::1" && !verifier)
    throw RuntimeError("refusing to bind non-loopback host without credentials");
  httpd::ServerOptions o;
  o.methods = {"GET", "HEAD", "POST", "PUT", "DELETE"};
  o.server_name = "qv7-s3";
  auto server = std::make_shared<httpd::HttpServer>(
      host, port, [this](httpd::Exchange& ex) { Handler(*this, ex).dispatch(); }, o);
  // No access log: every request line stays out of the process's output.
  server->log_hook = nullptr;
  server->start();
  std::lock_guard<std::mutex> g(_listener_lock);
  _httpd = server;
  port = server->port();
  return "http://" + host + ":" + std::to_string(port);
}

void S3Gateway::stop() {
  std::shared_ptr<httpd::HttpServer> s;
  {
    std::lock_guard<std::mutex> g(_listener_lock);
    s = _httpd;
  }
  if (s) s->shutdown();
}

}  // namespace qv7::s3_portal
