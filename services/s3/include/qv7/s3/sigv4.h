// Request signing of the S3 protocol (AWS Signature Version 4, header form),
// on OpenSSL's SHA-256 and HMAC. Shared by every S3 client and server of the
// tree; nothing here talks to the network.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv7::s3 {

// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
// Raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Percent-encoding of the protocol: unreserved characters (A-Z a-z 0-9 - . _ ~)
// stay, every other byte becomes %XX (upper case); "/" stays only when
// `keep_slash`.
std::string uri_encode(std::string_view s, bool keep_slash);

// The parts of one request that go into its signature.
struct SignInput {
  std::string method;         // "GET", "PUT", ...
  std::string path;           // the request path, already percent-encoded ("/bucket/a%20b")
  std::vector<std::pair<std::string, std::string>> query;    // decoded names and values
  std::vector<std::pair<std::string, std::string>> headers;  // every header to sign, "host" included
  std::string payload_hash;   // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

struct SignScope {
  std::string amz_date;  // "20130524T000000Z"
  std::string region;    // "us-east-1"
  std::string service;   // "s3"
};

// The signing steps on parts already in canonical form. The client below and
// the gateways' verifier both sign through these, so the two sides cannot
// drift apart.
//
// The canonical request: method, path, query, the header lines (each
// "name:value\n"), the signed-header list and the payload hash, joined by
// line feeds. Every part is taken byte for byte as given.
std::string canonical_request_text(std::string_view method, std::string_view path, std::string_view query,
                                   std::string_view header_lines, std::string_view signed_headers,
                                   std::string_view payload_hash);
// "AWS4-HMAC-SHA256\n<amz_date>\n<scope>\n<hex SHA-256 of canonical>", where
// `scope` is "<date>/<region>/<service>/aws4_request".
std::string string_to_sign_text(std::string_view amz_date, std::string_view scope, std::string_view canonical);
// The derived key of one day, region and service (raw 32 bytes).
std::string derive_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                               std::string_view service);
// Lower-case hex HMAC-SHA256 of `string_to_sign` under `signing_key`.
std::string signature_hex(std::string_view signing_key, std::string_view string_to_sign);
// Comparison whose duration depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

std::string canonical_request(const SignInput& in);
// "host;range;x-amz-date": lower-case names, sorted, joined by ";".
std::string signed_headers(const SignInput& in);
std::string string_to_sign(const SignScope& scope, std::string_view canonical);
// The derived key of the day, region and service.
std::string signing_key(std::string_view secret, const SignScope& scope);
// Hex signature of `in`.
std::string signature(std::string_view secret, const SignScope& scope, const SignInput& in);
// The whole Authorization header value.
std::string authorization(std::string_view access_key, std::string_view secret, const SignScope& scope,
                          const SignInput& in);

}  // namespace qv7::s3
