// The in-memory reader: opening, schema, names, resolution, scans and the
// column statistics, over containers written by the real pipeline.
#include "qv7/reader/qv7reader.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "qv7/container/constants.h"
#include "qv7/container/streamset.h"
#include "test_util.h"

namespace qv7::reader {
namespace {

using test::make_container;
using test::TempDir;

// Both ends are inclusive: in the projection test below, 10 to 20 keeps the rows holding 10 and
// 20.
PredSpec range(const std::string& lo, const std::string& hi) {
  return {PredValue::text(lo), PredValue::text(hi)};
}

TEST(QV7Reader, RefusesWhatIsNotAQueryableContainer) {
  TempDir d;
  const std::string good = make_container(d.path(), "t", "a,b\n1,x\n");
  const std::string body = test::slurp(good);
  // Each case damages one part of a good container. The magic takes bytes 0 to 3 and the codec id
  // byte 4, so substr(4) keeps the codec and swaps only the magic, while substr(5) drops the codec
  // byte for the one put in front. "magic-only" ends just before the codec byte.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"three", "QV7"},
      {"magic-only", std::string(MAGIC)},
      {"framed", "QV7\x03" + body.substr(4)},
      {"codec4", std::string(MAGIC) + '\x04' + body.substr(5)},
      {"codec11", std::string(MAGIC) + '\x0b' + body.substr(5)},
      {"raw", std::string(MAGIC) + '\xff' + body.substr(5)},
  };
  for (const auto& c : cases) {
    const std::string p = d / c.name;
    test::spit(p, c.bytes);
    // Only NotQueryable is caught here, so any other exception type escapes and fails the test.
    try {
      QV7Reader r(p);
      ADD_FAILURE() << c.name << " opened";
    } catch (const NotQueryable& e) {
      // The first check ties the message to the shared helper, the second pins the wording itself,
      // so a changed helper cannot slip through. rfind with position 0 tests for a prefix.
      EXPECT_EQ(std::string(e.what()), not_queryable_message(p)) << c.name;
      EXPECT_EQ(std::string(e.what()).rfind("'" + p + "' is not a queryable QV-7 file; re-compress with", 0), 0u);
    }
  }
  // A path that cannot be opened stays an IOError, so callers can tell a missing file from one of
  // the wrong format.
  EXPECT_THROW(QV7Reader(d / "missing.qv7"), IOError);
}

TEST(QV7Reader, TrailerIsNeitherNeededNorRead) {
  TempDir d;
  const std::string p = make_container(d.path(), "t", test::random_table(300, 1), "qcolumnar", 64);
  const std::string cut = d / "cut.qv7";
  test::spit(cut, test::slurp(p));
  test::truncate_by(cut, INTEG_LEN);
  // Both readers open before any comparison, so the cut copy must already pass the constructor
  // without its last INTEG_LEN bytes.
  QV7Reader a(p), b(cut);
  EXPECT_EQ(a.schema(), b.schema());
  Predicates w;
  w.set(2, range("100", "400"));
  auto ra = a.scan(&w, std::vector<int64_t>{0, 2});
  auto rb = b.scan(&w, std::vector<int64_t>{0, 2});
  EXPECT_EQ(ra.rows, rb.rows);
  // Two empty results would also compare equal, so the range has to match something for the
  // comparison to prove anything.
  EXPECT_GT(ra.rows.size(), 0u);
  EXPECT_EQ(ra.stats.to_json(), rb.stats.to_json());
}

TEST(QV7Reader, BlocksStoredOrCompressedWholeReadAlike) {
  TempDir d;
  const std::string p = make_container(d.path(), "t", test::random_table(400, 3), "qcolumnar", 64);
  const QV7Reader base(p);
  const StreamMap all = base.streams();
  ASSERT_NE(all.find("blocks"), nullptr);
  // Builds a container by hand: the magic, the codec byte, then the packed streams. The streams
  // named in `stored` are left uncompressed. The path comes back, so the call can stand directly
  // in the list of files to check.
  auto write = [&](const std::string& name, const StreamMap& s, const std::vector<std::string>& stored) {
    test::spit(d / name, std::string(MAGIC) + '\x07' + pack(s, 6, B_XZ, stored).body);
    return d / name;
  };
  // "blocks" twice, a stored and a compressed one: the last one is the
  // content.
  auto twice = [&](const std::string& name, bool stored_last) {
    // The decoy gets the opposite storage to the real "blocks", so the two entries differ in form
    // as well as content and a reader that picks the wrong one fails visibly.
    StreamMap bogus;
    bogus.set("blocks", "no such blocks");
    const std::vector<std::string> stored{"blocks"}, none;
    const std::string first = pack(bogus, 6, B_XZ, stored_last ? none : stored).body;
    const std::string rest = pack(all, 6, B_XZ, stored_last ? stored : none).body;
    // A packed body opens with its stream count as a varint, which is a single byte only below
    // 128. That lets substr(1) strip the count from both bodies and one new char replace them:
    // with 5 real streams the joined body starts with 6. ASSERT_LT returns from the lambda alone,
    // which is why the lambda must return void.
    ASSERT_LT(all.size() + 1, 128u);
    test::spit(d / name, std::string(MAGIC) + '\x07' + char(all.size() + 1) + first.substr(1) + rest.substr(1));
  };
  twice("stored-last.qv7", true);
  twice("packed-last.qv7", false);
  Predicates w;
  w.set(2, range("200", "600"));
  const QueryResult want = base.scan(&w, std::vector<int64_t>{3, 0});
  // An empty expected result would let every variant pass without reading a matching row.
  ASSERT_GT(want.rows.size(), 0u);
  for (const std::string& path : {write("stored.qv7", all, {"blocks"}), write("packed.qv7", all, {}),
                                  d / "stored-last.qv7", d / "packed-last.qv7"}) {
    QV7Reader r(path);
    EXPECT_EQ(r.schema(), base.schema()) << path;
    EXPECT_EQ(r.column_names(), base.column_names()) << path;
    EXPECT_EQ(r.column_bounds(0), base.column_bounds(0)) << path;
    const QueryResult got = r.scan(&w, std::vector<int64_t>{3, 0});
    EXPECT_EQ(got.rows, want.rows) << path;
    EXPECT_EQ(got.stats.to_json(), want.stats.to_json()) << path;
    // The accessor has to give the same payload bytes whichever way the stream is held in the
    // file.
    EXPECT_EQ(r.streams().at("blocks"), all.at("blocks")) << path;
  }

  // A file cut short after opening: the missing block is an error, never a
  // short result or a fault.
  const std::string cut = d / "cut.qv7";
  test::spit(cut, test::slurp(p));
  // The reader must be opened before the file is cut; otherwise the constructor could be what
  // throws, and the scan would go untested.
  QV7Reader r(cut);
  // truncate_by takes the number of bytes to remove, so size minus 64 leaves the first 64 bytes: a
  // file of 1000 bytes loses 936.
  test::truncate_by(cut, test::slurp(cut).size() - 64);
  EXPECT_THROW(r.scan(), QV7Error);
}

TEST(QV7Reader, SchemaOfBothKinds) {
  TempDir d;
  QV7Reader c(make_container(d.path(), "c", "id,name\n1,a\n2,b\n3,c\n"));
  const Json s = c.schema();
  // The header line counts as a row, hence 4 rows for 3 records, yet it does not stop the id
  // column from being typed int. The comparison is on the printed text, so key order matters too.
  // Only the block size is taken from the reader, as it depends on the compressor.
  EXPECT_EQ(py_repr(s),
            "{'kind': 'qcolumnar', 'rows': 4, 'structured': 4, 'columns': 2, 'coltypes': ['int', 'text'], "
            "'row_groups': 1, 'row_group': 16384, 'compressed_block_bytes': " +
                std::to_string(c.streams().at("blocks").size()) + ", 'delimiter': ','}");
  EXPECT_FALSE(s.contains("fields"));
  EXPECT_FALSE(c.fields().has_value());
  EXPECT_EQ(s["compressed_block_bytes"], c.streams().at("blocks").size());

  QV7Reader j(make_container(d.path(), "j", "{\"id\":1,\"v\":\"a\"}\n{\"id\":2,\"v\":\"b\"}\n", "qjson"));
  const Json js = j.schema();
  EXPECT_EQ(js["kind"], "qjson");
  EXPECT_FALSE(js.contains("delimiter"));
  // Json keeps insertion order here, so the element before end() is the key added last.
  EXPECT_EQ((--js.end()).key(), "fields");
  EXPECT_EQ(js["fields"], Json::array({"id", "v"}));
  EXPECT_EQ(j.fields(), (std::vector<std::string>{"id", "v"}));
  // For qjson the column names are the field paths themselves, with no header row involved.
  EXPECT_EQ(j.column_names(), j.fields());
}

TEST(QV7Reader, ColumnNamesAndResolution) {
  TempDir d;
  QV7Reader h(make_container(d.path(), "h", "id,name,id\n1,a,2\n2,b,3\n"));
  // Duplicate headers are kept as they stand; resolving "id" later has to choose between them.
  EXPECT_EQ(h.column_names(), (std::vector<std::string>{"id", "name", "id"}));
  // Without a header line the first row stands in for it.
  QV7Reader n(make_container(d.path(), "n", "1,a\n2,b\n"));
  EXPECT_EQ(n.column_names(), (std::vector<std::string>{"1", "a"}));

  struct Case {
    ColumnRef ref;
    int64_t want;
  } cases[] = {{5, 5}, {-1, -1}, {"-2", -2}, {"007", 7}, {"name", 1}, {"id", 0}};
  // Integers and integer-like text come back without a range check: 5 passes although the table
  // has three columns, and "007" becomes 7. Names are looked up only after that, and the duplicate
  // "id" gives its first position, 0.
  for (const auto& c : cases) EXPECT_EQ(h.resolve(c.ref), c.want) << c.ref.quoted();
  // "--1" is refused as a malformed integer, a ValueError, and is not looked up as a column name,
  // which would give a KeyError.
  EXPECT_THROW(h.resolve("--1"), ValueError);
  try {
    h.resolve("x");
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "unknown column/field 'x'; available: ['id', 'name', 'id']");
  }

