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
