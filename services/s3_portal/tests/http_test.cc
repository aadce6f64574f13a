// The gateway on a loopback listener, spoken to byte by byte: routing, the
// object replies and their headers, ranges, select bodies, the read-only
// refusals, connection handling and signed requests.
#include <gtest/gtest.h>

#include <ctime>

#include "fixtures.h"
#include "http_client.h"
#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"
#include "qv7/s3/sigv4.h"
#include "qv7/s3_portal/gateway.h"
#include "qv7/s3_portal/select.h"
#include "qv7/s3_portal/xml_error.h"
#include "test_util.h"

namespace qv7::s3_portal {
namespace {

using s3test::Client;
using s3test::Reply;
using s3test::request;

// Every test gets its own root, cache and gateway, so the counters in the stats start at zero and
// the totals checked later come from that test's requests. The root holds three objects: two plain
// files and one container, whose sidecar is not an object itself.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::spit(root_ / "notes.txt", "0123456789abcdefghij");
    test::spit(root_ / "empty.bin", "");
    // 300 rows at 50 per group make six row groups, so a select has groups it may skip.
    s3test::make_container(root_.path(), "t.csv.qv7", s3test::trades_csv(s3test::trades(300, 5)), 50);
    s3test::write_sidecar(root_ / "t.csv.qv7", {"id", "name", "price", "city"});
    GatewaySettings s;
    s.bucket = "b";
    s.cache_dir = cache_.path();
    gw_ = std::make_unique<S3Gateway>(root_.path(), s);
    gw_->start();
    // The settings name no port, so the one to connect to is known only after start().
    port_ = gw_->port;
  }
  void TearDown() override { gw_->stop(); }
  Reply get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& h = {}) {
    return request(port_, "GET", target, h);
  }
  // Members are destroyed in reverse order, so the gateway goes before the directories it serves.
  test::TempDir root_, cache_;
  std::unique_ptr<S3Gateway> gw_;
  int port_ = 0;
};

std::string xml(const char* code, const std::string& msg) { return _xml_error(code, msg); }

