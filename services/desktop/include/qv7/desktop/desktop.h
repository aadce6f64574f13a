// The desktop program: one page and a small JSON API on 127.0.0.1 through
// which a local browser compresses files with the verified pipeline, builds
// archive pages and queries local or remote queryable containers.
//
// Access control: the server binds the loopback interface only; every
// request must name a loopback host in its Host header (DNS rebinding) and
// must not come from a foreign page (a request carrying an Origin other
// than this server's own loopback origin is refused); with a key
// configured, every API call carries it in "X-QV7-Key", compared in
// constant time.
//
// The endpoints never write to the connection: each returns the status and
// the reply object; routing sends it and turns raised errors into JSON error
// replies (404 for a missing file or a non-queryable container, 400 with
// "<kind>: <text>" for other errors).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/ordered_map.h"
#include "qv7/common/pyfmt.h"

namespace qv7::httpd {
class Exchange;
}

namespace qv7::desktop {

// The largest request body the upload routes accept (2 GiB).
inline constexpr uint64_t MAX_UPLOAD = uint64_t{1} << 31;
inline constexpr int DEFAULT_PORT = 8181;
inline constexpr const char* KEY_HEADER = "X-QV7-Key";

// The settings of one server, fixed before it serves.
struct Config {
  std::optional<std::string> key;     // the shared key; absent or empty: none
  std::optional<std::string> outdir;  // where outputs go; absent or empty: ~/QV7
  bool dev = true;                    // no key is asked for
  int port = DEFAULT_PORT;            // the port actually bound (the Origin check needs it)
};

// A missing file named by a request (404).
class FileNotFoundError : public Error {
 public:
  explicit FileNotFoundError(const std::string& path) : Error(path) {}
  const char* kind() const noexcept override { return "FileNotFoundError"; }
};

// A request body that is not JSON text.
class JSONDecodeError : public ValueError {
 public:
  explicit JSONDecodeError(const std::string& msg) : ValueError(msg) {}
  const char* kind() const noexcept override { return "JSONDecodeError"; }
};

// Request headers in the order received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// The first header of that name, in any letter case.
std::optional<std::string> first_header(const HeaderList& headers, std::string_view name);

// What an endpoint answers: the HTTP status and the JSON reply.
struct Reply {
  int status = 200;
  Json body;
};

// ---- Access control ---------------------------------------------------------

// The Host check: true when the value (the first Host header; absent reads
// as empty) names 127.0.0.1, localhost or ::1, with any port.
bool host_ok(const std::optional<std::string>& host);
// The key check: always true without a key; else the "X-QV7-Key" header
// (first one) must equal the key, compared in constant time.
bool key_ok(const Config& cfg, const HeaderList& headers);
// The Origin check: true without an Origin header, or when it is this
// server's own origin: "http://" + a loopback host + ":" + cfg.port.
bool origin_ok(const Config& cfg, const std::optional<std::string>& origin);
// "dev (no auth, loopback only)" or "key".
std::string mode_text(const Config& cfg);

// ---- Request targets ----------------------------------------------------------

struct Target {
  std::string path;   // as received: no decoding; ";params" of the last segment cut off
  std::string query;  // between "?" and "#"
};
Target split_target(std::string_view target);
// application/x-www-form-urlencoded: "+" is a blank, %XX decoded as UTF-8
// (U+FFFD for bad sequences), pieces without "=" or with an empty value
// skipped, the first value of a name kept.
OrderedMap<std::string, std::string> parse_params(std::string_view query);

// ---- Endpoints ------------------------------------------------------------------

// The name of an upload: "X-Filename" after its last "/"; "input.bin" when
// that is missing, empty, "." or "..".
std::string upload_name(const HeaderList& headers);
// cfg.outdir when set and not empty, else ~/QV7 under the home directory.
std::string output_dir(const Config& cfg);
// "<stem>.pocket.html": the upload name without a final ".qv7".
std::string page_file_name(const std::string& upload);
// in/out rounded to 2 decimal places, ties to even on the exact quotient.
double ratio2(uint64_t in, uint64_t out);

// POST /api/compress: the body into "<outdir>/<name>.qv7" through the
// verified pipeline (codec chosen with the "query" policy). 402 for a
// QV7Error, 413 above MAX_UPLOAD, 422 when the verification gate refuses.
Reply api_compress(const std::string& body, const HeaderList& headers, const Config& cfg);
// POST /api/page: the body into "<outdir>/<stem>.pocket.html" through the
// archive page builder (loaded on first use). 402, 413 and 422 as above.
Reply api_page(const std::string& body, const HeaderList& headers, const Config& cfg);
// GET /api/schema: "url" (remote, wins) or "path" (local).
Reply api_schema(const OrderedMap<std::string, std::string>& params);
// POST /api/query: a JSON object with "url" or "path", "where", "select"
// and "limit" (default 1000, at most 100000, never negative). 402 for a
// QV7Error during the scan.
Reply api_query(const std::string& body);

// The page served at "/".
std::string_view page_html();

// ---- Serving --------------------------------------------------------------------

// The reply body of a JSON value: json.dumps form, ASCII only.
std::string reply_json(const Json& v);
// Answers one request (the HTTP layer's handler).
void handle(httpd::Exchange& ex, const Config& cfg);

// The program: parses the command line, binds, prints the banner, opens
// the browser and serves until interrupted. Returns the exit status.
int desktop_main(int argc, const char* const* argv);

}  // namespace qv7::desktop
