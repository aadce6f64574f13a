// The cold-tier HTTP service seen from real clients: curl for every reply
// kind, our own HTTP client reading a table by byte ranges the way a Parquet
// engine does (DuckDB then reads what was fetched), and hyparquet under
// node reading straight from the service.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "qv7/common/errors.h"
#include "qv7/container/ops_http.h"
#include "qv7/iceberg_portal/gateway.h"
#include "test_util.h"

#ifdef QV7_HAVE_PARQUET_BRIDGE
#include "qv7/parquet_bridge/bridge.h"
#endif

using qv7::iceberg::ColdTierGateway;
using qv7::iceberg::GatewayOptions;
using qv7::test::slurp;
using qv7::test::spit;
using qv7::test::TempDir;
namespace fs = std::filesystem;
namespace fx = qv7::iceberg::test;

namespace {

const char* kCurl = "/usr/bin/curl";
const char* kNode = "/usr/bin/node";

// The i / 26 term shifts each row of 26 letters by one: index 0 gives "a" and index 26 gives "b".
// The sequence repeats only after 676 letters, so within 500 bytes a range cut at the wrong offset
// shows up.
std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += char('a' + (i * 7 + i / 26) % 26);
  return s;
}

struct Reply {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request through curl; `extra` are curl options (-r, -H, -I, ...).
Reply curl(const std::string& url, const std::vector<std::string>& extra, const TempDir& tmp) {
  // --path-as-is stops curl from tidying the path, so the service sees the name as the test wrote
  // it.
  std::vector<std::string> args = {"-s", "--path-as-is", "-D", tmp / "h.txt", "-o", tmp / "b.txt"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  // Both files are reused between calls. Without their removal a failed connection would return
  // the previous reply; with it, the status stays 0.
  fs::remove(tmp / "h.txt");
  fs::remove(tmp / "b.txt");
  qv7::test::run(kCurl, args, {}, 60);
  Reply r;
  const std::string head = qv7::test::exists(tmp / "h.txt") ? slurp(tmp / "h.txt") : "";
  r.body = qv7::test::exists(tmp / "b.txt") ? slurp(tmp / "b.txt") : "";
  bool first = true;
  for (std::string line : qv7::test::lines_of(head)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (first) {
      first = false;
      // In "HTTP/1.1 206 Partial Content" the space is at index 8, the status takes 9 to 11 and
      // the reason starts at 8 + 5 = 13.
      const size_t a = line.find(' ');
      r.status = std::stoi(line.substr(a + 1, 3));
      r.reason = line.size() > a + 5 ? line.substr(a + 5) : "";
      continue;
    }
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive, so lower-casing them lets the cases look them up in one
    // spelling.
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return r;
}

// Sends `request` on a fresh connection and reads until the server closes.
std::string raw_exchange(int port, const std::string& request) {
  const int fd = qv7::test::connect_tcp(port);
  if (fd < 0) return "";
  // Five seconds without data ends the read, so a server that keeps the connection open cannot
  // hang the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  // Stops at 0, when the server closes, and at -1, on an error or a timeout.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

// Each test gets its own directory, gateway and running service, so counters start at zero and
// nothing cached carries over.
class IcebergPortalService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "curl is not installed (scripts/setup.sh)";
    root = tmp / "root";
    fs::create_directories(root + "/sub");
    spit(root + "/data.bin", pattern(500));
    spit(root + "/empty.bin", "");
    // These files exist and hold text, so a 403 for them comes from the rule on names and not from
    // a missing file.
    for (const char* n : {"sub/x.parquet", "a..b.parquet", "c:d", "a\\b", ".secret", "t.parquet.qv7",
                          "t.parquet.qv7.schema.json"})
      spit(root + "/" + n, "private");
    GatewayOptions o;
    o.cache_dir = tmp / "cache";
    gw = std::make_unique<ColdTierGateway>(root, o);
    url = gw->start();
  }
  void TearDown() override {
    // TearDown also runs when SetUp skipped before creating the gateway.
    if (gw) gw->stop();
  }

  // Declared first and so destroyed last: the gateway is gone before its directories are removed.
  TempDir tmp;
  std::string root, url;
  std::unique_ptr<ColdTierGateway> gw;
};

// A header left out of the map is not checked. An unset body is not compared, while an empty one
// must be empty, and an empty reason is ignored.
struct Case {
  std::string path;
  std::vector<std::string> opts;
  int status;
  std::map<std::string, std::string> headers;  // expected values; "" = must be absent
  std::optional<std::string> body;
  std::string reason = "";
};

}  // namespace

TEST_F(IcebergPortalService, RepliesToCurl) {
  const std::string all = pattern(500);
  // "Range;" makes curl send the header with no value, which counts as no range. A malformed range
  // on a missing file gives 404, so the file is looked up before the range is judged. "%2F" is not
  // decoded: the name contains no slash, passes the name rule and is simply not found. Start 500
  // of a 500-byte file lies one past the last byte, hence 416, while an end of 900 is cut to 499.
  const std::vector<Case> cases = {
      {"/data.bin", {}, 200, {{"content-length", "500"}, {"accept-ranges", "bytes"}, {"content-type", ""}}, all},
      {"/data.bin", {"-H", "Range;"}, 200, {{"content-length", "500"}}, all},
      {"/data.bin", {"-r", "0-99"}, 206,
       {{"content-range", "bytes 0-99/500"}, {"content-length", "100"}, {"accept-ranges", "bytes"},
        {"content-type", ""}},
       all.substr(0, 100)},
      {"/data.bin", {"-r", "400-900"}, 206, {{"content-range", "bytes 400-499/500"}, {"content-length", "100"}},
       all.substr(400)},
      {"/data.bin", {"-r", "-100"}, 206, {{"content-range", "bytes 400-499/500"}}, all.substr(400)},
      {"/data.bin", {"-r", "500-"}, 416, {{"content-range", "bytes */500"}, {"content-length", "0"}}, ""},
      {"/data.bin", {"-r", "0-1,5-9"}, 400, {}, std::nullopt, "malformed Range"},
      {"/data.bin", {"-H", "Range: items=0-5"}, 200, {{"content-length", "500"}}, all},
      {"/data.bin", {"-H", "Range: Bytes=0-5"}, 200, {{"content-length", "500"}}, all},
      {"//data.bin?x=1", {}, 200, {{"content-length", "500"}}, all},
      {"/empty.bin", {}, 200, {{"content-length", "0"}}, ""},
      {"/empty.bin", {"-r", "0-"}, 416, {{"content-range", "bytes */0"}}, ""},
      {"/sub/x.parquet", {}, 403, {}, std::nullopt},
      {"/a..b.parquet", {}, 403, {}, std::nullopt},
      {"/c:d", {}, 403, {}, std::nullopt},
      {"/a\\b", {}, 403, {}, std::nullopt},
      {"/.secret", {}, 403, {}, std::nullopt},
      {"/t.parquet.qv7", {}, 403, {}, std::nullopt},
      {"/t.parquet.qv7.schema.json", {}, 403, {}, std::nullopt},
      {"/a%2Fb", {}, 404, {}, std::nullopt},
      {"/missing.parquet", {"-r", "0-1,5-9"}, 404, {}, std::nullopt},
      {"/data.bin", {"-X", "POST", "-d", "x"}, 501, {}, std::nullopt},
      {"/data.bin", {"-X", "DELETE"}, 501, {}, std::nullopt},
      {"/data.bin", {"--request-target", "http://127.0.0.1/data.bin"}, 403, {}, std::nullopt},
      // HEAD: the same status and headers, never a body.
      {"/data.bin", {"-I"}, 200, {{"content-length", "500"}, {"accept-ranges", "bytes"}}, std::nullopt},
      {"/data.bin", {"-I", "-r", "0-99"}, 206, {{"content-range", "bytes 0-99/500"}, {"content-length", "100"}},
       std::nullopt},
      {"/data.bin", {"-I", "-r", "600-"}, 416, {{"content-range", "bytes */500"}}, std::nullopt},
      {"/missing.parquet", {"-I"}, 404, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.opts.empty() ? "" : c.opts.back()));
    const Reply r = curl(url + c.path, c.opts, tmp);
    EXPECT_EQ(r.status, c.status);
    for (const auto& [name, value] : c.headers) {
      if (value.empty()) {
        // count() is used because operator[] would add the missing name to the map.
        EXPECT_EQ(r.headers.count(name), 0u) << name;
      } else {
        EXPECT_EQ(r.headers.count(name) ? r.headers.at(name) : "<absent>", value) << name;
      }
    }
    if (c.body) {
      EXPECT_TRUE(r.body == *c.body) << "body of " << r.body.size() << " bytes";
    }
    if (!c.reason.empty()) {
      EXPECT_EQ(r.reason, c.reason);
    }
  }
  // No request reached materialisation for a refused name.
  EXPECT_EQ(gw->misses(), 2u);  // data.bin and empty.bin

