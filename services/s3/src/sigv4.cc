/*
 * Computes AWS Signature Version 4 for a request. authorization calls signature, which reduces the
 * request to a canonical text, hashes that into a string to sign, and takes its HMAC under a key
 * derived from the secret, day, region and service. Functions taking a SignInput or SignScope
 * prepare the pieces, and the ones taking plain text join or hash them, so the exact byte layout
 * is kept in one place. No state is held between calls.
 */
#include "qv7/s3/sigv4.h"

#include <algorithm>
#include <cctype>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "qv7/common/errors.h"

namespace qv7::s3 {
namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header values are signed with surrounding blanks removed and inner runs of
// blanks folded to one space.
std::string trim_fold(std::string_view v) {
  // A blank is remembered instead of written, and comes out as one space when another character
  // follows. Leading and trailing blanks so vanish: "  a \t b " becomes "a b".
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> sorted_headers(const SignInput& in) {
  std::vector<std::pair<std::string, std::string>> h;
  for (const auto& [k, v] : in.headers) h.emplace_back(lower(k), trim_fold(v));
  // The sort has to be stable: values under a repeated name are joined below in the order the
  // caller gave them.
  std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Repeated names are signed once, their values joined by ",".
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& e : h) {
    if (!out.empty() && out.back().first == e.first)
      out.back().second += "," + e.second;
    else
      out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex(md, sizeof md);
}

// Returns the 32 raw bytes, not hex, because derive_signing_key uses one result as the key of the
// next step. The bytes may include NUL, hence the string is built with a length.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len))
    throw Error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Percent-encodes what is not an RFC 3986 unreserved character, with the upper-case hex SigV4
// requires: "a b+c" becomes "a%20b%2Bc". keep_slash is for object keys, where "/" separates path
// parts; in query text it becomes "%2F".
std::string uri_encode(std::string_view s, bool keep_slash) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Taking the bytes as unsigned keeps the digit lookups in range and std::isalnum defined for
  // bytes above 127, as in UTF-8 keys.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Takes names from sorted_headers, as canonical_request does for its header lines, so the two
// lists agree in order and content.
std::string signed_headers(const SignInput& in) {
  std::string out;
  for (const auto& [k, v] : sorted_headers(in)) {
    if (!out.empty()) out += ';';
    out += k;
  }
  return out;
}

std::string canonical_request_text(std::string_view method, std::string_view path, std::string_view query,
                                   std::string_view header_lines, std::string_view signed_headers,
                                   std::string_view payload_hash) {
  std::string out;
  out.reserve(method.size() + path.size() + query.size() + header_lines.size() + signed_headers.size() +
              payload_hash.size() + 5);
  out.append(method).append("\n").append(path).append("\n").append(query).append("\n");
  // header_lines already ends with a newline, so the one added here makes the blank line that the
  // format wants before the header names.
  out.append(header_lines).append("\n").append(signed_headers).append("\n").append(payload_hash);
  return out;
}

std::string string_to_sign_text(std::string_view amz_date, std::string_view scope, std::string_view canonical) {
  std::string out = "AWS4-HMAC-SHA256\n";
  out.append(amz_date).append("\n").append(scope).append("\n").append(sha256_hex(canonical));
  return out;
}

// Chains four HMACs, each keyed with the result before it, so their order matters. The date is the
// 8-digit day, which ties the key to one day, region and service.
std::string derive_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                               std::string_view service) {
  std::string k = hmac_sha256("AWS4" + std::string(secret), date);
  k = hmac_sha256(k, region);
  k = hmac_sha256(k, service);
  return hmac_sha256(k, "aws4_request");
}

std::string signature_hex(std::string_view signing_key, std::string_view string_to_sign) {
  std::string mac = hmac_sha256(signing_key, string_to_sign);
  return hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies. Lengths are compared
  // openly above, and two empty inputs count as equal.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string canonical_request(const SignInput& in) {
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [k, v] : in.query) q.emplace_back(uri_encode(k, false), uri_encode(v, false));
  // Sorting follows encoding, as SigV4 orders parameters by their encoded bytes, by name and then
  // by value. An empty value keeps its "=", as in "prefix=".
  std::sort(q.begin(), q.end());
  std::string query;
  for (const auto& [k, v] : q) {
    if (!query.empty()) query += '&';
    query += k + "=" + v;
  }
  std::string headers;
  for (const auto& [k, v] : sorted_headers(in)) headers += k + ":" + v + "\n";
  // The path is used as given, so the caller must have encoded it already; an empty one is signed
  // as "/".
  return canonical_request_text(in.method, in.path.empty() ? "/" : in.path, query, headers, signed_headers(in),
                                in.payload_hash);
}

namespace {
std::string scope_text(const SignScope& scope) {
  // The Credential field in authorization spells out the same day, region, service and ending; the
  // two have to stay equal or the server computes another signature.
  return scope.amz_date.substr(0, 8) + "/" + scope.region + "/" + scope.service + "/aws4_request";
}
}  // namespace

std::string string_to_sign(const SignScope& scope, std::string_view canonical) {
  return string_to_sign_text(scope.amz_date, scope_text(scope), canonical);
}

std::string signing_key(std::string_view secret, const SignScope& scope) {
  return derive_signing_key(secret, scope.amz_date.substr(0, 8), scope.region, scope.service);
}

std::string signature(std::string_view secret, const SignScope& scope, const SignInput& in) {
  return signature_hex(signing_key(secret, scope), string_to_sign(scope, canonical_request(in)));
}

std::string authorization(std::string_view access_key, std::string_view secret, const SignScope& scope,
                          const SignInput& in) {
  return "AWS4-HMAC-SHA256 Credential=" + std::string(access_key) + "/" + scope.amz_date.substr(0, 8) + "/" +
         scope.region + "/" + scope.service + "/aws4_request,SignedHeaders=" + signed_headers(in) +
         ",Signature=" + signature(secret, scope, in);
}

}  // namespace qv7::s3
