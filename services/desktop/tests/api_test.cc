// The qv7_desktop program over HTTP: its command line and banner, the Host,
// Origin and key checks, the upload limits, and the API's replies, driven
// with curl (and raw sockets where a client must misbehave).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "desktop_process.h"
#include "test_util.h"

namespace qv7::desktop::test {
namespace {

namespace fs = std::filesystem;
using qv7::test::TempDir;

// The container made from this CSV counts 181 rows, one of which is the header line, so a query
// with open numeric bounds matches 180.
const std::string kPlaces = std::string(QV7_TEST_DATA_DIR) + "/places.csv";

// A body that is no JSON, or holds no string under "error", gives a marker text with the body in
// it instead of an exception. The comparison in the caller then fails with the reply shown, and
// the remaining rows of a case table still run.
std::string err_of(const HttpReply& r) {
  try {
    return nlohmann::json::parse(r.body).at("error").get<std::string>();
  } catch (const std::exception&) {
    return "<no JSON error in: " + r.body + ">";
  }
}

TEST(DesktopProgramTest, BannerAndCommandLine) {
  TempDir t;
  {
    Desktop d({"--outdir", t.path()});
    ASSERT_TRUE(d.running()) << d.banner();
    EXPECT_EQ(d.banner(), "QV-7 Desktop at " + d.url("") + "  (auth=dev/none)\n");
    EXPECT_NE(d.port(), 0);
  }
  {
    Desktop d({"--key="});  // an empty key is dev mode
    EXPECT_EQ(d.banner(), "QV-7 Desktop at " + d.url("") + "  (auth=dev/none)\n");
  }
  {
    Desktop d({"--ke", "abc"});  // a prefix of the option
    EXPECT_EQ(d.banner(), "QV-7 Desktop at " + d.url("") + "  (auth=key)\n");
  }
  // Three ways to get the command line wrong: a port that is no number, an unknown option and a
  // stray argument. Each must exit with 2 and write only to stderr, so stdout stays empty.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--port", "http"}, {"--verbose"}, {"stray"}}) {
    qv7::test::RunResult r = qv7::test::run(desktop_binary(), bad, {}, 30);
    EXPECT_EQ(r.status, 2) << bad[0];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: qv7_desktop"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qv7_desktop: error: "), std::string::npos) << r.err;
  }
  // A port taken by another server: a failure before any banner.
  Desktop first({});
  // `first` lives until the end of the test, which keeps its port taken while the second process
  // tries to bind it.
  ASSERT_TRUE(first.running());
  qv7::test::RunResult r =
      qv7::test::run(desktop_binary(), {"--port", std::to_string(first.port()), "--no-browser"}, {}, 30);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("OSError"), std::string::npos) << r.err;
}

TEST(DesktopProgramTest, PortOutsideTheRange) {
  // The nearest values outside 0-65535 on either side. Both are integers, so they pass the option
  // parsing that exits with 2 for "http" and fail only at bind, with status 1.
  for (const char* port : {"-1", "65536"}) {
    qv7::test::RunResult r = qv7::test::run(desktop_binary(), {"--port", port, "--no-browser"}, {}, 30);
    EXPECT_EQ(r.status, 1) << port;
    EXPECT_EQ(r.err, "OverflowError: bind(): port must be 0-65535.\n") << port;
    EXPECT_EQ(r.out, "") << port;
  }
}

TEST(DesktopProgramTest, NoBrowserIsLaunchedWithNoBrowser) {
  TempDir t;
  const std::string script = t / "browser.sh";
  // The script leaves a file behind when it is run, so the existence of "opened" tells whether a
  // browser was launched.
  qv7::test::spit(script, "#!/bin/sh\necho \"$@\" > " + (t / "opened") + "\n");
  fs::permissions(script, fs::perms::owner_all);
  {
    Desktop d({}, {"BROWSER=" + script});
    ASSERT_TRUE(d.running());
    // An absence can only be checked after a launch has had time to happen, hence the fixed second
    // of waiting.
    usleep(1000 * 1000);
  }
  EXPECT_FALSE(fs::exists(t / "opened"));
}

