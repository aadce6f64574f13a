// Real S3 clients (awscli, s3cmd) and a real browser (headless Chromium)
// against the gateway on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fixtures.h"
#include "http_client.h"
#include "qv7/common/pyfmt.h"
#include "qv7/s3_portal/gateway.h"
#include "qv7/s3_portal/ticker.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace qv7::s3_portal {
namespace {

constexpr int kKeys = 1005;  // more than one listing page

// The program `name` found on PATH (the test runner starts programs by path).
std::string on_path(const std::string& name) {
  // Without a PATH only /usr/bin is searched.
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string d = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty PATH element is skipped and not taken as the current directory.
    if (!d.empty() && ::access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // A program that was not found still yields a path, so its absence shows only when a test tries
  // to run it.
  return "/usr/bin/" + name;
}

// Four digits with leading zeros make byte order equal to number order, k0999 before k1000. The
// listing checks by line index depend on it.
std::string key_name(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "k%04d", i);
  return b;
}

// All tests of the suite share one gateway and one root directory, created once. A test must leave
// no file in the root, or the listing counts of the others change; that is why scratch files go to
// "../", beside it.
class ClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new test::TempDir();
    cache_ = new test::TempDir();
    // Each file holds 15 bytes: "value of " is 9, the key 5 and the newline 1. The range test
    // counts on this.
    for (int i = 0; i < kKeys; ++i) test::spit(*root_ / key_name(i), "value of " + key_name(i) + "\n");
    s3test::make_container(root_->path(), "trades.csv.qv7", s3test::trades_csv(s3test::trades(400, 9)), 100);
    // The CSV text has no header line, so the column names come from the sidecar.
    s3test::write_sidecar(*root_ / "trades.csv.qv7", {"id", "name", "price", "city"});
    GatewaySettings s;
    s.cache_dir = cache_->path();
    s.access_key = "AKIDQV7TEST";
    // The slash and the plus sign are deliberate test material: a step that escaped the secret or
    // cut it at such a character would end in a signature mismatch.
    s.secret_key = "s3cr3t/key+value";
    gw_ = new S3Gateway(root_->path(), s);
    gw_->start();
    // The port is known only from the running gateway, so the endpoint is put together after
    // start.
    endpoint_ = "http://127.0.0.1:" + std::to_string(gw_->port);
  }
  static void TearDownTestSuite() {
    // The gateway is stopped and deleted before the directories it works on.
    gw_->stop();
    delete gw_;
    delete cache_;
    delete root_;
  }
  // The endpoint option goes in front of the command. Pointing both configuration files at
  // /dev/null keeps the user's own profiles out of the run, and a test can pass another secret to
  // sign wrongly.
  static test::RunResult aws(std::vector<std::string> args, const std::string& secret = "s3cr3t/key+value") {
    args.insert(args.begin(), {"--endpoint-url", endpoint_});
    return test::run(on_path("aws"), args,
                     {"AWS_ACCESS_KEY_ID=AKIDQV7TEST", "AWS_SECRET_ACCESS_KEY=" + secret, "AWS_DEFAULT_REGION=us-east-1",
                      "AWS_CONFIG_FILE=/dev/null", "AWS_SHARED_CREDENTIALS_FILE=/dev/null"},
                     120);
  }
  // The credentials go into a configuration file written for this one call. The process id in its
  // name keeps parallel test processes apart, and it lies outside the root so that it is not
  // listed as an object.
  static test::RunResult s3cmd(const std::vector<std::string>& args, const std::string& secret = "s3cr3t/key+value") {
    const std::string cfg = *root_ / "../s3cfg-" + std::to_string(::getpid());
    const std::string hostport = "127.0.0.1:" + std::to_string(gw_->port);
    // With host_bucket equal to host_base and no bucket placeholder, s3cmd puts the bucket in the
    // path, which a bare IP address needs. Switching signature_v2 off keeps it on version 4.
    test::spit(cfg, "[default]\naccess_key = AKIDQV7TEST\nsecret_key = " + secret + "\nhost_base = " + hostport +
                        "\nhost_bucket = " + hostport + "\nuse_https = False\nsignature_v2 = False\n"
                        "bucket_location = us-east-1\n");
    std::vector<std::string> a = {"-c", cfg};
    a.insert(a.end(), args.begin(), args.end());
    test::RunResult r = test::run(on_path("s3cmd"), a, {}, 120);
    fs::remove(cfg);
    return r;
  }
  static test::TempDir *root_, *cache_;
  static S3Gateway* gw_;
  static std::string endpoint_;
};
test::TempDir* ClientsTest::root_ = nullptr;
test::TempDir* ClientsTest::cache_ = nullptr;
S3Gateway* ClientsTest::gw_ = nullptr;
std::string ClientsTest::endpoint_;

