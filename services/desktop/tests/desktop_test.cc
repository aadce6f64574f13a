// The desktop program's checks, request parsing and endpoints, called in
// process on containers written by the real pipeline.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "mismatch_codec.h"
#include "qv7/container/pipeline.h"
#include "qv7/container/registry.h"
#include "qv7/desktop/desktop.h"
#include "test_util.h"

namespace qv7::desktop {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The sample behind the container, query and schema tests. Their expected counts (181 rows, 20
// with a UID from 100 to 200) depend on its contents, so changing the file means changing them
// too.
const std::string kPlaces = std::string(QV7_TEST_DATA_DIR) + "/places.csv";

TEST(DesktopAccessTest, HostHeaderNamesALoopbackHost) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"127.0.0.1:8181", true}, {"localhost", true},  {"LocalHost:9", true},   {"  localhost\t", true},
      {"[::1]:8181", true},     {"::1", true},        {"[::1", true},          {"[127.0.0.1]", true},
      {"localhost:", true},     {"::1:8181", false},  {"127.0.0.2", false},    {"0.0.0.0", false},
      {"evil.example", false},  {"localhost.evil.example:8181", false},      {"", false},
      {std::nullopt, false}};
  for (const auto& [host, ok] : cases) EXPECT_EQ(host_ok(host), ok) << host.value_or("<missing>");
}

TEST(DesktopAccessTest, OriginMustBeThisServersOwn) {
  Config cfg;
  cfg.port = 8181;
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true},
      {"http://127.0.0.1:8181", true},
      {"http://localhost:8181", true},
      {"HTTP://LOCALHOST:8181", true},
      {"http://[::1]:8181", true},
      {"http://127.0.0.1:8182", false},  // another local service
      {"http://127.0.0.1", false},
      {"https://127.0.0.1:8181", false},
      {"http://evil.example", false},
      {"http://evil.example:8181", false},
      {"null", false},  // sandboxed frames and local files
      {"", false},
      {"http://127.0.0.1:8181/x", false},
  };
  for (const auto& [origin, ok] : cases) EXPECT_EQ(origin_ok(cfg, origin), ok) << origin.value_or("<missing>");
}

TEST(DesktopAccessTest, KeyIsComparedExactly) {
  // A default Config is in dev mode, where a request without headers is accepted. The key is
  // enforced below once dev is turned off.
  Config dev;
  EXPECT_TRUE(key_ok(dev, {}));
  EXPECT_EQ(mode_text(dev), "dev (no auth, loopback only)");

  Config cfg;
  cfg.key = "s3cret-K";
  cfg.dev = false;
  EXPECT_EQ(mode_text(cfg), "key");
  // The header name is matched without regard to case, the value byte for byte. The values one
  // character short and one character long make sure that neither a prefix nor an extension of the
  // key passes.
  const std::vector<std::pair<HeaderList, bool>> cases = {
      {{}, false},
      {{{"X-QV7-Key", "s3cret-K"}}, true},
      {{{"x-qv7-key", "s3cret-K"}}, true},
      {{{"X-QV7-KEY", "S3CRET-K"}}, false},
      {{{"X-QV7-Key", "s3cret-"}}, false},
      {{{"X-QV7-Key", "s3cret-KK"}}, false},
      {{{"X-QV7-Key", ""}}, false},
      {{{"X-QV7-Key", "wrong"}, {"X-QV7-Key", "s3cret-K"}}, false},  // only the first counts
      {{{"Authorization", "s3cret-K"}}, false},
  };
  for (const auto& [headers, ok] : cases) EXPECT_EQ(key_ok(cfg, headers), ok) << ::testing::PrintToString(headers);
}

