/*
 * Answers HTTP requests with a gateway's materialised bytes. start() creates a server whose
 * handler calls _serve, which reduces the target to a name, refuses or materialises it, and then
 * replies with the whole entity or one range of it. service_lock_ guards the server pointer that
 * start() sets and stop() takes away. The handler captures the gateway by plain pointer, so the
 * gateway must outlive the running server.
 */
#include <iostream>
#include <mutex>

#include "qv7/common/errors.h"
#include "qv7/httpd/server.h"
#include "qv7/iceberg_portal/byte_range.h"
#include "qv7/iceberg_portal/gateway.h"
#include "qv7/iceberg_portal/service.h"

namespace qv7::iceberg {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view target_name(std::string_view target) {
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  // Without a "?" find returns npos and the whole rest is kept; "//a.parquet?x=1" gives
  // "a.parquet".
  return target.substr(0, target.find('?'));
}

bool refused_name(std::string_view name) {
  // The two dots are refused anywhere, so a name such as "a..b" is turned away too.
  if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos)
    return true;
  // The cold-tier directory's own files are not objects of it.
  if (!name.empty() && name.front() == '.') return true;
  return ends_with(name, QV7_SUFFIX) || ends_with(name, std::string(QV7_SUFFIX) + ".schema.json");
}

void ColdTierGateway::_serve(httpd::Exchange& ex, bool body) {
  // One request per connection.
  ex.close_after_reply();
  const std::string name(target_name(ex.request().target));
  if (refused_name(name)) {
    ex.send_error(403);
    return;
  }
  Bytes b;
  try {
    b = _materialize(name);
  } catch (const std::exception& e) {
    // Logged and rethrown, so no reply is begun here for a failed conversion or read.
    std::cerr << "iceberg_portal: " << error_kind(e) << ": " << e.what() << std::endl;
    throw;
  }
  if (!b) {
    ex.send_error(404);
    return;
  }
  const uint64_t total = b->size();
  std::optional<ByteRange> range;
  try {
    const std::optional<std::string> value = ex.request().header("Range");
    // The view points into value, which lives until the end of this block; the result holds
    // numbers alone.
    range = parse_byte_range(value ? std::optional<std::string_view>(*value) : std::nullopt, total);
  } catch (const ValueError&) {
    ex.send_error(400, "malformed Range", "malformed Range");
    return;
  } catch (const RangeNotSatisfiable&) {
    ex.send_response(416);
    ex.send_header("Content-Range", "bytes */" + std::to_string(total));
    ex.send_header("Content-Length", "0");
    ex.end_headers();
    return;
  }
  if (!range) {
    ex.send_response(200);
    ex.send_header("Content-Length", std::to_string(total));
    ex.send_header("Accept-Ranges", "bytes");
    ex.end_headers();
    if (body) ex.write(*b);
    return;
  }
  const auto [start, end] = *range;
  ex.send_response(206);
  ex.send_header("Content-Range",
                 "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(total));
  ex.send_header("Accept-Ranges", "bytes");
  // Both ends are inclusive, hence the 1: "bytes=-200" of 1000 bytes gives 800-999 and a length of
  // 200. HEAD gets the same headers without the body.
  ex.send_header("Content-Length", std::to_string(end - start + 1));
  ex.end_headers();
  if (body) ex.write(std::string_view(*b).substr(start, end - start + 1));
}

std::string ColdTierGateway::start() {
  std::lock_guard<std::mutex> g(service_lock_);
  auto server = std::make_shared<httpd::HttpServer>(
      host_, port_,
      [this](httpd::Exchange& ex) { _serve(ex, ex.request().method != "HEAD"); });
  server->start();
  httpd_ = std::move(server);
  // The port the server reports replaces the configured one, so the URL names the port in use.
  port_ = httpd_->port();
  return "http://" + host_ + ":" + std::to_string(port_);
}

void ColdTierGateway::stop() {
  std::shared_ptr<httpd::HttpServer> server;
  {
    std::lock_guard<std::mutex> g(service_lock_);
    // The move leaves httpd_ null, so a second stop() does nothing. Shutdown runs after the lock
    // is released and does not block other users of it.
    server = std::move(httpd_);
  }
  if (server) server->shutdown();
}

}  // namespace qv7::iceberg
