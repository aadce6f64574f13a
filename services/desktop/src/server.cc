// Request routing: Host, Origin and key checks, the upload body, the routes
// and the mapping of raised errors to JSON error replies.
#include <string>

#include "qv7/desktop/desktop.h"
#include "qv7/httpd/server.h"
#include "qv7/reader/qv7reader.h"

namespace qv7::desktop {

namespace {

// One complete reply; the body is built before anything is written.
void send(httpd::Exchange& ex, int code, std::string_view body, std::string_view ctype) {
  ex.send_response(code);
  ex.send_header("Content-Type", ctype);
  ex.send_header("Content-Length", std::to_string(body.size()));
  ex.end_headers();
  ex.write(body);
}

void send_json(httpd::Exchange& ex, int code, const Json& v) {
  const std::string body = reply_json(v);
  send(ex, code, body, "application/json");
}

void send_error(httpd::Exchange& ex, int code, const std::string& text) {
  send_json(ex, code, Json{{"error", reader::display_text(text)}});
}

// Calls the endpoint and sends its answer; what it raises becomes a 404
// (a missing file, a container that is not queryable) or a 400 naming the
// error's kind.
template <class Endpoint>
void guarded(httpd::Exchange& ex, Endpoint&& endpoint) {
  try {
    const Reply r = endpoint();
    send_json(ex, r.status, r.body);
  } catch (const ExitRequest&) {
    // A request to end the process never ends the server; no endpoint
    // lets one out, so this is a fault of ours.
    if (ex.reply_started()) throw;
    ex.close_after_reply();
    send_error(ex, 500, "the operation ended without an answer");
  } catch (const std::exception& e) {
    if (ex.reply_started()) throw;
    const std::string kind = error_kind(e);
    if (kind == "NotQueryable" || kind == "FileNotFoundError") send_error(ex, 404, e.what());
    else send_error(ex, 400, kind + ": " + e.what());
  }
}

}  // namespace

std::string reply_json(const Json& v) { return json_dumps(v); }

void handle(httpd::Exchange& ex, const Config& cfg) {
  const httpd::Request& rq = ex.request();
  if (!host_ok(rq.header("Host"))) return send_error(ex, 403, "bad Host header");
  // A page of another site may make the browser send requests here; the
  // browser names that page in Origin, and only our own page may call.
  if (!origin_ok(cfg, rq.header("Origin"))) return send_error(ex, 403, "cross-origin request refused");
  const Target target = split_target(rq.target);

  if (rq.method == "GET") {
    if (target.path == "/") return send(ex, 200, page_html(), "text/html; charset=utf-8");
    if (target.path == "/api/mode") return send_json(ex, 200, Json{{"mode", mode_text(cfg)}});
    if (!key_ok(cfg, rq.headers)) return send_error(ex, 401, "missing or invalid QV-7 key");
    if (target.path == "/api/schema") return guarded(ex, [&] { return api_schema(parse_params(target.query)); });
    return send_error(ex, 404, "not found");
  }

  // POST. Replies sent before the body is read end the connection (the
  // layer closes it when a body is left unread).
  if (!key_ok(cfg, rq.headers)) return send_error(ex, 401, "missing or invalid QV-7 key");
  std::string body;
  if (rq.header("Transfer-Encoding")) {
    std::optional<std::string> b = ex.read_chunked_body(MAX_UPLOAD);
    if (!b) {
      ex.close_after_reply();
      return send_error(ex, 400, "bad chunked body, or one larger than the upload limit");
    }
    body = std::move(*b);
  } else {
    const uint64_t n = ex.content_length().value_or(0);
    if (n > MAX_UPLOAD) return send_error(ex, 413, "too large");
    if (n) body = ex.read_body(size_t(n));
    if (body.size() < n) {
      // Nothing is made of a cut upload.
      ex.close_after_reply();
      return send_error(ex, 400, "request body cut short: " + std::to_string(body.size()) + " of " +
                                     std::to_string(n) + " bytes arrived");
    }
  }
  if (target.path == "/api/compress") return guarded(ex, [&] { return api_compress(body, rq.headers, cfg); });
  if (target.path == "/api/page") return guarded(ex, [&] { return api_page(body, rq.headers, cfg); });
  if (target.path == "/api/query") return guarded(ex, [&] { return api_query(body); });
  send_error(ex, 404, "not found");
}

}  // namespace qv7::desktop
