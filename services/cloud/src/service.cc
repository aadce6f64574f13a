// The service object, the request road and the endpoints that stand before
// the object verbs: bodies, dispatch, replies, S3 authentication, the SQL
// endpoint and the stats endpoint.
#include "qv7/cloud/service.h"

#include <chrono>
#include <cmath>

#include "qv7/common/errors.h"
#include "qv7/common/hex.h"
#include "qv7/common/text.h"
#include "qv7/httpd/server.h"
#include "qv7/s3/sigv4.h"
#include "qv7/s3_portal/xml_error.h"

namespace qv7::cloud {

using s3_portal::_xml_error;

namespace {

// An option that is present but empty counts as absent, so an environment variable set to "" acts
// like one that is unset.
bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

// The root, once the key pair has been found consistent: a refused call
// must create nothing, not even the store directory.
const std::string& checked_root(const std::string& root, const ServiceOptions& o) {
  // The two flags differ when exactly one of the keys is given; both given or both absent passes.
  if (is_set(o.access_key) != is_set(o.secret_key))
    throw ValueError("access_key and secret_key must be set together");
  // This runs while the initializer of `store` is evaluated, so the limits are loaded before the
  // store is built.
  load_limits();
  return root;
}

// ASCII letters only and independent of the locale; other bytes pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Whether a comma-separated header value lists `token` (any letter case).
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Only the item is lowered, so the caller must pass `token` in lower case.
    if (lowered(item) == token) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The last transfer coding of a Transfer-Encoding value.
std::string last_coding(std::string_view value) {
  // The last coding decides how the end of the body is found: "gzip, Chunked" gives "chunked",
  // while "chunked, gzip" gives "gzip".
  size_t comma = value.rfind(',');
  std::string_view item = comma == std::string_view::npos ? value : value.substr(comma + 1);
  while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
  while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
  return lowered(item);
}

// These names are both the keys of the stats reply and the keys looked up in the store's snapshot,
// so they must match what add_stats is given, such as "gets" and "bytes_served".
const char* const kCounters[] = {"puts",         "gets",           "deletes",         "sql",
                                 "orig_bytes_in", "stored_bytes",  "bytes_served",    "sql_bytes_read",
                                 "sql_block_bytes", "sql_rows"};

// The parts of an Authorization header of the signed form.
struct AuthParts {
  // Each stays empty when the header has another scheme or lacks that part.
  std::string credential, signature;
};
AuthParts auth_parts(std::string_view value) {
  AuthParts p;
  constexpr std::string_view kScheme = "AWS4-HMAC-SHA256 ";
  // substr stops at the end of a short value, so a header shorter than the scheme simply fails to
  // match.
  if (value.substr(0, kScheme.size()) != kScheme) return p;
  value.remove_prefix(kScheme.size());
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // The cut is at the first '=', so a later '=' stays part of the value.
    size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::string_view k = item.substr(0, eq), v = item.substr(eq + 1);
      if (k == "Credential") p.credential = std::string(v);
      if (k == "Signature") p.signature = std::string(v);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return p;
}

// Empty pieces are kept: "a//b" gives three pieces and an empty text gives one empty piece.
// Callers that count the pieces rely on this.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// ---- The service -----------------------------------------------------------

CloudService::CloudService(const std::string& root, const ServiceOptions& o)
    : store(checked_root(root, o)),
      bucket(o.bucket),
      host(o.host),
      port(o.port),
      region(o.region),
      sql_token(o.sql_token) {
  // checked_root has already run as part of building `store`, so a set access key implies a set
  // secret key here. Without a verifier _auth_s3 lets every request through.
  if (is_set(o.access_key)) verifier.emplace(*o.access_key, o.secret_key.value_or(""));
}

// The server's callback holds `this`, so the server is shut down before the members it uses are
// destroyed.
CloudService::~CloudService() { stop(); }

std::string CloudService::start() {
  // Refused before the server object is made, so no socket is opened for a public address without
  // credentials.
  if (!is_loopback_host(host) && !verifier)
    throw RuntimeError("refusing to bind non-loopback host without credentials");
  // Settled before the server starts, since _maybe_sql reads it while handling requests.
  loopback = is_loopback_host(host);
  httpd::ServerOptions so;
  so.methods = {"GET", "HEAD", "PUT", "POST", "DELETE"};
  // Each exchange gets its own Handler; what requests share is the service object.
  auto server = std::make_unique<httpd::HttpServer>(
      host, port, [this](httpd::Exchange& ex) { Handler(*this, ex).handle(); }, so);
  // Port 0 asks the system for a free port, so the number is read back from the server for the URL
  // below.
  port = server->port();
  server->start();
  // Stored only after start has succeeded. If start throws, the local pointer destroys the server
  // and stop() finds nothing to do.
  _httpd = std::move(server);
  return "http://" + host + ":" + std::to_string(port);
}

void CloudService::stop() {
  // Does nothing before start(). The pointer is kept, so an explicit stop followed by the
  // destructor calls shutdown twice.
  if (_httpd) _httpd->shutdown();
}

// ---- Small helpers ----------------------------------------------------------

QueryMap parse_query(std::string_view raw_query) {
  // Names and values stay percent-encoded, and the user of a value decodes it, as _list does for
  // the prefix. A piece without '=' is stored with an empty value, so "?select" and "?location"
  // are found by contains().
  QueryMap q;
  for (const std::string& piece : split(raw_query, '&')) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string::npos)
      q.set(piece, "");
    else
      q.set(piece.substr(0, eq), piece.substr(eq + 1));
  }
  return q;
}