  // Without a row group there is no first row to take names from, so the message points to integer
  // indices in place of a list.
  QV7Reader empty(test::columnar_without_groups(d.path()));
  EXPECT_FALSE(empty.column_names().has_value());
  try {
    empty.resolve("a");
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "unknown column/field 'a'; available: use integer indices");
  }
}

TEST(QV7Reader, ScanProjectsFiltersAndRefusesColumnsOutOfRange) {
  TempDir d;
  // With two rows to a group and the header counted, the groups are {name, a}, {b, c} and {d, e}.
  // That gives the 6 rows and 3 groups expected below.
  QV7Reader r(make_container(d.path(), "t", "name,v\na,5\nb,10\nc,15\nd,20\ne,25\n", "qcolumnar", 2));
  auto all = r.scan();
  ASSERT_EQ(all.rows.size(), 6u);
  EXPECT_EQ(all.rows[0], (Row{"name", "v"}));
  EXPECT_EQ(all.stats.total_block_bytes, r.streams().at("blocks").size());

  Predicates w;
  w.set(1, range("10", "20"));
  // Cells come out in the order of the projection, so v precedes name, and the filter column needs
  // no particular place in it.
  auto got = r.scan(&w, std::vector<int64_t>{1, 0});
  EXPECT_EQ(got.rows, (std::vector<Row>{{"10", "b"}, {"15", "c"}, {"20", "d"}}));
  EXPECT_EQ(got.stats.matched, 3u);
  EXPECT_EQ(got.stats.total_groups, 3u);

  // Indexes outside the table never reach a block: no wrap-around to
  // another row group's block.
  Predicates neg;
  neg.set(-1, range("0", "9"));
  EXPECT_THROW(r.scan(&neg), IndexError);
  // With two columns, 2 is the first index past the end. Predicates and projections are checked
  // alike, and -1 does not mean the last column in either.
  EXPECT_THROW(r.scan(nullptr, std::vector<int64_t>{2}), IndexError);
  EXPECT_THROW(r.scan(nullptr, std::vector<int64_t>{-1}), IndexError);
}

