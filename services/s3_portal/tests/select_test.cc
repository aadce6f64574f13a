// The select call on real containers: answers compared with a brute-force
// filter of the same table, then the request shapes and their answers.
#include <gtest/gtest.h>

#include <random>

#include "fixtures.h"
#include "qv7/reader/qv7reader.h"
#include "qv7/s3_portal/select.h"
#include "test_util.h"

namespace qv7::s3_portal {
namespace {

using s3test::Trade;

const std::vector<std::string> kNames = {"id", "name", "price", "city"};

class SelectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    rows_ = new std::vector<Trade>(s3test::trades(700, 3));
    const std::string path = s3test::make_container(dir_->path(), "trades.parquet.qv7", s3test::trades_csv(*rows_), 64);
    reader_ = new reader::QV7Reader(path);
  }
  static void TearDownTestSuite() {
    delete reader_;
    delete rows_;
    delete dir_;
  }
  static std::pair<int, Json> ask(const std::string& req_json) {
    return run_select(reader_, kNames, Json::parse(req_json));
  }
  static test::TempDir* dir_;
  static std::vector<Trade>* rows_;
  static reader::QV7Reader* reader_;
};
test::TempDir* SelectTest::dir_ = nullptr;
std::vector<Trade>* SelectTest::rows_ = nullptr;
reader::QV7Reader* SelectTest::reader_ = nullptr;

