/*
 * Decides whether a request carries a valid AWS Signature Version 4 by rebuilding the signature
 * from the request and comparing it with the client's. Control runs through verify: it takes the
 * Authorization header apart, checks the credential scope and access key, then the request time,
 * and only then builds the canonical request from the query, the signed headers and the payload
 * hash. The helpers above it work on views into the caller's strings and keep no state. The first
 * check that fails ends the work with its own message, so the order of the checks decides what a
 * client is told.
 */
#include "qv7/s3_portal/sigv4_verifier.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "qv7/common/pyfmt.h"
#include "qv7/common/text.h"
#include "qv7/s3/sigv4.h"

namespace qv7::s3_portal {
namespace {

// The trailing blank belongs to the prefix: a longer algorithm name does not match, and verify can
// cut off exactly this many characters.
constexpr std::string_view kAlgorithmPrefix = "AWS4-HMAC-SHA256 ";

// The white space of the scheme, as characters: 09-0D, 1C-20, 85, A0.
bool is_space(char32_t c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0; }

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_latin1_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_latin1_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Empty pieces are kept: "a//b" gives three pieces and an empty input gives one. The count of five
// in verify relies on this. The views point into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// A header value with every run of white space made one blank and the ends
// trimmed, still in the bytes the client sent. A value that is valid UTF-8
// is read as UTF-8 (so the no-break space U+00A0 is C2 A0 and the byte A0
// inside another character is left alone); any other value byte by byte.
std::string collapse(std::string_view v) {
  std::string out;
  // A blank is only owed until the next visible piece arrives, which drops a trailing run; the
  // out.empty() test drops a leading one. "  a \t b " becomes "a b".
  bool pending = false;
  auto put = [&](std::string_view piece) {
    if (pending && !out.empty()) out += ' ';
    pending = false;
    out.append(piece);
  };
  if (utf8_valid(v)) {
    size_t i = 0;
    while (i < v.size()) {
      unsigned char c = static_cast<unsigned char>(v[i]);
      // The lead byte alone gives the length. This and the read of v[i + 1] hold only because
      // utf8_valid has accepted the whole value.
      size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      char32_t cp = c;
      if (n == 2) cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(v[i + 1]) & 0x3F);
      // No character in is_space needs more than two bytes, so longer ones are copied whole. C2 A0
      // decodes to (2 << 6) | 0x20 = A0 and counts as white space.
      if (n <= 2 && is_space(cp))
        pending = true;
      else
        put(v.substr(i, n));
      i += n;
    }
  } else {
    for (size_t i = 0; i < v.size(); ++i) {
      if (is_space(static_cast<unsigned char>(v[i])))
        pending = true;
      else
        put(v.substr(i, 1));
    }
  }
  return out;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For m > 2 the -3 is converted to unsigned and wraps, yet the sum comes out right: March gives
  // 0, January 10.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years. For 1970-01-01, era 4 and doe 135080 give 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The quoted form of a header name (one character per byte).
std::string quoted(std::string_view name) { return repr_str(latin1_to_utf8(name)); }

}  // namespace

std::optional<int64_t> parse_amz_date(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  // num subtracts '0' without a check of its own, so every position it reads must be proved a
  // digit first.
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
    if (!is_ascii_digit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  const int hour = num(9, 2), minute = num(11, 2), second = num(13, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // 2000 is a leap year and 1900 is not, so 20000229 passes and 19000229 is refused by the next
  // test.
  const int dim = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > dim || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // 20200101T000000Z is day 18262, which gives 1577836800 seconds.
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

std::string _hmac(std::string_view key, std::string_view msg) { return s3::hmac_sha256(key, msg); }

std::string _sigv4_signature(std::string_view secret, std::string_view scope_date, std::string_view region,
                             std::string_view service, std::string_view string_to_sign) {
  return s3::signature_hex(s3::derive_signing_key(secret, scope_date, region, service), string_to_sign);
}

// Pairs are sorted as sent, with percent escapes untouched, and a name without a value gains its
// "=": "b=2&a" becomes "a=&b=2". Empty parts, as in "a&&b", vanish.
std::string _canonical_query(std::string_view raw_query) {
  if (raw_query.empty()) return {};
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (std::string_view part : split(raw_query, '&')) {
    if (part.empty()) continue;
    // Only the first "=" separates; "a=b=c" has the value "b=c".
    size_t eq = part.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(part, std::string_view{});
    else
      pairs.emplace_back(part.substr(0, eq), part.substr(eq + 1));
  }
  // string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out.append(k).append("=").append(v);
  }
  return out;
}

std::pair<bool, std::string> SigV4Verifier::verify(std::string_view method, std::string_view raw_path,
                                                   std::string_view raw_query, const HeaderMap& headers,
                                                   std::optional<double> now) const {
  auto header = [&](std::string_view name) -> const std::string* {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  };
  const std::string* auth = header("authorization");
  if (!auth || !std::string_view(*auth).starts_with(kAlgorithmPrefix))
    return {false, "missing SigV4 Authorization header"};

  // Optionals tell an absent field from one with an empty value. A repeated field overwrites the
  // earlier one, and unknown names are ignored.
  std::optional<std::string_view> credential, signed_list, client_sig;
  for (std::string_view field : split(std::string_view(*auth).substr(kAlgorithmPrefix.size()), ',')) {
    field = trim(field);
    if (field.empty()) continue;
    size_t eq = field.find('=');
    std::string_view name = field.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : field.substr(eq + 1);
    if (name == "Credential")
      credential = value;
    else if (name == "SignedHeaders")
      signed_list = value;
    else if (name == "Signature")
      client_sig = value;
  }
  if (!credential || !signed_list || !client_sig) return {false, "malformed Authorization header"};
  const std::vector<std::string_view> cred = split(*credential, '/');
  // Key id, date, region, service and terminator: exactly four slashes, so a key id that contains
  // a slash cannot pass.
  if (cred.size() != 5) return {false, "malformed Authorization header"};
  const std::vector<std::string_view> signed_headers = split(*signed_list, ';');
  const std::string_view akid = cred[0], scope_date = cred[1], region = cred[2], service = cred[3];
  if (cred[4] != "aws4_request") return {false, "unknown access key"};
  if (!s3::constant_time_equal(akid, access_key)) return {false, "unknown access key"};

  const std::string* amz = header("x-amz-date");
  // An absent header becomes an empty string, which parse_amz_date refuses by its length, so one
  // message serves both cases.
  const std::string amz_date = amz ? *amz : std::string();
  const std::optional<int64_t> t = parse_amz_date(amz_date);
  if (!t) return {false, "missing or malformed x-amz-date"};
  const double clock = now ? *now : now_seconds();
  // The difference counts in both directions, and one of exactly CLOCK_SKEW still passes. A caller
  // that passes now replaces the system clock.
  if (std::abs(clock - static_cast<double>(*t)) > CLOCK_SKEW) return {false, "request time too far from server time"};

  const std::string* sha = header("x-amz-content-sha256");
  const std::string payload_hash = sha ? *sha : std::string("UNSIGNED-PAYLOAD");

  std::string canon_headers;
  // Lines follow the client's own order, the same order as in signed_list, which goes into the
  // canonical request unchanged.
  for (std::string_view name : signed_headers) {
    const std::string* v = header(name);
    if (!v) return {false, "signed header " + quoted(name) + " absent from request"};
    canon_headers.append(name).append(":").append(collapse(*v)).append("\n");
  }
  const std::string canonical = s3::canonical_request_text(method, raw_path, _canonical_query(raw_query),
                                                           canon_headers, *signed_list, payload_hash);
  std::string scope;
  scope.append(scope_date).append("/").append(region).append("/").append(service).append("/aws4_request");
  const std::string sts = s3::string_to_sign_text(amz_date, scope, canonical);
  // The scope comes from the client's credential, and the same date, region and service feed both
  // the key and the string to sign.
  const std::string want = _sigv4_signature(secret_key, scope_date, region, service, sts);
  if (!s3::constant_time_equal(want, *client_sig)) return {false, "signature mismatch"};
  return {true, "ok"};
}

}  // namespace qv7::s3_portal
