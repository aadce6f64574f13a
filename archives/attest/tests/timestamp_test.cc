// Time-stamp tokens from a real authority: `openssl ts -reply` with a test
// CA and TSA certificate made at run time, behind a loopback HTTP endpoint;
// tokens checked with `openssl ts -verify`. Canned replies probe the sanity
// checks, failing authorities the command line's FAILED line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>

#include "qv7/attest/attest.h"
#include "qv7/common/errors.h"
#include "qv7/common/hex.h"
#include "qv7/container/integrity.h"
#include "qv7/httpd/server.h"
#include "qv7/table/table.h"
#include "test_util.h"

namespace qv7::attest {
namespace {

namespace fs = std::filesystem;
using qv7::test::exists;
using qv7::test::slurp;
using qv7::test::spit;
using qv7::test::TempDir;

const std::string kOpenssl = "/usr/bin/openssl";
std::string attest_exe() { return std::string(QV7_BIN_DIR) + "/qv7_attest"; }
std::string hex_sha(const std::string& bytes) { return to_hex(sha256(bytes), "", false); }

// Turns a non-zero exit into an exception carrying the tool's stderr, so a failed setup command
// stops at its cause instead of surfacing later as a missing file.
void must(const qv7::test::RunResult& r, const char* what) {
  if (r.status != 0) throw std::runtime_error(std::string(what) + " failed: " + r.err);
}

// A time-stamping authority on loopback. By default every request is
// answered by `openssl ts -reply`; a test may set a canned reply or an
// error status instead.
class Authority {
 public:
  // The steps build on one another: the CA signs the TSA certificate, the configuration names the
  // certificate and key files, and the server starts last, so no request can reach serve() before
  // the files it hands to openssl exist.
  Authority() {
    const std::string d = dir_.path();
    auto ossl = [&](std::vector<std::string> args, const char* what) { must(qv7::test::run(kOpenssl, args), what); };
    ossl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
          d + "/ca.key", "-out", d + "/ca.crt", "-subj", "/CN=qv7 test TSA root", "-days", "2", "-addext",
          "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
         "CA certificate");
    ossl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/tsa.key",
          "-out", d + "/tsa.csr", "-subj", "/CN=qv7 test TSA"},
         "TSA key");
    // openssl accepts a time-stamping signer only if its certificate carries timeStamping as a
    // critical extended key usage, so these extensions are what makes the reply step work at all.
    spit(d + "/ext.cnf",
         "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n");
    ossl({"x509", "-req", "-in", d + "/tsa.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key", "-set_serial", "2",
          "-out", d + "/tsa.crt", "-days", "2", "-extfile", d + "/ext.cnf"},
         "TSA certificate");
    // `openssl ts -reply` takes the next token serial number from this file and writes it back, so
    // the directory must stay writable while the server runs.
    spit(d + "/serial", "01\n");
    // `digests` has to include sha256, the algorithm the queries name, or the authority would
    // answer with a rejection. The verify commands below pass just the root through -CAfile, so
    // the signer's certificate has to travel inside the token.
    spit(d + "/tsa.cnf", "[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\nserial = " + d +
                             "/serial\ncrypto_device = builtin\nsigner_cert = " + d + "/tsa.crt\ncerts = " + d +
                             "/ca.crt\nsigner_key = " + d +
                             "/tsa.key\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\nother_policies = "
                             "1.2.3.4.5\ndigests = sha256\naccuracy = secs:1\nordering = yes\ntsa_name = yes\n"
                             "ess_cert_id_chain = no\ness_cert_id_alg = sha256\n");
    // Port 0 lets the system pick a free port, which url() reads back from the server; parallel
    // test runs therefore do not collide.
    httpd::ServerOptions o;
    o.methods = {"POST"};
    server_ = std::make_unique<httpd::HttpServer>("127.0.0.1", 0, [this](httpd::Exchange& ex) { serve(ex); }, o);
    server_->start();
  }
  // Stops the server while the members serve() uses are still alive. A constructor that throws
  // never gets here, so server_ is set.
  ~Authority() { server_->shutdown(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/tsr"; }
  std::string ca() const { return dir_.path() + "/ca.crt"; }

  // Canned replies; an empty reply (the default) means openssl answers.
  void answer(std::string reply, std::string content_type = "application/timestamp-reply", int status = 200) {
    // The three values change under one lock, so a request sees either the old set or the new one,
    // never a mixture such as a new body with an old status.
    std::lock_guard<std::mutex> lock(mu_);
    canned_ = std::move(reply);
    content_type_ = std::move(content_type);
    status_ = status;
  }
  // Hands back a copy made under the lock, so a test can inspect it while the server goes on
  // appending.
  std::vector<std::pair<std::string, std::string>> requests() {  // content type, body
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Handles one request: read the body, log it, then answer with an error status, the canned bytes
  // or openssl's reply, in that order of precedence. A body over 4096 bytes is turned away with
  // 413 and is not logged.
  void serve(httpd::Exchange& ex) {
    const uint64_t n = ex.content_length().value_or(0);
    if (n > 4096) {
      ex.send_error(413);
      return;
    }
    const std::string body = ex.read_body(n);
    std::string canned, type;
    int status;
    {
      // The settings are copied out so that the lock is not held while openssl runs or the reply
      // is sent. Logging comes before the status test, so requests answered with an error are
      // counted too.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.emplace_back(ex.request().header("Content-Type").value_or(""), body);
      canned = canned_;
      type = content_type_;
      status = status_;
    }
    // An error status wins over a canned body: after answer("x", "text/html", 500) the client gets
    // a 500 and the "x" is not sent.
    if (status != 200) {
      ex.send_error(status);
      return;
    }
    std::string reply = canned;
    if (reply.empty()) {
      // The counter gives each request its own file pair, for example q1.tsq and q1.tsq.tsr, so
      // overlapping requests do not overwrite one another.
      const std::string q = dir_.path() + "/q" + std::to_string(++seq_) + ".tsq", r = q + ".tsr";
      spit(q, body);
      auto res = qv7::test::run(kOpenssl, {"ts", "-reply", "-config", dir_.path() + "/tsa.cnf", "-queryfile", q,
                                           "-out", r});
      // A failed openssl run reaches the client as status 500 with the tool's stderr, which makes
      // the calling test fail with a visible reason.
      if (res.status != 0 || !exists(r)) {
        ex.send_error(500, res.err);
        return;
      }
      reply = slurp(r);
    }
    ex.send_response(200);
    ex.send_header("Content-Type", type);
    ex.send_header("Content-Length", std::to_string(reply.size()));
    ex.end_headers();
    ex.write(reply);
  }

  // Declared first and so destroyed last: the directory outlives the server whose handler reads
  // and writes files in it.
  TempDir dir_;
  std::mutex mu_;
  std::string canned_, content_type_ = "application/timestamp-reply";
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> requests_;
  std::atomic<int> seq_{0};
  std::unique_ptr<httpd::HttpServer> server_;
};

// Without openssl the callers skip, but when the CI variable is set, to whatever value, a failure
// is recorded as well, so a build machine cannot quietly pass without these tests.
bool have_openssl() {
  if (::access(kOpenssl.c_str(), X_OK) == 0) return true;
  if (std::getenv("CI")) ADD_FAILURE() << kOpenssl << " is missing; scripts/setup.sh installs it";
  return false;
}

// The length bytes can be checked by hand: 0x39 is 57, plus the two header bytes makes 59. That is
// 24 fixed bytes, the 32-byte digest announced by 0x20, and 3 closing bytes.
TEST(TimestampRequest, FixedBytesAroundTheDigest) {
  const std::string zero(32, '\0');
  const std::string req = _build_tsq(zero);
  EXPECT_EQ(req.size(), 59u);
  EXPECT_EQ(to_hex(req, "", false), "30390201013031300d060960864801650304020105000420" + std::string(64, '0') + "0101ff");
  // 31 and 33 sit on either side of the one accepted length; 64 is what a caller would pass by
  // handing over the hex text instead of the raw digest.
  for (size_t bad : {0, 31, 33, 64}) EXPECT_THROW(_build_tsq(std::string(bad, 'x')), ValueError) << bad;

  // Byte for byte what `openssl ts -query` builds for the same digest.
  if (!have_openssl()) GTEST_SKIP() << "openssl is not installed (scripts/setup.sh installs it)";
  TempDir d;
  const std::string hex = hex_sha("abc");
  // -no_nonce is essential, since a random nonce would make the output differ from run to run;
  // -cert asks for the signer's certificate, matching the closing 0101ff above.
  must(qv7::test::run(kOpenssl, {"ts", "-query", "-digest", hex, "-sha256", "-cert", "-no_nonce", "-out", d / "q"}),
       "openssl ts -query");
  std::string digest;
  // Two hex digits become one raw byte, so the 64 characters give the 32 bytes _build_tsq takes.
  for (size_t i = 0; i < 64; i += 2) digest += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  EXPECT_TRUE(_build_tsq(digest) == slurp(d / "q"));
}

// One authority serves the whole suite, so its request log grows from test to test. Tests
// therefore compare counts with a value taken beforehand and do not expect absolute numbers.
class TimestampTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (have_openssl()) tsa_ = new Authority();
  }
  static void TearDownTestSuite() {
    delete tsa_;
    tsa_ = nullptr;
  }
  void SetUp() override {
    // A skip here also keeps the test body from running, so the bodies can use tsa_ without a null
    // check.
    if (!tsa_) GTEST_SKIP() << "openssl is not installed (scripts/setup.sh installs it)";
    // The default arguments restore content type and status too, clearing whatever canned reply
    // the previous test left behind.
    tsa_->answer("");
  }
  static Authority* tsa_;
};
Authority* TimestampTest::tsa_ = nullptr;