TEST(DesktopAccessTest, TargetsAndQueryStrings) {
  // The path is left undecoded, so "%2F" does not turn into a separator. A ";" suffix is cut from
  // the last segment but kept in an earlier one: "/api/mode;v=1" loses it and "/a;b/c" does not.
  // An absolute target is reduced to its path and query, and a fragment is dropped from either.
  const std::vector<std::tuple<std::string, std::string, std::string>> targets = {
      {"/", "/", ""},
      {"/?x=1", "/", "x=1"},
      {"/#frag", "/", ""},
      {"/api/mode;v=1", "/api/mode", ""},
      {"/a;b/c", "/a;b/c", ""},
      {"/api%2Fmode", "/api%2Fmode", ""},
      {"/api/mode/", "/api/mode/", ""},
      {"http://127.0.0.1:8181/api/schema?path=x", "/api/schema", "path=x"},
      {"/api/schema?path=a#b", "/api/schema", "path=a"},
  };
  for (const auto& [target, path, query] : targets) {
    Target t = split_target(target);
    EXPECT_EQ(t.path, path) << target;
    EXPECT_EQ(t.query, query) << target;
  }

  // Eight pieces go in and four keys come out: path, plus, enc and bad. The second path loses to
  // the first, and the empty piece, "url=" with its empty value and "x" without "=" are all
  // dropped.
  auto p = parse_params("path=a&path=b&&url=&x&plus=a+b&enc=%2B%C3%A9&bad=%FF");
  EXPECT_EQ(p.size(), 4u);
  EXPECT_EQ(p.at("path"), "a");
  EXPECT_FALSE(p.contains("url"));
  EXPECT_EQ(p.at("plus"), "a b");
  EXPECT_EQ(p.at("enc"), "+\xC3\xA9");
  // The byte FF is not valid UTF-8 and comes back as U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(p.at("bad"), "\xEF\xBF\xBD");
}

TEST(DesktopAccessTest, UploadAndPageNames) {
  // The name is the part after the last slash, and "input.bin" stands in when that part is empty,
  // "." or "..". The explicit lengths 15 and 8 keep the NUL bytes in the strings. In the second of
  // these the NUL lies before the slash, so the check has to cover the whole header value and not
  // just "b.csv".
  const std::vector<std::pair<std::optional<std::string>, std::string>> uploads = {
      {std::nullopt, "input.bin"},     {"", "input.bin"},          {"reports/2024/", "input.bin"},
      {"data/2024/sales.csv", "sales.csv"}, {"../../etc/passwd", "passwd"}, {".", "input.bin"},
      {"..", "input.bin"},             {"a/..", "input.bin"},      {"we ird.csv", "we ird.csv"},
      {std::string("victim.csv.qv7\0", 15), "input.bin"},       {std::string("a\0/b.csv", 8), "input.bin"}};
  for (const auto& [header, name] : uploads) {
    HeaderList h;
    if (header) h.push_back({"x-filename", *header});
    EXPECT_EQ(upload_name(h), name) << header.value_or("<missing>");
  }
  // One lower-case ".qv7" suffix is removed before ".pocket.html" is added. "data.QV7" therefore
  // keeps its ending, and "a.qv7.qv7" loses one of its two.
  const std::vector<std::pair<std::string, std::string>> pages = {{"data.qv7", "data.pocket.html"},
                                                                  {"data.QV7", "data.QV7.pocket.html"},
                                                                  {"a.qv7.qv7", "a.qv7.pocket.html"},
                                                                  {".qv7", ".pocket.html"},
                                                                  {"data.csv", "data.csv.pocket.html"}};
  for (const auto& [upload, page] : pages) EXPECT_EQ(page_file_name(upload), page);

  // Ratios are input over output with at most two decimals. 1000/8000 is exactly 0.125 and must
  // print as 0.12, not 0.13, while a whole ratio keeps one decimal, as in "4.0".
  for (auto [in, out, want] : std::vector<std::tuple<uint64_t, uint64_t, std::string>>{
           {1000, 300, "3.33"}, {1000, 400, "2.5"}, {1000, 8000, "0.12"}, {1000, 250, "4.0"}})
    EXPECT_EQ(reply_json(Json(ratio2(in, out))), want);
  EXPECT_EQ(reply_json(Json{{"t", "caf\xC3\xA9 \xF0\x9F\x98\x80"}, {"n", nullptr}}),
            "{\"t\": \"caf\\u00e9 \\ud83d\\ude00\", \"n\": null}");
}

