// The request handler of the S3 gateway: the entry points of each method,
// the router behind them and the reply writers. One Handler serves one
// request on its connection's thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv7::httpd {
class Exchange;
}

namespace qv7::s3_portal {

class S3Gateway;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Handler {
 public:
  Handler(S3Gateway& gw, httpd::Exchange& ex) : gw(gw), ex(ex) {}

  // Entry of every request the listener takes: GET, HEAD and POST go to
  // their entry points, PUT and DELETE to `_read_only`. A request carrying
  // Transfer-Encoding is refused (501 NotImplemented) before anything else.
  void dispatch();

  void do_GET();
  void do_HEAD();
  // Only select calls pass; the body is bounded by MAX_SELECT_BODY before
  // any byte of it is read.
  void do_POST();

  // One reply: status line, Content-Type, Content-Length, `headers` in
  // order, then the body (never for HEAD, nor when `include_body` is false).
  void _reply(int code, std::string_view body = {}, std::string_view ctype = "application/xml",
              const HeaderList& headers = {}, bool include_body = true);
  // 403 AccessDenied with `reason`.
  void _denied(std::string_view reason);
  // 405 MethodNotAllowed "this gateway is a read-only cold tier".
  void _read_only();
  // The router of GET, HEAD and select POST requests.
  void _handle(std::string_view method, bool include_body, std::string_view body = {});

  S3Gateway& gw;
  httpd::Exchange& ex;
};

}  // namespace qv7::s3_portal