TEST_F(HttpTest, Routing) {
  // The rows pin where decoding happens. The gateway's own pages match only the path as sent, so
  // an escaped underscore leads to a bucket lookup instead. Keys are decoded before they are
  // checked, so an escaped backslash or double dot is refused like a plain one. The prefix is
  // decoded as well, but max-keys is not: %31 is an error and not 1. Integers outside 0 to 1000
  // are clamped, -5 to 0 and 5000 to 1000, even when they exceed 64 bits.
  struct Case {
    const char* target;
    int status;
    // Parameter names are matched with case, and location is answered before max-keys is looked
    // at, so a bad number beside it does no harm. Extra slashes before the bucket are dropped,
    // while one after it belongs to the key: //b lists the bucket, but /b//x asks for the key /x.
    std::string body;  // exact, or a piece of it when `contains`
    bool contains = false;
  } cases[] = {
      {"/", 404, xml("NoSuchBucket", "")},
      {"/B", 404, xml("NoSuchBucket", "B")},
      {"/_qv7", 404, xml("NoSuchBucket", "_qv7")},
      {"/%5Fqv7/stats", 404, xml("NoSuchBucket", "_qv7")},
      {"/_qv7/", 404, xml("NoSuchKey", "/_qv7/")},
      {"/_qv7/stats/", 404, xml("NoSuchKey", "/_qv7/stats/")},
      {"/_qv7/stats?x=1", 200, "{\"objects_served\": 0, \"bytes_served\": 0, \"selects\": 0", true},
      {"/_qv7/ticker", 200, "<title>QV-7 savings ticker</title>", true},
      {"/b", 200, "<KeyCount>3</KeyCount>", true},
      {"/b/", 200, "<Key>notes.txt</Key>", true},
      {"//b", 200, "<Key>t.csv</Key>", true},
      {"/b?location", 200,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint "
       "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">us-east-1</LocationConstraint>"},
      {"/b?location=x&max-keys=abc", 200, "us-east-1</LocationConstraint>", true},
      {"/b?Location", 200, "<ListBucketResult", true},
      {"/b?max-keys=abc", 400, xml("InvalidArgument", "max-keys")},
      {"/b?max-keys=1.5", 400, xml("InvalidArgument", "max-keys")},
      {"/b?max-keys=", 400, xml("InvalidArgument", "max-keys")},
      {"/b?max-keys=%31", 400, xml("InvalidArgument", "max-keys")},
      {"/b?max-keys=+7", 200, "<MaxKeys>7</MaxKeys>", true},
      {"/b?max-keys=-5", 200, "<MaxKeys>0</MaxKeys>", true},
      {"/b?max-keys=5000", 200, "<MaxKeys>1000</MaxKeys>", true},
      {"/b?max-keys=99999999999999999999999", 200, "<MaxKeys>1000</MaxKeys>", true},
      {"/b?prefix=no%74", 200, "<Prefix>not</Prefix>\n<KeyCount>1</KeyCount>", true},
      {"/b?continuation-token=%%%", 400, xml("InvalidArgument", "continuation-token")},
      {"/b/a..b", 403, xml("AccessDenied", "path traversal")},
      {"/b/a%5Cb", 403, xml("AccessDenied", "path traversal")},
      {"/b/c:d", 403, xml("AccessDenied", "path traversal")},
      {"/b/%2E%2E", 403, xml("AccessDenied", "path traversal")},
      {"/b/x/y", 404, xml("NoSuchKey", "x/y")},
      {"/b/x%2Fy", 404, xml("NoSuchKey", "x/y")},
      {"/b//x", 404, xml("NoSuchKey", "/x")},
      {"/b/notes.txt%00.qv7", 400, xml("InvalidArgument", "key holds a control character")},
      {"/b/caf%C3%A9", 404, xml("NoSuchKey", "caf\xc3\xa9")},
      {"/b/t.csv?select", 405, xml("MethodNotAllowed", "select requires POST")},
  };
  // The order of the rows matters for the stats one: it expects zero counts, so no request that
  // serves an object may come before it.
  for (const auto& c : cases) {
    Reply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << "\n" << r.body;
    if (c.contains) {
      EXPECT_NE(r.body.find(c.body), std::string::npos) << c.target << "\n" << r.body;
    } else {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    // The length counts bytes, not characters, which shows in the row whose key ends in a two-byte
    // letter.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << c.target;
  }
  EXPECT_EQ(get("/_qv7/ticker").header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get("/_qv7/stats").header("Content-Type"), "application/json");
  EXPECT_EQ(get("/b").header("Content-Type"), "application/xml");
}

TEST_F(HttpTest, ObjectRepliesAndRanges) {
  Reply r = get("/b/notes.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789abcdefghij");
  // The order of the headers is part of the check. Server and Date are left out by names().
  EXPECT_EQ(r.names(), (std::vector<std::string>{"Content-Type", "Content-Length", "ETag", "Last-Modified",
                                                  "Accept-Ranges"}));
  EXPECT_EQ(r.header("Content-Type"), "binary/octet-stream");
  // The quotes belong to the header's value, so they are part of the expected text.
  const std::string etag = "\"644be06dfc54061fd1e67f5ebbabcd58\"";
  EXPECT_EQ(r.header("ETag"), etag);

  // The object has 20 bytes, at offsets 0 to 19. A suffix of 3 starts at 20 - 3 = 17, and an end
  // past the last byte is cut to 19. A start at 20 or a reversed range gives 416 with the total
  // size. Two ranges in one header give 400, and a unit in other case makes the header ignored, so
  // the whole object comes back with 200.
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;  // nullptr: none
  } cases[] = {
      {"bytes=0-0", 206, "0", "bytes 0-0/20"},
      {"bytes=0-", 206, "0123456789abcdefghij", "bytes 0-19/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"bytes=18-99999999999999999999999", 206, "ij", "bytes 18-19/20"},
      {"bytes=5-3", 416, nullptr, "bytes */20"},
      {"bytes=20-", 416, nullptr, "bytes */20"},
      {"bytes=0-1,4-5", 400, nullptr, nullptr},
      {"Bytes=0-1", 200, "0123456789abcdefghij", nullptr},
  };
  for (const auto& c : cases) {
    Reply x = get("/b/notes.txt", {{"Range", c.range}});
    EXPECT_EQ(x.status, c.status) << c.range;
    // A null body marks rows whose answer is checked further down; comparing a string with a null
    // pointer would be undefined.
    if (c.body) {
      EXPECT_EQ(x.body, c.body) << c.range;
    }
    // The null test must come before the conversion, as a std::string cannot be built from a null
    // pointer. An empty optional then demands that the header be absent.
    EXPECT_EQ(x.header("Content-Range"), c.content_range ? std::optional<std::string>(c.content_range) : std::nullopt)
        << c.range;
    if (c.status == 206) {
      EXPECT_EQ(x.header("ETag"), etag) << c.range;
    }
    // An error reply describes no object, so it carries no ETag.
    if (c.status == 416) {
      EXPECT_EQ(x.body, xml("InvalidRange", "unsatisfiable"));
      EXPECT_FALSE(x.header("ETag"));
    }
    if (c.status == 400) {
      EXPECT_EQ(x.body, xml("InvalidRange", "malformed Range"));
    }
  }
  // Two Range headers: the first counts.
  EXPECT_EQ(get("/b/notes.txt", {{"Range", "bytes=1-1"}, {"Range", "bytes=2-2"}}).body, "1");
  Reply e = get("/b/empty.bin");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.header("Content-Length"), "0");
  // An empty object has no byte 0, so even the smallest range cannot be met and the total is given
  // as 0.
  EXPECT_EQ(get("/b/empty.bin", {{"Range", "bytes=0-0"}}).header("Content-Range"), "bytes */0");
  EXPECT_EQ(get("/b/missing").body, xml("NoSuchKey", "missing"));

  // The container is served as the Parquet its core makes.
  Reply pq = get("/b/t.csv");
  EXPECT_EQ(pq.status, 200);
  // Needed before the substr calls below: eight bytes hold the four-byte mark at the start and the
  // one at the end without overlap.
  ASSERT_GE(pq.body.size(), 8u);
  EXPECT_EQ(pq.body.substr(0, 4), "PAR1");
  EXPECT_EQ(pq.body.substr(pq.body.size() - 4), "PAR1");
  // The range is taken from the Parquet form and not from the stored container, so it must equal
  // the end of the full reply.
  Reply tail = get("/b/t.csv", {{"Range", "bytes=-8"}});
  EXPECT_EQ(tail.body, pq.body.substr(pq.body.size() - 8));

  // HEAD: the GET's headers, no body, and the connection goes on.
  Client c(port_);
  // All three requests leave in one write. The replies must come back in the same order on the
  // same connection, and the 404 in the middle must not end it.
  c.send("HEAD /b/notes.txt HTTP/1.1\r\nHost: h\r\n\r\nHEAD /b/nothing HTTP/1.1\r\nHost: h\r\n\r\n"
         "GET /b/notes.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=2-3\r\n\r\n");
  // The declarators are evaluated from left to right, which matches the order sent. The first two
  // are read as HEAD replies; otherwise the client would take the next reply's bytes for a body.
  Reply h1 = c.reply(true), h2 = c.reply(true), g = c.reply();
  EXPECT_EQ(h1.status, 200);
  EXPECT_EQ(h1.header("Content-Length"), "20");
  EXPECT_EQ(h1.names(), r.names());
  EXPECT_EQ(h2.status, 404);
  // Even without a body the length is that of the error document a GET would have received.
  EXPECT_EQ(h2.header("Content-Length"), std::to_string(xml("NoSuchKey", "nothing").size()));
  EXPECT_EQ(g.status, 206);
  EXPECT_EQ(g.body, "23");

  // Fetched last, since the counts cover the whole test. Twelve replies served an object: the
  // first GET, four partial ones from the table, the one with the ignored unit, the doubled Range
  // header, the empty file, two of the container, one HEAD and the last partial GET.
  const Json st = Json::parse(get("/_qv7/stats").body);
  std::vector<std::string> members;
  // The names are collected in document order, so the comparison also fixes the order of the
  // members.
  for (auto it = st.begin(); it != st.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"objects_served", "bytes_served", "selects", "select_bytes_read",
                                                "select_block_bytes_total", "select_rows", "at_rest_bytes",
                                                "materialized_known_bytes", "pushdown_bytes_saved", "uptime_s"}));
  // 200s and 206s (HEAD included) count; 400, 404 and 416 do not.
  EXPECT_EQ(st["objects_served"], 1 + 4 + 1 + 1 + 2 + 1 + 1 + 1);
  // Only the container counts here; the two plain files and the sidecar add nothing.
  EXPECT_EQ(st["at_rest_bytes"], test::slurp(root_ / "t.csv.qv7").size());
}

