// The remote reader against a real nginx on loopback serving containers
// written by the qv7 program, and against small servers of the tests' own
// that misbehave on purpose.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "loopback_server.h"
#include "qv7/common/errors.h"
#include "qv7/container/constants.h"
#include "qv7/container/ops_http.h"
#include "qv7/container/streamset.h"
#include "qv7/core/varint.h"
#include "qv7/qjson/queryable_json.h"
#include "qv7/reader/range_reader.h"
#include "qv7/remote/remote_qv7.h"
#include "test_util.h"

namespace qv7::remote {
namespace {

using qtabular::PredSpec;
using qtabular::PredValue;
using test::LoopbackServer;
using Rows = std::vector<std::vector<std::string>>;

// Returns the first of the three usual paths that is executable. An empty string means nginx is
// not installed, which the nginx fixture turns into skipped tests instead of failures.
std::string nginx_binary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

using qv7::test::free_port;

// A probe only: the connection is closed again at once and no request is sent. The Nginx
// constructor polls with it to learn when the server has begun to listen.
bool can_connect(int port) {
  const int fd = qv7::test::connect_tcp(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// nginx in the foreground with a configuration and directories of its own,
// serving dir/www; its access log records the headers the tests check.
class Nginx {
 public:
  // Starts the server and returns once it accepts connections, or with pid_ still 0 after five
  // failed attempts; it does not throw for that, so callers must ask running(). The certificate is
  // made first because config() adds the https listener only when tls_ is set.
  explicit Nginx(const std::string& dir) : dir_(dir) {
    ::mkdir((dir + "/www").c_str(), 0755);
    ::mkdir((dir + "/tmp").c_str(), 0755);
    // A self-signed certificate for the https listener.
    tls_ = ::access("/usr/bin/openssl", X_OK) == 0 &&
           test::run("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem",
                                          "-out", dir + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1"})
                   .status == 0;
    // free_port() can only name a port that is free at the moment of asking, and another process
    // may take it before nginx binds it. A failed start is therefore repeated with two new ports
    // and a rewritten configuration.
    for (int attempt = 0; attempt < 5 && !pid_; ++attempt) {
      port_ = free_port();
      tls_port_ = free_port();
      // config() reads port_, tls_port_ and tls_, so the file has to be written after all three
      // are set and again for each attempt.
      test::spit(dir + "/nginx.conf", config());
      int pid = test::spawn(nginx_binary(), {"-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"}, {});
      // 500 polls with 10 ms between them give each attempt about 5 s to come up.
      for (int i = 0; i < 500; ++i) {
        int st = 0;
        // With WNOHANG, waitpid returns the pid only if the child has already exited, and 0 while
        // it still runs, so the check does not block the polling.
        if (waitpid(pid, &st, WNOHANG) == pid) break;  // did not start (port taken?)
        // Only the plain http port is probed. pid_ is set here and nowhere else, so a non-zero
        // pid_ means a server that has accepted a connection.
        if (can_connect(port_)) {
          pid_ = pid;
          break;
        }
        usleep(10000);
      }
      if (!pid_) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  ~Nginx() {
    // The configuration turns off both daemon mode and the master process, so the spawned pid is
    // the one nginx process and the signal reaches the server itself.
    if (pid_) {
      ::kill(pid_, SIGTERM);
      test::wait_for(pid_, 10);
    }
  }
  bool running() const { return pid_ != 0; }
  std::string www(const std::string& name) const { return dir_ + "/www/" + name; }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  // The https listener, when a certificate could be made.
  std::optional<std::string> tls_url(const std::string& name) const {
    // Without a certificate config() leaves out the https server block too, so tls_port_ then has
    // no listener behind it.
    if (!tls_) return std::nullopt;
    return "https://127.0.0.1:" + std::to_string(tls_port_) + "/" + name;
  }
  // Access-log lines that carry `trace` in their X-Trace header. nginx logs
  // a request only after its reply has gone out, so a client can see the
  // reply before the line is written: wait up to 5 s for `at_least` lines.
  std::vector<std::string> log_lines(const std::string& trace, size_t at_least = 0) const {
    // Every round reads the whole log again. With the default at_least of 0 the first round
    // returns. At the deadline the lines found so far are returned, possibly too few, so callers
    // assert the size before they look at the lines.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      // Starts empty in each round because the log is read from its beginning again; kept across
      // rounds, the same line would be counted more than once.
      std::vector<std::string> out;
      // The closing bracket in the search text makes the match exact, so one trace name that is
      // the beginning of another does not pick up the other's lines.
      std::istringstream in(test::slurp(dir_ + "/access.log"));
      for (std::string line; std::getline(in, line);)
        if (line.find("trace=[" + trace + "]") != std::string::npos) out.push_back(line);
      if (out.size() >= at_least || std::chrono::steady_clock::now() >= deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string config() const {
    const std::string d = dir_;
    // All temporary paths point into the test's own directory, so nginx needs no write access to
    // its built-in ones. In the probe log format a header that the request did not carry shows up
    // as "-", which the credential test relies on. The /moved.qv7 location redirects within the
    // same server, so the origin stays the same.
    return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
           "/error.log warn;\nevents { worker_connections 256; }\nhttp {\n  default_type application/octet-stream;\n"
           "  log_format probe '$request_uri auth=[$http_authorization] trace=[$http_x_trace] range=[$http_range] "
           "$status';\n  access_log " + d + "/access.log probe;\n  client_body_temp_path " + d +
           "/tmp/body;\n  proxy_temp_path " + d + "/tmp/proxy;\n  fastcgi_temp_path " + d +
           "/tmp/fastcgi;\n  uwsgi_temp_path " + d + "/tmp/uwsgi;\n  scgi_temp_path " + d +
           "/tmp/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + d +
           "/www;\n    location = /moved.qv7 { return 302 /table.qv7; }\n  }\n" +
           (tls_ ? "  server {\n    listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl;\n    ssl_certificate " + d +
                       "/cert.pem;\n    ssl_certificate_key " + d + "/key.pem;\n    root " + d + "/www;\n  }\n"
                 : std::string()) +
           "}\n";
  }

  std::string dir_;
  int port_ = 0, tls_port_ = 0;
  bool tls_ = false;
  // 0 until a server is up; the destructor then has nothing to stop.
  int pid_ = 0;
};

// make_table() picks with rng() % 10, so the array must keep ten entries.
const char* kCities[] = {"Oslo", "Lima", "Kyiv", "Baku", "Doha", "Riga", "Suva", "Apia", "Male", "Nuuk"};

// A table whose first column is sorted (zone maps prune ranges on it) and
// whose second is random (they cannot).
struct Table {
  // Columns in the order id, amount, city, price, code. The values are kept as text, just as they
  // were written to both files, because the readers' rows are compared as text.
  std::vector<std::vector<std::string>> cells;  // rows after the header
  std::string csv, ndjson;
};

// The same n and seed give the same table on each run. The id is three times the row index, so row
// 10 has id 30 and an id range [30, 60] matches the 11 rows 10 to 20; several tests count on that
// figure.
Table make_table(size_t n, uint32_t seed) {
  Table t;
  std::mt19937 rng(seed);
  t.csv = "id,amount,city,price,code\n";
  for (size_t i = 0; i < n; ++i) {
    // The fraction of the price is 10 to 99 and so has two digits. It may end in zero, and a price
    // such as 12.50 must then come back with that zero, since cells are compared as text.
    std::vector<std::string> row = {std::to_string(i * 3), std::to_string(rng() % 100000), kCities[rng() % 10],
                                    std::to_string(rng() % 1000) + "." + std::to_string(10 + rng() % 90)};
    char code[16];
    // One letter, eight hex digits and the terminating zero take 10 of the 16 bytes. The cast
    // makes the argument match %x where the generator's result type is wider than unsigned.
    std::snprintf(code, sizeof code, "k%08x", unsigned(rng()));
    row.push_back(code);
    t.csv += row[0] + "," + row[1] + "," + row[2] + "," + row[3] + "," + row[4] + "\n";
    // Holds the same values as the CSV row, with id, amount and price as bare JSON numbers and
    // city and code as strings. brute_force() can therefore serve both formats by adding quotes to
    // columns 2 and 4.
    t.ndjson += "{\"id\": " + row[0] + ", \"amount\": " + row[1] + ", \"city\": \"" + row[2] + "\", \"price\": " +
                row[3] + ", \"code\": \"" + row[4] + "\"}\n";
    t.cells.push_back(std::move(row));
  }
  return t;
}

// Container of `input` written by the qv7 program.
std::string compress_with_qv7(const std::string& codec, const std::string& input, const std::string& out,
                              const std::vector<std::string>& extra) {
  // Row groups of 200 fix the group count that the schema checks expect: 8000 rows and the header
  // line make 8001, hence 40 full groups and one with a single row, 41 in all.
  std::vector<std::string> args = {"compress", codec, input, out, "--keep-queryable", "--row-group", "200"};
  args.insert(args.end(), extra.begin(), extra.end());
  test::RunResult r = test::run_qv7(args);
  // EXPECT and not ASSERT, because gtest's fatal assertions can be used only in functions that
  // return void.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return test::slurp(out);
}

// The same query answered from the whole container in memory.
qtabular::QueryResult local_query(const std::string& container, const Predicates* p,
                                  const std::optional<std::vector<int64_t>>& proj) {
  StreamMap streams = unpack(container, 5);
  // The byte after the four magic bytes is the codec: 8 is read as qjson here and anything else as
  // qcolumnar, whose containers carry 7.
  if (uint8_t(container[4]) == 8) return qjson::QueryableJSON().query(streams, p, proj);
  return qtabular::QueryableColumnar().query(streams, p, proj);
}

// Both bounds are inclusive. An absent proj means all columns in file order; a present one gives
// the columns in its own order, and an empty one gives a row without cells for each match.
struct Query {
  int64_t col;
  int64_t lo, hi;
  std::optional<std::vector<int64_t>> proj;
};

// Rows of `t` whose integer column `q.col` lies in [lo, hi], projected; a
// qjson row leads with nothing, a qcolumnar one with the header row (which
// no integer range matches).
Rows brute_force(const Table& t, const Query& q, bool json) {
  Rows out;
  for (const auto& row : t.cells) {
    // Only columns 0 and 1 can be asked for: std::stoll would throw on a city or a code and would
    // cut a price at its point.
    int64_t v = std::stoll(row[size_t(q.col)]);
    if (v < q.lo || v > q.hi) continue;
    std::vector<std::string> r;
    // The qjson reader gives a string cell back with its JSON quotes, so the two text columns,
    // city and code, get them here as well.
    auto cell = [&](size_t c) { return json && (c == 2 || c == 4) ? "\"" + row[c] + "\"" : row[c]; };
    if (q.proj)
      for (int64_t c : *q.proj) r.push_back(cell(size_t(c)));
    else
      for (size_t c = 0; c < row.size(); ++c) r.push_back(cell(c));
    out.push_back(std::move(r));
  }
  return out;
}

// Both ends are inclusive: with ids in steps of three, [30, 60] matches 30, 33 and so on up to 60,
// which is 11 rows.
Predicates range_pred(int64_t col, int64_t lo, int64_t hi) {
  Predicates p;
  p.set(col, PredSpec{PredValue::integer(lo), PredValue::integer(hi)});
  return p;
}

// Runs f and returns the message of the Error it throws, with its kind in *kind if asked for.
// Exceptions of other types pass through and fail the test. When nothing is thrown, *kind keeps
// its old value and the returned text matches none of the expected messages.
template <typename F>
std::string error_of(F&& f, std::string* kind = nullptr) {
  try {
    f();
  } catch (const Error& e) {
    if (kind) *kind = e.kind();
    return e.what();
  }
  return "(no error)";
}

class RemoteNginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves all the static pointers null, so TearDownTestSuite deletes null pointers, which does
    // nothing, and SetUp skips each test before it touches them.
    if (nginx_binary().empty()) return;
    dir_ = new test::TempDir();
    // Has to come before the compress calls below, since its constructor makes the www directory
    // into which the containers are written.
    nginx_ = new Nginx(dir_->path());
    table_ = new Table(make_table(8000, 7));
    test::spit(*dir_ / "t.csv", table_->csv);
    test::spit(*dir_ / "t.ndjson", table_->ndjson);
    // The bytes of each served container by name, so tests can compare sizes and run local queries
    // without asking the server.
    files_ = new std::map<std::string, std::string>;
    (*files_)["table.qv7"] = compress_with_qv7("qcolumnar", *dir_ / "t.csv", nginx_->www("table.qv7"), {});
    (*files_)["bloom.qv7"] =
        compress_with_qv7("qcolumnar", *dir_ / "t.csv", nginx_->www("bloom.qv7"), {"--bloom"});
    (*files_)["lines.qv7"] = compress_with_qv7("qjson", *dir_ / "t.ndjson", nginx_->www("lines.qv7"), {});
  }
  static void TearDownTestSuite() {
    // The server is stopped before its directory goes, since its configuration, log and served
    // files are in there.
    delete nginx_;
    delete dir_;
    delete table_;
    delete files_;
    nginx_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (nginx_binary().empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs nginx-light)";
    ASSERT_TRUE(nginx_->running()) << test::slurp(*dir_ / "error.log");
  }
  static std::string url(const std::string& name) { return nginx_->url(name); }
  static void serve(const std::string& name, const std::string& bytes) { test::spit(nginx_->www(name), bytes); }

  static test::TempDir* dir_;
  static Nginx* nginx_;
  static Table* table_;
  static std::map<std::string, std::string>* files_;
};
test::TempDir* RemoteNginxTest::dir_ = nullptr;
Nginx* RemoteNginxTest::nginx_ = nullptr;
Table* RemoteNginxTest::table_ = nullptr;
std::map<std::string, std::string>* RemoteNginxTest::files_ = nullptr;

// Each query is answered four ways: remotely, by filtering the generated cells, from the whole
// container in memory, and by a local reader that fetches byte ranges. The rows must agree in
// value and order, and the counters must show that the remote reader fetched just the blocks that
// the local ones read.
TEST_F(RemoteNginxTest, RandomQueriesAgreeWithLocalQueryAndBruteForce) {
  std::mt19937 rng(11);
  // 8000 rows with ids in steps of three give 24000, one step past the largest id, 23997.
  const int64_t max_id = int64_t(table_->cells.size()) * 3;
  for (const char* name : {"table.qv7", "bloom.qv7", "lines.qv7"}) {
    const std::string& bytes = files_->at(name);
    const bool json = uint8_t(bytes[4]) == 8;
    RemoteQV7 r(url(name));
    EXPECT_EQ(r._file_size, bytes.size()) << name;
    // The same file read locally by position.
    test::spit(*dir_ / ("local-" + std::string(name)), bytes);
    reader::RangeReader ranged(*dir_ / ("local-" + std::string(name)));
    for (int i = 0; i < 12; ++i) {
      Query q;
      // i % 3 settles both the column and the selectivity: id queries get 0.001 or 0.01, amount
      // queries 0.1. An id query spans about 24 or 240 values, so away from the table's end it
      // matches some 8 or 80 rows.
      q.col = i % 3 == 2 ? 1 : 0;  // amount: no pruning; id: pruning
      const double selectivity = std::vector<double>{0.001, 0.01, 0.1}[size_t(i) % 3];
      const int64_t span = q.col == 0 ? int64_t(double(max_id) * selectivity) : int64_t(100000 * selectivity);
      q.lo = int64_t(rng() % uint32_t(q.col == 0 ? max_id : 100000));
      // May lie beyond the largest value; the range then simply matches fewer rows.
      q.hi = q.lo + span;
      // Column 2 before column 0 checks that the projection's order is kept and not replaced by
      // file order.
      if (i % 4 == 1) q.proj = std::vector<int64_t>{2, 0};
      // An empty projection is not the same as none: each match must still give one row, with no
      // cells in it.
      if (i % 4 == 3) q.proj = std::vector<int64_t>{};
      Predicates p = range_pred(q.col, q.lo, q.hi);
      RemoteResult got = r.query(&p, q.proj);
      const std::string what = std::string(name) + " query " + std::to_string(i);
      EXPECT_EQ(got.rows, brute_force(*table_, q, json)) << what;
      qtabular::QueryResult local = local_query(bytes, &p, q.proj);
      EXPECT_EQ(got.rows, local.rows) << what;
      // The same predicate and projection again, in the column reference types that
      // RangeReader::scan takes.
      reader::RefPredicates rp{{reader::ColumnRef(q.col), p.at(q.col)}};
      std::optional<std::vector<reader::ColumnRef>> rsel;
      if (q.proj) rsel.emplace(q.proj->begin(), q.proj->end());
      const reader::RangeReader::ScanResult by_range = ranged.scan(&rp, rsel);
      EXPECT_EQ(by_range.rows, got.rows) << what;
      EXPECT_EQ(by_range.stats.blocks_read, local.stats.blocks_read) << what;
      EXPECT_EQ(by_range.stats.block_bytes_read, got.stats["http_bytes_fetched"].get<uint64_t>()) << what;
      const Json& st = got.stats;
      EXPECT_EQ(st["blocks_read"], local.stats.blocks_read) << what;
      EXPECT_EQ(st["bytes_read"], st["http_bytes_fetched"]) << what;  // blocks, nothing else
      // One range request per block, with no merging of neighbours. The figures are those of this
      // query alone; what opening the file fetched is not in them.
      EXPECT_EQ(st["http_requests"], st["blocks_read"]) << what;
      EXPECT_EQ(st["total_block_bytes"], 0) << what;
      EXPECT_EQ(st["file_bytes"], bytes.size()) << what;
      // Narrow ranges on the sorted column must be pruned to less than a tenth of the file. The
      // random amount column gives no such promise, so it is left out.
      if (q.col == 0 && selectivity <= 0.01) {
        EXPECT_LT(st["http_bytes_fetched"].get<uint64_t>() * 10, bytes.size()) << what;
      }
    }
    // A query that needs no block costs nothing.
    Predicates none = range_pred(0, -10, -1);
    // No id is negative, so the zone maps rule out all row groups and the query is answered from
    // what was fetched at opening.
    RemoteResult empty = r.query(&none);
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_EQ(empty.stats["http_requests"], 0);
    EXPECT_EQ(empty.stats["http_bytes_fetched"], 0);
  }
}

// A line break inside a quoted field must not be taken for the end of a row. The three readers are
// compared with rows computed from the index, whose note cells keep their quotes and doubled
// quotes as written in the CSV.
TEST_F(RemoteNginxTest, CellsWithLineBreaksAgreeWithTheLocalReaders) {
  // Quoted fields holding commas, quotes and CR LF / LF line breaks.
  const char* notes[] = {"\"two\nlines\"", "\"crlf\r\nbreak\"", "\"a,b\"", "\"say \"\"hi\"\"\"", "plain", "\"\nx\""};
  std::string csv = "id,note,amount\n";
  for (int i = 0; i < 1000; ++i)
    csv += std::to_string(i) + "," + notes[i % 6] + "," + std::to_string(i * 37 % 1000) + "\n";
  test::spit(*dir_ / "notes.csv", csv);
  const std::string bytes = compress_with_qv7("qcolumnar", *dir_ / "notes.csv", nginx_->www("notes.qv7"), {"--quoted"});
  test::spit(*dir_ / "local-notes.qv7", bytes);
  RemoteQV7 r(url("notes.qv7"));
  reader::RangeReader ranged(*dir_ / "local-notes.qv7");
  // The whole table, a stretch that begins and ends inside row groups, and a range that runs past
  // the last id; the expected rows stop at 999 for that one.
  for (const auto& [lo, hi] : std::vector<std::pair<int64_t, int64_t>>{{0, 999}, {150, 420}, {990, 2000}}) {
    Predicates p = range_pred(0, lo, hi);
    Rows want;
    for (int64_t i = lo; i <= std::min<int64_t>(hi, 999); ++i)
      want.push_back({std::to_string(i), notes[i % 6], std::to_string(i * 37 % 1000)});
    const RemoteResult got = r.query(&p);
    EXPECT_EQ(got.rows, want) << lo;
    EXPECT_EQ(local_query(bytes, &p, std::nullopt).rows, want) << lo;
    reader::RefPredicates rp{{reader::ColumnRef(int64_t{0}), p.at(0)}};
    EXPECT_EQ(ranged.scan(&rp).rows, want) << lo;
  }
  Predicates e;
  // The predicate's text has no quotes while the stored field has them, so the comparison must be
  // on the unquoted value with its CR LF intact. The note recurs at ids 1, 7, 13 and so on up to
  // 997, which is 167 rows, the second being 7.
  e.set(1, PredSpec{PredValue::text("="), PredValue::text("crlf\r\nbreak")});
  const RemoteResult got = r.query(&e, std::vector<int64_t>{0});
  ASSERT_EQ(got.rows.size(), 167u);
  EXPECT_EQ(got.rows[1], std::vector<std::string>{"7"});
}

TEST_F(RemoteNginxTest, OpeningFetchesOnlyTheHeader) {
  // The small streams end within the first request: one request.
  RemoteQV7 plain(url("table.qv7"));
  EXPECT_EQ(plain.http_requests, 1u);
  EXPECT_EQ(plain.http_bytes, HEADER_CHUNK);
  EXPECT_FALSE(plain._streams().contains("blocks"));
  Json schema = plain.schema();
  // rows is 8001 because the CSV header line is stored as a row too.
  EXPECT_EQ(schema.dump(), "{\"rows\":8001,\"structured\":8001,\"columns\":5,\"row_groups\":41,\"row_group\":200}");

  // "bloom" comes after "blocks": one more request, from the end of the
  // payload; the payload is jumped over.
  const std::string& bloom_bytes = files_->at("bloom.qv7");
  // The length of the blocks stream as it stands in the container, used below to tell where the
  // payload ends in the file.
  const uint64_t payload = unpack(bloom_bytes, 5).at("blocks").size();
  Headers trace;
  trace.set("X-Trace", "bloom-open");
  RemoteQV7 bloom(url("bloom.qv7"), trace, 4096);
  EXPECT_TRUE(bloom._streams().contains("bloom"));
  EXPECT_LE(bloom.http_requests, 3u);  // the first chunk, then the entry after the payload
  EXPECT_LT(bloom.http_bytes * 4, payload);
  // Waits for as many log lines as the reader says it sent. The equality that follows then checks
  // the reader's own count against what the server saw.
  const std::vector<std::string> opened = nginx_->log_lines("bloom-open", bloom.http_requests);
  ASSERT_EQ(opened.size(), bloom.http_requests);
  // Past the first chunk, no request reaches into the payload.
  for (const auto& l : opened) {
    // The search text is 13 characters long, hence at + 13 for the first number. std::stoull stops
    // at the dash, and the next dash after at is the one inside the range.
    size_t at = l.find("range=[bytes=");
    ASSERT_NE(at, std::string::npos) << l;
    const uint64_t first = std::stoull(l.substr(at + 13)), last = std::stoull(l.substr(l.find('-', at) + 1));
    if (first > 0) {
      // A request must end before the payload or begin at or after its end. The request from 0 is
      // exempt, since a fixed-size first chunk may run into the payload.
      EXPECT_TRUE(last < bloom._blocks_abs() || first >= bloom._blocks_abs() + payload) << l;
    }
    EXPECT_NE(l.find(" 206"), std::string::npos) << l;
  }

  // An object smaller than the first request: one short reply, whole.
  RemoteQV7 small(url("table.qv7"), std::nullopt, 1 << 20);
  EXPECT_EQ(small.http_requests, 1u);
  EXPECT_EQ(small.http_bytes, files_->at("table.qv7").size());

  // A tiny chunk: the header grows request by request, to the same result.
  RemoteQV7 tiny(url("bloom.qv7"), std::nullopt, 16);
  EXPECT_GT(tiny.http_requests, 4u);
  EXPECT_LT(tiny.http_bytes * 4, payload);
  EXPECT_EQ(tiny._streams().size(), bloom._streams().size());
  Predicates p;
  // City values are spread over the whole table, about one row in ten, so this compares the two
  // readers on a query with many matches.
  p.set(2, PredSpec{PredValue::text("="), PredValue::text("Lima")});
  RemoteResult a = tiny.query(&p, std::vector<int64_t>{0});
  RemoteResult b = bloom.query(&p, std::vector<int64_t>{0});
  EXPECT_EQ(a.rows, b.rows);
  size_t lima = 0;
  for (const auto& row : table_->cells) lima += row[2] == "Lima";
  EXPECT_EQ(a.rows.size(), lima);
  // A point lookup on a high-cardinality text column: the filters rule out
  // nearly every row group.
  Predicates point;
  // Row 4321 has id 4321 * 3 = 12963, the value expected below.
  point.set(4, PredSpec{PredValue::text("="), PredValue::text(table_->cells[4321][4])});
  RemoteResult hit = bloom.query(&point, std::vector<int64_t>{0, 4});
  ASSERT_EQ(hit.rows.size(), 1u);
  EXPECT_EQ(hit.rows[0][0], "12963");
  // A Bloom filter may let through a group that lacks the value but does not miss one that has it,
  // so a few groups besides the right one are allowed out of 41.
  EXPECT_LE(hit.stats["groups_scanned"].get<int>(), 5);
}

std::string varint(uint64_t v) { return qv7::core::encode_varint(v); }

TEST_F(RemoteNginxTest, BadObjectsFailCleanly) {
  const std::string& good = files_->at("table.qv7");
  StreamMap real = unpack(good, 5);
  // Builds a container by hand as magic, codec byte 7, the packed streams and INTEG_LEN trailing
  // bytes, so single streams can be left out or added while the rest stays well formed.
  auto container = [](const StreamMap& m) {
    return std::string(MAGIC) + "\x07" + pack(m, 6, B_XZ, {"blocks"}).body + std::string(INTEG_LEN, '\0');
  };
  StreamMap no_meta = real;
  no_meta.erase("meta");
  StreamMap no_blocks = real;
  no_blocks.erase("blocks");
  StreamMap bad_stream = real;
  StreamMap many;
  // 61 fillers and the three required streams make 64, the most that is accepted; too_many adds
  // one for 65.
  for (int i = 0; i < 61; ++i) many.set("s" + std::to_string(i), "x");
  for (const char* n : {"meta", "index", "blocks"}) many.set(n, real.at(n));
  StreamMap too_many = many;
  too_many.set("one-more", "");

  const std::string u = url("bad.qv7");
  // kind and message are compared whole. The magic and codec are checked first, and those messages
  // name the URL. A file that ends right after the magic has no codec byte and gives IndexError,
  // one cut inside its entries is a truncated container, and a declared length of 2^40 bytes is
  // refused by comparison with the object's size.
  struct Case {
    std::string bytes;
    std::string kind, message;
  } cases[] = {
      {"id,amount\n1,2\n", "QV7Error", u + ": not an QV-7 file"},
      {"QV7", "QV7Error", u + ": not an QV-7 file"},
      {std::string(MAGIC), "IndexError", "index out of range"},
      {std::string(MAGIC) + "\x0b" + good.substr(5), "QV7Error", u + ": codec 11 is not queryable (qcolumnar/qjson only)"},
      {std::string(MAGIC) + "\x07" + varint(65) + std::string(100, 'x'), "QV7Error", "bad stream count"},
      {container(too_many), "QV7Error", "bad stream count"},
      {good.substr(0, 40), "QV7Error", "truncated container"},
      {good.substr(0, 7), "QV7Error", "truncated container"},
      {container(no_meta), "QV7Error", "not a queryable container (missing meta/index/blocks)"},
      {container(no_blocks), "QV7Error", "not a queryable container (missing meta/index/blocks)"},
      {std::string(MAGIC) + "\x07" + varint(0), "QV7Error", "not a queryable container (missing meta/index/blocks)"},
      // A stream that claims more bytes than the object holds is not fetched.
      {std::string(MAGIC) + "\x07" + varint(1) + varint(4) + "meta" + std::string(1, '\0') + varint(uint64_t(1) << 40) +
           "abc",
       "QV7Error", "truncated container"},
      {std::string(MAGIC) + "\x07" + varint(1) + varint(4) + "meta" + std::string(1, '\0') + varint(3) + "abc" +
           std::string(INTEG_LEN, '\0'),
       "QV7Error", "corrupt backend stream (LZMAError)"},
  };
  for (const auto& c : cases) {
    // Overwrites the same served file for each case; the reader is made anew each time, so nothing
    // is carried over from the case before.
    serve("bad.qv7", c.bytes);
    std::string kind;
    EXPECT_EQ(error_of([&] { RemoteQV7 r(u); }, &kind), c.message) << repr_bytes(c.bytes.substr(0, 16));
    EXPECT_EQ(kind, c.kind) << c.message;
  }
  // 64 entries are accepted.
  serve("bad.qv7", container(many));
  RemoteQV7 r(u);
  // One fewer than the 64 packed, because the blocks stream is not loaded at opening.
  EXPECT_EQ(r._streams().size(), 63u);
  // A missing object is the HTTP client's error.
  std::string kind;
  EXPECT_EQ(error_of([&] { RemoteQV7 x(url("missing.qv7")); }, &kind), "HTTP Error 404: Not Found");
  EXPECT_EQ(kind, "HTTPError");
}

TEST_F(RemoteNginxTest, CredentialHeadersStayWithTheirOrigin) {
  Headers h;
  h.set("Authorization", "Bearer s3cret");
  h.set("X-Trace", "same-origin");
  h.set("range", "bytes=0-0");  // gives way to the reader's own
  {
    RemoteQV7 r(url("moved.qv7"), h);  // nginx redirects to /table.qv7
    Predicates p = range_pred(0, 30, 60);
    EXPECT_EQ(r.query(&p).rows.size(), 11u);
  }
  std::vector<std::string> lines = nginx_->log_lines("same-origin", 4);
  // Without this check an empty log would let the loop below pass having tested nothing.
  ASSERT_GE(lines.size(), 4u);
  for (const auto& l : lines) {
    EXPECT_NE(l.find("auth=[Bearer s3cret]"), std::string::npos) << l;
    // The closing bracket matters: a proper range such as bytes=0-65535 also begins with these
    // characters, and only the caller's own value ends there.
    EXPECT_EQ(l.find("bytes=0-0]"), std::string::npos) << l;
  }

  // Another origin (here: another port) gets the other headers only.
  LoopbackServer other;
  const std::string target = url("table.qv7");
  other.on("/t.qv7", [&](int fd, const std::string&) {
    LoopbackServer::send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n");
  });
  h.set("X-Trace", "cross-origin");
  h.set("Cookie", "session=s3cret");
  {
    RemoteQV7 r(other.url("/t.qv7"), h);
    Predicates p = range_pred(0, 30, 60);
    EXPECT_EQ(r.query(&p).rows.size(), 11u);
  }
  for (const auto& req : other.requests()) {
    EXPECT_NE(req.find("Authorization: Bearer s3cret"), std::string::npos);
    EXPECT_NE(req.find("Cookie: session=s3cret"), std::string::npos);
  }
  // These lines are found by their X-Trace value, so their presence also shows that an ordinary
  // header does follow the redirect to the other origin.
  lines = nginx_->log_lines("cross-origin", 2);
  ASSERT_GE(lines.size(), 2u);
  // nginx logs "-" for a header that did not arrive, so this tells a dropped Authorization header
  // from one sent with some other value.
  for (const auto& l : lines) EXPECT_NE(l.find("auth=[-]"), std::string::npos) << l;

  // HTTPS peers are checked against the system's CA store: a self-signed
  // server is refused.
  if (::access("/usr/bin/openssl", X_OK) == 0) {
    // If openssl is there, the certificate must have been made; otherwise the block below would be
    // passed over without a word.
    EXPECT_TRUE(nginx_->tls_url("table.qv7"));
  }
  if (auto tls = nginx_->tls_url("table.qv7")) {
    std::string kind;
    const std::string what = error_of([&] { RemoteQV7 r(*tls, h); }, &kind);
    EXPECT_EQ(kind, "URLError") << what;
    EXPECT_NE(what.find("certificate"), std::string::npos) << what;
  }

  // Header texts that would split the request are refused before sending.
  Headers bad;
  // The CR LF would end this header and start a second one. The error names the header but does
  // not repeat its value.
  bad.set("X-Evil", "a\r\nHost: elsewhere");
  EXPECT_EQ(error_of([&] { RemoteQV7 r(target, bad); }), "invalid value of HTTP header b'X-Evil'");
}

// The qv7remote program: its report, its statuses.
TEST_F(RemoteNginxTest, CommandLine) {
  // Runs the built program as a child process and compares its output and exit status: 2 with the
  // usage text when there are no arguments, 1 for an error, 0 otherwise.
  const std::string exe = std::string(QV7_BIN_DIR) + "/qv7remote";
  const std::string size = grouped(int64_t(files_->at("table.qv7").size()));
  test::RunResult none = test::run(exe, {});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out.rfind("qv7remote -- query a queryable .qv7 container", 0), 0u) << none.out;

  test::RunResult r = test::run(exe, {url("table.qv7"), "{\"0\": [30, 60]}", "ignored"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The schema line, ten rows and the summary. Eleven rows match, so this also shows that the
  // program prints at most ten here while its summary counts all of them.
  ASSERT_EQ(lines.size(), 12u) << r.out;
  EXPECT_EQ(lines[0],
            "schema: {'rows': 8001, 'structured': 8001, 'columns': 5, 'row_groups': 41, 'row_group': 200}");
  const auto& c = table_->cells[10];
  EXPECT_EQ(lines[1], "('30', '" + c[1] + "', '" + c[2] + "', '" + c[3] + "', '" + c[4] + "')");
  // A second reader runs the same query to supply the expected byte and request counts, so the
  // test does not fix figures that depend on compression.
  RemoteQV7 probe(url("table.qv7"));
  Predicates p = range_pred(0, 30, 60);
  const Json st = probe.query(&p).stats;
  EXPECT_EQ(lines[11], "... 11 matched; fetched " + grouped(st["http_bytes_fetched"].get<int64_t>()) + " B over " +
                           std::to_string(st["http_requests"].get<int>()) + " range-GETs (file: " + size + " B)");

  // All five count as no predicate and select the whole table; 8001 includes the stored header
  // row.
  for (const char* all : {"{}", "null", "0", "[]", "\"\""}) {
    test::RunResult a = test::run(exe, {url("table.qv7"), all});
    EXPECT_EQ(a.status, 0) << all << a.err;
    EXPECT_NE(a.out.find("\n... 8001 matched; fetched "), std::string::npos) << all;
  }
  // err is only the beginning that stderr must have. Stdout must stay empty, even for column 9,
  // which the five-column table lacks: the schema line is not printed ahead of a query that fails.
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{url("table.qv7"), "{"}, "ValueError: predicates are not JSON"},
      {{url("table.qv7"), "{\"x\": [1, 2]}"}, "ValueError: invalid literal for int() with base 10: 'x'"},
      {{url("table.qv7"), "{\"0\": 5}"}, "ValueError: predicate of column 0 is not an array"},
      {{url("table.qv7"), "[1]"}, "ValueError: predicates must be a JSON object"},
      {{url("table.qv7"), "{\"9\": [1, 2]}"}, "IndexError"},
      {{url("missing.qv7")}, "HTTPError: HTTP Error 404: Not Found"},
      {{"file:///etc/passwd"}, "URLError: unknown url type: file:///etc/passwd"},
  };
  for (const auto& b : bad) {
    test::RunResult e = test::run(exe, b.args);
    EXPECT_EQ(e.status, 1) << b.err;
    EXPECT_EQ(e.err.rfind(b.err, 0), 0u) << e.err;
    EXPECT_EQ(e.out, "");
  }
}

// ---- Servers that misbehave ------------------------------------------------

std::pair<uint64_t, uint64_t> asked_range(const std::string& req) {
  size_t at = req.find("Range: bytes=");
  // No Range header means the whole object; the caller cuts the upper end to the object's size.
  if (at == std::string::npos) return {0, UINT64_MAX};
  // The length of "Range: bytes=".
  at += 13;
  size_t dash = req.find('-', at);
  return {std::stoull(req.substr(at, dash - at)), std::stoull(req.substr(dash + 1))};
}

// Serves `object` by ranges, misbehaving as `mode` says for every request
// that does not start at 0 (block reads) or for all of them (`at_open`).
void serve_object(LoopbackServer& s, const std::string& object, const std::string& mode, bool at_open) {
  // The handler runs later, once requests arrive, and holds the server and the object by
  // reference, so both must outlive its use; mode and at_open are copied.
  s.on("/o.qv7", [&s, &object, mode, at_open](int fd, const std::string& req) {
    auto [first, last] = asked_range(req);
    // Range ends are inclusive, and one past the object is cut to its last byte, as a proper
    // server does.
    last = std::min<uint64_t>(last, object.size() - 1);
    std::string body = object.substr(first, last - first + 1);
    std::string total = "/" + std::to_string(object.size());
    // A container begins with its magic, so block reads never start at 0. That tells them from the
    // opening request without the server keeping any state.
    const bool bad = at_open || first != 0;
    // Takes the range and the length separately from the body, so a reply can claim something
    // other than what it sends.
    auto range_head = [&](uint64_t a, uint64_t b, const std::string& tot, size_t len) {
      return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) +
             tot + "\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
    };
    if (bad && mode == "ignores-range") {
      LoopbackServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(object.size()) +
                                       "\r\n\r\n" + object);
    } else if (bad && mode == "wrong-range") {
      // The body is right and has the promised length; only Content-Range, shifted by one, betrays
      // the reply. At opening it therefore reads "bytes 1-", as the case table expects.
      LoopbackServer::send_all(fd, range_head(first + 1, last + 1, total, body.size()) + body);
    } else if (bad && mode == "no-content-range") {
      LoopbackServer::send_all(
          fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    } else if (bad && mode == "short-range") {
      // Fewer bytes than asked although the object goes on.
      LoopbackServer::send_all(fd, range_head(first, last - 1, total, body.size() - 1) + body.substr(1));
    } else if (bad && mode == "closes-mid-body") {
      // Content-Length promises the full body, so the early close is the only sign that bytes are
      // missing.
      LoopbackServer::send_all(fd, range_head(first, last, total, body.size()) + body.substr(0, body.size() / 2));
    } else if (bad && mode == "stalls") {
      // Sends the same half body but keeps the connection open, so it is the client's timeout that
      // must end the wait.
      LoopbackServer::send_all(fd, range_head(first, last, total, body.size()) + body.substr(0, body.size() / 2));
      s.stall(20);
    } else if (bad && mode == "redirects-to-file") {
      // The redirect must be refused for its scheme; following it would read a file of the
      // client's own machine.
      LoopbackServer::send_all(fd, "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
    } else if (mode == "unknown-total") {
      // Not tied to bad: the total is withheld in the reply to the opening request as well.
      LoopbackServer::send_all(fd, range_head(first, last, "/*", body.size()) + body);
    } else {
      LoopbackServer::send_all(fd, range_head(first, last, total, body.size()) + body);
    }
  });
}

class RemoteMisbehaviourTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    Table t = make_table(3000, 5);
    test::spit(*dir_ / "t.csv", t.csv);
    object_ = new std::string(compress_with_qv7("qcolumnar", *dir_ / "t.csv", *dir_ / "t.qv7", {}));
  }
  static void TearDownTestSuite() {
    delete object_;
    delete dir_;
  }
  // Set before a test makes its reader, so that the stalling case ends quickly; TearDown removes
  // it again because the environment is shared by all tests of the process.
  void SetUp() override { ::setenv("QV7_FETCH_TIMEOUT", "1", 1); }
  void TearDown() override { ::unsetenv("QV7_FETCH_TIMEOUT"); }
  static test::TempDir* dir_;
  static std::string* object_;
};
test::TempDir* RemoteMisbehaviourTest::dir_ = nullptr;
std::string* RemoteMisbehaviourTest::object_ = nullptr;

TEST_F(RemoteMisbehaviourTest, BadRepliesAreErrorsNeverBlocks) {
  // Were the object larger, opening might need a request that does not start at 0, and the cases
  // meant for block reads would already fail while opening.
  ASSERT_LT(object_->size(), HEADER_CHUNK);  // opening holds the whole object; later requests read blocks
  // words need only occur in the message, since the messages can hold a URL with a port that
  // differs from run to run.
  struct Case {
    const char* mode;
    bool at_open;
    const char* kind;
    const char* words;
  } cases[] = {
      {"ignores-range", true, "OSError", "answered with status 200 instead of 206"},
      {"ignores-range", false, "OSError", "answered with status 200 instead of 206"},
      {"wrong-range", false, "OSError", "answered with Content-Range 'bytes "},
      {"wrong-range", true, "OSError", "answered with Content-Range 'bytes 1-"},
      {"no-content-range", false, "OSError", "answered with Content-Range ''"},
      {"short-range", false, "OSError", "answered with Content-Range"},
      {"closes-mid-body", false, "OSError", "HTTP body"},
      {"closes-mid-body", true, "OSError", "HTTP body"},
      {"stalls", false, "OSError", "timed out"},
      {"redirects-to-file", false, "URLError", "redirect to a URL that is not http or https: file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    LoopbackServer s;
    serve_object(s, *object_, c.mode, c.at_open);
    std::string kind, what;
    std::unique_ptr<RemoteQV7> r;
    if (c.at_open) {
      what = error_of([&] { r = std::make_unique<RemoteQV7>(s.url("/o.qv7")); }, &kind);
    } else {
      // Opening must succeed in these cases; an Error thrown here is not caught and fails the
      // test.
      r = std::make_unique<RemoteQV7>(s.url("/o.qv7"));
      const uint64_t bytes = r->http_bytes, requests = r->http_requests;
      // Ids 300 to 330 are rows 100 to 110, all in one row group, so the query has to read blocks
      // and meets the bad reply.
      Predicates p = range_pred(0, 300, 330);
      what = error_of([&] { r->query(&p); }, &kind);
      EXPECT_EQ(r->http_bytes, bytes) << c.mode;  // a failed fetch counts nothing
      EXPECT_EQ(r->http_requests, requests) << c.mode;
    }
    EXPECT_EQ(kind, c.kind) << c.mode << ": " << what;
    EXPECT_NE(what.find(c.words), std::string::npos) << c.mode << ": " << what;
  }
}

TEST_F(RemoteMisbehaviourTest, UnknownObjectSize) {
  LoopbackServer s;
  serve_object(s, *object_, "unknown-total", false);
  RemoteQV7 r(s.url("/o.qv7"), std::nullopt, 1000);  // every reply is as long as asked
  // Each reply gives "*" as the total, so the size stays unset instead of becoming a guess, and
  // the statistics report it as null.
  EXPECT_EQ(r._file_size, std::nullopt);
  Predicates p = range_pred(0, 300, 330);
  RemoteResult res = r.query(&p);
  EXPECT_EQ(res.rows.size(), 11u);
  EXPECT_TRUE(res.stats["file_bytes"].is_null());
  // The order is checked as well as the names; the final count catches a missing key, which the
  // loop alone would not notice.
  const char* keys[] = {"groups_scanned", "total_groups",       "groups_skipped", "blocks_read",  "bytes_read",
                        "total_block_bytes", "matched", "http_bytes_fetched", "http_requests", "file_bytes"};
  size_t i = 0;
  for (const auto& [k, v] : res.stats.items()) EXPECT_EQ(k, keys[i++]);
  EXPECT_EQ(i, 10u);
}

TEST(RangeReplyTest, ContentRangeForms) {
  // total is absent for "*". The last position is inclusive, so 5-9/10 reaches the end of a
  // ten-byte object and 5-10/10 passes it. The twenty-digit number does not fit in 64 bits and
  // must be rejected, not wrapped.
  struct Case {
    const char* text;
    bool ok;
    uint64_t first, last;
    std::optional<uint64_t> total;
  } cases[] = {
      {"bytes 0-65535/52428800", true, 0, 65535, 52428800},
      {"bytes 1000-1000/*", true, 1000, 1000, std::nullopt},
      {" Bytes 5-9/10 ", true, 5, 9, 10},
      {"bytes 5-10/10", false, 0, 0, std::nullopt},  // ends past the object
      {"bytes 9-5/10", false, 0, 0, std::nullopt},
      {"bytes */10", false, 0, 0, std::nullopt},
      {"bytes 0-1", false, 0, 0, std::nullopt},
      {"items 0-1/2", false, 0, 0, std::nullopt},
      {"bytes 0-1/x", false, 0, 0, std::nullopt},
      {"bytes 0-99999999999999999999/*", false, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_content_range(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // For a rejected text there is nothing more to compare; the zeros in its row are only fillers.
    if (!r) continue;
    EXPECT_EQ(r->first, c.first) << c.text;
    EXPECT_EQ(r->last, c.last) << c.text;
    EXPECT_EQ(r->total, c.total) << c.text;
  }
  HttpOptions o;
  // An empty range cannot be written in the inclusive bytes=a-b form, and two bytes from the
  // largest offset would overflow. Both are refused with ValueError.
  EXPECT_THROW(fetch_range("http://127.0.0.1:9/", o, 0, 0), ValueError);
  EXPECT_THROW(fetch_range("http://127.0.0.1:9/", o, UINT64_MAX, 2), ValueError);
}

TEST(RemoteCliTest, PredicateForms) {
  // Spaces around a column number are accepted, null becomes an open bound, and true counts as an
  // integer, as it does in Python.
  auto p = parse_cli_predicates("{\"0\": [29500, null], \" 2 \": [\"=\", \"Lima\"], \"1\": [0.5, true]}");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 3u);
  const PredSpec& a = p->at(0);
  EXPECT_EQ(a[0].kind, PredValue::kInt);
  EXPECT_EQ(a[0].i.str(), "29500");
  EXPECT_EQ(a[1].kind, PredValue::kNone);
  const PredSpec& b = p->at(2);
  EXPECT_EQ(b[0].s, "=");
  EXPECT_EQ(b[1].s, "Lima");
  const PredSpec& c = p->at(1);
  EXPECT_EQ(c[0].kind, PredValue::kFloat);
  EXPECT_EQ(c[1].kind, PredValue::kInt);
  // Follows Python's tuple notation: text holding a single quote is put in double quotes, and the
  // byte e9 is read as Latin-1 and written out as the two UTF-8 bytes c3 a9.
  EXPECT_EQ(row_repr({"a", "it's", "caf\xe9"}), "('a', \"it's\", 'caf\xc3\xa9')");
  // A tuple of one element keeps its trailing comma.
  EXPECT_EQ(row_repr({"x"}), "('x',)");
  EXPECT_EQ(row_repr({}), "()");
}

}  // namespace
}  // namespace qv7::remote