TEST_F(TimestampTest, RealAuthorityTokenVerifies) {
  TempDir d;
  const std::string root = hex_sha("some root document");
  const auto before = tsa_->requests().size();
  const auto [ok, length] = rfc3161_timestamp(root, d / "t.tsr", tsa_->url());
  EXPECT_TRUE(ok);
  EXPECT_EQ(length, fs::file_size(d / "t.tsr"));
  EXPECT_GT(length, 200u);
  const auto reqs = tsa_->requests();
  // Fatal on a mismatch, because back() on an empty list would be undefined.
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().first, "application/timestamp-query");
  EXPECT_EQ(reqs.back().second.size(), 59u);
  // Checks the signature, the chain up to the test root and the digest together; it needs no help
  // from the code under test.
  auto v = qv7::test::run(kOpenssl, {"ts", "-verify", "-digest", root, "-in", d / "t.tsr", "-CAfile", tsa_->ca()});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_NE(v.out.find("Verification: OK"), std::string::npos) << v.out << v.err;
  // The token is for this digest only.
  v = qv7::test::run(kOpenssl,
                     {"ts", "-verify", "-digest", hex_sha("other"), "-in", d / "t.tsr", "-CAfile", tsa_->ca()});
  EXPECT_NE(v.status, 0);
}

