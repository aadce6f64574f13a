// The data plane end to end: the real qv7 program serving a container on a
// loopback port, a small control plane in this process answering the
// validation calls.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "qv7/sql/sql.h"
#include "qv7/vault/vault.h"
#include "test_util.h"

namespace qv7::test {
namespace {

using nlohmann::json;
using Row = std::vector<std::string>;

using qv7::test::free_port;

// The control plane: tokens mapped to the answers it gives, and every
// Authorization header it was sent.
class ControlPlane {
 public:
  // The port is bound here and listening starts on a second thread, so url() is complete as soon
  // as the constructor returns and a test can hand it straight to a data plane. That thread starts
  // in the body, after the mutex and the maps it uses have been constructed.
  ControlPlane() {
    svr_.Get("/v1/grants/current", [this](const httplib::Request& req, httplib::Response& res) {
      std::string auth = req.get_header_value("Authorization");
      // The answer for any token without a grant. Tests rely on this for "unknown" and
      // "slow-token", which are never passed to grant().
      std::pair<int, std::string> answer{401, R"({"error":"unknown token"})"};
      {
        // Handlers run on the server's threads while the test thread calls grant() and seen(), so
        // both containers are touched under the lock. The scope ends before the sleep below,
        // otherwise one stalled request would block those calls for three seconds.
        std::lock_guard<std::mutex> g(m_);
        seen_.push_back(auth);
        if (auto it = grants_.find(auth); it != grants_.end()) answer = it->second;
      }
      // Longer than the one second the data plane is started with, so a query with this token
      // meets the timeout before the 401 goes out.
      if (auth == "Bearer slow-token") std::this_thread::sleep_for(std::chrono::seconds(3));
      res.status = answer.first;
      res.set_content(answer.second, "application/json");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~ControlPlane() {
    // stop() makes listen_after_bind() return, which lets the join finish. Destroying the thread
    // while still joinable would terminate the test program.
    svr_.stop();
    thread_.join();
  }
  void grant(const std::string& token, int status, const json& body) {
    std::lock_guard<std::mutex> g(m_);
    // Keyed by the full header value, because that is what the handler looks up. Granting the same
    // token again replaces its answer.
    grants_["Bearer " + token] = {status, body.dump()};
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> seen() {
    // Returns a copy made under the lock, since a handler may append while the caller is looping
    // over the result.
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::map<std::string, std::pair<int, std::string>> grants_;
  std::vector<std::string> seen_;
};

// `qv7 vault serve` on a free loopback port, its output in files.
class DataPlane {
 public:
  DataPlane(const TempDir& dir, const std::string& container, const std::string& vault_url)
      : out_(dir / "serve.out"), err_(dir / "serve.err") {
    port_ = free_port();
    // Truncation matters: the start-up loop searches this file for "serving", and text left by an
    // earlier data plane in the same directory would end the wait too soon.
    int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The one-second timeout is what GrantsThatAreNotValidReadNothing measures against; raising it
    // to three seconds or more would break that test.
    pid_ = spawn(qv7(), {"vault", "serve", container, "--vault-url", vault_url, "--port", std::to_string(port_)},
                 {"QV7_VAULT_TIMEOUT=1"}, o, e);
    close(o);
    close(e);
    // Polls up to 300 times at 50 ms, about 15 seconds, and returns once the server has announced
    // itself. Running out records a failure but does not stop the test, so the queries that follow
    // will probably fail as well.
    for (int i = 0; i < 300; ++i) {
      if (slurp(out_).find("serving") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "data plane did not start: " << slurp(err_);
  }
  ~DataPlane() {
    // After interrupt() the pid is -1, and kill(-1, SIGKILL) would signal every process this user
    // may signal, so the guard must stay.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_for(pid_, 10);
    }
  }
  // Sends SIGINT and returns the exit status.
  int interrupt() {
    kill(pid_, SIGINT);
    const int st = wait_for(pid_, 30);
    // The child has been waited for and its pid may be reused, so the destructor must not signal
    // it again.
    pid_ = -1;
    // Follows the shell's convention: an ordinary exit gives its own status, while death by
    // SIGKILL (9) gives 137. A test expecting 0 therefore also rules out death by signal.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // POST /query; status and parsed body.
  std::pair<int, json> query(const std::string& statement, const std::optional<std::string>& token) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    httplib::Headers h;
    // No token means no Authorization header at all, while an empty string still sends one with
    // nothing after "Bearer". The tests cover both.
    if (token) h.emplace("Authorization", "Bearer " + *token);
    auto r = c.Post("/query", h, statement, "text/plain");
    // A transport failure gives -1, which is no HTTP status and so matches no expected one.
    if (!r) return {-1, json()};
    last_body_ = r->body;
    // With exceptions off, a body that is not JSON becomes a discarded value, on which contains()
    // is false, so a bad answer fails an expectation instead of throwing.
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  std::vector<Row> rows(const std::string& statement, const std::string& token) {
    auto [status, body] = query(statement, token);
    EXPECT_EQ(status, 200) << statement << " -> " << last_body_;
    std::vector<Row> out;
    // A refusal has already been recorded as a failure above, and the caller then gets an empty
    // list. Each row must be an array of JSON strings, numbers included, or the conversion throws.
    if (status == 200)
      for (const auto& r : body["rows"]) out.push_back(r.get<Row>());
    return out;
  }
  std::string output() const { return slurp(out_) + slurp(err_); }
  const std::string& last_body() const { return last_body_; }
  int port() const { return port_; }

 private:
  std::string out_, err_;
  int port_ = 0;
  int pid_ = -1;
  std::string last_body_;
};

// id,name,score,note: the lines of the source as rows, for filtering by hand.
std::vector<Row> source_rows(const std::string& csv) {
  // Splits at each comma and knows nothing of quoting, so it suits only tables whose cells hold no
  // commas or quotes.
  std::vector<Row> out;
  std::istringstream in(csv);
  std::string line;
  // The header line is a row of the container too.
  while (std::getline(in, line)) {
    Row r;
    std::string cell;
    std::istringstream l(line);
    while (std::getline(l, cell, ',')) r.push_back(cell);
    // getline yields no last cell when a line ends in a comma: "5,ann,10," gives three cells, and
    // the resize adds the empty note.
    if (r.size() < 4) r.resize(4);
    out.push_back(r);
  }
  return out;
}

// Works out the expected answer without the SQL code: source order is kept, and cells come out in
// the order of cols, so {2, 0} would put the score before the id.
std::vector<Row> filter(const std::vector<Row>& rows, const std::function<bool(const Row&)>& keep,
                        const std::vector<int>& cols) {
  std::vector<Row> out;
  for (const auto& r : rows)
    if (keep(r)) {
      Row o;
      for (int c : cols) o.push_back(r[c]);
      out.push_back(o);
    }
  return out;
}

// A cell as a number; NaN (matching no comparison) for the header's text.
double num(const std::string& s) {
  // The whole cell must be a number: "487" gives 487, while "12x" stops at the x and "" consumes
  // nothing, so both give NaN.
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return end != s.c_str() && *end == '\0' ? v : std::nan("");
}

// Each test gets a new fixture. Its DataPlane is a local of the test body, so the child is killed
// before the control plane stops and the directory goes.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    csv_ = random_table(300, 7);
    container_ = make_container(dir_.path(), "t", csv_, "qcolumnar", 64);
    cp_.grant("all", 200, {{"active", true}, {"columns", "*"}});
    // The inner braces hold two plain strings, so they become the array ["id","score"], while the
    // pairs around them become object members.
    cp_.grant("analyst", 200,
              {{"active", true}, {"columns", {"id", "score"}}, {"rows", "score >= 300 AND score < 800"}});
    cp_.grant("ann-only", 200, {{"active", true}, {"columns", "*"}, {"rows", "name = 'ann'"}});
    cp_.grant("expired", 200, {{"active", true}, {"columns", "*"}, {"expires_at", 1000}});
    cp_.grant("revoked", 200, {{"active", false}});
    // Neither "active" nor a usable "columns": an answer that arrives with status 200 but cannot
    // be read as a policy.
    cp_.grant("broken", 200, {{"columns", 3}});
    cp_.grant("cp-fails", 500, {{"error", "boom"}});
  }
  TempDir dir_;
  std::string csv_, container_;
  ControlPlane cp_;
};

// Checks each answer against two others: rows filtered by hand from the source, and the in-process
// SQL call. The comparisons are exact, row order included.
TEST_F(VaultTest, AllowAllAnswersAsTheSqlFrontEnd) {
  DataPlane dp(dir_, container_, cp_.url());
  const auto src = source_rows(csv_);
  struct Case {
    std::string sql;
    std::function<bool(const Row&)> keep;
    std::vector<int> cols;
  };
  const std::vector<Case> cases = {
      {"SELECT *", [](const Row&) { return true; }, {0, 1, 2, 3}},
      {"SELECT id, score WHERE score >= 500", [](const Row& r) { return num(r[2]) >= 500; }, {0, 2}},
      {"SELECT name WHERE score BETWEEN 100 AND 200 AND id < 150",
       [](const Row& r) { return num(r[2]) >= 100 && num(r[2]) <= 200 && num(r[0]) < 150; }, {1}},
      {"SELECT * WHERE name = 'eve'", [](const Row& r) { return r[1] == "eve"; }, {0, 1, 2, 3}},
      {"SELECT id WHERE score > 998", [](const Row& r) { return num(r[2]) > 998; }, {0}},
  };
  for (const auto& c : cases) {
    const auto got = dp.rows(c.sql, "all");
    EXPECT_EQ(got, filter(src, c.keep, c.cols)) << c.sql;
    EXPECT_EQ(got, sql::run_sql(container_, c.sql).rows) << c.sql;
  }
  // The same answer as the qv7 sql command prints.
  const auto got = dp.rows("SELECT id, name WHERE score > 950", "all");
  std::string printed;
  // No header line is added, so the command's whole output must be just the matching rows, such as
  // "5,ann".
  for (const auto& r : got) printed += r[0] + "," + r[1] + "\n";
  EXPECT_EQ(run_qv7({"sql", container_, "SELECT id, name WHERE score > 950"}).out, printed);
}

TEST_F(VaultTest, ColumnAndRowPoliciesAreEnforced) {
  DataPlane dp(dir_, container_, cp_.url());
  const auto src = source_rows(csv_);
  // The "analyst" grant restated by hand: 300 is in, 800 is out, and the header row drops out
  // because its score is NaN.
  auto in_band = [](const Row& r) { return num(r[2]) >= 300 && num(r[2]) < 800; };
  struct Allowed {
    std::string token, sql;
    std::function<bool(const Row&)> keep;
    std::vector<int> cols;
  };
  const std::vector<Allowed> allowed = {
      // "*" is the granted columns, rows within the grant's band.
      {"analyst", "SELECT *", in_band, {0, 2}},
      {"analyst", "SELECT id", in_band, {0}},
      // The caller's looser bound gives way to the grant's, a tighter one holds.
      {"analyst", "SELECT id, score WHERE score >= 0", in_band, {0, 2}},
      {"analyst", "SELECT score WHERE score > 700 AND id <= 200",
       [&](const Row& r) { return in_band(r) && num(r[2]) > 700 && num(r[0]) <= 200; }, {2}},
      {"analyst", "SELECT id WHERE score BETWEEN 100 AND 350",
       [](const Row& r) { return num(r[2]) >= 300 && num(r[2]) <= 350; }, {0}},
      // The reader answers an equality alone: the grant's band still holds.
      {"analyst", "SELECT id, score WHERE score = 107", [](const Row&) { return false; }, {0}},
      {"analyst", "SELECT id, score WHERE score = 487", [](const Row& r) { return r[2] == "487"; }, {0, 2}},
      {"ann-only", "SELECT id, name", [](const Row& r) { return r[1] == "ann"; }, {0, 1}},
      // An equality against the grant's: no row, nothing read.
      {"ann-only", "SELECT id WHERE name = 'bob'", [](const Row&) { return false; }, {0}},
  };
  // Where keep is always false the expected list is empty whatever cols says. The policy shows up
  // in the answer as missing rows, not as an error.
  for (const auto& c : allowed) EXPECT_EQ(dp.rows(c.sql, c.token), filter(src, c.keep, c.cols)) << c.sql;

  // Columns outside the grant, however they are named or used.
  for (const std::string sql :
       {"SELECT name", "SELECT id, note", "SELECT c1", "SELECT 3", "SELECT id WHERE name = 'ann'",
        "SELECT id WHERE note >= 'a'"}) {
    // Using a hidden column in WHERE must be refused even when just id is selected, because the
    // ids that came back would tell the caller whose name is 'ann'.
    auto [status, body] = dp.query(sql, "analyst");
    EXPECT_EQ(status, 403) << sql << " -> " << dp.last_body();
    EXPECT_TRUE(body.contains("error")) << dp.last_body();
    EXPECT_FALSE(body.contains("rows")) << dp.last_body();
  }
}

TEST_F(VaultTest, GrantsThatAreNotValidReadNothing) {
  DataPlane dp(dir_, container_, cp_.url());
  struct Case {
    std::optional<std::string> token;
    int status;
  };
  // 401 means the caller has no valid grant: no token, an unknown one, or one expired or inactive.
  // 503 means the control plane gave no usable answer, through a malformed policy or a status of
  // 500.
  const Case cases[] = {
      {std::nullopt, 401}, {"unknown", 401},   {"expired", 401}, {"revoked", 401},
      {"broken", 503},     {"cp-fails", 503}, {"", 401},
  };
  for (const auto& c : cases) {
    auto [status, body] = dp.query("SELECT *", c.token);
    EXPECT_EQ(status, c.status) << c.token.value_or("(none)") << " -> " << dp.last_body();
    EXPECT_FALSE(body.contains("rows")) << dp.last_body();
  }
  // A stalled control plane is given up on (1 s here) rather than waited for.
  const auto t0 = std::chrono::steady_clock::now();
  // If the data plane did wait, it would get a 401 after three seconds, so the 503 and the time
  // limit together show that the timeout fired.
  auto [status, body] = dp.query("SELECT *", "slow-token");
  EXPECT_EQ(status, 503) << dp.last_body();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // The token went to the control plane, never into the output or an answer.
  bool sent = false;
  // Shows that a token really reached the control plane; otherwise the search below could pass
  // just because none was ever used.
  for (const auto& h : cp_.seen()) sent |= h == "Bearer revoked";
  EXPECT_TRUE(sent);
  const std::string out = dp.output();
  // The search is for bare words, so a log message that merely says "expired" or "unknown" would
  // fail here too.
  for (const char* t : {"unknown", "expired", "revoked", "slow-token", "cp-fails"}) {
    EXPECT_EQ(out.find(t), std::string::npos) << out;
  }
  EXPECT_EQ(dp.interrupt(), 0);
}

TEST_F(VaultTest, ControlPlaneDown) {
  // Nothing is expected to listen on this port. The fixture's own control plane would have granted
  // "all", so a 503 shows the data plane relied on the URL it was given.
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_port());
  DataPlane dp(dir_, container_, closed);
  auto [status, body] = dp.query("SELECT *", "all");
  EXPECT_EQ(status, 503) << dp.last_body();
  EXPECT_FALSE(body.contains("rows"));
}

TEST_F(VaultTest, MalformedStatementsAndBodies) {
  DataPlane dp(dir_, container_, cp_.url());
  // The token allows everything, so a 400 can only be about the statement. An unknown column
  // counts as malformed, unlike a column outside the grant, which gets 403.
  for (const std::string sql : {"", "DELETE FROM t", "SELECT id WHERE score", "SELECT id WHERE score ~ 3",
                                "SELECT id WHERE score >= 3 OR id = 1", "SELECT nosuch", "SELECT id;"}) {
    auto [status, body] = dp.query(sql, "all");
    EXPECT_EQ(status, 400) << "'" << sql << "' -> " << dp.last_body();
    EXPECT_TRUE(body.contains("error")) << dp.last_body();
  }
  // The statement is well formed but 100,021 bytes long, so it is the size that is refused.
  auto [status, body] = dp.query("SELECT * WHERE id >= " + std::string(100000, '1'), "all");
  EXPECT_EQ(status, 413) << dp.last_body();
  // Still serving after all of it; an interrupt ends it with status 0.
  EXPECT_EQ(dp.rows("SELECT id WHERE id = 5", "all"), (std::vector<Row>{{"5"}}));
  EXPECT_EQ(dp.interrupt(), 0);
  // Read after interrupt() has waited for the process to exit, so its last line is already in the
  // file.
  EXPECT_NE(dp.output().find("qv7 vault: stopped"), std::string::npos) << dp.output();
}

TEST_F(VaultTest, CommandLine) {
  spit(dir_ / "plain.csv", "a,b\n1,2\n");
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out_starts, err_has;
  };
  const std::vector<Case> cases = {
      {{"vault"}, 1, "usage: qv7 vault", ""},
      {{"vault", "-h"}, 0, "usage: qv7 vault", ""},
      {{"vault", "serve", "-h"}, 0, "usage: qv7 vault serve", ""},
      {{"vault", "frob"}, 2, "", "invalid choice: 'frob'"},
      {{"vault", "serve"}, 2, "", "the following arguments are required: container"},
      {{"vault", "serve", "t.qv7", "--port", "eighty"}, 2, "", "argument --port"},
      {{"vault", "serve", "t.qv7", "--port"}, 2, "", "expected one argument"},
      {{"vault", "serve", "t.qv7", "--bogus"}, 2, "", "unrecognized arguments: --bogus"},
      {{"vault", "serve", dir_ / "plain.csv", "--vault-url", cp_.url()}, 1,
       "error: container is not a queryable .qv7 (compress with keep_queryable=True / --optimize query)\n", ""},
      {{"vault", "serve", container_}, 1, "", "no control-plane URL"},
      {{"vault", "serve", container_, "--vault-url", "file:///etc/passwd"}, 1, "", "http:// or https://"},
  };
  for (const auto& c : cases) {
    // Sets the variable to empty, so that a URL in the developer's environment cannot satisfy the
    // case that expects "no control-plane URL".
    RunResult r = run_qv7(c.words, {"QV7_VAULT_URL="});
    EXPECT_EQ(r.status, c.status) << c.words.back() << "\n" << r.out << r.err;
    // rfind with position 0 tests for a prefix. An empty expectation matches any output, here and
    // in the stderr check, so a case fills in only what it cares about.
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
    // For an error on stdout the prefix is not enough: the message must be the entire output.
    if (c.status == 1 && c.out_starts.rfind("error:", 0) == 0) {
      EXPECT_EQ(r.out, c.out_starts);
    }
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    // Status 2 marks a command line that could not be parsed, and there the usage text must come
    // first on stderr, before the message.
    if (c.status == 2) {
      EXPECT_EQ(r.err.rfind("usage: qv7 vault", 0), 0u) << r.err;
    }
  }
}

TEST(VaultPolicy, Parse) {
  using vault::parse_policy;
  // The second argument is the current time, passed in so that expiry can be tested without a
  // clock: 200 is still ahead of 100.
  auto p = parse_policy(R"({"active":true,"columns":["a","b"],"rows":"a >= 1","expires_at":200})", 100);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p->rows, "a >= 1");
  // A policy ends at its expiry time, not after it: 100 against 100 is already expired. Expired
  // and inactive policies give an empty result, not an exception.
  EXPECT_FALSE(parse_policy(R"({"active":true,"columns":"*","expires_at":100})", 100));
  EXPECT_FALSE(parse_policy(R"({"active":false})", 100));
  // These throw because they cannot be understood: "active" or "columns" missing, a column string
  // other than "*", or a row filter that does not parse. The filter is thus checked with the
  // policy, before any query uses it.
  for (const char* bad : {"", "[]", R"({"columns":"*"})", R"({"active":true})", R"({"active":true,"columns":"a"})",
                          R"({"active":true,"columns":[1]})", R"({"active":true,"columns":"*","rows":"a ~ 1"})",
                          R"({"active":true,"columns":"*","expires_at":"soon"})"})
    EXPECT_THROW(parse_policy(bad, 0), Error) << bad;
}

}  // namespace
}  // namespace qv7::test