TEST_F(HttpTest, SelectCalls) {
  auto post = [&](const std::string& target, const std::string& body) {
    return request(port_, "POST", target, {}, body);
  };
  // Both bounds are included, so ids 10, 11 and 12 match and three rows come back.
  Reply ok = post("/b/t.csv?select", R"({"where": {"id": [10, 12]}, "select": ["id", "city"]})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header("Content-Type"), "application/json");
  const Json a = Json::parse(ok.body);
  EXPECT_EQ(a["columns"], Json::parse(R"(["id", "city"])"));
  EXPECT_EQ(a["row_count"], 3);
  // Parsing and writing the answer again must give the same bytes, which fixes spacing and member
  // order as well as content.
  EXPECT_EQ(ok.body, json_dumps(a));  // one line, ", " and ": ", ASCII only
  for (unsigned char ch : ok.body) EXPECT_LT(ch, 0x80);

  // An empty body and a JSON array both count as a query without conditions and return the whole
  // table, while text that does not parse gives 400. The object is checked before the query: the
  // plain file answers 409 although its where clause is no object either. Query errors come as
  // JSON, the others as XML. On the bucket itself a POST with select is answered with the listing.
  struct Case {
    std::string target, body;
    int status;
    std::string answer;  // exact, or empty to skip
  } cases[] = {
      {"/b/t.csv?select", "", 200, ""},
      {"/b/t.csv?select", "[1, 2]", 200, ""},
      {"/b/t.csv?select", "{", 400, xml("MalformedJSON", "select body")},
      {"/b/t.csv?select", "\xff\xfe", 400, xml("MalformedJSON", "select body")},
      {"/b/notes.txt?select", "{\"where\": 5}", 409, R"({"error": "object is not backed by a queryable QV-7 file"})"},
      {"/b/t.csv?select", R"({"where": {"q": [1]}})", 400,
       R"({"error": "bad predicate for 'q': [lo,hi] or ['=',v]"})"},
      {"/b/t.csv", "{}", 405, xml("MethodNotAllowed", "this gateway is a read-only cold tier")},
      {"/b?select", "{}", 200, ""},
  };
  for (const auto& c : cases) {
    Reply r = post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << "\n" << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.target << " " << c.body;
    }
  }
  EXPECT_NE(post("/b?select", "{}").body.find("<ListBucketResult"), std::string::npos);
  const Json st = Json::parse(get("/_qv7/stats").body);
  // The three that count are the id range, the empty body and the array.
  EXPECT_EQ(st["selects"], 3);  // the 409 and 400 answers count nothing
  EXPECT_EQ(st["select_rows"], 3 + 300 + 300);
  // The saving is the size of the blocks minus the bytes read from them.
  EXPECT_EQ(st["pushdown_bytes_saved"].get<int64_t>(),
            st["select_block_bytes_total"].get<int64_t>() - st["select_bytes_read"].get<int64_t>());
}

