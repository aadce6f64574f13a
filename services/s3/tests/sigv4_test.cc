// Request signing against the worked examples published for the protocol:
// the same key pair, time, bucket and requests give the same figures.
#include <gtest/gtest.h>

#include "qv7/s3/client.h"
#include "qv7/s3/sigv4.h"

namespace qv7::s3 {
namespace {

constexpr const char* kKey = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kHost = "examplebucket.s3.amazonaws.com";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const SignScope kScope{"20130524T000000Z", "us-east-1", "s3"};

SignInput get_object_example() {
  SignInput in;
  in.method = "GET";
  in.path = "/test.txt";
  in.headers = {{"Host", kHost}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmpty},
                {"x-amz-date", "20130524T000000Z"}};
  in.payload_hash = kEmpty;
  return in;
}

TEST(SigV4, GetObjectExampleStepByStep) {
  SignInput in = get_object_example();
  EXPECT_EQ(canonical_request(in),
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(string_to_sign(kScope, canonical_request(in)),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(authorization(kKey, kSecret, kScope, in),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, PublishedExamples) {
  const std::string body = "Welcome to Amazon S3.";
  SignInput put;
  put.method = "PUT";
  put.path = "/" + uri_encode("test$file.text", true);
  put.payload_hash = sha256_hex(body);
  put.headers = {{"Host", kHost},
                 {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                 {"x-amz-date", "20130524T000000Z"},
                 {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                 {"x-amz-content-sha256", put.payload_hash}};
  SignInput lifecycle;
  lifecycle.method = "GET";
  lifecycle.path = "/";
  lifecycle.query = {{"lifecycle", ""}};
  lifecycle.headers = {{"Host", kHost}, {"x-amz-content-sha256", kEmpty}, {"x-amz-date", "20130524T000000Z"}};
  lifecycle.payload_hash = kEmpty;
  SignInput list = lifecycle;
  list.query = {{"prefix", "J"}, {"max-keys", "2"}};  // signed in sorted order

  struct Case {
    const char* name;
    SignInput in;
    const char* signature;
  } cases[] = {
      {"GET object", get_object_example(), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object", put, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle", lifecycle, "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket listing", list, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) EXPECT_EQ(signature(kSecret, kScope, c.in), c.signature) << c.name;
  EXPECT_EQ(canonical_request(put).substr(0, 23), "PUT\n/test%24file.text\n\n");
}

TEST(SigV4, UriEncoding) {
  struct Case {
    const char* in;
    bool keep_slash;
    const char* out;
  } cases[] = {
      {"a b+c", true, "a%20b%2Bc"},
      {"dir/sub/f.txt", true, "dir/sub/f.txt"},
      {"dir/sub", false, "dir%2Fsub"},
      {"~-._AZaz09", false, "~-._AZaz09"},
      {"\xc3\xa9*=&", true, "%C3%A9%2A%3D%26"},
  };
  for (const auto& c : cases) EXPECT_EQ(uri_encode(c.in, c.keep_slash), c.out) << c.in;
}

TEST(SigV4, HeaderValuesAreTrimmedAndFolded) {
  SignInput a = get_object_example(), b = get_object_example();
  b.headers[1] = {"RANGE", "  bytes=0-9 "};
  EXPECT_EQ(canonical_request(a), canonical_request(b));
  b.headers[1] = {"Range", "bytes=0-8"};
  EXPECT_NE(signature(kSecret, kScope, a), signature(kSecret, kScope, b));
}

TEST(Credentials, SharedFileProfiles) {
  const std::string text =
      "# comment\n[default]\naws_access_key_id = AK1\naws_secret_access_key=SK1\n\n"
      "[profile work]\r\naws_access_key_id=AK2\r\naws_secret_access_key = SK2\r\naws_session_token=T2\r\n"
      "[half]\naws_access_key_id=AK3\n";
  struct Case {
    const char* profile;
    const char* key;
    const char* secret;
    const char* token;
  } cases[] = {
      {"default", "AK1", "SK1", ""}, {"work", "AK2", "SK2", "T2"}, {"half", "", "", ""}, {"none", "", "", ""}};
  for (const auto& c : cases) {
    Credentials got = parse_credentials_file(text, c.profile);
    EXPECT_EQ(got.access_key, c.key) << c.profile;
    EXPECT_EQ(got.secret_key, c.secret) << c.profile;
    EXPECT_EQ(got.session_token, c.token) << c.profile;
  }
}

}  // namespace
}  // namespace qv7::s3
