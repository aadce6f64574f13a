// Checks S3 requests against the one key pair a gateway is configured with
// (AWS Signature Version 4, Authorization-header form only).
//
// Every text that reaches `verify` from the request (path, query, header
// values) is the bytes the client sent; the canonical request is hashed over
// exactly those bytes, as the client hashed them when it signed. Nothing is
// normalised, decoded or re-encoded: the path and query keep their
// percent-escapes, signed header names are looked up exactly as listed in
// SignedHeaders and in the client's order.
//
// A verifier holds only its two keys and never changes after construction,
// so any number of request threads may call `verify` at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv7::s3_portal {

// Lower-case header name to value, the last of a repeated header winning.
using HeaderMap = std::map<std::string, std::string, std::less<>>;

// The largest accepted distance, in seconds, between x-amz-date and the
// server's clock.
inline constexpr double CLOCK_SKEW = 900;

class SigV4Verifier {
 public:
  SigV4Verifier(std::string access_key, std::string secret_key)
      : access_key(std::move(access_key)), secret_key(std::move(secret_key)) {}

  // (true, "ok") for an authentic request, else false and the reason:
  // "missing SigV4 Authorization header", "malformed Authorization header",
  // "unknown access key", "missing or malformed x-amz-date", "request time
  // too far from server time", "signed header '<name>' absent from request"
  // or "signature mismatch". `raw_path` is the target up to its first "?",
  // `raw_query` the rest; `headers` keys must be lower case. `now` (seconds
  // since the epoch) replaces the system clock when given.
  std::pair<bool, std::string> verify(std::string_view method, std::string_view raw_path,
                                      std::string_view raw_query, const HeaderMap& headers,
                                      std::optional<double> now = std::nullopt) const;

  const std::string access_key;
  const std::string secret_key;
};

// The canonical query: parts split at "&" (empty ones dropped), each at its
// first "=", sorted by key then value byte by byte, joined as k=v with "&".
std::string _canonical_query(std::string_view raw_query);

// Hex signature of `string_to_sign` under the key derived from `secret` for
// the scope's date, region and service.
std::string _sigv4_signature(std::string_view secret, std::string_view scope_date, std::string_view region,
                             std::string_view service, std::string_view string_to_sign);

// Raw 32-byte HMAC-SHA256 of `msg` under `key`.
std::string _hmac(std::string_view key, std::string_view msg);

// Seconds since the epoch of an x-amz-date value "YYYYMMDDTHHMMSSZ" (UTC);
// nullopt for any other layout or a field out of range.
std::optional<int64_t> parse_amz_date(std::string_view s);

}  // namespace qv7::s3_portal