  // HEAD replies end with their headers, whatever the status; every reply
  // closes its connection.
  for (const std::string req : {"HEAD /data.bin HTTP/1.1", "HEAD /data.bin HTTP/1.0", "HEAD /nope HTTP/1.1",
                                "HEAD /sub/x HTTP/1.1", "GET /data.bin HTTP/1.1"}) {
    // A raw socket is needed because curl does not read a body after HEAD and would hide one sent
    // by mistake. The range asks for ten bytes, so the GET at the end must return pattern(10),
    // which proves that the check can see a body.
    const std::string r = raw_exchange(gw->port(), req + "\r\nRange: bytes=0-9\r\n\r\n");
    const size_t end = r.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << req;
    EXPECT_EQ(r.substr(end + 4), req.rfind("GET", 0) == 0 ? pattern(10) : "") << req;
  }
}

TEST_F(IcebergPortalService, LifecycleKeepsThePort) {
  const int port = gw->port();
  EXPECT_GT(port, 0);
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port));
  // A second start cannot bind the same port; the first service goes on.
  EXPECT_THROW(gw->start(), qv7::IOError);
  EXPECT_EQ(curl(url + "/data.bin", {}, tmp).status, 200);
  gw->stop();
  gw->stop();
  // Status 0 means that curl received no reply at all.
  EXPECT_EQ(curl(url + "/data.bin", {}, tmp).status, 0);
  // The port chosen at the first start is kept, so addresses already handed out work again after a
  // restart.
  EXPECT_EQ(gw->start(), url);
  EXPECT_EQ(curl(url + "/data.bin", {"-r", "0-0"}, tmp).status, 206);
  // stop() before any start() does nothing.
  GatewayOptions o;
  o.cache_dir = tmp / "cache2";
  ColdTierGateway idle(root, o);
  idle.stop();
}