// A private temporary area and output directory for the endpoints.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR belongs to the whole process, so the old value is kept for TearDown. The optional
    // tells an unset variable from an empty one, and each is restored as it was.
    const char* old = getenv("TMPDIR");
    old_tmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    fs::create_directories(tmp_.path() + "/tmp");
    setenv("TMPDIR", (tmp_.path() + "/tmp").c_str(), 1);
    // Neither "out" nor "nested" is created here, so the tests that succeed also show that the
    // endpoints create missing output directories.
    cfg_.outdir = tmp_.path() + "/out/nested";
  }
  void TearDown() override {
    if (old_tmp_) setenv("TMPDIR", old_tmp_->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  bool temp_area_empty() { return fs::is_empty(tmp_.path() + "/tmp"); }
  // Built on first use and then reused within the same test; googletest makes a new fixture object
  // for each test, so nothing carries over. The row_group of 40 is well below the sample's 181
  // rows, which is what lets the query test expect skipped groups.
  std::string container() {
    const std::string out = tmp_ / "places.qv7";
    if (!fs::exists(out)) {
      CompressOptions o;
      o.quiet = true;
      o.keep_queryable = true;
      o.row_group = 40;
      compress("qcolumnar", kPlaces, out, o);
    }
    return out;
  }
  Reply query(const Json& request) { return api_query(request.dump()); }

  TempDir tmp_;
  Config cfg_;
  std::optional<std::string> old_tmp_;
};

TEST_F(EndpointTest, CompressWritesAVerifiedContainerAndLeavesNoTemporaryFile) {
  const std::string csv = test::slurp(kPlaces);
  Reply r = api_compress(csv, {{"X-Filename", "upload/places.csv"}}, cfg_);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The vector comparison fixes the order of the reply's keys as well as their names.
  std::vector<std::string> keys;
  for (auto it = r.body.begin(); it != r.body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"output", "codec", "in_bytes", "out_bytes", "ratio", "verified",
                                            "queryable"}));
  const std::string out = *cfg_.outdir + "/places.csv.qv7";
  EXPECT_EQ(r.body["output"], out);
  EXPECT_EQ(r.body["codec"], "qcolumnar");
  EXPECT_EQ(r.body["queryable"], true);
  EXPECT_EQ(r.body["in_bytes"], csv.size());
  EXPECT_EQ(r.body["out_bytes"], fs::file_size(out));
  EXPECT_EQ(r.body["ratio"], ratio2(csv.size(), fs::file_size(out)));
  EXPECT_TRUE(temp_area_empty());

  // The container gives the upload back byte for byte.
  decompress(out, tmp_ / "back.csv");
  EXPECT_EQ(test::slurp(tmp_ / "back.csv"), csv);

  // No name: input.bin.qv7; same name again replaces the file.
  Reply r2 = api_compress("not a table at all\n", {}, cfg_);
  ASSERT_EQ(r2.status, 200) << r2.body.dump();
  EXPECT_EQ(r2.body["output"], *cfg_.outdir + "/input.bin.qv7");
  // The codec chosen for free text is not fixed by this test, so the expected flag is worked out
  // from the codec the reply reports.
  EXPECT_EQ(r2.body["queryable"], r2.body["codec"] == "qcolumnar" || r2.body["codec"] == "qjson");
  // The name ".." falls back to input.bin, so this upload lands on the path r2 has just written
  // and has to replace that file. Its two lines of 8 characters plus newlines make the 18 bytes
  // checked below.
  Reply r3 = api_compress("line one\nline two\n", {{"X-Filename", ".."}}, cfg_);
  ASSERT_EQ(r3.status, 200);
  EXPECT_EQ(r3.body["output"], *cfg_.outdir + "/input.bin.qv7");
  EXPECT_EQ(r3.body["in_bytes"], 18);
  EXPECT_TRUE(temp_area_empty());
}