// Two servers are shared by the tests below: one without a key, one with a key, each with its own
// output directory under one temporary directory. Files from one test are still there in the next,
// so each test uploads under its own X-Filename; a new test needs a fresh name too.
class DesktopApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    dev_ = new Desktop({"--outdir", *dir_ / "dev"});
    keyed_ = new Desktop({"--outdir", *dir_ / "keyed", "--key", "K3y-v4lue"});
  }
  // The servers go before the directory they write into.
  static void TearDownTestSuite() {
    delete keyed_;
    delete dev_;
    delete dir_;
  }
  // A fatal failure in SetUp skips the test body, so no request is sent when either server is not
  // running.
  void SetUp() override {
    ASSERT_TRUE(dev_->running()) << dev_->banner();
    ASSERT_TRUE(keyed_->running()) << keyed_->banner();
  }
  // The Origin the server's own page would have. The port is part of it: the same address with
  // port 1 is refused in the cases below.
  static std::string origin(const Desktop& d) { return "Origin: http://127.0.0.1:" + std::to_string(d.port()); }

  static TempDir* dir_;
  static Desktop* dev_;
  static Desktop* keyed_;
};
TempDir* DesktopApiTest::dir_ = nullptr;
Desktop* DesktopApiTest::dev_ = nullptr;
Desktop* DesktopApiTest::keyed_ = nullptr;