std::string ratio_text(double ratio) {
  // Infinity and NaN have no decimals to trim, so they skip the steps below.
  if (!std::isfinite(ratio)) return py_float_repr(ratio);
  // Trailing zeros go, but one digit stays after the point: "2.500" becomes "2.5" and "3.000"
  // becomes "3.0".
  std::string s = fixed(ratio, 3);
  while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return s;
}

// Walks frames of hex size, ";chunk-signature=", signature, CRLF, data, CRLF, up to a frame of
// size 0. A frame with size "5" and data "hello", then the closing frame, gives "hello". With a
// null `signing` the framing is still checked but the signatures are not compared. On failure
// `out` may hold the chunks read so far, so it may be used only after kOk.
ChunkedResult decode_aws_chunked(std::string_view framed, const ChunkSigning* signing, std::string& out) {
  out.clear();
  // Each signature covers the one before it; the first chunk is chained to the signature of the
  // request itself.
  std::string previous = signing ? signing->seed_signature : std::string();
  static const std::string kEmptyHash = s3::sha256_hex("");
  size_t pos = 0;
  while (true) {
    size_t eol = framed.find("\r\n", pos);
    // The cap of 4096 bytes bounds a frame's head line. The npos test comes first, so the
    // subtraction works on a real position.
    if (eol == std::string_view::npos || eol - pos > 4096) return ChunkedResult::kMalformed;
    std::string_view head = framed.substr(pos, eol - pos);
    pos = eol + 2;
    size_t semi = head.find(';');
    std::string_view size_text = head.substr(0, semi);
    std::string_view ext = semi == std::string_view::npos ? std::string_view() : head.substr(semi + 1);
    // Fifteen hex digits are at most 60 bits, so the sum built below cannot overflow 64 bits.
    if (size_text.empty() || size_text.size() > 15) return ChunkedResult::kMalformed;
    uint64_t size = 0;
    for (char c : size_text) {
      int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return ChunkedResult::kMalformed;
      size = size * 16 + uint64_t(d);
    }
    constexpr std::string_view kSig = "chunk-signature=";
    if (ext.substr(0, kSig.size()) != kSig) return ChunkedResult::kMalformed;
    std::string_view sig = ext.substr(kSig.size());
    // `size` is compared with what remains before it is subtracted, so the second difference
    // cannot wrap. With 7 bytes left, size 5 leaves 2 for the CRLF and passes; size 6 leaves 1 and
    // is malformed.
    if (size > framed.size() - pos || framed.size() - pos - size < 2) return ChunkedResult::kMalformed;
    std::string_view data = framed.substr(pos, size);
    pos += size;
    if (framed.substr(pos, 2) != "\r\n") return ChunkedResult::kMalformed;
    pos += 2;
    if (signing) {
      // The text to sign has six lines. As it holds the previous signature, a chunk that is
      // dropped, repeated or moved breaks the chain at that place.
      std::string to_sign = "AWS4-HMAC-SHA256-PAYLOAD\n" + signing->amz_date + "\n" + signing->scope + "\n" +
                            previous + "\n" + kEmptyHash + "\n" + s3::sha256_hex(data);
      std::string expect = to_hex(s3::hmac_sha256(signing->signing_key, to_sign), "", false);
      if (!httpd::constant_time_equals(expect, sig)) return ChunkedResult::kBadSignature;
      previous = expect;
    }
    // The closing chunk reaches this line only after its own signature has been checked, so a body
    // cut off at a chunk border is not accepted. Bytes after it make the whole body malformed.
    if (size == 0) return pos == framed.size() ? ChunkedResult::kOk : ChunkedResult::kMalformed;
    out.append(data);
  }
}