TEST_F(EndpointTest, CompressIntoAPathThatIsAFileFailsAndCleansUp) {
  test::spit(tmp_ / "afile", "x");
  // The output directory is a regular file, so the failure comes as an exception rather than a
  // reply. The staged upload must be removed while that exception unwinds.
  cfg_.outdir = tmp_ / "afile";
  EXPECT_THROW(api_compress("a,b\n1,2\n", {{"X-Filename", "t.csv"}}, cfg_), Error);
  EXPECT_TRUE(temp_area_empty());
}

TEST_F(EndpointTest, PageEndpointBuildsThePageAndRemovesTheStagedCopy) {
  Reply r = api_page(test::slurp(kPlaces), {{"X-Filename", "reports/2024/places.csv"}}, cfg_);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::vector<std::string> keys;
  for (auto it = r.body.begin(); it != r.body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"output", "html_bytes", "archive_bytes", "name"}));
  const std::string out = *cfg_.outdir + "/places.csv.pocket.html";
  EXPECT_EQ(r.body["output"], out);
  EXPECT_EQ(r.body["html_bytes"], fs::file_size(out));
  EXPECT_GT(r.body["archive_bytes"].get<uint64_t>(), 0u);
  EXPECT_TRUE(temp_area_empty());

  // A queryable container upload is named without its ".qv7".
  Reply c = api_page(test::slurp(container()), {{"X-Filename", "places.qv7"}}, cfg_);
  ASSERT_EQ(c.status, 200) << c.body.dump();
  EXPECT_EQ(c.body["output"], *cfg_.outdir + "/places.pocket.html");
  // For an uploaded container the archive in the page has the container's own size. For the CSV
  // above an archive has to be built first, so there the test asks for no more than a size above
  // zero.
  EXPECT_EQ(c.body["archive_bytes"], fs::file_size(container()));

  // A document type the builder does not read is its error, raised after
  // the staging directory is gone.
  EXPECT_THROW(api_page("plain words", {{"X-Filename", "notes.xyz"}}, cfg_), Error);
  EXPECT_TRUE(temp_area_empty());
}

// When the pipeline cannot give an upload back byte for byte, both
// endpoints answer 422 with the refusal and write nothing: no output, no
// staged copy, and an earlier output of the same name is left as it was.
TEST_F(EndpointTest, RefusedUploadsWriteNothing) {
  const std::string bad = std::string("id,note\n1,") + test::kMismatchMark + "\n2,plain\n";
  const std::string dir = *cfg_.outdir;
  fs::create_directories(dir);
  test::spit(dir + "/old.csv.qv7", "earlier container");
  test::spit(dir + "/old.csv.pocket.html", "earlier page");
  auto decodes = std::make_shared<test::DecodeCount>();
  // The replacement of "qcolumnar" lasts as long as this object, so it must stay alive across both
  // endpoint calls in the loop.
  ScopedCodecOverride o("qcolumnar", test::mismatch_codec(1, decodes));
  const Json refused{{"error", "verification gate refused this file (no output written)"}};
  // The name "new.csv" shows that nothing is created, and "old.csv" that an existing output is not
  // replaced.
  for (const std::string name : {"new.csv", "old.csv"}) {
    SCOPED_TRACE(name);
    Reply c = api_compress(bad, {{"X-Filename", name}}, cfg_);
    EXPECT_EQ(c.status, 422);
    EXPECT_EQ(c.body, refused);
    Reply p = api_page(bad, {{"X-Filename", name}}, cfg_);
    EXPECT_EQ(p.status, 422);
    EXPECT_EQ(p.body, refused);
    EXPECT_TRUE(temp_area_empty());
  }
  // Two names through two endpoints make four decodes. A lower count would mean that a refusal
  // came from somewhere other than the verification decode.
  EXPECT_EQ(decodes->n, 4);  // every upload went through the stand-in codec
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"old.csv.pocket.html", "old.csv.qv7"}));
  EXPECT_EQ(test::slurp(dir + "/old.csv.qv7"), "earlier container");
  EXPECT_EQ(test::slurp(dir + "/old.csv.pocket.html"), "earlier page");
}

