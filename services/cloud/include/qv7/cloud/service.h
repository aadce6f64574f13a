// The managed object store as an HTTP service: one CloudService owns one
// CloudStore and serves it over the shared HTTP/1.1 server layer.
//
// Every request runs through one Handler on its connection's thread, in a
// fixed order: the body (PUT and POST, read whole within its limit; a
// chunked body is decoded, any other transfer coding without a length is
// refused), the loopback stats endpoint "/_qv7/", the SQL endpoint "/sql"
// (bearer token), the S3 signature and payload check, the bucket, the
// listing for an empty key, the store's key check, and last the object
// verbs and select.
//
// The service's fields are set before the accept loop starts and only read
// afterwards; everything that many request threads change lives in the
// store, under its own lock. Secrets (the S3 key pair, the SQL token) are
// only ever compared: no reply, message or printed line carries them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv7/cloud/store.h"
#include "qv7/common/pyfmt.h"
#include "qv7/s3_portal/sigv4_verifier.h"

namespace qv7::httpd {
class Exchange;
class HttpServer;
}  // namespace qv7::httpd

namespace qv7::cloud {

// The hosts that may be bound without credentials, compared as exact texts.
bool is_loopback_host(std::string_view host);

struct ServiceOptions {
  std::string bucket = "qv7";
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
  std::optional<std::string> sql_token;
  std::string region = "us-east-1";
};

class CloudService {
 public:
  // ValueError "access_key and secret_key must be set together" when only
  // one of the two is set (a key counts as set when present and not empty);
  // nothing is created then. Otherwise the store root is created.
  explicit CloudService(const std::string& root, const ServiceOptions& options = {});
  ~CloudService();
  CloudService(const CloudService&) = delete;
  CloudService& operator=(const CloudService&) = delete;

  // One statement of the SQL subset against one stored object; the result
  // object of the SQL endpoint.
  Json run_sql(std::string_view sql);

  // Binds host:port and runs the accept loop on a background thread;
  // returns "http://<host>:<port>". RuntimeError "refusing to bind
  // non-loopback host without credentials" on a non-loopback host without
  // an S3 key pair; bind failures (IOError) pass up.
  std::string start();
  // Ends the accept loop and the connections; nothing when not started.
  void stop();

  CloudStore store;
  const std::string bucket;
  const std::string host;
  int port;
  const std::string region;
  std::optional<s3_portal::SigV4Verifier> verifier;
  const std::optional<std::string> sql_token;
  // Whether the service listens on a loopback host; set by start(). Without
  // a SQL token, /sql answers only a loopback service.
  bool loopback = true;

 private:
  std::unique_ptr<httpd::HttpServer> _httpd;
};

// Extra reply headers, in order.
using ReplyHeaders = std::vector<std::pair<std::string, std::string>>;
// The query parameters of a request target: names and values as sent, a
// later name replacing an earlier value.
using QueryMap = OrderedMap<std::string, std::string>;

// Splits a raw query at "&" and each piece at its first "=".
QueryMap parse_query(std::string_view raw_query);

// The "ratio" of a meta mapping as the x-qv7-ratio header writes it: at most
// three decimals, no trailing zeros, at least one digit after the point.
std::string ratio_text(double ratio);

// Decodes an "aws-chunked" body in the signed form ("<hex size>;chunk-
// signature=<sig>\r\n<data>\r\n" ... up to the zero-size chunk). With a
// signing context each chunk signature is checked against the chain that
// starts at the request's seed signature.
struct ChunkSigning {
  std::string signing_key;  // raw derived key of the request's scope
  std::string amz_date;     // the request's x-amz-date
  std::string scope;        // "<date>/<region>/<service>/aws4_request"
  std::string seed_signature;
};
enum class ChunkedResult { kOk, kMalformed, kBadSignature };
ChunkedResult decode_aws_chunked(std::string_view framed, const ChunkSigning* signing, std::string& out);

// One request, from its entry point to its one reply.
class Handler {
 public:
  Handler(CloudService& svc, httpd::Exchange& ex);

  // Calls the entry point of the request's method.
  void handle();

  void do_GET();
  void do_HEAD();
  void do_DELETE();
  void do_PUT();
  void do_POST();

  void _reply(int code, std::string_view body = {}, std::string_view ctype = "application/xml",
              const ReplyHeaders& headers = {}, bool include_body = true);
  void _json(int code, const Json& obj);
  void _denied(std::string_view reason);

  bool _maybe_ticker(std::string_view raw_path);
  bool _maybe_sql(std::string_view raw_path, std::string_view body);
  bool _auth_s3(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                std::string_view body);
  void _route(const std::string& method, std::string body = {}, bool include_body = true);
  void _list(const QueryMap& q);
  void _put(const std::string& key, std::string_view body);
  void _delete(const std::string& key);
  void _get(const std::string& key, bool include_body);
  void _select(const std::string& key, std::string_view body);
  void _with_body(const std::string& method);

 private:
  // Decodes an aws-chunked body in place after the signature check; false
  // when it has answered the request (refused or malformed).
  bool _decode_streaming(std::string& body);
  // The request headers, lower-case names, the last of a repeated name.
  s3_portal::HeaderMap header_map() const;

  CloudService& svc;
  httpd::Exchange& ex_;
};

// The command line "qv7-cloud serve ROOT [options]"; returns the exit status.
int cloud_main(const std::vector<std::string>& argv);

}  // namespace qv7::cloud