TEST_F(ClientsTest, AwsCli) {
  // Listing: every key across the pages.
  test::RunResult ls = aws({"s3", "ls", "s3://qv7/"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  const auto lines = test::lines_of(ls.out);
  // 1005 plain files and one table: the container shows up once, as trades.csv, and its schema
  // sidecar adds no line.
  ASSERT_EQ(lines.size(), size_t(kKeys + 1));
  EXPECT_NE(lines[0].find(" k0000"), std::string::npos) << lines[0];
  EXPECT_NE(lines[kKeys - 1].find(" k1004"), std::string::npos);
  EXPECT_NE(lines[kKeys].find(" trades.csv"), std::string::npos);

  test::RunResult v2 = aws({"s3api", "list-objects-v2", "--bucket", "qv7", "--prefix", "k10", "--output", "json"});
  ASSERT_EQ(v2.status, 0) << v2.err;
  // The prefix k10 matches k1000 to k1004.
  EXPECT_EQ(Json::parse(v2.out)["Contents"].size(), 5u);

  // Ranged read.
  const std::string out = *root_ / "../ranged.bin";
  // Both ends of a range are included: offsets 3 to 7 of "value of k0042\n" are the five bytes "ue
  // of".
  test::RunResult g = aws({"s3api", "get-object", "--bucket", "qv7", "--key", "k0042", "--range", "bytes=3-7", out});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(test::slurp(out), "ue of");
  EXPECT_EQ(Json::parse(g.out)["ContentRange"], "bytes 3-7/15");
  fs::remove(out);

  // HEAD of the table: the size and ETag of the Parquet made from it.
  test::RunResult h = aws({"s3api", "head-object", "--bucket", "qv7", "--key", "trades.csv"});
  ASSERT_EQ(h.status, 0) << h.err;
  const Json head = Json::parse(h.out);
  // The size and ETag depend on the Parquet that is produced, so the expected values come from the
  // gateway itself and not from constants.
  auto facts = gw_->stat("trades.csv");
  ASSERT_TRUE(facts);
  EXPECT_EQ(head["ContentLength"], facts->size);
  // The header carries the ETag in double quotes, while stat returns it bare.
  EXPECT_EQ(head["ETag"], "\"" + facts->etag + "\"");
  const std::string whole = *root_ / "../whole.parquet";
  ASSERT_EQ(aws({"s3api", "get-object", "--bucket", "qv7", "--key", "trades.csv", whole}).status, 0);
  // PAR1 is the magic number at the start of a Parquet file: the key ends in .csv, but the body is
  // Parquet.
  EXPECT_EQ(test::slurp(whole).substr(0, 4), "PAR1");
  EXPECT_EQ(test::slurp(whole).size(), facts->size);
  fs::remove(whole);

  test::RunResult loc = aws({"s3api", "get-bucket-location", "--bucket", "qv7"});
  ASSERT_EQ(loc.status, 0) << loc.err;
  EXPECT_EQ(Json::parse(loc.out)["LocationConstraint"], "us-east-1");

  // Refusals, as the client reports the S3 error documents.
  test::RunResult bad = aws({"s3", "ls", "s3://qv7/"}, "wrong");
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("(AccessDenied)"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("signature mismatch"), std::string::npos) << bad.err;
  const std::string body = *root_ / "../body.txt";
  test::spit(body, "new bytes\n");
  test::RunResult put = aws({"s3api", "put-object", "--bucket", "qv7", "--key", "new", "--body", body});
  fs::remove(body);
  // The refusal has to hold on disk as well, not just in the client's message.
  EXPECT_FALSE(fs::exists(*root_ / "new"));
  EXPECT_NE(put.status, 0);
  EXPECT_NE(put.err.find("read-only cold tier"), std::string::npos) << put.err;
  test::RunResult missing = aws({"s3api", "head-object", "--bucket", "qv7", "--key", "nope"});
  EXPECT_NE(missing.status, 0);
  // A reply to HEAD has no body, so the client can report the status but no error document.
  EXPECT_NE(missing.err.find("404"), std::string::npos) << missing.err;
}

TEST_F(ClientsTest, S3cmd) {
  test::RunResult ls = s3cmd({"ls", "s3://qv7/"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(test::lines_of(ls.out).size(), size_t(kKeys + 1));
  const std::string out = *root_ / "../s3cmd.bin";
  test::RunResult g = s3cmd({"get", "--force", "s3://qv7/k0999", out});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(test::slurp(out), "value of k0999\n");
  fs::remove(out);
  test::RunResult bad = s3cmd({"ls", "s3://qv7/"}, "wrong");
  EXPECT_NE(bad.status, 0);
  // The error text is looked for in both output streams, so the test does not depend on which one
  // s3cmd uses.
  EXPECT_NE((bad.out + bad.err).find("AccessDenied"), std::string::npos) << bad.out << bad.err;
}

TEST_F(ClientsTest, UnsignedAndSkewedRequests) {
  // curl: no signature at all, then one signed for another time.
  test::RunResult plain = test::run(on_path("curl"), {"-s", "-i", endpoint_ + "/qv7/k0001"}, {}, 30);
  // Without its fail option curl exits with 0 even on a 403, so the status line printed by -i has
  // to be checked.
  ASSERT_EQ(plain.status, 0);
  EXPECT_NE(plain.out.find("HTTP/1.1 403"), std::string::npos);
  EXPECT_NE(plain.out.find("<Error><Code>AccessDenied</Code><Message>missing SigV4 Authorization header</Message></Error>"),
            std::string::npos)
      << plain.out;
  // curl signs with the date given here. The key id is known but the time is years off, so the
  // clock check answers before any signature is compared.
  test::RunResult skew = test::run(
      on_path("curl"), {"-s", "-i", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user", "AKIDQV7TEST:s3cr3t/key+value", "-H",
               "x-amz-date: 20200101T000000Z", endpoint_ + "/qv7/k0001"},
      {}, 30);
  ASSERT_EQ(skew.status, 0);
  EXPECT_NE(skew.out.find("request time too far from server time"), std::string::npos) << skew.out;
  // And curl's own signer, on time, is let through. It hashes the empty
  // body into the signature, so it must say so in x-amz-content-sha256 (a
  // request without that header is signed as UNSIGNED-PAYLOAD).
  test::RunResult ok = test::run(
      on_path("curl"),
      {"-s", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user", "AKIDQV7TEST:s3cr3t/key+value", "-H",
       "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       endpoint_ + "/qv7/k0001"},
      {}, 30);
  EXPECT_EQ(ok.out, "value of k0001\n");
}

TEST_F(ClientsTest, TickerInChromium) {
  // Some traffic first, so the counters have something to show.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(aws({"s3api", "head-object", "--bucket", "qv7", "--key", "k0001"}).status, 0);
  const std::string url = endpoint_ + "/_qv7/ticker";
  const std::string profile = *root_ / "../chromium-profile";
  // Virtual time lets Chromium run through five seconds of page timers without waiting for them,
  // so the first poll can fill in the values before the DOM is dumped.
  const std::vector<std::string> common{"--headless",  "--no-sandbox", "--disable-gpu", "--no-first-run",
                                        "--virtual-time-budget=5000", "--user-data-dir=" + profile};
  std::vector<std::string> args = common;
  args.push_back("--dump-dom");
  args.push_back(url);
  test::RunResult dom = test::run("/usr/bin/chromium", args, {}, 90);
  ASSERT_EQ(dom.status, 0) << dom.err;
  // Dumping the DOM and taking the screenshot are separate runs, each loading the page anew.
  args = common;
  args.push_back("--window-size=900,600");
  args.push_back("--screenshot=" + std::string(QV7_TEST_BUILD_DIR) + "/s3_portal_ticker.png");
  args.push_back(url);
  (void)test::run("/usr/bin/chromium", args, {}, 90);
  fs::remove_all(profile);
  EXPECT_TRUE(fs::exists(std::string(QV7_TEST_BUILD_DIR) + "/s3_portal_ticker.png"));
  // Returns the text between the element's opening tag and the next "<". A missing element gives
  // "?", which differs from the "-" of a page that has not polled yet.
  auto value = [&](const std::string& id) {
    const std::string open = "id=\"" + id + "\">";
    size_t p = dom.out.find(open);
    if (p == std::string::npos) return std::string("?");
    p += open.size();
    return dom.out.substr(p, dom.out.find('<', p) - p);
  };
  // HEADs count as served objects; selects none yet.
  EXPECT_EQ(value("sel"), "0") << dom.out;
  // Only the container counts as bytes at rest; the 1005 plain files add nothing to the figure.
  const double rest = double(fs::file_size(*root_ / "trades.csv.qv7"));
  char shown[32];
  // One decimal and a divisor of 1000, as in the page's fmtBytes for values above 1000 and up to a
  // million.
  std::snprintf(shown, sizeof shown, "%.1f KB", rest / 1e3);  // a container of a few kilobytes
  EXPECT_EQ(value("rest"), shown);
  EXPECT_NE(value("served"), "-");
  // The uptime runs from SetUpTestSuite, so the expected "0m " covers the tests that ran before
  // this one as well.
  EXPECT_EQ(value("up").find("0m "), 0u) << value("up");
}

TEST(Ticker, FormatsInChromium) {
  // The page's own formatters on the boundary values, in a page that holds
  // the ticker and a script of cases (its polls fail on file://, leaving "-").
  test::TempDir dir;
  std::string page(TICKER_HTML);
  const std::string cases =
      "<pre id='out'></pre><script>var o=[];"
      "[999,1000,1001,1500000,1000000,1000000000,2000000000].forEach(function(n){o.push(fmtBytes(n));});"
      "[59,125,3725].forEach(function(s){o.push(fmtUptime(s));});"
      "o.push(fmtBytes(Math.max(0,-5)));o.push(document.getElementById('rest').textContent);"
      "document.getElementById('out').textContent=o.join('|');</script>";
  // Placed before the last closing body tag, the cases run after the ticker's own script, which
  // defines the functions they call.
  page.insert(page.rfind("</body>"), cases);
  test::spit(dir / "t.html", page);
  test::RunResult dom = test::run("/usr/bin/chromium",
                                  {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                   "--virtual-time-budget=3000", "--user-data-dir=" + (dir / "profile"), "--dump-dom",
                                   "file://" + (dir / "t.html")},
                                  {}, 90);
  ASSERT_EQ(dom.status, 0) << dom.err;
  // The page writes the id in single quotes, but the dumped DOM has double ones. The 14 below is
  // the length of this tag.
  const size_t p = dom.out.find("<pre id=\"out\">");
  ASSERT_NE(p, std::string::npos) << dom.out;
  const std::string got = dom.out.substr(p + 14, dom.out.find("</pre>", p) - p - 14);
  // The limits are strict: 1000 stays in bytes, a million reads as 1000.0 KB and 1e9 as 1000.0 MB.
  // Uptime has no hours, so 3725 seconds give 62m 5s, and the negative saving is raised to 0.
  EXPECT_EQ(got, "999 B|1000 B|1.0 KB|1.5 MB|1000.0 KB|1000.0 MB|2.00 GB|0m 59s|2m 5s|62m 5s|0 B|-");
}

}  // namespace
}  // namespace qv7::s3_portal