TEST_F(EndpointTest, SchemaOfALocalArchive) {
  Reply r = api_schema({{"path", container()}});
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> keys;
  for (auto it = r.body.begin(); it != r.body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "columns", "remote"}));
  EXPECT_EQ(r.body["remote"], false);
  EXPECT_EQ(r.body["schema"]["kind"], "qcolumnar");
  EXPECT_EQ(r.body["schema"]["rows"], 181);  // the header line is a row
  EXPECT_EQ(r.body["columns"][0], "UID");

  // The try block is used instead of EXPECT_THROW because the message is checked too: it must be
  // exactly the path that was asked for.
  try {
    api_schema({{"path", tmp_.path()}});
    ADD_FAILURE() << "a directory opened";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), tmp_.path());
  }
  EXPECT_THROW(api_schema({{"path", tmp_ / "missing.qv7"}}), FileNotFoundError);
  // The failures have distinct types: no path at all is a TypeError, a path that does not exist is
  // FileNotFoundError, and a readable file that is not a container is NotQueryable.
  EXPECT_THROW(api_schema({}), TypeError);
  test::spit(tmp_ / "plain.txt", "hello\n");
  EXPECT_THROW(api_schema({{"path", tmp_ / "plain.txt"}}), NotQueryable);
}

TEST_F(EndpointTest, QueryFiltersByIndexOrNameAndCutsToTheLimit) {
  const std::string path = container();
  // UID between 100 and 200: 20 places of the sample.
  struct Case {
    Json where;
    Json limit;  // null: not sent
    size_t rows;
    bool truncated;
  };
  // A column is named by index or by header. A pair is a range whose null end is open, and {"=",
  // 12, 99} matches 12 and ignores the extra value. Limits are converted first: 7.9 becomes 7,
  // "12" becomes 12 and true becomes 1. The truncated flag says that more rows matched than were
  // returned, so a limit of 0 gives no rows but true. A where of false means no filter, hence all
  // 181 rows.
  const std::vector<Case> cases = {
      {Json{{"0", {100, 200}}}, nullptr, 20, false},
      {Json{{"UID", {100, 200}}}, nullptr, 20, false},
      {Json{{"UID", {nullptr, 5}}}, nullptr, 1, false},
      {Json{{"0", {"=", 12, 99}}}, nullptr, 1, false},
      {Json{{"0", {100, 200}}}, 7.9, 7, true},
      {Json{{"0", {100, 200}}}, "12", 12, true},
      {Json{{"0", {100, 200}}}, true, 1, true},
      {Json{{"0", {100, 200}}}, 0, 0, true},
      {Json{{"0", {100, 200}}}, 1e12, 20, false},
      {Json{{"0", {100, 200}}, {"Country_Region", {"=", "Belarus"}}}, nullptr, 1, false},
      {Json::object(), 5, 5, true},
      {false, nullptr, 181, false},
  };
  for (const auto& c : cases) {
    Json req{{"where", c.where}, {"path", path}};
    // The key is left out altogether, because an explicit null limit is an error, as the bad-query
    // cases show.
    if (!c.limit.is_null()) req["limit"] = c.limit;
    Reply r = query(req);
    ASSERT_EQ(r.status, 200) << req.dump() << r.body.dump();
    EXPECT_EQ(r.body["rows"].size(), c.rows) << req.dump();
    EXPECT_EQ(r.body["row_count"], c.rows) << req.dump();
    EXPECT_EQ(r.body["truncated"], c.truncated) << req.dump();
    EXPECT_FALSE(r.body["stats"].contains("http_bytes_fetched"));
    EXPECT_TRUE(r.body["stats"].contains("bytes_read"));
  }
  // Row groups outside the range are skipped; selected columns come back.
  Reply r = query({{"where", {{"0", {100, 200}}}}, {"select", {0, 7}}, {"path", path}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["rows"][0], Json({"112", "Belarus"}));
  EXPECT_GT(r.body["stats"]["groups_skipped"].get<int>(), 0);
}

TEST_F(EndpointTest, BadQueriesAreRefusedWithTheirKind) {
  const std::string path = container();
  struct Case {
    std::string body;
    std::string kind;
    std::string text;  // part of the message
  };
  // Adds a valid path, so that the fault under test is the one thing wrong with the request.
  auto req = [&](Json j) {
    j["path"] = path;
    return j.dump();
  };
  // Column "12" is past the end, and "-1" is out of range too rather than counting from the last
  // column, whereas "--1" is not a number at all. An empty body is read as a request without a
  // path. An empty text matches any message, so for the malformed JSON the kind alone is checked.
  const std::vector<Case> cases = {
      {"", "KeyError", "'path'"},
      {"{not json", "JSONDecodeError", ""},
      {"[1, 2]", "TypeError", "JSON object"},
      {req({{"where", {{"nope", {1, 2}}}}}), "KeyError", "unknown column/field 'nope'; available: ['UID', 'iso2'"},
      // A later name after an index is resolved too.
      {req({{"where", {{"0", {1, 2}}, {"nope", {1, 2}}}}}), "KeyError", "unknown column/field 'nope'"},
      {req({{"where", {{"12", {1, 2}}}}}), "IndexError", "out of range"},
      {req({{"where", {{"-1", {1, 2}}}}}), "IndexError", "out of range"},
      {req({{"where", {{"--1", {1, 2}}}}}), "ValueError", "invalid literal"},
      {req({{"select", {0, 40}}}), "IndexError", "out of range"},
      {req({{"select", {"UID"}}}), "TypeError", "integer"},
      {req({{"where", {{"0", Json::array()}}}}), "IndexError", "list index out of range"},
      {req({{"where", {{"0", {"="}}}}}), "IndexError", "list index out of range"},
      {req({{"where", {{"0", "=4"}}}}), "TypeError", "must be an array"},
      {req({{"where", {{"0", 4}}}}), "TypeError", "must be an array"},
      {req({{"where", {{"0", {Json::object(), 2}}}}}), "TypeError", "bound"},
      {req({{"where", Json::array({1})}}), "TypeError", "where"},
      {req({{"limit", -1}}), "ValueError", "negative"},
      {req({{"limit", "-3"}}), "ValueError", "negative"},
      {req({{"limit", nullptr}}), "ValueError", "limit"},
      {req({{"limit", "ten"}}), "ValueError", "invalid literal"},
      {req({{"limit", Json::array()}}), "ValueError", "limit"},
      {Json{{"path", 7}}.dump(), "TypeError", "path"},
  };
  for (const auto& c : cases) {
    try {
      Reply r = api_query(c.body);
      ADD_FAILURE() << c.body << " answered " << r.status << " " << r.body.dump();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.kind()), c.kind) << c.body << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.body << ": " << e.what();
    }
  }
  EXPECT_THROW(api_query(Json{{"path", tmp_ / "missing.qv7"}}.dump()), FileNotFoundError);
  test::spit(tmp_ / "plain.txt", "hello\n");
  EXPECT_THROW(api_query(Json{{"path", tmp_ / "plain.txt"}}.dump()), NotQueryable);

  // A damaged container is the pipeline's error, answered by the endpoint.
  std::string bytes = test::slurp(path);
  // Half of a real container still begins like one, so it gets past the kind of check that refuses
  // plain.txt. The expected outcome is a 402 reply with an error field, and an exception escaping
  // api_query fails the test.
  bytes.resize(bytes.size() / 2);
  test::spit(tmp_ / "cut.qv7", bytes);
  try {
    Reply r = api_query(Json{{"path", tmp_ / "cut.qv7"}}.dump());
    EXPECT_EQ(r.status, 402) << r.body.dump();
    EXPECT_TRUE(r.body.contains("error"));
  } catch (const Error& e) {
    ADD_FAILURE() << e.kind() << ": " << e.what();
  }
}

}  // namespace
}  // namespace qv7::desktop