TEST(QV7Reader, ColumnStatisticsFromZoneMaps) {
  TempDir d;
  auto table = [&](const std::string& name, const std::string& text, int64_t rg) {
    return QV7Reader(make_container(d.path(), name, text, "qcolumnar", rg));
  };
  // Monotonic means that no group starts below the end of the one before. "touching" has 1..5 then
  // 5..9, and the shared 5 is allowed; "overlapping" has 1..5 then 4..9 and fails on 4. Bounds
  // take the smallest minimum and largest maximum over the groups, so "descending" still gives
  // 1..20.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::pair<int64_t, int64_t>> bounds;
    bool monotonic;
  } cases[] = {
      // Row groups of two values each, no header.
      {"touching", "1,a\n5,a\n5,b\n9,b\n", std::pair<int64_t, int64_t>{1, 9}, true},
      {"overlapping", "1,a\n5,a\n4,b\n9,b\n", std::pair<int64_t, int64_t>{1, 9}, false},
      {"descending", "10,a\n20,a\n1,b\n5,b\n", std::pair<int64_t, int64_t>{1, 20}, false},
      {"one-group", "3,a\n7,b\n", std::pair<int64_t, int64_t>{3, 7}, true},
      // A header cell alone in row group 0 holds no integer: its 0..0 zone
      // map takes no part.
      {"header-group", "id,x\n-5,a\n-3,b\n", std::pair<int64_t, int64_t>{-5, -3}, true},
      {"zeros", "0,a\n0,b\n", std::pair<int64_t, int64_t>{0, 0}, true},
  };
  for (const auto& c : cases) {
    // A group size of 1 puts the header cell alone in its group. The "zeros" case is the
    // counterpart: its 0..0 comes from real values and must count.
    QV7Reader r = table(c.name, c.text, std::string(c.name) == "header-group" ? 1 : 2);
    EXPECT_EQ(r.column_bounds(0), c.bounds) << c.name;
    EXPECT_EQ(r.is_monotonic(0), c.monotonic) << c.name;
    // Column 1 holds text in every case, so it has neither bounds nor an order, and asking is not
    // an error.
    EXPECT_FALSE(r.column_bounds(1).has_value()) << c.name;
    EXPECT_FALSE(r.is_monotonic(1)) << c.name;
    EXPECT_THROW(r.column_bounds(2), IndexError);
    EXPECT_THROW(r.column_bounds(-1), IndexError);
    EXPECT_THROW(r.is_monotonic(-1), IndexError);
  }
  // Decimal values are no integers, so the column gets no bounds even though it ascends.
  QV7Reader dec = table("dec", "1.5,2\n2.5,3\n", 1);
  EXPECT_FALSE(dec.column_bounds(0).has_value());
  EXPECT_FALSE(dec.is_monotonic(0));
  QV7Reader none(test::columnar_without_groups(d.path()));
  EXPECT_EQ(none.meta().nrg, 0u);
  EXPECT_FALSE(none.column_bounds(0).has_value());
  // With no groups at all the answer is a plain false, not an exception.
  EXPECT_FALSE(none.is_monotonic(1));

  QV7Reader r = table("tr", "1,a\n5,a\n5,b\n9,b\n", 2);
  // none() leaves the upper end open. From 4 upwards the values 5, 5 and 9 match, which gives a,
  // b, b; the first group is kept only in part.
  auto tr = r.time_range(0, PredValue::text("4"), PredValue::none(), std::vector<int64_t>{1});
  Predicates w;
  w.set(0, {PredValue::text("4"), PredValue::none()});
  auto sc = r.scan(&w, std::vector<int64_t>{1});
  EXPECT_EQ(tr.rows, sc.rows);
  EXPECT_EQ(tr.rows, (std::vector<Row>{{"a"}, {"b"}, {"b"}}));
  Json want = sc.stats.to_json();
  // time_range must report the same statistics as the equal scan, plus this one key, placed last.
  want["monotonic"] = true;
  EXPECT_EQ(tr.stats_json(), want);
  EXPECT_EQ((--tr.stats_json().end()).key(), "monotonic");
}