// ---- Replies ----------------------------------------------------------------

Handler::Handler(CloudService& s, httpd::Exchange& ex) : svc(s), ex_(ex) {}

// Content-Length is the size of `body` even when the body is held back, because a HEAD reply
// describes what GET would send.
void Handler::_reply(int code, std::string_view body, std::string_view ctype, const ReplyHeaders& headers,
                     bool include_body) {
  ex_.send_response(code);
  ex_.send_header("Content-Type", ctype);
  ex_.send_header("Content-Length", std::to_string(body.size()));
  for (const auto& [name, value] : headers) ex_.send_header(name, value);
  ex_.end_headers();
  // Error replies to HEAD come through calls that do not pass include_body, so the method is
  // tested here as well.
  if (include_body && !body.empty() && ex_.request().method != "HEAD") ex_.write(body);
}

void Handler::_json(int code, const Json& obj) { _reply(code, json_dumps(obj), "application/json"); }

void Handler::_denied(std::string_view reason) { _reply(403, _xml_error("AccessDenied", reason)); }

// Names are lowered so that lookups such as "x-amz-date" work for any letter case sent. If a
// header is repeated, its last value wins.
s3_portal::HeaderMap Handler::header_map() const {
  s3_portal::HeaderMap h;
  for (const auto& [name, value] : ex_.request().headers) h[lowered(name)] = value;
  return h;
}

// ---- Entry points and bodies --------------------------------------------------

void Handler::handle() {
  const std::string& m = ex_.request().method;
  if (m == "GET") do_GET();
  else if (m == "HEAD") do_HEAD();
  else if (m == "DELETE") do_DELETE();
  else if (m == "PUT") do_PUT();
  else if (m == "POST") do_POST();
  else ex_.send_error(501, "Unsupported method (" + repr_str(m) + ")");
}

void Handler::do_GET() { _route("GET"); }
// Takes the same road as GET with the body held back, so both give the same headers.
void Handler::do_HEAD() { _route("HEAD", {}, false); }
void Handler::do_DELETE() { _route("DELETE"); }
void Handler::do_PUT() { _with_body("PUT"); }
void Handler::do_POST() { _with_body("POST"); }