// The stored form of a field (RFC 4180 quotes where needed).
std::string stored(const std::string& v) {
  if (v.find_first_of(",\"\n") == std::string::npos) return v;
  std::string q = "\"";
  for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// The reader's text equality: the stored field, or the field without one
// layer of quotes, equals the value.
bool text_equals(const std::string& value, const std::string& want) {
  const std::string s = stored(value);
  const std::string unquoted = s.size() >= 2 && s.front() == '"' && s.back() == '"' ? s.substr(1, s.size() - 2) : s;
  return s == want || unquoted == want;
}

TEST_F(SelectTest, AgreesWithBruteForce) {
  static const char* kCityList[] = {"Z\xc3\xbcrich", "Oslo", "S\xc3\xa3o Paulo", "Lyon", "\xe6\x9d\xb1\xe4\xba\xac"};
  static const char* kNameList[] = {"ann", "bob", "cy, jr", "dee \"d\"", "eve"};
  std::mt19937 rnd(11);
  for (int round = 0; round < 40; ++round) {
    Json where = Json::object();
    std::optional<int64_t> id_lo, id_hi, price_lo, price_hi;
    std::optional<std::string> city, name;
    if (rnd() % 2) {
      id_lo = int64_t(rnd() % 700);
      id_hi = *id_lo + int64_t(rnd() % 200);
      where["id"] = {*id_lo, *id_hi};
    }
    if (rnd() % 2) {
      price_lo = int64_t(rnd() % 1000);
      where["2"] = {*price_lo, nullptr};  // an index written as text, open above
    }
    if (rnd() % 3 == 0) {
      price_hi = int64_t(rnd() % 1000);
      where["price"] = {nullptr, *price_hi};  // replaces a predicate on "2"
      price_lo.reset();
    }
    if (rnd() % 3 == 0) {
      city = kCityList[rnd() % 5];
      where["city"] = {"=", *city};
    }
    if (rnd() % 4 == 0) {
      name = kNameList[rnd() % 5];
      where["name"] = {"=", *name};
    }
    Json sel = Json::array({"city", 0, "name"});
    Json req = {{"where", where}, {"select", sel}, {"limit", 100000}};
    auto [status, ans] = run_select(reader_, kNames, req);
    ASSERT_EQ(status, 200) << ans.dump();

    std::vector<std::vector<std::string>> want;
    for (const Trade& t : *rows_) {
      if (id_lo && (t.id < *id_lo || t.id > *id_hi)) continue;
      if (price_lo && t.price < *price_lo) continue;
      if (price_hi && t.price > *price_hi) continue;
      if (city && !text_equals(t.city, *city)) continue;
      if (name && !text_equals(t.name, *name)) continue;
      want.push_back({t.city, std::to_string(t.id), t.name});
    }
    std::vector<std::vector<std::string>> got;
    for (const Json& row : ans["rows"]) got.push_back(row.get<std::vector<std::string>>());
    EXPECT_EQ(got, want) << req.dump();
    EXPECT_EQ(ans["row_count"], want.size());
    EXPECT_EQ(ans["stats"]["matched"], want.size());
    EXPECT_EQ(ans["truncated"], false);
    EXPECT_EQ(ans["columns"], Json::array({"city", "id", "name"}));
  }
}

TEST_F(SelectTest, PushdownReadsFewerBlocks) {
  auto [status, ans] = ask(R"({"where": {"id": [10, 20]}, "select": ["price"]})");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(ans["row_count"], 11);
  EXPECT_LT(ans["stats"]["bytes_read"].get<uint64_t>(), ans["stats"]["total_block_bytes"].get<uint64_t>() / 4);
  EXPECT_GT(ans["stats"]["groups_skipped"].get<uint64_t>(), 0u);
}

TEST_F(SelectTest, RequestShapes) {
  struct Case {
    const char* req;
    int status;
    const char* error;           // for non-200 answers
    int64_t rows = -1;           // row_count for 200
    int truncated = -1;
    const char* columns = nullptr;
  } cases[] = {
      {"{}", 200, nullptr, 700, 0, R"(["id", "name", "price", "city"])"},
      {"[]", 200, nullptr, 700, 0},
      {R"({"limit": 0})", 200, nullptr, 0, 1},
      {R"({"limit": -5})", 200, nullptr, 0, 1},
      {R"({"limit": 12.7})", 200, nullptr, 12, 1},
      {R"({"limit": "25"})", 200, nullptr, 25, 1},
      {R"({"limit": " +3 "})", 200, nullptr, 3, 1},
      {R"({"limit": true})", 200, nullptr, 1, 1},
      {R"({"limit": 99999999999999999999999})", 200, nullptr, 700, 0},
      {R"({"limit": "99999999999999999999999"})", 200, nullptr, 700, 0},
      {R"({"limit": "abc"})", 400, "limit must be an integer"},
      {R"({"limit": null})", 400, "limit must be an integer"},
      {R"({"limit": [1]})", 400, "limit must be an integer"},
      {R"({"where": {"id": [5]}})", 400, "bad predicate for 'id': [lo,hi] or ['=',v]"},
      {R"({"where": {"nope": {"lo": 1}}})", 400, "bad predicate for 'nope': [lo,hi] or ['=',v]"},
      {R"({"where": {"x": [1, 2]}})", 400, nullptr},
      {R"({"select": ["id", "zz"]})", 400, nullptr},
      {R"({"where": {}, "select": []})", 200, nullptr, -1, 0, "[]"},
      {R"({"where": 0, "select": ["price", "price"], "limit": 2})", 200, nullptr, 2, 1, R"(["price", "price"])"},
      {R"({"select": [7], "limit": 1})", 400, nullptr},
      {R"({"where": "x"})", 400, "where must be an object of column: predicate"},
      {R"({"select": "id"})", 400, "select must be a list of columns"},
      {R"({"where": {"price": ["=", [1]]}})", 400, nullptr},
  };
  for (const auto& c : cases) {
    auto [status, ans] = ask(c.req);
    EXPECT_EQ(status, c.status) << c.req << " -> " << ans.dump();
    if (c.status != 200) {
      ASSERT_TRUE(ans.contains("error")) << c.req;
      if (c.error) {
        EXPECT_EQ(ans["error"], c.error) << c.req;
      }
      continue;
    }
    if (c.rows >= 0) {
      EXPECT_EQ(ans["row_count"], c.rows) << c.req;
      EXPECT_EQ(ans["rows"].size(), size_t(c.rows)) << c.req;
    }
    EXPECT_EQ(ans["truncated"], c.truncated == 1) << c.req;
    if (c.columns) {
      EXPECT_EQ(ans["columns"], Json::parse(c.columns)) << c.req;
    }
  }
  // The reader's own names (the first row of a table stored without header)
  // are listed for an unknown column.
  const std::string first = "'" + std::to_string((*rows_)[0].id) + "', '" + (*rows_)[0].name + "'";
  EXPECT_EQ(ask(R"({"where": {"x": [1, 2]}})").second["error"].get<std::string>().rfind(
                "\"unknown column/field 'x'; available: [" + first, 0),
            0u);
  // An index beyond the columns reaches the reader, which refuses it.
  auto [status, ans] = ask(R"({"select": [7]})");
  EXPECT_EQ(ans["error"].get<std::string>().rfind("query error: IndexError: ", 0), 0u) << ans.dump();
}

TEST_F(SelectTest, NamesAndCellsAsUtf8) {
  auto [status, ans] = ask(R"({"where": {"city": ["=", "Z\u00fcrich"]}, "select": ["city", "name"], "limit": 1})");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(ans["rows"].size(), 1u);
  EXPECT_EQ(ans["rows"][0][0], "Z\xc3\xbcrich");
  EXPECT_EQ(json_dumps(ans["rows"][0][0]), "\"Z\\u00fcrich\"");
  // Quoted fields come back as values.
  auto [s2, quoted] = ask(R"({"where": {"name": ["=", "cy, jr"]}, "select": ["name", "id"]})");
  ASSERT_EQ(s2, 200);
  ASSERT_GT(quoted["rows"].size(), 0u);
  EXPECT_EQ(quoted["rows"][0][0], "cy, jr");
  auto [s5, all] = ask(R"({"select": ["name"], "limit": 700})");
  ASSERT_EQ(s5, 200);
  for (size_t i = 0; i < rows_->size(); ++i) EXPECT_EQ(all["rows"][i][0], (*rows_)[i].name) << i;

  // Names: the list given wins over the reader's; "2" names a column called
  // 2 while the integer 2 is the index; indexes past the list are c<N>.
  const std::vector<std::string> names = {"a", "2", "b"};
  auto [s3, a3] = run_select(reader_, names, Json::parse(R"({"select": ["2", 2, 3], "limit": 1})"));
  ASSERT_EQ(s3, 200) << a3.dump();
  EXPECT_EQ(a3["columns"], Json::parse(R"(["2", "b", "c3"])"));
  EXPECT_EQ(a3["rows"][0], Json::array({(*rows_)[0].name, std::to_string((*rows_)[0].price), (*rows_)[0].city}));
  auto [s4, a4] = run_select(reader_, std::vector<std::string>{"a", "b"}, Json::parse(R"({"select": ["x"]})"));
  EXPECT_EQ(s4, 400);
  EXPECT_EQ(a4["error"].get<std::string>().rfind("\"unknown column/field 'x'; available: ['", 0), 0u);

  EXPECT_EQ(run_select(nullptr, std::nullopt, Json::parse(R"({"where": 5})")),
            std::make_pair(409, Json::parse(R"({"error": "object is not backed by a queryable QV-7 file"})")));
}

TEST(SelectHeader, ColumnNamesOutsideAscii) {
  test::TempDir dir;
  const reader::QV7Reader r(s3test::make_container(dir.path(), "geo.qv7",
                                                   "id,\xe9\x83\xbd\xe5\xb8\x82,Gr\xc3\xb6\xc3\x9f" "e\n"
                                                   "1,Z\xc3\xbcrich,3\n"
                                                   "2,\xe6\x9d\xb1\xe4\xba\xac,5\n"
                                                   "3,Oslo,7\n"
                                                   "4,\xe6\x9d\xb1\xe4\xba\xac,2\n"));
  const auto names = r.column_names();  // what the gateway passes for a container with a header
  ASSERT_EQ(names, (std::vector<std::string>{"id", "\xe9\x83\xbd\xe5\xb8\x82", "Gr\xc3\xb6\xc3\x9f" "e"}));
  const Json req = Json::parse("{\"where\": {\"\\u90fd\\u5e02\": [\"=\", \"\\u6771\\u4eac\"]},"
                               " \"select\": [\"Gr\\u00f6\\u00dfe\", \"\\u90fd\\u5e02\", \"id\"]}");
  const Json rows = Json::array({Json::array({"5", "\xe6\x9d\xb1\xe4\xba\xac", "2"}),
                                 Json::array({"2", "\xe6\x9d\xb1\xe4\xba\xac", "4"})});
  // With the names given and with the reader's own (labels are then c<N>).
  struct Case {
    std::optional<std::vector<std::string>> names;
    Json columns;
  } cases[] = {
      {names, Json::array({"Gr\xc3\xb6\xc3\x9f" "e", "\xe9\x83\xbd\xe5\xb8\x82", "id"})},
      {std::nullopt, Json::array({"c2", "c1", "c0"})},
  };
  for (const auto& c : cases) {
    auto [status, ans] = run_select(&r, c.names, req);
    ASSERT_EQ(status, 200) << ans.dump();
    EXPECT_EQ(ans["columns"], c.columns);
    EXPECT_EQ(ans["rows"], rows);
  }
  auto [status, all] = run_select(&r, names, Json::parse(R"({"where": {"\u90fd\u5e02": ["=", "Z\u00fcrich"]}})"));
  ASSERT_EQ(status, 200) << all.dump();
  EXPECT_EQ(json_dumps(all["columns"]), "[\"id\", \"\\u90fd\\u5e02\", \"Gr\\u00f6\\u00dfe\"]");
  EXPECT_EQ(json_dumps(all["rows"]), "[[\"1\", \"Z\\u00fcrich\", \"3\"]]");
}

}  // namespace
}  // namespace qv7::s3_portal