TEST_F(HttpTest, BodiesAndConnections) {
  // A request whose body the server does not read must end the connection, or the leftover bytes
  // would be parsed as the next request. The GET row shows it with a body that itself looks like a
  // request line. DELETE and the plain GET carry no body, so their connections stay open.
  struct Case {
    const char* what;
    // The oversized POST announces 1048577 bytes but sends one, so the refusal has to come from
    // the header alone, without waiting for the rest.
    std::string request;
    int status;
    std::string body;
    bool closes;
  } cases[] = {
      // The server layer refuses a Content-Length that is not all digits.
      {"length not an integer", "POST /b/t.csv?select HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400, "", true},
      {"one byte over the bound",
       "POST /b/t.csv?select HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n{", 413, xml("EntityTooLarge", "select body"),
       true},
      {"PUT with a body", "PUT /b/x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405,
       xml("MethodNotAllowed", "this gateway is a read-only cold tier"), true},
      {"DELETE", "DELETE /b/notes.txt HTTP/1.1\r\n\r\n", 405,
       xml("MethodNotAllowed", "this gateway is a read-only cold tier"), false},
      {"GET with a body", "GET /b/notes.txt HTTP/1.1\r\nContent-Length: 5\r\n\r\nGET /", 200, "0123456789abcdefghij",
       true},
      {"chunked body", "POST /b/t.csv?select HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501,
       xml("NotImplemented", "Transfer-Encoding"), true},
      {"OPTIONS", "OPTIONS /b HTTP/1.1\r\n\r\n", 501, "", true},
      {"keep-alive GET", "GET /b/notes.txt HTTP/1.1\r\n\r\n", 200, "0123456789abcdefghij", false},
  };
  for (const auto& c : cases) {
    // A new connection per row, because several of them end with a close.
    Client cl(port_);
    cl.send(c.request);
    Reply r = cl.reply();
    EXPECT_EQ(r.status, c.status) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
    // Must follow reply(), since closed() throws away the bytes it reads. Rows that stay open wait
    // here for the full two seconds.
    EXPECT_EQ(cl.closed(), c.closes) << c.what;
  }
  // A body of exactly the bound is read and answered.
  Client cl(port_);
  // The opening text has 11 characters and the closing brace one, so MAX_SELECT_BODY - 12 blanks
  // bring the body to exactly the bound. Blanks before the brace are valid JSON.
  std::string big = "{\"limit\": 1" + std::string(MAX_SELECT_BODY - 12, ' ') + "}";
  cl.send("POST /b/t.csv?select HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  Reply r = cl.reply();
  EXPECT_EQ(r.status, 200) << r.body;
  // The limit of 1 shows that the padded body was really parsed, not replaced by an empty query.
  EXPECT_EQ(Json::parse(r.body)["row_count"], 1);
}

TEST(HttpSigned, SignaturesAndPayloadHashes) {
  test::TempDir root, cache;
  test::spit(root / "k.txt", "data");
  GatewaySettings s;
  s.bucket = "b";
  s.cache_dir = cache.path();
  s.access_key = "AKID";
  s.secret_key = "secret";
  S3Gateway gw(root.path(), s);
  gw.start();
  const std::string empty = s3::sha256_hex("");
  // Signs a GET and sends it by hand. The values that are signed and those that are sent come from
  // the same variables, so a refusal stems from what the caller varied: the hash header, the time
  // or the secret.
  auto signed_get = [&](const std::string& path, const std::string& hash_header, std::time_t when,
                        const std::string& secret = "secret") {
    // The stamp takes 8 + 1 + 6 + 1 = 16 characters and a terminator.
    char date[32];
    std::tm tm{};
    // The trailing Z means UTC, so local time would shift the stamp by the zone's offset.
    gmtime_r(&when, &tm);
    std::strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm);
    s3::SignInput in;
    in.method = "GET";
    in.path = path;
    // The host is signed with its port and must be the same text as the Host line written below.
    in.headers = {{"host", "127.0.0.1:" + std::to_string(gw.port)}, {"x-amz-date", date}};
    if (!hash_header.empty()) in.headers.emplace_back("x-amz-content-sha256", hash_header);
    // Without the header the signature is still made over the marker for an unsigned payload, and
    // the gateway accepts that.
    in.payload_hash = hash_header.empty() ? "UNSIGNED-PAYLOAD" : hash_header;
    std::vector<std::pair<std::string, std::string>> h = {{"x-amz-date", date}};
    if (!hash_header.empty()) h.emplace_back("x-amz-content-sha256", hash_header);
    h.emplace_back("Authorization", s3::authorization("AKID", secret, {date, "us-east-1", "s3"}, in));
    // The client below sends Host itself: sign what it sends.
    Client c(gw.port);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gw.port) + "\r\n";
    for (auto& [k, v] : h) req += k + ": " + v + "\r\n";
    c.send(req + "\r\n");
    return c.reply();
  };
  const std::time_t now = std::time(nullptr);
  std::string upper = empty;
  // The cast is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // The initialisers send their requests from top to bottom, so all replies are in before the
  // first check. The hash in capitals is signed as sent, so the signature holds and the refusal
  // comes from the payload comparison. The skewed clock is 3600 seconds, one hour, behind. The PUT
  // carries no signature and still gets 405 and not 403.
  struct Case {
    const char* what;
    Reply r;
    int status;
    std::string body;
  } cases[] = {
      {"unsigned", request(gw.port, "GET", "/b/k.txt"), 403, xml("AccessDenied", "missing SigV4 Authorization header")},
      {"signed, no hash header", signed_get("/b/k.txt", "", now), 200, "data"},
      {"UNSIGNED-PAYLOAD", signed_get("/b/k.txt", "UNSIGNED-PAYLOAD", now), 200, "data"},
      {"hash of the empty body", signed_get("/b/k.txt", empty, now), 200, "data"},
      {"hash in capitals", signed_get("/b/k.txt", upper, now), 403, xml("AccessDenied", "payload hash mismatch")},
      {"wrong secret", signed_get("/b/k.txt", empty, now, "other"), 403, xml("AccessDenied", "signature mismatch")},
      {"skewed clock", signed_get("/b/k.txt", empty, now - 3600), 403,
       xml("AccessDenied", "request time too far from server time")},
      {"listing", signed_get("/b", "", now), 200, ""},
      {"stats need no signature", request(gw.port, "GET", "/_qv7/stats"), 200, ""},
      {"PUT is refused before any check", request(gw.port, "PUT", "/b/k.txt", {}, "x"), 405,
       xml("MethodNotAllowed", "this gateway is a read-only cold tier")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.status, c.status) << c.what << "\n" << c.r.body;
    // An empty text means that only the status is checked.
    if (!c.body.empty()) {
      EXPECT_EQ(c.r.body, c.body) << c.what;
    }
  }
  gw.stop();
}

