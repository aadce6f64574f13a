// qv7-tier against a real S3-compatible server on loopback, seeded and
// checked from outside with awscli; faults mid-pass are injected by a client
// that fails chosen requests on their way to the real server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "qv7/common/errors.h"
#include "qv7/s3/sigv4.h"
#include "qv7/tier/tier.h"
#include "s3_server.h"

namespace qv7::tier {
namespace {

using test::RunResult;
using test::S3Server;

// Tests that use this path run the built program in its own process; the fault and ledger tests
// call run_once and append_ledger directly.
std::string tier_exe() { return std::string(QV7_BIN_DIR) + "/qv7-tier"; }

// A client that fails chosen requests and counts the ledger's.
class FaultyClient : public s3::Client {
 public:
  using s3::Client::Client;
  // Exact keys whose requests fail. Left empty they affect nothing, since the keys used here are
  // not empty.
  std::string fail_upload, fail_delete;
  bool deny_get = false, lie_about_length = false;
  int gets = 0, puts = 0;

  // Gives the exception type that a real refusal has, so the code under test takes its normal
  // error path.
  static s3::S3Error injected(int status, const std::string& code, const std::string& op) {
    return s3::S3Error(status, code, "An error occurred (" + code + ") when calling the " + op + " operation: injected");
  }
  std::string upload_file(const std::string& path, const std::string& bucket, const std::string& key) override {
    // Thrown before the base call, so the server never receives the container.
    if (key == fail_upload) throw injected(500, "InternalError", "PutObject");
    return s3::Client::upload_file(path, bucket, key);
  }
  void delete_object(const std::string& bucket, const std::string& key) override {
    if (key == fail_delete) throw injected(503, "SlowDown", "DeleteObject");
    s3::Client::delete_object(bucket, key);
  }
  s3::ObjectHead head_object(const std::string& bucket, const std::string& key) override {
    // The real request goes first: a missing container still throws, and tier_object therefore
    // does not take the object for already tiered.
    s3::ObjectHead h = s3::Client::head_object(bucket, key);
    if (lie_about_length) h.content_length += 1;
    return h;
  }
  s3::GetResult get_object(const std::string& bucket, const std::string& key) override {
    // Counted before the denial, so refused reads count too.
    ++gets;
    if (deny_get) throw injected(403, "AccessDenied", "GetObject");
    return s3::Client::get_object(bucket, key);
  }
  std::string put_object(const std::string& bucket, const std::string& key, const std::string& body,
                         const s3::PutConditions& cond = {}) override {
    ++puts;
    return s3::Client::put_object(bucket, key, body, cond);
  }
};

// Returns the stored ledger as one parsed record per line, or nothing if there is no ledger
// object. Other errors are rethrown, and a line that is not JSON throws from parse.
std::vector<Json> ledger_lines(s3::Client& c, const std::string& bucket) {
  std::string body;
  try {
    body = c.get_object(bucket, std::string(LEDGER_KEY)).body;
  } catch (const s3::S3Error& e) {
    if (e.code() == "NoSuchKey") return {};
    throw;
  }
  std::vector<Json> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "every line ends with a line feed";
    // EXPECT_NE only records the failure, so nl needs a usable value for the loop to finish.
    if (nl == std::string::npos) nl = body.size();
    out.push_back(Json::parse(body.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return out;
}

// Checks the chain over the whole ledger and returns the keys in order.
std::vector<std::string> checked_keys(const std::vector<Json>& lines) {
  std::vector<std::string> keys;
  // The first record must chain from the empty text, so this suits only ledgers that were built up
  // from nothing.
  std::string prev;
  // Works on a copy, because "chain" is erased before the hash is computed again over the
  // remaining members.
  for (Json l : lines) {
    std::string chain = l["chain"].get<std::string>();
    std::string last;
    // Iteration follows the order of the stored line, so this finds the member that was written
    // last.
    for (auto it = l.begin(); it != l.end(); ++it) last = it.key();
    EXPECT_EQ(last, "chain");
    l.erase("chain");
    EXPECT_EQ(chain, chain_value(prev, l));
    prev = chain;
    keys.push_back(l["key"].get<std::string>());
  }
  return keys;
}

// Shares one server among the tests. Each test that writes objects has a bucket of its own, so
// their ledgers do not mix.
class TierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves server_ null when something the server needs is absent; SetUp then skips each test
    // and gives that reason.
    if (!S3Server::missing().empty()) return;
    server_ = new S3Server({"tier", "faults", "ledger", "paged"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << S3Server::missing();
  }
  // Options for calling run_once in this process, with the credentials passed directly instead of
  // through variables as in tier_env. Prefix and deletion keep their defaults until a test sets
  // them.
  Options options(const std::string& bucket) const {
    Options o;
    o.bucket = bucket;
    o.endpoint = server_->endpoint();
    o.region = "us-east-1";
    o.access_key = S3Server::kAccessKey;
    o.secret_key = S3Server::kSecretKey;
    o.older_than = "0";
    o.now = 4102444800.0;  // 2100: every seeded object is old enough
    return o;
  }
  // Supplies the credentials through the program's own variables and blanks the usual AWS sources,
  // so that the settings of the machine do not decide the outcome.
  std::vector<std::string> tier_env() const {
    return {std::string("QV7_TIER_ACCESS_KEY=") + S3Server::kAccessKey,
            std::string("QV7_TIER_SECRET_KEY=") + S3Server::kSecretKey, "AWS_ACCESS_KEY_ID=", "AWS_SECRET_ACCESS_KEY=",
            "AWS_SHARED_CREDENTIALS_FILE=/dev/null"};
  }
  static S3Server* server_;
};
S3Server* TierTest::server_ = nullptr;

// Each row gets a line feed; head is used as given and must bring its own.
std::string lines_of(const std::string& head, int n, const std::function<std::string(int)>& row) {
  std::string s = head;
  for (int i = 0; i < n; ++i) s += row(i) + "\n";
  return s;
}

// Contents depend on the row index alone, so restored bytes, lengths and digests can be compared
// with this map. Six names belong to tiered families; keep/a.txt fits no pattern, and
// keep/b.csv.gz is refused for its suffix, whatever its bytes are.
std::map<std::string, std::string> family_objects() {
  return {
      {"logs/app.log", lines_of("", 1500, [](int i) {
         return "2024-01-0" + std::to_string(1 + i % 9) + " 12:0" + std::to_string(i % 10) + ":00 host sshd[" +
                std::to_string(1000 + i % 37) + "]: Accepted publickey for user" + std::to_string(i % 5);
       })},
      {"data/t.csv", lines_of("id,name,score\n", 800, [](int i) {
         return std::to_string(i) + ",name" + std::to_string(i % 13) + "," + std::to_string(i * 7 % 101) + ".5";
       })},
      {"data/t.tsv", lines_of("id\tcity\tn\n", 800, [](int i) {
         return std::to_string(i) + "\tcity" + std::to_string(i % 7) + "\t" + std::to_string(i * i % 997);
       })},
      {"data/e.ndjson", lines_of("", 600, [](int i) {
         return "{\"id\": " + std::to_string(i) + ", \"kind\": \"k" + std::to_string(i % 4) + "\", \"ok\": " +
                (i % 3 ? "true" : "false") + "}";
       })},
      {"data/r.json", "{\"rows\": [" + lines_of("", 200, [](int i) {
         return "{\"a\": " + std::to_string(i) + "},";
       }) + "{\"a\": -1}]}\n"},
      {"data/x.jsonl", lines_of("", 300, [](int i) { return "{\"v\":" + std::to_string(i % 17) + "}"; })},
      {"keep/a.txt", "not a wanted name\n"},
      {"keep/b.csv.gz", "already compressed"},
  };
}

// Takes the real program through a deleting pass, a dry run, a pass that keeps the original and a
// repeat of it. The steps build on each other: the ledger count at the end depends on all the
// passes before it.
TEST_F(TierTest, FamiliesAreTieredDeletedOnlyAfterConfirmationAndRestoreExactly) {
  test::TempDir seed, back;
  auto objects = family_objects();
  for (const auto& [k, v] : objects) {
    std::string dir = seed / k.substr(0, k.find('/'));
    // The result is ignored because data/ comes up several times and exists after the first.
    mkdir(dir.c_str(), 0700);
    test::spit(seed / k, v);
  }
  RunResult r = server_->aws({"s3", "cp", "--recursive", "--quiet", seed.path(), "s3://tier/"});
  ASSERT_EQ(r.status, 0) << r.err;

  std::vector<std::string> args{"--bucket", "tier", "--endpoint", server_->endpoint(), "--older-than", "0",
                                "--delete-original", "--once", "--now", "4102444800"};
  r = test::run(tier_exe(), args, tier_env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::set<std::string> wanted{"logs/app.log", "data/t.csv", "data/t.tsv", "data/e.ndjson", "data/r.json",
                                     "data/x.jsonl"};
  for (const auto& k : wanted) {
    EXPECT_NE(r.out.find("  tiered " + k + ": "), std::string::npos) << k << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("x)  [original deleted]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("== tiered 6 object(s); reclaimed "), std::string::npos) << r.out;
  // Names that should_tier refuses are passed over without a log line.
  EXPECT_EQ(r.out.find("keep/"), std::string::npos) << r.out;

  // From outside: originals gone, containers beside them, the rest untouched.
  r = server_->aws({"s3", "ls", "--recursive", "s3://tier/"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& k : wanted) {
    EXPECT_NE(r.out.find(k + ".qv7\n"), std::string::npos) << k;
    // The line feed keeps this from matching the container, whose line goes on with ".qv7".
    EXPECT_EQ(r.out.find(k + "\n"), std::string::npos) << k;
  }
  EXPECT_NE(r.out.find("keep/a.txt\n"), std::string::npos);
  EXPECT_NE(r.out.find("keep/b.csv.gz\n"), std::string::npos);

  r = server_->aws({"s3", "cp", "--recursive", "--quiet", "s3://tier/", back.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& k : wanted) {
    // Restores through the decompress command, so the containers are shown to be usable without
    // the tiering code.
    RunResult d = test::run_qv7({"decompress", back / (k + ".qv7"), back / (k + ".restored")});
    ASSERT_EQ(d.status, 0) << k << d.err;
    EXPECT_EQ(test::slurp(back / (k + ".restored")), objects[k]) << k;
  }

  s3::Client c(server_->config());
  std::vector<Json> ledger = ledger_lines(c, "tier");
  ASSERT_EQ(ledger.size(), 6u);
  std::vector<std::string> keys = checked_keys(ledger);
  // Compared as sets, because the order of the listing is not what is checked here.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), wanted);
  std::vector<std::string> members;
  // Member order is part of the stored format: "original_deleted" is added after the delete
  // succeeds, and "chain" goes last.
  for (auto it = ledger[0].begin(); it != ledger[0].end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"key", "qv7_key", "action", "orig_bytes", "compressed_bytes", "ratio",
                                               "sha256", "codec", "ts", "original_deleted", "chain"}));
  for (const auto& l : ledger) {
    const std::string& k = l["key"].get_ref<const std::string&>();
    // Size and digest are checked against the seed data, not against anything the pass reported.
    EXPECT_EQ(l["orig_bytes"].get<uint64_t>(), objects[k].size()) << k;
    EXPECT_EQ(l["sha256"], s3::sha256_hex(objects[k])) << k;
  }
  // Comes from the copy downloaded after the first pass; the dry run below must leave the stored
  // ledger equal to it byte for byte.
  std::string before = test::slurp(back / ".qv7_tier_ledger.jsonl");

  // A second pass finds nothing left; a dry run on a new object reports it
  // and leaves the ledger alone.
  test::spit(seed / "late.log", "late line\n");
  r = server_->aws({"s3", "cp", "--quiet", seed / "late.log", "s3://tier/late/n.log"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Keeps --delete-original from the first pass, so this also shows that a dry run deletes
  // nothing.
  std::vector<std::string> dry = args;
  dry.push_back("--dry-run");
  r = test::run(tier_exe(), dry, tier_env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  would tier: late/n.log\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("== tiered 0 object(s); reclaimed 0 bytes ==\n"), std::string::npos) << r.out;
  EXPECT_EQ(c.get_object("tier", std::string(LEDGER_KEY)).body, before);
  EXPECT_NO_THROW(c.head_object("tier", "late/n.log"));

  // Without deleting: the container appears, the object stays, and the next
  // pass skips it as already tiered.
  std::vector<std::string> keep_args{"--bucket", "tier", "--endpoint", server_->endpoint(), "--older-than", "0",
                                     "--once", "--now", "4102444800", "--prefix", "late/"};
  r = test::run(tier_exe(), keep_args, tier_env());
  ASSERT_EQ(r.status, 0) << r.err;
  // "late line" and its line feed make 10 bytes.
  EXPECT_NE(r.out.find("  tiered late/n.log: 10 -> "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[original deleted]"), std::string::npos) << r.out;
  r = test::run(tier_exe(), keep_args, tier_env());
  EXPECT_NE(r.out.find("  skip (already tiered): late/n.log\n"), std::string::npos) << r.out;
  EXPECT_NO_THROW(c.head_object("tier", "late/n.log"));
  // Six records from the first pass and one from the keeping pass: the dry run and the skipping
  // pass add none, and the chain holds across separate runs of the program.
  EXPECT_EQ(checked_keys(ledger_lines(c, "tier")).size(), 7u);
}

TEST_F(TierTest, CommandLineErrorsAndSecretsStayOutOfOutput) {
  RunResult r = test::run(tier_exe(), {"--help"}, tier_env());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Transparent S3 cold-tiering to QV-7"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--delete-original"), std::string::npos) << r.out;
  // The option is accepted, as the passes above show, but the help text does not mention it.
  EXPECT_EQ(r.out.find("--now"), std::string::npos) << r.out;
  r = test::run(tier_exe(), {"--once"}, tier_env());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--bucket"), std::string::npos) << r.err;
  // Values that are not numbers count as usage errors with status 2, as opposed to status 1 for a
  // pass that failed.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--bucket", "b", "--interval", "x"},
                                              std::vector<std::string>{"--bucket", "b", "--now", "soon"}}) {
    r = test::run(tier_exe(), bad, tier_env());
    EXPECT_EQ(r.status, 2) << bad.back();
  }
  // A failing pass in once mode: status 1; the secret appears nowhere.
  r = test::run(tier_exe(),
                {"--bucket", "no-such-bucket", "--endpoint", server_->endpoint(), "--access-key", "S3RVER",
                 "--secret-key", "TOPSECRET-value", "--once"},
                {});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("NoSuchBucket"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("TOPSECRET"), std::string::npos);
  // Loop mode goes on after a failed pass.
  r = test::run(tier_exe(), {"--bucket", "tier", "--endpoint", server_->endpoint(), "--older-than", "7x",
                             "--interval", "0"},
                tier_env(), 3);
  EXPECT_NE(r.status, 0);
  // The age is parsed at the start of run_once, so each of these passes fails before it sends a
  // request and the bucket stays as it was.
  size_t first = r.err.find("scan error: invalid age: '7x'\n");
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("scan error: ", first + 1), std::string::npos) << "a second pass";
}

// Injects one fault per pass and checks what the ledger says afterwards. Objects come in key
// order, so a fault at b shows what happens to the object before it and the one after it. The
// ledger carries over from part to part.
TEST_F(TierTest, FailuresMidPassKeepTheLedgerComplete) {
  // A client without faults, so that the checks see the real state of the store.
  s3::Client plain(server_->config());
  for (const char* k : {"up/a.log", "up/b.log", "up/c.log", "del/a.log", "del/b.log", "del/c.log", "len/a.log"})
    plain.put_object("faults", k, std::string("line of ") + k + "\n");

  // An upload that fails: the object tiered before it is in the ledger.
  FaultyClient c(server_->config());
  // Names the container's key, because that is what tier_object uploads.
  c.fail_upload = "up/b.log.qv7";
  Options o = options("faults");
  o.prefix = "up/";
  std::vector<std::string> log;
  EXPECT_THROW(run_once(c, o, [&](const std::string& l) { log.push_back(l); }), s3::S3Error);
  // The record of a was saved on the way out; b never got a container and c was never reached.
  EXPECT_EQ(checked_keys(ledger_lines(plain, "faults")), std::vector<std::string>{"up/a.log"});
  EXPECT_THROW(plain.head_object("faults", "up/b.log.qv7"), s3::S3Error);
  EXPECT_THROW(plain.head_object("faults", "up/c.log.qv7"), s3::S3Error);
  for (const auto& l : log) EXPECT_EQ(l.rfind("==", 0), std::string::npos) << "no summary line: " << l;

  // A delete that fails: both tiered objects are recorded, the second
  // without "original_deleted", and its original stays.
  c.fail_upload.clear();
  c.fail_delete = "del/b.log";
  o.prefix = "del/";
  o.delete_original = true;
  // Also shows that run_once unwraps TieredThenFailed: the caller gets the S3Error of the delete
  // itself.
  EXPECT_THROW(run_once(c, o, [](const std::string&) {}), s3::S3Error);
  std::vector<Json> lines = ledger_lines(plain, "faults");
  EXPECT_EQ(checked_keys(lines), (std::vector<std::string>{"up/a.log", "del/a.log", "del/b.log"}));
  EXPECT_EQ(lines[1].value("original_deleted", false), true);
  // The delete threw before the member was set, although the container is stored.
  EXPECT_FALSE(lines[2].contains("original_deleted"));
  EXPECT_NO_THROW(plain.head_object("faults", "del/b.log"));
  EXPECT_THROW(plain.head_object("faults", "del/a.log"), s3::S3Error);

  // A stored container whose length differs from the one made: no delete.
  c.fail_delete.clear();
  // The first head_object finds no container, so the object is tiered; the second reports one byte
  // too many, and the length check stops the deletion.
  c.lie_about_length = true;
  o.prefix = "len/";
  // Caught by hand so that the message can be checked along with the type.
  try {
    run_once(c, o, [](const std::string&) {});
    FAIL() << "no error";
  } catch (const QV7Error& e) {
    EXPECT_NE(std::string(e.what()).find("original kept"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(plain.head_object("faults", "len/a.log"));
  // The upload had succeeded, so the record is kept although the pass ended in an error.
  EXPECT_EQ(checked_keys(ledger_lines(plain, "faults")).back(), "len/a.log");
}

// A small record with a constant "ts", which lets the expected ledger text be written out exactly.
Json record(const std::string& key) {
  Json r = Json::object();
  r["key"] = key;
  r["action"] = "tiered";
  r["ts"] = 1;
  return r;
}

TEST_F(TierTest, LedgerUpdatesContinueTheStoredChainOrFailWithoutWriting) {
  FaultyClient c(server_->config());
  const std::string key(LEDGER_KEY);
  append_ledger(c, "ledger", {});
  EXPECT_EQ(c.gets + c.puts, 0) << "an empty batch sends nothing";

  // Blank lines go, a missing final line feed is added, the chain goes on
  // from the last stored line.
  const std::string stored = "{\"key\": \"old\", \"chain\": \"c0\"}\n  \n{\"key\": \"\\u00e9\", \"chain\": \"c1\"}\n\t";
  // The stored chain values are not real hashes: append_ledger goes on from the last one, c1, and
  // does not check the older lines. The line of spaces and the trailing tab are the blank lines to
  // be dropped.
  c.put_object("ledger", key, stored);
  std::vector<Json> recs{record("caf\xc3\xa9"), record("two")};
  append_ledger(c, "ledger", recs);
  EXPECT_FALSE(recs[0].contains("chain")) << "the caller's records are not changed";
  std::string body = c.get_object("ledger", key).body;
  // c2 chains from the stored c1, and c3 from c2. The stored lines must come back unchanged, and
  // the accented letter in the new record is written as an ASCII escape.
  std::string c2 = chain_value("c1", recs[0]), c3 = chain_value(c2, recs[1]);
  EXPECT_EQ(body, "{\"key\": \"old\", \"chain\": \"c0\"}\n{\"key\": \"\\u00e9\", \"chain\": \"c1\"}\n"
                  "{\"key\": \"caf\\u00e9\", \"action\": \"tiered\", \"ts\": 1, \"chain\": \"" + c2 + "\"}\n"
                  "{\"key\": \"two\", \"action\": \"tiered\", \"ts\": 1, \"chain\": \"" + c3 + "\"}\n");

  // A stored ledger that cannot be used, or cannot be read, is never replaced.
  struct Case {
    const char* content;
    bool deny;
  } cases[] = {{"{\"key\": \"x\", \"chain\": \"c\"}\nnot json\n", false},
               {"{\"key\": \"x\", \"chain\": 5}\n", false},
               {"[1, 2]\n", false},
               {"{\"key\": \"x\"}\n", false},
               {"\xff\xfe\n", false},
               {"{\"key\": \"x\", \"chain\": \"c\"}\n", true}};
  for (const auto& k : cases) {
    c.put_object("ledger", key, k.content);
    c.deny_get = k.deny;
    // Storing the content above was itself a put, so the count starts again just before the call
    // under test.
    c.puts = 0;
    EXPECT_ANY_THROW(append_ledger(c, "ledger", {record("new")})) << k.content;
    EXPECT_EQ(c.puts, 0) << k.content;
    // Lets the next line read the object back. In the denied case the read fails with
    // AccessDenied, which must not be taken for a missing ledger.
    c.deny_get = false;
    EXPECT_EQ(c.get_object("ledger", key).body, k.content);
  }

  // No ledger yet: the first record chains from the empty text.
  c.delete_object("ledger", key);
  // With the object gone the read gives NoSuchKey, and the write is made on condition that there
  // is still no ledger.
  append_ledger(c, "ledger", {record("first")});
  EXPECT_EQ(checked_keys(ledger_lines(c, "ledger")), std::vector<std::string>{"first"});
}

TEST_F(TierTest, PassListsEveryPage) {
  s3::Client c(server_->config());
  // S3 returns at most 1000 keys per listing page, so 1001 fillers push the key that sorts last
  // onto a second page; "zz/" sorts after "bulk/".
  for (int i = 0; i < 1001; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "bulk/k%04d.bin", i);
    c.put_object("paged", key, "x");
  }
  c.put_object("paged", "zz/last.log", "the only wanted object, on the second page\n");
  std::vector<std::string> log;
  std::vector<Json> result = run_once(c, options("paged"), [&](const std::string& l) { log.push_back(l); });
  // The .bin names fit no pattern, so one record is left, and it is reached only by following the
  // continuation token.
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["key"], "zz/last.log");
  ASSERT_FALSE(log.empty());
  // The summary is the last thing a successful pass logs, after the ledger has been written.
  EXPECT_EQ(log.back().rfind("== tiered 1 object(s); reclaimed ", 0), 0u) << log.back();
}

}  // namespace
}  // namespace qv7::tier