TEST_F(IcebergPortalService, FailedConversionDoesNotStopTheService) {
  if (!fx::have_parquet()) GTEST_SKIP() << "no DuckDB in this build";
  spit(root + "/bad.parquet.qv7", "QV7\x02\x07 damaged");
  const Reply bad = curl(url + "/bad.parquet", {}, tmp);
  // Either an error reply or a dropped connection is accepted; what matters is that the next
  // request is served.
  EXPECT_TRUE(bad.status == 500 || bad.status == 0) << bad.status;
  EXPECT_EQ(curl(url + "/data.bin", {"-r", "1-2"}, tmp).body, pattern(500).substr(1, 2));
}

TEST_F(IcebergPortalService, TablesReadByRangeRequestsGiveTheOriginalRows) {
  if (!fx::have_parquet()) GTEST_SKIP() << "no DuckDB in this build";
  const std::string orig = tmp / "orig.parquet";
  fx::write_parquet_sample(orig, 4000);
  fs::copy_file(orig, root + "/trades.parquet");
  fx::tier_one(root + "/trades.parquet");
  fs::remove(root + "/trades.parquet");

  // A HEAD converts and caches the table as a GET would.
  const Reply head = curl(url + "/trades.parquet", {"-I"}, tmp);
  ASSERT_EQ(head.status, 200);
  const uint64_t total = std::stoull(head.headers.at("content-length"));
  // The HEAD did the conversion, so the reads below must leave this count at one.
  EXPECT_EQ(gw->misses(), 1u);

  // The engine's way in: the footer length, the footer, then the data in
  // ranges; DuckDB's HTTP extension is not part of this build, so DuckDB
  // reads the bytes fetched this way.
  qv7::HttpOptions ho;
  ho.timeout_seconds = 30;
  // A Parquet file ends with a four-byte little-endian footer length and the magic "PAR1", so its
  // last eight bytes are enough to locate the footer.
  const auto tail = qv7::fetch_range(url + "/trades.parquet", ho, total - 8, 8);
  ASSERT_EQ(tail.total, total);
  ASSERT_EQ(tail.body.substr(4), "PAR1");
  // Low byte first: 10 02 00 00 in hexadecimal is 16 + 2 * 256 = 528. The casts to uint8_t prevent
  // sign extension, and the top byte is widened to unsigned before it is shifted into bit 31.
  const uint32_t footer = uint8_t(tail.body[0]) | uint8_t(tail.body[1]) << 8 | uint8_t(tail.body[2]) << 16 |
                          uint32_t(uint8_t(tail.body[3])) << 24;
  // This has to stop the test, because the subtractions below are unsigned and would wrap for a
  // footer longer than the file.
  ASSERT_LT(footer + 8, total);
  const auto meta = qv7::fetch_range(url + "/trades.parquet", ho, total - 8 - footer, footer);
  EXPECT_EQ(meta.body.size(), footer);
  std::string whole;
  // The last piece is shorter: 150000 bytes of data come as 65536, 65536 and 18928. Footer and
  // tail are already in hand and are appended afterwards in file order.
  for (uint64_t at = 0; at < total - 8 - footer; at += 65536)
    whole += qv7::fetch_range(url + "/trades.parquet", ho, at, std::min<uint64_t>(65536, total - 8 - footer - at)).body;
  whole += meta.body + tail.body;
  ASSERT_EQ(whole.size(), total);
  spit(tmp / "fetched.parquet", whole);
  EXPECT_EQ(fx::parquet_rows(tmp / "fetched.parquet"), 4000);
  EXPECT_EQ(fx::parquet_difference(orig, tmp / "fetched.parquet"), 0);
  EXPECT_EQ(gw->misses(), 1u);  // every range after the first came from the cache
}