TEST(HttpListener, StartRules) {
  test::TempDir root, cache;
  // The host is compared as text: localhost in lower case is accepted further down, in capitals it
  // is refused.
  for (const char* host : {"0.0.0.0", "", "127.0.0.2", "LOCALHOST"}) {
    GatewaySettings s;
    s.host = host;
    s.cache_dir = cache.path();
    S3Gateway gw(root.path(), s);
    try {
      gw.start();
      // Reached only if start() did not throw.
      ADD_FAILURE() << host;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "refusing to bind non-loopback host without credentials") << host;
      EXPECT_STREQ(e.kind(), "RuntimeError");
    }
  }
  GatewaySettings s;
  s.host = "localhost";
  s.cache_dir = cache.path();
  S3Gateway gw(root.path(), s);
  gw.stop();  // before any start: nothing
  const std::string url = gw.start();
  // The address repeats the host as configured, followed by the port that was really bound.
  EXPECT_EQ(url, "http://localhost:" + std::to_string(gw.port));
  EXPECT_NE(gw.port, 0);
  EXPECT_THROW(gw.start(), Error);  // the port is taken by the running listener
  // No bucket is set in these settings, so the path uses the default name.
  EXPECT_EQ(request(gw.port, "GET", "/qv7").status, 200);
  gw.stop();
  // A second stop in a row has no effect and does not throw.
  gw.stop();
  gw.start();  // the same port again
  EXPECT_EQ(request(gw.port, "GET", "/qv7").status, 200);
  gw.stop();
  // With both keys set the same kind of host may be bound, so the refusal above hangs on the
  // missing credentials.
  s.host = "0.0.0.0";
  s.access_key = "a";
  s.secret_key = "b";
  S3Gateway open(root.path(), s);
  EXPECT_NO_THROW(open.start());
  open.stop();
}

}  // namespace
}  // namespace qv7::s3_portal
