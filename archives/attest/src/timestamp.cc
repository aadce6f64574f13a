// RFC 3161 time-stamp requests for a root hash. The request is fixed DER
// bytes around the digest, so that it can be audited byte by byte; the reply
// is only sanity-checked here and saved as received. Verifying the token
// (signature, certificates, time) is the recipient's step.
#include <cstdlib>
#include <string>

#include "qv7/attest/attest.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/container/ops_http.h"

namespace qv7::attest {

namespace {

using std::string_view_literals::operator""sv;

// SEQUENCE { INTEGER 1, SEQUENCE { SEQUENCE { OID sha256, NULL }, OCTET STRING (32) ...
constexpr std::string_view kHead =
    "\x30\x39\x02\x01\x01\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20"sv;
// ... }, BOOLEAN TRUE (certReq) }
constexpr std::string_view kTail = "\x01\x01\xff"sv;
static_assert(kHead.size() == 24 && kTail.size() == 3);

constexpr double kTimeoutSeconds = 30;

// Bytes of a hexadecimal text (pairs of digits, either case).
std::string decode_hex(const std::string& text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = i + 1 < text.size() ? nibble(text[i + 1]) : -1;
    if (hi < 0 || lo < 0)
      throw ValueError("non-hexadecimal number found in fromhex() arg at position " +
                       std::to_string(hi < 0 ? i : i + 1));
    out += char(hi << 4 | lo);
  }
  return out;
}

}  // namespace

std::string _build_tsq(std::string_view digest32) {
  if (digest32.size() != 32)
    throw ValueError("a SHA-256 digest is 32 bytes, not " + std::to_string(digest32.size()));
  std::string req;
  req.reserve(kHead.size() + 32 + kTail.size());
  req += kHead;
  req += digest32;
  req += kTail;
  return req;
}

std::string default_tsa_url() {
  const char* env = std::getenv("QV7_TSA_URL");
  if (env && *env) return env;
  return std::string(DEFAULT_TSA_URL);
}

std::pair<bool, uint64_t> rfc3161_timestamp(const std::string& root_hash_hex, const std::string& out_path,
                                            const std::optional<std::string>& tsa) {
  const std::string digest = decode_hex(root_hash_hex);
  const std::string request = _build_tsq(digest);
  HttpOptions options;
  options.timeout_seconds = kTimeoutSeconds;
  const std::string tok =
      http_post(tsa ? *tsa : default_tsa_url(), options, "application/timestamp-query", request, MAX_TSA_REPLY);

  bool ok = tok.size() > 200 && static_cast<unsigned char>(tok[0]) == 0x30 &&
            tok.find(digest) != std::string::npos;
  if (ok) {
    // PKIStatus "granted" (INTEGER 0) inside the reply's opening bytes.
    const size_t at = tok.find("\x02\x01\x00"sv);
    ok = at != std::string::npos && at <= 9;
  }
  write_file_atomic(out_path, tok);
  return {ok, tok.size()};
}

}  // namespace qv7::attest
