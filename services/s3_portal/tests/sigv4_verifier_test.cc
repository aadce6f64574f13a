// The verifier against the worked examples published for the protocol (their
// keys, times and signatures), then every refusal in the order the checks
// run, and canonical requests built by hand for the corner cases.
#include <gtest/gtest.h>

#include "qv7/s3/sigv4.h"
#include "qv7/s3_portal/sigv4_verifier.h"

namespace qv7::s3_portal {
namespace {

constexpr const char* kKey = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr double kExampleTime = 1369353600;  // 2013-05-24T00:00:00Z

struct Request {
  std::string method, path, query;
  HeaderMap headers;
};

// The GET-object example: a ranged read of /test.txt.
Request get_object() {
  Request r{"GET", "/test.txt", "", {}};
  r.headers = {{"host", "examplebucket.s3.amazonaws.com"},
               {"range", "bytes=0-9"},
               {"x-amz-content-sha256", kEmpty},
               {"x-amz-date", "20130524T000000Z"},
               {"authorization",
                "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
                "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"}};
  return r;
}

std::pair<bool, std::string> check(const Request& r, double now = kExampleTime) {
  return SigV4Verifier(kKey, kSecret).verify(r.method, r.path, r.query, r.headers, now);
}

TEST(SigV4Verifier, AcceptsThePublishedExamples) {
  Request put{"PUT", "/test%24file.text", "", {}};
  put.headers = {
      {"host", "examplebucket.s3.amazonaws.com"},
      {"date", "Fri, 24 May 2013 00:00:00 GMT"},
      {"x-amz-date", "20130524T000000Z"},
      {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
      {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
      {"authorization",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class,"
       "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"}};
  Request lifecycle{"GET", "/", "lifecycle", {}};
  lifecycle.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                       {"x-amz-content-sha256", kEmpty},
                       {"x-amz-date", "20130524T000000Z"},
                       {"authorization",
                        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                        "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
                        "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"}};
  Request list = lifecycle;
  list.query = "max-keys=2&prefix=J";
  list.headers["authorization"] =
      "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
      "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
      "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7";
  Request list_reordered = list;
  list_reordered.query = "prefix=J&max-keys=2";

  // The generic test suite's plain GET: another key and service, blanks
  // after the commas of the Authorization header. That suite hashes the
  // (empty) body, so the hash travels in an unsigned x-amz-content-sha256.
  Request vanilla{"GET", "/", "", {}};
  vanilla.headers = {{"host", "example.amazonaws.com"},
                     {"x-amz-content-sha256", kEmpty},
                     {"x-amz-date", "20150830T123600Z"},
                     {"authorization",
                      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                      "SignedHeaders=host;x-amz-date, "
                      "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"}};

  EXPECT_EQ(check(get_object()), std::make_pair(true, std::string("ok")));
  EXPECT_EQ(check(put), std::make_pair(true, std::string("ok")));
  EXPECT_EQ(check(lifecycle), std::make_pair(true, std::string("ok")));
  EXPECT_EQ(check(list), std::make_pair(true, std::string("ok")));
  EXPECT_EQ(check(list_reordered), std::make_pair(true, std::string("ok")));
  EXPECT_EQ(SigV4Verifier("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")
                .verify(vanilla.method, vanilla.path, vanilla.query, vanilla.headers, 1440938160),
            std::make_pair(true, std::string("ok")));
}

TEST(SigV4Verifier, RefusalsInCheckOrder) {
  const std::string good = get_object().headers["authorization"];
  auto with_auth = [&](std::string a) {
    Request r = get_object();
    r.headers["authorization"] = std::move(a);
    return r;
  };
  auto replace = [&](std::string from, std::string to) {
    std::string a = good;
    a.replace(a.find(from), from.size(), to);
    return with_auth(a);
  };
  auto with_header = [&](std::string name, std::optional<std::string> value) {
    Request r = get_object();
    if (value)
      r.headers[name] = *value;
    else
      r.headers.erase(name);
    return r;
  };
  Request presigned = with_header("authorization", std::nullopt);
  presigned.query = "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2F"
                    "us-east-1%2Fs3%2Faws4_request&X-Amz-SignedHeaders=host&X-Amz-Signature=00";
  const std::string missing = "missing SigV4 Authorization header", malformed = "malformed Authorization header",
                    unknown = "unknown access key", bad_date = "missing or malformed x-amz-date",
                    skew = "request time too far from server time", mismatch = "signature mismatch";
  struct Case {
    const char* what;
    Request req;
    std::string reason;
    double now = kExampleTime;
  } cases[] = {
      {"no authorization", with_header("authorization", std::nullopt), missing},
      {"empty authorization", with_auth(""), missing},
      {"no blank after the name", replace("AWS4-HMAC-SHA256 ", "AWS4-HMAC-SHA256"), missing},
      {"lower-case algorithm", replace("AWS4-HMAC-SHA256", "aws4-hmac-sha256"), missing},
      {"tab for the blank", replace("AWS4-HMAC-SHA256 ", "AWS4-HMAC-SHA256\t"), missing},
      {"pre-signed query only", presigned, missing},
      {"no Signature", with_auth(good.substr(0, good.find(",Signature="))), malformed},
      {"blank before =", replace("Credential=", "Credential ="), malformed},
      {"four-part credential", replace("/us-east-1/", "/"), malformed},
      {"six-part credential", replace("AKIAIOSFODNN7EXAMPLE/", "AKIA/IOSFODNN7EXAMPLE/"), malformed},
      {"wrong key id", replace("AKIAIOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLF"), unknown},
      {"terminator in capitals", replace("/aws4_request", "/AWS4_REQUEST"), unknown},
      {"blank after = stays in the key id", replace("Credential=", "Credential= "), unknown},
      {"wrong key and stale date", replace("AKIAIOSFODNN7EXAMPLE", "X"), unknown, kExampleTime + 86400},
      {"no x-amz-date", with_header("x-amz-date", std::nullopt), bad_date},
      {"empty x-amz-date", with_header("x-amz-date", ""), bad_date},
      {"dashes and colons", with_header("x-amz-date", "2013-05-24T00:00:00Z"), bad_date},
      {"trailing characters", with_header("x-amz-date", "20130524T000000Zx"), bad_date},
      {"second 60", with_header("x-amz-date", "20130524T000060Z"), bad_date},
      {"month 13", with_header("x-amz-date", "20131324T000000Z"), bad_date},
      {"30 February", with_header("x-amz-date", "20130230T000000Z"), bad_date},
      {"900.5 s late", get_object(), skew, kExampleTime + 900.5},
      {"900.5 s early", get_object(), skew, kExampleTime - 900.5},
      {"900 s late", get_object(), "ok", kExampleTime + 900},
      {"900 s early", get_object(), "ok", kExampleTime - 900},
      {"empty SignedHeaders", replace("SignedHeaders=host;range;x-amz-content-sha256;x-amz-date", "SignedHeaders="),
       "signed header '' absent from request"},
      {"blank after ;", replace("host;range", "host; range"), "signed header ' range' absent from request"},
      {"capitalised name", replace("host;range", "Host;range"), "signed header 'Host' absent from request"},
      {"name with a quote", replace("host;range", "host;it's"), "signed header \"it's\" absent from request"},
      {"name with a control byte", replace("host;range", "host;a\x01"),
       "signed header 'a\\x01' absent from request"},
      {"upper-case signature", replace("f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41",
                                       "F0E8BDB87C964420E857BD35B5D6ED310BD44F0170ABA48DD91039C6036BDB41"),
       mismatch},
      {"extra character", with_auth(good + "0"), mismatch},
      {"changed range", with_header("range", "bytes=0-8"), mismatch},
      {"hash header dropped", with_header("x-amz-content-sha256", std::nullopt),
       "signed header 'x-amz-content-sha256' absent from request"},
  };
  for (const auto& c : cases) {
    auto [ok, reason] = check(c.req, c.now);
    EXPECT_EQ(reason, c.reason) << c.what;
    EXPECT_EQ(ok, c.reason == "ok") << c.what;
  }
}

TEST(SigV4Verifier, CanonicalQuery) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"&&&", ""},
      {"b=2&a=1&b=1&&c", "a=1&b=1&b=2&c="},
      {"select", "select="},
      {"a=b=c", "a=b=c"},
      {"k=%2a&k=%2A", "k=%2A&k=%2a"},
      {"a+b=1&a=2", "a=2&a+b=1"},
      {"z=\xff&z=a", "z=a&z=\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(_canonical_query(c.in), c.out) << c.in;
}

// Signs `canonical` (written out by hand) the way a client would, and puts
// the signature in `r`'s Authorization header.
void sign(Request& r, const std::string& canonical, const std::string& signed_list,
          const std::string& scope_date = "20240101", const std::string& region = "us-east-1",
          const std::string& service = "s3") {
  const std::string scope = scope_date + "/" + region + "/" + service + "/aws4_request";
  const std::string sts = "AWS4-HMAC-SHA256\n" + r.headers["x-amz-date"] + "\n" + scope + "\n" + s3::sha256_hex(canonical);
  const std::string key = _hmac(_hmac(_hmac(_hmac(std::string("AWS4") + kSecret, scope_date), region), service),
                                "aws4_request");
  std::string sig;
  for (unsigned char c : _hmac(key, sts)) {
    static const char* d = "0123456789abcdef";
    sig += d[c >> 4];
    sig += d[c & 15];
  }
  EXPECT_EQ(sig, _sigv4_signature(kSecret, scope_date, region, service, sts));
  r.headers["authorization"] =
      "AWS4-HMAC-SHA256 Credential=" + std::string(kKey) + "/" + scope + ",SignedHeaders=" + signed_list + ",Signature=" + sig;
}

constexpr double kJan2024 = 1704067200;  // 2024-01-01T00:00:00Z

TEST(SigV4Verifier, CanonicalRequestByHand) {
  struct Case {
    const char* what;
    Request req;
    std::string signed_list;
    std::string canonical;
    std::string scope_date = "20240101", region = "us-east-1", service = "s3";
  } cases[] = {
      {"worked example",
       {"GET", "/qv7/t.parquet", "b=2&a=1&b=1&&c", {{"host", "127.0.0.1:9000"}, {"x-amz-date", "20240101T000000Z"}}},
       "host;x-amz-date",
       "GET\n/qv7/t.parquet\na=1&b=1&b=2&c=\nhost:127.0.0.1:9000\nx-amz-date:20240101T000000Z\n\nhost;x-amz-date\n"
       "UNSIGNED-PAYLOAD"},
      {"raw bytes of path, query and header are hashed as sent",
       {"GET", "/b/caf\xc3\xa9 %41", "p=\xc3\xa9",
        {{"host", "h"}, {"x-amz-date", "20240101T000000Z"}, {"x-amz-meta-n", "\xc3\xa9t\xc3\xa9"}}},
       "host;x-amz-meta-n;x-amz-date",
       "GET\n/b/caf\xc3\xa9 %41\np=\xc3\xa9\nhost:h\nx-amz-meta-n:\xc3\xa9t\xc3\xa9\nx-amz-date:20240101T000000Z\n\n"
       "host;x-amz-meta-n;x-amz-date\nUNSIGNED-PAYLOAD"},
      {"white space collapses, names keep their order and repeats",
       {"HEAD", "/b/k", "",
        {{"host", "h"}, {"x-amz-date", "20240101T000000Z"}, {"x-a", " \t a  \x0b b\t"}, {"x-e", "   "},
         {"x-amz-content-sha256", "abc"}}},
       "x-e;x-a;host;x-a",
       "HEAD\n/b/k\n\nx-e:\nx-a:a b\nhost:h\nx-a:a b\n\nx-e;x-a;host;x-a\nabc"},
      {"no-break space of UTF-8 text collapses, a byte inside a letter does not",
       {"GET", "/", "", {{"host", "h"}, {"x-amz-date", "20240101T000000Z"}, {"x-u", "\xc2\xa0" "a\xc2\xa0\xc2\xa0\xc3\xa0"}}},
       "host;x-u", "GET\n/\n\nhost:h\nx-u:a \xc3\xa0\n\nhost;x-u\nUNSIGNED-PAYLOAD"},
      {"scope date, region and service are not compared",
       {"GET", "/", "", {{"host", "h"}, {"x-amz-date", "20240101T000000Z"}}},
       "host", "GET\n/\n\nhost:h\n\nhost\nUNSIGNED-PAYLOAD", "19991231", "eu-west-9", "lambda"},
      {"x-amz-date need not be signed",
       {"GET", "/", "", {{"host", "h"}, {"x-amz-date", "20240101T000000Z"}}},
       "host", "GET\n/\n\nhost:h\n\nhost\nUNSIGNED-PAYLOAD"},
  };
  for (auto& c : cases) {
    Request r = c.req;
    sign(r, c.canonical, c.signed_list, c.scope_date, c.region, c.service);
    EXPECT_EQ(SigV4Verifier(kKey, kSecret).verify(r.method, r.path, r.query, r.headers, kJan2024),
              std::make_pair(true, std::string("ok")))
        << c.what;
    r.method = r.method == "GET" ? "HEAD" : "GET";
    EXPECT_EQ(SigV4Verifier(kKey, kSecret).verify(r.method, r.path, r.query, r.headers, kJan2024).second,
              "signature mismatch")
        << c.what;
  }
}

TEST(SigV4Verifier, SignatureFromTheSharedSigner) {
  // The bucket agent's signer and the verifier meet on one request.
  s3::SignInput in;
  in.method = "GET";
  in.path = "/qv7/a%20b.parquet";
  in.query = {{"list-type", "2"}, {"prefix", "a b"}};
  in.headers = {{"Host", "127.0.0.1:9000"}, {"x-amz-date", "20240101T000000Z"}, {"x-amz-content-sha256", kEmpty}};
  in.payload_hash = kEmpty;
  const s3::SignScope scope{"20240101T000000Z", "us-east-1", "s3"};
  HeaderMap h = {{"host", "127.0.0.1:9000"},
                 {"x-amz-date", "20240101T000000Z"},
                 {"x-amz-content-sha256", kEmpty},
                 {"authorization", s3::authorization(kKey, kSecret, scope, in)}};
  EXPECT_EQ(SigV4Verifier(kKey, kSecret).verify("GET", "/qv7/a%20b.parquet", "prefix=a%20b&list-type=2", h, kJan2024),
            std::make_pair(true, std::string("ok")));
}

TEST(SigV4Verifier, AmzDate) {
  EXPECT_EQ(parse_amz_date("19700101T000000Z"), 0);
  EXPECT_EQ(parse_amz_date("20240229T235959Z"), 1709251199);
  EXPECT_EQ(parse_amz_date("00010101T000000Z"), -62135596800);
  for (const char* bad : {"20230229T000000Z", "00000101T000000Z", "20240101T240000Z", "20240101T006000Z",
                          "2024011T0000000Z", "20240101t000000z", " 20240101T000000Z", "+2024010T000000Z"})
    EXPECT_FALSE(parse_amz_date(bad)) << bad;
}

}  // namespace
}  // namespace qv7::s3_portal