TEST_F(IcebergPortalService, HyparquetReadsTheTableOverHttp) {
  if (!fx::have_parquet()) GTEST_SKIP() << "no DuckDB in this build";
  const char* home = std::getenv("HOME");
  const std::string mods = std::string(home ? home : "/root") + "/.cache/qv7-npm/node_modules";
  if (::access(kNode, X_OK) != 0 || !fs::exists(mods + "/hyparquet/src/index.js"))
    GTEST_SKIP() << "node or hyparquet missing (scripts/setup.sh)";
  const std::string orig = tmp / "orig.parquet";
  fx::write_parquet_sample(orig, 1500, 3);
  fs::copy_file(orig, root + "/trades.parquet");
  fx::tier_one(root + "/trades.parquet");
  fs::remove(root + "/trades.parquet");

  // JSON cannot carry a BigInt, so the script turns such values into text, and the ids are
  // compared as strings further down.
  spit(tmp / "read.mjs",
       "import { asyncBufferFromUrl, parquetReadObjects } from '" + mods + "/hyparquet/src/index.js';\n"
       "const file = await asyncBufferFromUrl({ url: process.argv[2] });\n"
       "const rows = await parquetReadObjects({ file, columns: ['id', 'price', 'name', 'flag'] });\n"
       "console.log(JSON.stringify(rows, (k, v) => typeof v === 'bigint' ? v.toString() : v));\n");
  const auto r = qv7::test::run(kNode, {tmp / "read.mjs", url + "/trades.parquet"}, {}, 120);
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json rows = nlohmann::json::parse(r.out);
  ASSERT_EQ(rows.size(), 1500u);

#ifdef QV7_HAVE_PARQUET_BRIDGE
  const auto t = qv7::parquet_bridge::_read_table(orig);
  // The pointers refer into `t`, which must stay alive and unchanged while the map is used.
  std::map<std::string, const qv7::parquet_bridge::Column*> col;
  for (const auto& c : t.columns) col[c.name] = &c;
  // Counting gives one failure line for the table instead of up to 1500.
  size_t mismatches = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& id = col["id"]->cells[i];
    const auto& price = col["price"]->cells[i];
    const auto& name = col["name"]->cells[i];
    const auto& flag = col["flag"]->cells[i];
    bool ok = row["id"].get<std::string>() == *id && row["price"].get<double>() == std::stod(*price);
    // An empty cell stands for null, as in row 0 and every seventh row after it; the JSON must
    // then hold null, not an empty text.
    ok = ok && (name ? row["name"] == *name : row["name"].is_null());
    ok = ok && row["flag"].get<bool>() == (*flag == "true");
    mismatches += !ok;
  }
  EXPECT_EQ(mismatches, 0u);
#endif
  // Its length by HEAD, then byte ranges: several requests, one conversion.
  EXPECT_GE(gw->hits() + gw->misses(), 3u);
  EXPECT_EQ(gw->misses(), 1u);
}