TEST_F(TimestampTest, SanityChecksOnTheReply) {
  const std::string root = hex_sha("checked");
  std::string digest;
  for (size_t i = 0; i < 64; i += 2) digest += char(std::stoi(root.substr(i, 2), nullptr, 16));
  // SEQUENCE, the status INTEGER at `status_at`, the digest, padding to `size`.
  auto reply = [&](size_t size, size_t status_at, char status = 0, char first = 0x30) {
    std::string r(1, first);
    r += std::string(status_at - 1, '\x11');
    r += std::string("\x02\x01", 2) + status;
    r += digest;
    r += std::string(size - r.size(), '\x22');
    return r;
  };
  std::string without_digest = reply(300, 4);
  // Offset 7 is status_at 4 plus the three INTEGER bytes. Length and status stay as in the
  // accepted reply, so the missing digest alone can cause the refusal.
  without_digest.replace(7, 32, std::string(32, '\x33'));
  struct Case {
    const char* name;
    std::string body;
    std::string type;
    bool ok;
  };
  // The rows come in pairs around a limit: 200 and 201 bytes, status at offset 9 and 10. Each
  // refused row differs from an accepted shape in one respect, so a failure points at a single
  // check.
  const Case cases[] = {
      {"200 bytes is too short", reply(200, 4), "application/timestamp-reply", false},
      {"201 bytes", reply(201, 4), "application/timestamp-reply", true},
      {"status at offset 9", reply(300, 9), "application/timestamp-reply", true},
      {"status at offset 10", reply(300, 10), "application/timestamp-reply", false},
      {"granted with modifications", reply(300, 4, 1), "application/timestamp-reply", false},
      {"rejection", reply(300, 4, 2), "application/timestamp-reply", false},
      {"not a SEQUENCE", reply(300, 4, 0, 0x31), "application/timestamp-reply", false},
      {"digest missing", without_digest, "application/timestamp-reply", false},
      // The reply's content type is not what is judged: its bytes are.
      {"any content type", reply(300, 4), "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    tsa_->answer(c.body, c.type);
    // A reply that fails the checks is not an error: the call returns false with the full length,
    // and no exception is thrown.
    const auto [ok, length] = rfc3161_timestamp(root, d / "t.tsr", tsa_->url());
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(length, c.body.size());
    EXPECT_TRUE(slurp(d / "t.tsr") == c.body);  // saved as received, whatever the checks say
  }
}

TEST_F(TimestampTest, FailuresWriteNoToken) {
  TempDir d;
  const std::string root = hex_sha("x");
  // An existing file makes the test stronger: a failure must neither create a token nor truncate
  // or replace an older one.
  spit(d / "t.tsr", "previous token");
  struct Case {
    const char* name;
    std::string url;
    std::function<void()> setup;
    const char* kind;
    const char* message;
  };
  const std::string closed = "http://127.0.0.1:1/tsr";
  // The oversized reply is one byte over MAX_TSA_REPLY, the smallest that must be refused. The
  // last two rows never reach the authority, so their setup does nothing.
  const Case cases[] = {
      {"error status", tsa_->url(), [] { tsa_->answer("x", "text/html", 500); }, "HTTPError",
       "HTTP Error 500: Internal Server Error"},
      {"oversized reply", tsa_->url(), [] { tsa_->answer(std::string(MAX_TSA_REPLY + 1, '\x30')); }, "OSError",
       "HTTP reply body longer than 1048576 bytes"},
      {"nobody listening", closed, [] {}, "URLError", ""},
      {"not a web URL", "file:///etc/passwd", [] {}, "URLError", "unknown url type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    try {
      rfc3161_timestamp(root, d / "t.tsr", c.url);
      // Reached only if the call returned normally, which none of these cases may do.
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << e.what();
      // rfind with position 0 is a prefix test. The empty message of "nobody listening" matches
      // any text, since the wording of a refused connection comes from the system.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
    EXPECT_EQ(slurp(d / "t.tsr"), "previous token");
  }
  // Bad input is refused before anything is sent.
  tsa_->answer("");
  const auto before = tsa_->requests().size();
  // Three separate faults: an odd number of digits, the right length with a non-hex letter, and
  // valid hex that is one byte short of a digest.
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'g'), std::string(62, 'a')})
    EXPECT_THROW(rfc3161_timestamp(bad, d / "t.tsr", tsa_->url()), ValueError) << bad;
  EXPECT_EQ(tsa_->requests().size(), before);
}