TEST(QV7ReaderCommand, PrintsTheSchema) {
  TempDir d;
  const std::string p = make_container(d.path(), "t", "id,name\n1,a\n2,b\n3,c\n");
  auto r = test::run(std::string(QV7_BIN_DIR) + "/qv7reader", {p});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "schema: " + py_repr(QV7Reader(p).schema()) + "\n");
  EXPECT_EQ(r.out.rfind("schema: {'kind': 'qcolumnar', 'rows': 4, 'structured': 4, 'columns': 2, ", 0), 0u);
  EXPECT_NE(test::run(std::string(QV7_BIN_DIR) + "/qv7reader", {}).status, 0);
  // The text input is used as a file that exists but is no container; a missing path would be an
  // IOError in the reader.
  auto bad = test::run(std::string(QV7_BIN_DIR) + "/qv7reader", {d / "t.src"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("is not a queryable QV-7 file"), std::string::npos);
}

TEST(QV7ReaderInfo, InfoPrintsTheQueryableLines) {
  TempDir d;
  // The header and 1000 records make 1001 rows, so groups of 100 give 11, the last holding a
  // single row. The total also passes 999, which brings out the thousands separator.
  std::string t = "id,v\n";
  for (int i = 0; i < 1000; ++i) t += std::to_string(i) + ",x" + std::to_string(i % 7) + "\n";
  const std::string p = make_container(d.path(), "t", t, "qcolumnar", 100);
  auto r = test::run_qv7({"info", p});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("queryable   : yes (qcolumnar)\n"
                       "rows        : 1,001  (structured 1,001)\n"
                       "columns     : 2   row-groups: 11 (size 100)\n"
                       "coltypes    : c0:int, c1:text\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace qv7::reader