// Reads the whole body into memory under a limit and then routes it. The size comes from
// Content-Length or from chunked coding; with neither header the body is empty.
void Handler::_with_body(const std::string& method) {
  // Every POST has the SQL limit, select calls included. A negative limit refuses any announced
  // body, even one of length 0.
  const int64_t limit = method == "PUT" ? max_put_body() : MAX_SQL_BODY;
  const auto too_large = [&] { _reply(413, _xml_error("EntityTooLarge", "body")); };
  std::string body;
  if (auto length = ex_.content_length()) {
    // The layer has parsed the length strictly; the limit is decided before
    // a byte of the body is read.
    if (limit < 0 || *length > uint64_t(limit)) return too_large();
    body = ex_.read_body(size_t(*length));
    if (body.size() != *length) {
      // The peer went away or stalled: a partial body is never acted on.
      ex_.close_after_reply();
      return _reply(400, _xml_error("IncompleteBody", "body ended before Content-Length bytes"));
    }
  } else if (auto te = ex_.request().header("Transfer-Encoding")) {
    // Unless chunked is the final coding, nothing marks where the body ends, so the client is told
    // to send a length.
    if (last_coding(*te) != "chunked")
      return _reply(411, _xml_error("MissingContentLength", "content-length"));
    if (limit < 0) return too_large();
    // Both failures return no body; `over` tells a body past the limit (413) from broken framing
    // (400).
    bool over = false;
    auto decoded = ex_.read_chunked_body(size_t(limit), &over);
    if (!decoded) {
      // Unread body bytes may still be on the connection, where they would be taken for the next
      // request.
      ex_.close_after_reply();
      if (over) return too_large();
      return _reply(400, _xml_error("IncompleteBody", "malformed chunked body"));
    }
    body = std::move(*decoded);
  }
  _route(method, std::move(body));
}

// ---- Dispatch -----------------------------------------------------------------

void Handler::_route(const std::string& method, std::string body, bool include_body) {
  // The order matters. The stats and SQL endpoints have access rules of their own and go first.
  // Everything else passes the S3 check, then chunk decoding, and only then are bucket and key
  // taken from the path. The signature is checked over the path and query as sent, so decoding
  // must not come earlier.
  const std::string& target = ex_.request().target;
  size_t qm = target.find('?');
  std::string raw_path = target.substr(0, qm);
  std::string raw_query = qm == std::string::npos ? std::string() : target.substr(qm + 1);

  if (_maybe_ticker(raw_path)) return;
  // Exact match only: "/sql/" falls through to the S3 side.
  if (raw_path == "/sql") {
    if (method != "POST") return _json(405, Json{{"error", "POST /sql"}});
    // The path has matched, so _maybe_sql has replied in every case and its result is not needed.
    _maybe_sql(raw_path, body);
    return;
  }
  // Both calls send their own reply before returning false. Authentication goes first because
  // _decode_streaming takes the signing data from an Authorization header that has been verified.
  if (!_auth_s3(method, raw_path, raw_query, body)) return;
  if ((method == "PUT" || method == "POST") && !_decode_streaming(body)) return;

  // Decoded before the split, so an encoded slash separates too: "/qv7/a%2Fb" gives bucket "qv7"
  // and key "a/b". All leading slashes are dropped.
  std::string path = httpd::percent_decode(raw_path);
  size_t start = path.find_first_not_of('/');
  path = start == std::string::npos ? std::string() : path.substr(start);
  size_t slash = path.find('/');
  std::string bucket = path.substr(0, slash);
  // Only the first slash separates; later ones belong to the key. "/qv7" and "/qv7/" both give an
  // empty key, which means the bucket itself.
  std::string key = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  if (bucket != svc.bucket) return _reply(404, _xml_error("NoSuchBucket", bucket));

  QueryMap q = parse_query(raw_query);
  if (key.empty()) return _list(q);
  // _path is called only for its check: a key it refuses ends here with 403, so the verbs below
  // start from a key the store accepts.
  try {
    (void)svc.store._path(key);
  } catch (const ValueError&) {
    return _denied("invalid key");
  }
  // Select is the one POST on an object; a POST without it ends at the 405 below.
  if (q.contains("select") && method == "POST") return _select(key, body);
  if (method == "PUT") return _put(key, body);
  if (method == "DELETE") return _delete(key);
  if (method == "GET" || method == "HEAD") return _get(key, include_body);
  _reply(405, _xml_error("MethodNotAllowed", method));
}