TEST_F(DesktopApiTest, HostOriginAndKeyChecks) {
  struct Case {
    const Desktop* server;
    std::string path;
    // Extra curl arguments. They also choose the method, as --data-binary turns the request into a
    // POST.
    std::vector<std::string> args;
    int status;
    std::string error;  // empty: not an error reply
  };
  const std::string key = "X-QV7-Key: K3y-v4lue";
  // handle() checks Host, then Origin, then the key, then the route, and the first failure decides
  // the reply. So a right key does not help a wrong Host, and /favicon.ico is 401 on the keyed
  // server but 404 on the other. A row that expects an endpoint's own error, such as KeyError:
  // 'path', proves that the earlier checks let the request through. "X-QV7-Key;" is curl's way to
  // send a header with an empty value.
  const std::vector<Case> cases = {
      // Host names another host (DNS rebinding): refused, also for the page.
      {dev_, "/", {"-H", "Host: evil.example"}, 403, "bad Host header"},
      {dev_, "/api/mode", {"-H", "Host: evil.example:8181"}, 403, "bad Host header"},
      {keyed_, "/api/query", {"-H", "Host: 127.0.0.2", "-H", key, "--data-binary", "{}"}, 403, "bad Host header"},
      {dev_, "/api/mode", {"-H", "Host: LOCALHOST:1"}, 200, ""},
      {dev_, "/api/mode", {"-H", "Host: [::1]:8181"}, 200, ""},
      // A foreign page posting into the API.
      {dev_, "/api/compress", {"-H", "Origin: http://evil.example", "--data-binary", "a,b\n1,2\n"}, 403,
       "cross-origin request refused"},
      {dev_, "/api/query", {"-H", "Origin: null", "--data-binary", "{}"}, 403, "cross-origin request refused"},
      {dev_, "/api/query", {"-H", "Origin: http://127.0.0.1:1", "--data-binary", "{}"}, 403,
       "cross-origin request refused"},
      {dev_, "/api/query", {"-H", origin(*dev_), "--data-binary", "{}"}, 400, "KeyError: 'path'"},
      // The key.
      {keyed_, "/", {}, 200, ""},
      {keyed_, "/api/schema?path=/x", {}, 401, "missing or invalid QV-7 key"},
      {keyed_, "/api/schema?path=/x", {"-H", "X-QV7-Key: k3y-v4lue"}, 401, "missing or invalid QV-7 key"},
      {keyed_, "/api/schema?path=/x", {"-H", "X-QV7-Key: K3y-v4lu"}, 401, "missing or invalid QV-7 key"},
      {keyed_, "/api/schema?path=/x", {"-H", "X-QV7-Key;"}, 401, "missing or invalid QV-7 key"},
      {keyed_, "/api/schema?path=/x", {"-H", "x-qv7-key: K3y-v4lue"}, 404, "/x"},
      {keyed_, "/api/compress", {"--data-binary", "a,b\n"}, 401, "missing or invalid QV-7 key"},
      {keyed_, "/favicon.ico", {}, 401, "missing or invalid QV-7 key"},
      {dev_, "/favicon.ico", {}, 404, "not found"},
      // Routing.
      {dev_, "/index.html", {}, 404, "not found"},
      {dev_, "/api/mode/", {}, 404, "not found"},
      {dev_, "/api%2Fmode", {}, 404, "not found"},
      {dev_, "/api/mode", {"-X", "POST"}, 404, "not found"},
      {dev_, "/", {"--data-binary", "x"}, 404, "not found"},
      {dev_, "/api/query", {"--data-binary", "{nope"}, 400, "JSONDecodeError: "},
      {dev_, "/api/schema?path=", {}, 400, "TypeError: "},
      {dev_, "/api/schema?path=/no/such/file.qv7", {}, 404, "/no/such/file.qv7"},
  };
  for (const auto& c : cases) {
    HttpReply r = curl(c.server->url(c.path), c.args);
    EXPECT_EQ(r.status, c.status) << c.path << " " << ::testing::PrintToString(c.args) << " " << r.body;
    if (!c.error.empty()) {
      // Compared as a prefix, so a case can name just the error's kind: "JSONDecodeError: "
      // matches whatever detail follows.
      EXPECT_EQ(err_of(r).substr(0, c.error.size()), c.error) << c.path << " " << ::testing::PrintToString(c.args);
    }
  }
  EXPECT_FALSE(fs::exists(*dir_ / "dev/input.bin.qv7"));  // the refused cross-origin upload

  // Sent without the key on purpose: handle() answers "/" and /api/mode before it checks the key,
  // so the page can load and learn that one is needed.
  HttpReply mode = curl(keyed_->url("/api/mode"));
  EXPECT_EQ(mode.body, "{\"mode\": \"key\"}");
  // Neither ";v=1" here nor "?x=1" below is part of the path that is matched against the routes.
  mode = curl(dev_->url("/api/mode;v=1"));
  EXPECT_EQ(mode.body, "{\"mode\": \"dev (no auth, loopback only)\"}");
  // With -i curl puts the response headers in front of the body, so both can be searched in one
  // string.
  HttpReply page = curl(dev_->url("/?x=1"), {"-i"});
  EXPECT_NE(page.body.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(page.body.find("<title>QV-7 Desktop</title>"), std::string::npos);
  // handle() treats a method other than GET as a POST and would answer 404 for "/", so the 501
  // must come from the HTTP layer before handle() is reached.
  EXPECT_EQ(curl(dev_->url("/"), {"-I"}).status, 501);  // HEAD reaches no route
  EXPECT_EQ(curl(dev_->url("/"), {"-X", "PUT"}).status, 501);
}

TEST_F(DesktopApiTest, UploadBodiesAreBoundedAndComplete) {
  // Declared above the limit: refused before the body is read.
  HttpReply big = curl(dev_->url("/api/compress"),
                       {"-H", "Content-Length: 2147483649", "-H", "Expect:", "--data-binary", "tiny"});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(err_of(big), "too large");
  // The same length over a raw socket that delivers only "abc". The 413 has to arrive while the
  // rest of the body is still outstanding.
  const std::string big_raw = raw_exchange(dev_->port(),
                                           "POST /api/compress HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           "Content-Length: 2147483649\r\n\r\nabc",
                                           false);
  // "HTTP/1.1 413" is 12 characters: eight for the version, a space and three digits.
  EXPECT_EQ(big_raw.substr(0, 12), "HTTP/1.1 413") << big_raw;

  // A cut upload (the client closes after part of its body): nothing is
  // compressed, the reply says why.
  const std::string cut = raw_exchange(dev_->port(),
                                       "POST /api/compress HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filename: cut.csv\r\n"
                                       "Content-Length: 1000\r\n\r\nid,name\n1,a\n2,b\n",
                                       true);
  EXPECT_EQ(cut.substr(0, 12), "HTTP/1.1 400") << cut;
  // The 16 bytes are "id,name\n" (8), "1,a\n" (4) and "2,b\n" (4). handle() compares what arrived
  // with the declared 1000 and returns before api_compress is called.
  EXPECT_NE(cut.find("request body cut short: 16 of 1000 bytes arrived"), std::string::npos) << cut;
  EXPECT_FALSE(fs::exists(*dir_ / "dev/cut.csv.qv7"));

  // Lengths that are no decimal count are the HTTP layer's 400.
  for (const char* len : {"-5", "1e3", "12, 12"}) {
    const std::string r = raw_exchange(
        dev_->port(), "POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::string(len) + "\r\n\r\n{}", true);
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 400") << len << ": " << r;
  }

  // A chunked upload is read whole.
  HttpReply chunked = curl(dev_->url("/api/compress"), {"-H", "Transfer-Encoding: chunked", "-H", "X-Filename: ch.csv",
                                                        "--data-binary", "@" + kPlaces});
  EXPECT_EQ(chunked.status, 200) << chunked.body;
  // No total length is declared in a chunked request, so the size of the written container is
  // checked against the one the reply reports.
  EXPECT_EQ(qv7::test::slurp(*dir_ / "dev/ch.csv.qv7").size(),
            nlohmann::json::parse(chunked.body).at("out_bytes").get<size_t>());
}

TEST_F(DesktopApiTest, CompressThenQueryOverOneConnection) {
  // Two requests on one kept-alive connection: the upload, then its query.
  const std::string out_path = *dir_ / "keyed/places.csv.qv7";
  // The query names the container that the first request is yet to write, so it succeeds only if
  // the upload is finished by then.
  const std::string query = nlohmann::json{{"where", {{"UID", {100, 200}}}}, {"limit", 5}, {"path", out_path}}.dump();
  // The URL given to curl() belongs to the second request; the compress URL stands among the
  // arguments before --next. Since --next starts a new set of options, the key header and -w are
  // given again.
  HttpReply r = curl(keyed_->url("/api/query"),
                     {"-H", "X-QV7-Key: K3y-v4lue", "-H", "X-Filename: places.csv", "--data-binary", "@" + kPlaces,
                      "-w", "\n%{num_connects}\n", keyed_->url("/api/compress"), "--next", "-sS", "-H",
                      "X-QV7-Key: K3y-v4lue", "-H", "Content-Type: application/json", "--data-binary", query, "-w",
                      "\n%{num_connects}\n"});
  // Body 1, its count of new connections, body 2, its count.
  const std::vector<std::string> lines = qv7::test::lines_of(r.body);
  // A JSON reply is one line without a line end, and each -w text begins and ends with one, so two
  // requests make four lines.
  ASSERT_EQ(lines.size(), 4u) << r.body;
  const nlohmann::json compressed = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(compressed.at("verified"), true);
  EXPECT_EQ(compressed.at("codec"), "qcolumnar");
  EXPECT_EQ(compressed.at("output"), out_path);
  EXPECT_EQ(lines[1], "1");
  const nlohmann::json rows = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(lines[3], "0");  // the second request reused the connection
  // The range matches 20 rows, as the remote test shows on the same data, so the limit of 5 cuts
  // the result and sets "truncated".
  EXPECT_EQ(rows.at("row_count"), 5);
  EXPECT_EQ(rows.at("truncated"), true);
  EXPECT_EQ(rows.at("rows")[0][0], "112");
  // The reply is ASCII JSON with ", " and ": " separators.
  EXPECT_NE(lines[2].find("\"row_count\": 5, \"truncated\": true"), std::string::npos) << lines[2];
}

TEST_F(DesktopApiTest, RemoteArchivesThroughARangeServer) {
  if (nginx_binary().empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs nginx-light)";
  TempDir www;
  Nginx nginx(www.path());
  ASSERT_TRUE(nginx.running());
  HttpReply c = curl(dev_->url("/api/compress"), {"-H", "X-Filename: remote.csv", "--data-binary", "@" + kPlaces});
  ASSERT_EQ(c.status, 200) << c.body;
  fs::copy_file(*dir_ / "dev/remote.csv.qv7", nginx.www("t.qv7"));
  // The zero byte is appended as a string of its own, because a literal passed without a length
  // would end there.
  qv7::test::spit(nginx.www("junk.qv7"), std::string("QV7\x02", 4) + std::string(1, '\x00') + "not queryable");

  // Both sources are given. The url wins, as "remote": true and the row count show, and the path
  // is not looked at.
  HttpReply s = curl(dev_->url("/api/schema?path=/ignored&url=" + nginx.url("t.qv7")));
  ASSERT_EQ(s.status, 200) << s.body;
  const nlohmann::json schema = nlohmann::json::parse(s.body);
  EXPECT_EQ(schema.at("remote"), true);
  EXPECT_EQ(schema.at("schema").at("rows"), 181);
  EXPECT_GT(schema.at("header_bytes_fetched").get<int>(), 0);

  auto q = [&](const nlohmann::json& body) { return curl(dev_->url("/api/query"), {"--data-binary", body.dump()}); };
  // Column 0 is asked for by its index, because a remote query refuses names.
  HttpReply rows = q({{"where", {{"0", {100, 200}}}}, {"url", nginx.url("t.qv7")}, {"path", "/ignored"}});
  ASSERT_EQ(rows.status, 200) << rows.body;
  const nlohmann::json j = nlohmann::json::parse(rows.body);
  EXPECT_EQ(j.at("row_count"), 20);
  for (const char* k : {"http_bytes_fetched", "http_requests", "file_bytes"}) EXPECT_TRUE(j.at("stats").contains(k));

  // Names are not resolved remotely; a container that is not queryable is
  // the pipeline's error: 402 from a query, 400 from a schema request.
  HttpReply named = q({{"where", {{"UID", {100, 200}}}}, {"url", nginx.url("t.qv7")}});
  EXPECT_EQ(named.status, 400);
  EXPECT_NE(err_of(named).find("by index"), std::string::npos) << named.body;
  HttpReply junk = q({{"url", nginx.url("junk.qv7")}});
  // guarded() turns exceptions into 400, 404 or 500 only, so this 402 is a status that api_query
  // returned in its Reply.
  EXPECT_EQ(junk.status, 402) << junk.body;
  EXPECT_NE(err_of(junk).find(" is not queryable (qcolumnar/qjson only)"), std::string::npos) << junk.body;
  HttpReply junk_schema = curl(dev_->url("/api/schema?url=" + nginx.url("junk.qv7")));
  EXPECT_EQ(junk_schema.status, 400);
  // Here the error does leave the endpoint, and guarded() writes it as kind, colon and text. A
  // kind of "NotQueryable" would have become a 404 instead.
  EXPECT_EQ(err_of(junk_schema).substr(0, 10), "QV7Error: ") << junk_schema.body;
}

}  // namespace
}  // namespace qv7::desktop::test
