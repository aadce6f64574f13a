#include "qv7/s3/sigv4.h"

#include <algorithm>
#include <cctype>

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

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len))
    throw Error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string uri_encode(std::string_view s, bool keep_slash) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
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

std::string signed_headers(const SignInput& in) {
  std::string out;
  for (const auto& [k, v] : sorted_headers(in)) {
    if (!out.empty()) out += ';';
    out += k;
  }
  return out;
}

std::string canonical_request(const SignInput& in) {
  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [k, v] : in.query) q.emplace_back(uri_encode(k, false), uri_encode(v, false));
  std::sort(q.begin(), q.end());
  std::string query;
  for (const auto& [k, v] : q) {
    if (!query.empty()) query += '&';
    query += k + "=" + v;
  }
  std::string headers;
  for (const auto& [k, v] : sorted_headers(in)) headers += k + ":" + v + "\n";
  return in.method + "\n" + (in.path.empty() ? "/" : in.path) + "\n" + query + "\n" + headers + "\n" +
         signed_headers(in) + "\n" + in.payload_hash;
}

std::string string_to_sign(const SignScope& scope, std::string_view canonical) {
  return "AWS4-HMAC-SHA256\n" + scope.amz_date + "\n" + scope.amz_date.substr(0, 8) + "/" + scope.region + "/" +
         scope.service + "/aws4_request\n" + sha256_hex(canonical);
}

std::string signing_key(std::string_view secret, const SignScope& scope) {
  std::string k = hmac_sha256("AWS4" + std::string(secret), scope.amz_date.substr(0, 8));
  k = hmac_sha256(k, scope.region);
  k = hmac_sha256(k, scope.service);
  return hmac_sha256(k, "aws4_request");
}

std::string signature(std::string_view secret, const SignScope& scope, const SignInput& in) {
  std::string mac = hmac_sha256(signing_key(secret, scope), string_to_sign(scope, canonical_request(in)));
  return hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

std::string authorization(std::string_view access_key, std::string_view secret, const SignScope& scope,
                          const SignInput& in) {
  return "AWS4-HMAC-SHA256 Credential=" + std::string(access_key) + "/" + scope.amz_date.substr(0, 8) + "/" +
         scope.region + "/" + scope.service + "/aws4_request,SignedHeaders=" + signed_headers(in) +
         ",Signature=" + signature(secret, scope, in);
}

}  // namespace qv7::s3