// ---- S3 authentication ------------------------------------------------------------

bool Handler::_auth_s3(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                       std::string_view body) {
  // No key pair was configured, which start() permits only on a loopback host.
  if (!svc.verifier) return true;
  s3_portal::HeaderMap h = header_map();
  // verify is not given the body. The body is tied to the request through the declared hash, which
  // is compared below.
  auto [ok, reason] = svc.verifier->verify(method, raw_path, raw_query, h);
  if (!ok) {
    _denied(reason);
    return false;
  }
  auto it = h.find("x-amz-content-sha256");
  std::string declared = it == h.end() ? "UNSIGNED-PAYLOAD" : it->second;
  // There is no whole-body hash to compare in these cases. For the signed streaming form,
  // _decode_streaming checks the signature of each chunk instead.
  if (declared == "UNSIGNED-PAYLOAD" || declared.empty() || declared == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD")
    return true;
  // Other streaming forms are not hashed here: the body decoder refuses them.
  if (declared.rfind("STREAMING-", 0) == 0) return true;
  // The hash is taken over the body as received, before any chunk decoding.
  if (s3::sha256_hex(body) != declared) {
    _denied("payload hash mismatch");
    return false;
  }
  return true;
}

// Replaces a framed body by its payload, in place, and leaves a plain body untouched. False means
// a reply has already been sent.
bool Handler::_decode_streaming(std::string& body) {
  s3_portal::HeaderMap h = header_map();
  auto find = [&](const char* name) -> std::string {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
  };
  const std::string declared = find("x-amz-content-sha256");
  const bool streaming = declared.rfind("STREAMING-", 0) == 0;
  // Either header marks a framed body. Testing both keeps a body announced only by
  // Content-Encoding from being stored with its chunk heads inside.
  if (!streaming && !lists_token(find("content-encoding"), "aws-chunked")) return true;
  if (declared != "STREAMING-AWS4-HMAC-SHA256-PAYLOAD") {
    _reply(501, _xml_error("NotImplemented", "this payload encoding is not supported; send the body "
                                             "with a signed or unsigned payload hash"));
    return false;
  }
  std::optional<ChunkSigning> signing;
  if (svc.verifier) {
    // The signature check has passed, so the header is well formed.
    AuthParts a = auth_parts(find("authorization"));
    std::vector<std::string> cred = split(a.credential, '/');
    // The credential has the form id/day/region/service/aws4_request, so an access key that itself
    // contains '/' yields more than five parts and is refused.
    if (cred.size() != 5) {
      _denied("malformed Authorization header");
      return false;
    }
    ChunkSigning s;
    // The signing key comes from a chain of HMACs in which each result is the key of the next
    // step: secret, then day, region, service and a fixed ending. The order is set by Signature
    // Version 4, and another order gives another key.
    std::string k = s3::hmac_sha256("AWS4" + svc.verifier->secret_key, cred[1]);
    k = s3::hmac_sha256(k, cred[2]);
    k = s3::hmac_sha256(k, cred[3]);
    s.signing_key = s3::hmac_sha256(k, "aws4_request");
    s.amz_date = find("x-amz-date");
    s.scope = cred[1] + "/" + cred[2] + "/" + cred[3] + "/" + cred[4];
    s.seed_signature = a.signature;
    signing = std::move(s);
  }
  std::string decoded;
  ChunkedResult r = decode_aws_chunked(body, signing ? &*signing : nullptr, decoded);
  if (r == ChunkedResult::kBadSignature) {
    _denied("chunk signature mismatch");
    return false;
  }
  // Compared as text, so "05" does not match a payload of 5 bytes. Without the header this check
  // is skipped.
  std::string announced = find("x-amz-decoded-content-length");
  if (r != ChunkedResult::kOk || (!announced.empty() && announced != std::to_string(decoded.size()))) {
    _reply(400, _xml_error("IncompleteBody", "malformed aws-chunked body"));
    return false;
  }
  // The caller's body is replaced only after framing, signatures and length have all passed.
  body = std::move(decoded);
  return true;
}

// ---- The SQL endpoint -----------------------------------------------------------

bool Handler::_maybe_sql(std::string_view raw_path, std::string_view body) {
  // False means the path is not this endpoint's; true means a reply has been sent, whether a
  // result or an error.
  if (raw_path != "/sql") return false;
  if (is_set(svc.sql_token)) {
    // A missing header becomes an empty text, which cannot equal "Bearer " plus a token.
    std::string given = ex_.request().header("Authorization").value_or("");
    if (!httpd::constant_time_equals(given, "Bearer " + *svc.sql_token)) {
      _json(401, Json{{"error", "missing or invalid bearer token"}});
      return true;
    }
  } else if (!svc.loopback) {
    // Without a token the endpoint would answer anybody who can reach a
    // public address; it serves only a loopback service then.
    _json(403, Json{{"error", "the SQL endpoint needs a token on a non-loopback address"}});
    return true;
  }
  // An empty body is read as {} and then fails for want of "sql", so it gets the same 400 text.
  // Parsing reports errors by a discarded value instead of an exception, hence the test for it
  // first.
  Json req = Json::parse(body.empty() ? std::string_view("{}") : body, nullptr, false);
  if (req.is_discarded() || !req.is_object() || !req.contains("sql") || !req["sql"].is_string()) {
    _json(400, Json{{"error", "body must be {\"sql\": \"...\"}"}});
    return true;
  }
  Json result;
  try {
    result = svc.run_sql(req["sql"].get<std::string>());
  } catch (const SqlError& e) {
    _json(400, Json{{"error", utf8_replace(e.what())}});
    return true;
  } catch (const std::exception&) {
    // Only the text of an SqlError goes to the client; other failures get a fixed text that shows
    // nothing of the inside.
    _json(500, Json{{"error", "internal error"}});
    return true;
  }
  _json(200, result);
  return true;
}

// ---- The stats endpoint ---------------------------------------------------------

bool Handler::_maybe_ticker(std::string_view raw_path) {
  // Takes every path under this prefix, so none of them reaches the S3 side.
  if (raw_path.substr(0, 6) != "/_qv7/") return false;
  const std::string& peer = ex_.request().peer_host;
  // This runs before S3 authentication, so the peer address is the only gate. It is compared as
  // text, and any other spelling of a loopback address is refused.
  if (peer != "127.0.0.1" && peer != "::1") {
    _denied("ticker is loopback-only");
    return true;
  }
  if (raw_path != "/_qv7/stats") {
    _reply(404, _xml_error("NoSuchKey", latin1_to_utf8(raw_path)));
    return true;
  }
  // All counters come from one snapshot, so the values derived from them agree. The object count
  // is a separate listing and may differ from it while writes go on.
  OrderedMap<std::string, int64_t> snap = svc.store.stats_snapshot();
  size_t objects = svc.store.list_keys().size();
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json out = Json::object();
  // A counter missing from the snapshot is given as 0, so the reply has the same members from the
  // first request on.
  for (const char* name : kCounters) out[name] = snap.contains(name) ? snap.at(name) : 0;
  out["objects"] = objects;
  out["uptime_s"] = static_cast<int64_t>(std::trunc(now - svc.store.t0));
  // Bytes of the blocks less the bytes read: 1000 and 300 give 700. A negative difference is
  // reported as 0.
  int64_t saved = out["sql_block_bytes"].get<int64_t>() - out["sql_bytes_read"].get<int64_t>();
  out["pushdown_bytes_saved"] = saved > 0 ? saved : 0;
  _json(200, out);
  return true;
}

}  // namespace qv7::cloud