TEST_F(TimestampTest, CommandLineTokenLines) {
  TempDir w;
  const std::string dir = w / "t";
  {
    // The inner scope destroys the table object before the separate attest process opens the same
    // directory.
    table::AppendableTable t(dir);
    spit(w / "b.csv", "1,a\n2,b\n");
    t.append_csv(w / "b.csv");
  }
  const std::vector<std::string> env = {"QV7_TSA_URL=" + tsa_->url()};
  const std::string report = w / "out.html";
  auto res = qv7::test::run(attest_exe(), {dir, "--report", report, "--timestamp"}, env);
  ASSERT_EQ(res.status, 0) << res.err;
  // Computed in this process and compared with the program's output below, so the printed digest
  // is checked against the library's own result.
  const std::string root = attest(dir).root_hash;
  const std::string token = report + ".tsr";
  auto lines = qv7::test::lines_of(res.out);
  ASSERT_GE(lines.size(), 3u);
  const size_t n = lines.size();
  // Counting from the end leaves the lines printed before these three open, so the attestation
  // text can change without breaking this test.
  EXPECT_EQ(lines[n - 3], "report: " + report);
  EXPECT_EQ(lines[n - 2], "RFC 3161 token: " + token + " (" + std::to_string(fs::file_size(token)) +
                              " B, digest embedded + granted: True)");
  EXPECT_EQ(lines[n - 1], "verify: openssl ts -verify -digest " + root + " -in " + token + " -CAfile <TSA chain>");
  // The printed hint, run with the test CA, verifies the token.
  auto v = qv7::test::run(kOpenssl, {"ts", "-verify", "-digest", root, "-in", token, "-CAfile", tsa_->ca()});
  EXPECT_NE(v.out.find("Verification: OK"), std::string::npos) << v.out << v.err;

  // Without a report the token is attestation.tsr in the working directory.
  res = qv7::test::run("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" \"$2\" --timestamp", w.path(), attest_exe(), dir},
                       env);
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_NE(res.out.find("RFC 3161 token: attestation.tsr ("), std::string::npos) << res.out;
  EXPECT_TRUE(exists(w / "attestation.tsr"));

  // A failing authority: one FAILED line, no verify line, the verdict decides.
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::function<void()> setup;
    std::string line;
  };
  // The first row stops after "URLError: " because the rest is system text; its ending is covered
  // by the suffix check in the loop.
  const Case cases[] = {
      {"nobody listening", {"QV7_TSA_URL=http://127.0.0.1:1/tsr"}, [] {}, "timestamp FAILED (URLError: "},
      {"error status", env, [] { tsa_->answer("x", "text/html", 500); },
       "timestamp FAILED (HTTPError: HTTP Error 500: Internal Server Error) -- attestation itself unaffected"},
      {"oversized reply", env, [] { tsa_->answer(std::string(MAX_TSA_REPLY + 10, 'z')); },
       "timestamp FAILED (OSError: HTTP reply body longer than 1048576 bytes) -- attestation itself unaffected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // Removes the token of the previous successful run, which would otherwise make the exists()
    // check at the end of the loop fail.
    fs::remove(token);
    res = qv7::test::run(attest_exe(), {dir, "--report", report, "--timestamp"}, c.env);
    // The table is intact, so the status stays 0 even though no token could be obtained.
    EXPECT_EQ(res.status, 0) << res.err;
    lines = qv7::test::lines_of(res.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(c.line, 0), 0u) << lines.back();
    // 34 is the length of the expected suffix, from the closing parenthesis to "unaffected".
    EXPECT_EQ(lines.back().substr(lines.back().size() - 34), ") -- attestation itself unaffected");
    EXPECT_EQ(res.out.find("verify:"), std::string::npos);
    EXPECT_FALSE(exists(token));
  }
  // A failed verdict keeps its status 1 with a token.
  tsa_->answer("");
  // Deleting a segment file breaks the table, so the verdict fails while the authority, just reset
  // from the oversized reply, answers normally.
  fs::remove(dir + "/seg_000000.qv7");
  res = qv7::test::run(attest_exe(), {dir, "--timestamp", "--report", report}, env);
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.out.find("digest embedded + granted: True)\n"), std::string::npos) << res.out;
}

}  // namespace
}  // namespace qv7::attest
