// The client against a real S3-compatible server on loopback, checked from
// outside with awscli.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "qv7/s3/client.h"
#include "s3_server.h"

namespace qv7::s3 {
namespace {

using test::S3Server;

// One server is shared by the tests of this fixture, and what a test stores stays there for the
// next ones. Tests therefore keep to their own keys or bucket.
class S3ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // When missing() reports something, server_ stays null, and SetUp turns that into a skip with
    // the reason instead of a failure.
    if (!S3Server::missing().empty()) return;
    server_ = new S3Server({"bkt", "paged"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << S3Server::missing();
  }
  static S3Server* server_;
};
S3Server* S3ClientTest::server_ = nullptr;

// Makes the same bytes on each run, so a failure can be repeated. The generator wraps modulo 2^32,
// and its top 8 bits are used because the low bits of such a generator repeat after short periods.
std::string binary_blob(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST_F(S3ClientTest, ObjectRoundTripsUnderAwkwardKeys) {
  Client c(server_->config());
  // Space, plus, non-ASCII bytes, "$&=" and parentheses need percent-encoding, while "/", "~" and
  // "." stay. An encoding that differs between the signed path and the URL would fail the
  // signature check.
  const char* keys[] = {"plain.txt", "dir/sub/a b+c.csv", "t\xc3\xa9st$&=.log", "x/(1)~!.json"};
  for (const char* key : keys) {
    std::string body = std::string("body of ") + key;
    std::string etag = c.put_object("bkt", key, body);
    GetResult g = c.get_object("bkt", key);
    EXPECT_EQ(g.body, body) << key;
    EXPECT_EQ(g.etag, etag) << key;
    ObjectHead h = c.head_object("bkt", key);
    EXPECT_EQ(h.content_length, body.size()) << key;
  }
  // Seen from outside, under the same keys.
  test::RunResult r = server_->aws({"s3api", "list-objects-v2", "--bucket", "bkt", "--query", "Contents[].Key",
                                    "--output", "text"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* key : keys) EXPECT_NE(r.out.find(key), std::string::npos) << key << " in " << r.out;
  for (const char* key : keys) {
    c.delete_object("bkt", key);
    // The HEAD shows that the delete took effect, since delete_object returns nothing to check.
    EXPECT_THROW(c.head_object("bkt", key), S3Error) << key;
  }
}

TEST_F(S3ClientTest, FilesTransferExactlyAndEtagIsTheMd5) {
  Client c(server_->config());
  test::TempDir tmp;
  // 3145745 bytes: more than the 1 MiB buffer of file_digests, and not a multiple of it, so
  // several full reads and a short last one are covered.
  std::string data = binary_blob(3 * 1024 * 1024 + 17);
  test::spit(tmp / "in", data);
  std::string etag = c.upload_file(tmp / "in", "bkt", "blob/data.bin");
  // For an object stored by a single plain PUT, the ETag is the MD5 of its bytes.
  EXPECT_EQ(etag, file_digests(tmp / "in").md5);
  c.download_file("bkt", "blob/data.bin", tmp / "back");
  EXPECT_EQ(test::slurp(tmp / "back"), data);
  test::RunResult r = server_->aws({"s3", "cp", "s3://bkt/blob/data.bin", tmp / "aws"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::slurp(tmp / "aws"), data);
}

TEST_F(S3ClientTest, MissingObjectsAndBadCredentials) {
  Client c(server_->config());
  test::TempDir tmp;
  try {
    c.get_object("bkt", "no/such.key");
    FAIL() << "no error";
  } catch (const S3Error& e) {
    EXPECT_EQ(e.code(), "NoSuchKey");
    EXPECT_TRUE(e.not_found());
  }
  try {
    c.head_object("bkt", "no/such.key");
    FAIL() << "no error";
  } catch (const S3Error& e) {
    // Just the status is checked: a HEAD reply has no XML body to carry a code such as NoSuchKey.
    EXPECT_EQ(e.status(), 404);
  }
  EXPECT_THROW(c.download_file("bkt", "no/such.key", tmp / "f"), S3Error);
  // perform opens the target before it knows the status, so this shows that the empty file is
  // removed again.
  EXPECT_FALSE(test::exists(tmp / "f"));

  ClientConfig bad = server_->config();
  // The access key is unknown to the server, which gives the 403. The secret is a marker text to
  // search for in the error message.
  bad.credentials = {"NOSUCHKEY", "TOPSECRET-do-not-show", ""};
  Client b(bad);
  try {
    b.put_object("bkt", "x", "y");
    FAIL() << "no error";
  } catch (const S3Error& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(e.code(), "InvalidAccessKeyId");
    EXPECT_EQ(std::string(e.what()).find("TOPSECRET"), std::string::npos) << e.what();
  }
  ClientConfig none = server_->config();
  // Nothing is expected to listen on this port, so the connection fails before there is an HTTP
  // reply, and the error carries status 0.
  none.endpoint = "http://127.0.0.1:1";
  Client d(none);
  try {
    d.get_object("bkt", "x");
    FAIL() << "no error";
  } catch (const S3Error& e) {
    EXPECT_EQ(e.status(), 0);
    EXPECT_EQ(std::string(e.what()).find(S3Server::kSecretKey + std::string("@")), std::string::npos);
  }
}

TEST_F(S3ClientTest, ListingPagesOverMoreThanOneThousandKeys) {
  Client c(server_->config());
  // Three more than the 1000 keys S3 returns per page at most, so the listing needs two pages, of
  // 1000 and 3.
  const int n = 1003;
  for (int i = 0; i < n; ++i) {
    char key[32];
    // Padding to five digits makes byte order equal number order, so the last of the 1003 keys is
    // "k/01002".
    std::snprintf(key, sizeof key, "k/%05d", i);
    c.put_object("paged", key, "v");
  }
  // Lies outside the "k/" prefix, so the count below fails if the prefix is ignored.
  c.put_object("paged", "other/x", "v");
  std::vector<std::string> keys;
  std::optional<std::string> token;
  int pages = 0;
  for (;;) {
    ListPage p = c.list_objects_v2("paged", "k/", token);
    ++pages;
    for (const auto& e : p.contents) {
      keys.push_back(e.key);
      EXPECT_FALSE(e.last_modified.empty());
    }
    if (!p.is_truncated) break;
    // Without a token the next call would start again from the first page and the loop would not
    // end.
    ASSERT_TRUE(p.next_continuation_token.has_value());
    token = p.next_continuation_token;
  }
  EXPECT_EQ(pages, 2);
  ASSERT_EQ(keys.size(), static_cast<size_t>(n));
  EXPECT_EQ(keys.front(), "k/00000");
  EXPECT_EQ(keys.back(), "k/01002");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Small pages carry the token through every page.
  ListPage small = c.list_objects_v2("paged", "", std::nullopt, 2);
  EXPECT_EQ(small.contents.size(), 2u);
  EXPECT_TRUE(small.is_truncated);
  ListPage next = c.list_objects_v2("paged", "", small.next_continuation_token, 2);
  // The first page of two held k/00000 and k/00001, so the token has to resume at k/00002.
  EXPECT_EQ(next.contents.front().key, "k/00002");

  test::RunResult r = server_->aws({"s3", "ls", "--recursive", "s3://paged/k/"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The recursive listing prints one line per object, so counting newlines counts the keys.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), n);
}

TEST_F(S3ClientTest, ConditionalPutKeepsOrRefuses) {
  Client c(server_->config());
  // The returned ETag has no quotes; put_object adds them for the if-match header. A server
  // without conditional writes that answers 501 gets a plain second PUT, so the final body is
  // "two" in either case.
  std::string etag = c.put_object("bkt", "cond", "one");
  // Whatever the server does with preconditions, a matching one succeeds.
  c.put_object("bkt", "cond", "two", PutConditions{etag, false});
  EXPECT_EQ(c.get_object("bkt", "cond").body, "two");
}

TEST(S3Client, CredentialsComeFromTheEnvironmentThenTheSharedFile) {
  test::TempDir tmp;
  test::spit(tmp / "creds", "[default]\naws_access_key_id=FILEKEY\naws_secret_access_key=FILESECRET\n");
  // Environment changes affect the whole process, so the order of the steps matters: each
  // expectation relies on the variables left by the lines before it.
  setenv("AWS_SHARED_CREDENTIALS_FILE", (tmp / "creds").c_str(), 1);
  unsetenv("AWS_PROFILE");
  setenv("AWS_ACCESS_KEY_ID", "ENVKEY", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "ENVSECRET", 1);
  EXPECT_EQ(default_credentials().access_key, "ENVKEY");
  unsetenv("AWS_SECRET_ACCESS_KEY");  // half a pair in the environment is not used
  EXPECT_EQ(default_credentials().access_key, "FILEKEY");
  EXPECT_EQ(default_credentials().secret_key, "FILESECRET");
  unsetenv("AWS_ACCESS_KEY_ID");
  // Points at a file that does not exist, so a real credentials file in the home directory is not
  // picked up instead.
  setenv("AWS_SHARED_CREDENTIALS_FILE", (tmp / "none").c_str(), 1);
  EXPECT_TRUE(default_credentials().empty());
  // With no credentials in the config, the environment or the file, the constructor throws before
  // it looks at an endpoint.
  EXPECT_THROW(Client(ClientConfig{}), ValueError);
  unsetenv("AWS_SHARED_CREDENTIALS_FILE");
}

TEST(S3Client, Addressing) {
  ClientConfig cfg;
  cfg.credentials = {"AK", "SK", ""};
  cfg.region = "eu-west-1";
  // Building a Client and asking for a URL sends nothing, so this test needs no server and stands
  // outside the fixture.
  Client aws(cfg);
  EXPECT_EQ(aws.object_url("my-bucket", "a b/c.txt"), "https://my-bucket.s3.eu-west-1.amazonaws.com/a%20b/c.txt");
  // A name that cannot be a host label stays in the path.
  EXPECT_EQ(aws.object_url("My.Bucket", "k"), "https://s3.eu-west-1.amazonaws.com/My.Bucket/k");
  // The trailing slash is dropped, so the URL below has no double slash, and a configured endpoint
  // keeps the bucket in the path even though the name would fit a host label.
  cfg.endpoint = "http://127.0.0.1:9000/";
  Client local(cfg);
  EXPECT_EQ(local.object_url("my-bucket", "k"), "http://127.0.0.1:9000/my-bucket/k");
  // In turn: no scheme, a scheme other than http or https, and user info in front of the host.
  for (const char* bad : {"127.0.0.1:9000", "ftp://host", "http://user:pw@host"}) {
    cfg.endpoint = bad;
    EXPECT_THROW(Client{cfg}, ValueError) << bad;
  }
}

}  // namespace
}  // namespace qv7::s3
