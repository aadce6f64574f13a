// The multi-file catalog: file lists, pruning, and scans that agree with
// the single-file readers and with a brute-force filter.
#include "qv7/reader/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "fixtures.h"
#include "qv7/container/query.h"
#include "test_util.h"

namespace qv7::reader {
namespace {

using test::make_container;
using test::TempDir;

// Checks the catalog's rows, path lists, pruning and statistics, mostly on containers written to a
// temporary directory. Two tests derive the expected rows from the source table with a plain
// filter and demand the same rows from the in-memory reader, the range reader and the catalog. The
// pruning test needs no files, since it calls _file_can_match on an entry filled in by hand. split
// keeps empty pieces, so text that ends in the separator gives an empty last piece.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

PredSpec range(const std::string& lo, const std::string& hi) { return {PredValue::text(lo), PredValue::text(hi)}; }
PredSpec eq(const std::string& v) { return {PredValue::text("="), PredValue::text(v)}; }

TEST(QV7Catalog, ReadersAndBruteForceAgree) {
  TempDir d;
  const std::string table = test::random_table(900, 7);
  std::vector<std::string> lines = split(table, '\n');
  lines.pop_back();  // after the last newline
  const std::string header = lines[0];
  const std::string whole = make_container(d.path(), "whole", table, "qcolumnar", 64);
  // Three segments, each with the header line, written as separate files.
  std::filesystem::create_directory(d / "segs");
  for (int s = 0; s < 3; ++s) {
    std::string seg = header + "\n";
    for (size_t i = 1 + size_t(s) * 300; i < 1 + size_t(s + 1) * 300; ++i) seg += lines[i] + "\n";
    make_container(d / "segs", "s" + std::to_string(s), seg, "qcolumnar", 50);
  }
  QV7Reader mem(whole);
  RangeReader rr(whole);
  QV7Catalog cat(d / "segs");
  ASSERT_EQ(cat.entries.size(), 3u);

  // The standard fixes the output of mt19937 for a given seed, so each run asks the same 40
  // queries.
  std::mt19937 rng(11);
  const char* names[] = {"ann", "bob", "cy", "dee", "eve"};
  for (int q = 0; q < 40; ++q) {
    // hi can fall up to 20 below lo; such a range is empty and no row may come back.
    int lo = int(rng() % 1000), hi = lo + int(rng() % 200) - 20;
    const bool with_name = rng() % 3 == 0;
    const std::string name = names[rng() % 5];
    std::vector<int64_t> proj;
    for (int c = 0; c < 4; ++c)
      if (rng() % 2) proj.push_back(c);
    if (proj.empty()) proj = {3, 0};

    std::vector<Row> want;
    // Starts after the header, which the readers hold as a row too but must not return for these
    // predicates.
    for (size_t i = 1; i < lines.size(); ++i) {
      auto cells = split(lines[i], ',');
      const int score = std::stoi(cells[2]);
      if (score < lo || score > hi || (with_name && cells[1] != name)) continue;
      Row r;
      for (int64_t c : proj) r.push_back(cells[size_t(c)]);
      want.push_back(r);
    }
    Predicates p;
    p.set(2, range(std::to_string(lo), std::to_string(hi)));
    if (with_name) p.set(1, eq(name));
    // The in-memory reader gets column numbers, the others a name and the c1 form, so resolving
    // columns is checked along with the rows.
    RefPredicates rp{{"score", range(std::to_string(lo), std::to_string(hi))}};
    if (with_name) rp.push_back({"c1", eq(name)});
    std::vector<ColumnRef> sel(proj.begin(), proj.end());

    const auto a = mem.scan(&p, proj);
    const auto b = rr.scan(&rp, sel);
    const auto c = cat.scan(&rp, sel);
    EXPECT_EQ(a.rows, want) << q;
    EXPECT_EQ(b.rows, want) << q;
    // Row order has to match as well: s0, s1 and s2 sort in the order the table was cut, so
    // catalog order is table order.
    EXPECT_EQ(c.rows, want) << q;
    EXPECT_EQ(c.stats.matched, want.size());
    EXPECT_EQ(b.stats.block_bytes_read, a.stats.bytes_read);
    EXPECT_EQ(c.stats.files_scanned + c.stats.files_skipped, 3u);
  }
}

TEST(QV7Catalog, CellsWithLineBreaksReadAlikeInEveryReader) {
  // Rows extracted into containers: their cells hold commas, quotes and
  // CR LF / LF line breaks, the header a line break too.
  TempDir d;
  const char* notes[] = {"plain", "two\nlines", "crlf\r\nbreak", "a,b", "say \"hi\"", "\nfirst", ""};
  // The CSV form of one cell: the record of a single field without its last character, the line
  // end.
  auto field = [](const std::string& v) {
    if (v.empty()) return v;  // a record of one empty field is written "", a field is not
    const std::string rec = csv_record({v});
    return rec.substr(0, rec.size() - 1);
  };
  const std::vector<std::string> header = {"id", "note\nfull", "score"};
  std::vector<std::vector<std::string>> rows;
  // The seven notes repeat, so each segment of 30 rows holds every note and only the id range can
  // rule out a file.
  for (int i = 0; i < 90; ++i) rows.push_back({std::to_string(i), notes[i % 7], std::to_string(i * 13 % 100)});
  const std::string whole = d / "whole.qv7";
  _extract_rows(whole, header, rows);
  std::filesystem::create_directory(d / "segs");
  for (int s = 0; s < 3; ++s)
    _extract_rows(d / ("segs/s" + std::to_string(s) + ".qv7"), header,
                  std::vector<std::vector<std::string>>(rows.begin() + s * 30, rows.begin() + (s + 1) * 30));

  QV7Reader mem(whole);
  RangeReader rr(whole);
  QV7Catalog cat(d / "segs");
  const std::vector<std::string> names = {"id", field("note\nfull"), "score"};
  EXPECT_EQ(mem.column_names(), names);
  EXPECT_EQ(rr.column_names(), names);
  EXPECT_EQ(cat.entries.at(0).names, names);

  struct Q {
    int lo, hi;
    const char* note;  // equality on the note too, unless null
    // The segments hold ids 0 to 29, 30 to 59 and 60 to 89: the range 10 to 50 misses the third,
    // 35 to 64 the first, and 60 to 89 the first two.
    uint64_t files_skipped;
  } queries[] = {{0, 89, nullptr, 0},          {10, 50, nullptr, 1}, {35, 64, "two\nlines", 1},
                 {0, 89, "crlf\r\nbreak", 0}, {60, 89, "a,b", 2}};
  for (const Q& q : queries) {
    std::vector<Row> want;
    for (const auto& r : rows) {
      const int id = std::stoi(r[0]);
      if (id < q.lo || id > q.hi || (q.note && r[1] != q.note)) continue;
      // Rows come back in CSV form, with quotes where needed, while the equality literal is the
      // raw text of the cell.
      want.push_back({r[0], field(r[1]), r[2]});
    }
    Predicates p;
    p.set(0, range(std::to_string(q.lo), std::to_string(q.hi)));
    if (q.note) p.set(1, eq(q.note));
    RefPredicates rp{{"id", range(std::to_string(q.lo), std::to_string(q.hi))}};
    // A column name holding a line break is referred to in its CSV form, as the readers list it.
    if (q.note) rp.push_back({names[1], eq(q.note)});
    EXPECT_EQ(mem.scan(&p).rows, want) << q.lo;
    EXPECT_EQ(rr.scan(&rp).rows, want) << q.lo;
    const auto c = cat.scan(&rp);
    EXPECT_EQ(c.rows, want) << q.lo;
    EXPECT_EQ(c.stats.files_skipped, q.files_skipped) << q.lo;
  }
}

TEST(QV7Catalog, FileLists) {
  TempDir d;
  // A directory whose name reads as a pattern is listed, not globbed.
  const std::string dir = d / "data[1]*?";
  std::filesystem::create_directory(dir);
  // Read as a pattern, data[1]*? matches data1x ([1] is 1, * is empty, ? is x), so globbing the
  // name would turn up the decoy.
  std::filesystem::create_directory(d / "data1x");
  const std::string t = "v\n1\n2\n";
  make_container(dir, "b", t);
  make_container(dir, "a", t);
  make_container(dir, ".hidden", t);
  make_container(d / "data1x", "decoy", t);
  make_container(d / "data1x", ".h", t);
  test::spit(dir + "/notes.txt", "x");
  test::spit(dir + "/junk.qv7", "not a container");

  QV7Catalog c(dir);
  ASSERT_EQ(c.entries.size(), 2u);
  EXPECT_EQ(c.entries[0].path, dir + "/a.qv7");
  EXPECT_EQ(c.entries[1].path, dir + "/b.qv7");
  EXPECT_EQ(c.scan().stats.to_json()["files_total"], 2);

  // Patterns: hidden names only for a component that starts with ".".
  QV7Catalog pat(d / "data1?/*");
  ASSERT_EQ(pat.entries.size(), 1u);
  EXPECT_EQ(pat.entries[0].path, d / "data1x/decoy.qv7");
  EXPECT_EQ(QV7Catalog(d / "data1?/.h*").entries.size(), 1u);

  // A list keeps its order and its duplicates, unlike the sorted directory listing; junk.qv7 drops
  // out here too.
  QV7Catalog list(std::vector<std::string>{dir + "/b.qv7", dir + "/a.qv7", dir + "/b.qv7", dir + "/junk.qv7"});
  ASSERT_EQ(list.entries.size(), 3u);
  EXPECT_EQ(list.entries[0].path, dir + "/b.qv7");
  EXPECT_EQ(list.scan().rows.size(), 9u);  // header row included, b twice

  // The same missing path is an error in a list but gives an empty catalog as a text, where it
  // merely matches nothing.
  EXPECT_THROW(QV7Catalog(std::vector<std::string>{d / "missing.qv7"}), IOError);
  EXPECT_TRUE(QV7Catalog(d / "missing.qv7").entries.empty());
  EXPECT_EQ(QV7Catalog(d / "data1x/decoy.qv7").entries.size(), 1u);

  auto check_empty = [](const QV7Catalog& empty) {
    EXPECT_TRUE(empty.entries.empty());
    auto s = empty.scan();
    EXPECT_TRUE(s.rows.empty());
    EXPECT_EQ(py_repr(s.stats.to_json()),
              "{'files_total': 0, 'files_scanned': 0, 'files_skipped': 0, 'file_bytes_read': 0, 'total_size': 0, "
              "'matched': 0}");
    EXPECT_EQ(empty.schema(), Json::object());
  };
  check_empty(QV7Catalog(d / "nothing*"));
  check_empty(QV7Catalog(std::vector<std::string>{}));
  std::filesystem::create_directory(d / "void");
  check_empty(QV7Catalog(d / "void"));
}

TEST(QV7Catalog, FilePruning) {
  CatalogEntry e;
  e.ncols = 3;
  e.names = std::vector<std::string>{"n", "v", "t"};
  e.coltypes = {T_INT, T_INT, T_TEXT};
  e.bounds[1] = ColumnBound{true, 5, 9, 0, 0};
  // 2^53 + 1 is the first positive integer a binary64 cannot hold; rounded to 2^53, it would
  // wrongly match the literal 9007199254740992 below.
  e.bounds[0] = ColumnBound{true, 9007199254740993, 9007199254740993, 0, 0};
  auto keeps = [&](const ColumnRef& col, const PredSpec& p) {
    RefPredicates w{{col, p}};
    return QV7Catalog::_file_can_match(e, &w);
  };
  const PredValue none = PredValue::none();
  // v spans 5 to 9. The range 4.5 to 4.9 is skipped because 5 > 4.9, while abc, nan or an end
  // given as none leaves the file in.
  struct Case {
    ColumnRef col;
    PredSpec pred;
    bool keep;
  } cases[] = {
      {"v", range("9", "12"), true},
      {"v", range("10", "12"), false},
      {"v", range("1", "4"), false},
      {"v", eq("9"), true},
      {"v", eq("\"10\""), false},
      {"v", {PredValue::text("10"), none}, true},
      {"v", {none, PredValue::text("4")}, true},
      {"v", eq("abc"), true},
      {"v", eq("nan"), true},
      {"v", range("4.5", "4.9"), false},
      {"v", range("9.0", "1e9"), true},
      {"v", {PredValue::integer(10), PredValue::real(11.5)}, false},
      {"v", eq("\"12"), false},  // reads as 1
      {1, range("10", "12"), false},
      {"c1", range("10", "12"), false},  // the column-number form
      {"C01", range("5", "5"), true},
      {"c3", range("0", "1"), false},     // no such column
      {"price", range("0", "1"), false},  // no such column
      {7, range("0", "1"), true},         // no bounds there
      {"t", eq("x"), true},
      // Integer literals compare exactly, also above 2^53.
      {"n", eq("9007199254740992"), false},
      {"n", eq("9007199254740993"), true},
      {"n", range("9007199254740994", "9007199254740999"), false},
      {"n", eq("9007199254740992.0"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(keeps(c.col, c.pred), c.keep) << c.col.quoted();
  EXPECT_THROW(keeps("v", PredSpec{}), IndexError);
  EXPECT_THROW(keeps("v", PredSpec{PredValue::text("=")}), IndexError);
  // Taken as an integer reference and refused as malformed, instead of counting as a column the
  // file lacks.
  EXPECT_THROW(keeps("--1", range("0", "1")), ValueError);
  EXPECT_TRUE(QV7Catalog::_file_can_match(e, nullptr));

  // A saturated integer bound is open on that side.
  e.bounds[1] = ColumnBound{true, INT64_MIN, INT64_MAX, 0, 0};
  EXPECT_TRUE(keeps("v", eq("99999999999999999999999")));
  EXPECT_TRUE(keeps("v", eq("-99999999999999999999999")));
}

TEST(QV7Catalog, SkipsFilesAndSumsStats) {
  TempDir d;
  const std::string a = make_container(d.path(), "a", "id,price\n1,5\n2,9\n");
  const std::string b = make_container(d.path(), "b", "id,cost\n3,50\n4,60\n");
  const std::string j = make_container(d.path(), "j", "{\"id\":7,\"price\":1.5}\n{\"id\":8,\"price\":2.5}\n", "qjson");
  QV7Catalog c(std::vector<std::string>{a, b, j});
  EXPECT_EQ(c.entries[0].bounds.at(1).imin, 5);
  EXPECT_EQ(c.entries[0].bounds.at(1).imax, 9);
  EXPECT_FALSE(c.entries[2].bounds.at(1).is_int);

  RefPredicates w{{"price", range("1", "6")}};
  auto s = c.scan(&w, std::vector<ColumnRef>{"id"});
  // File b has no price column and is skipped; a gives only id 1, since 9 is above 6, and the JSON
  // file gives both rows, as 1.5 and 2.5 lie inside 1 to 6.
  EXPECT_EQ(s.rows, (std::vector<Row>{{"1"}, {"7"}, {"8"}}));
  EXPECT_EQ(s.stats.files_skipped, 1u);
  EXPECT_EQ(s.stats.files_scanned, 2u);
  RangeReader ra(a), rj(j);
  // Equal to the two single scans together, so the skipped file adds no bytes, though total_size
  // does count it.
  EXPECT_EQ(s.stats.file_bytes_read,
            ra.scan(&w, std::vector<ColumnRef>{"id"}).stats.file_bytes_read +
                rj.scan(&w, std::vector<ColumnRef>{"id"}).stats.file_bytes_read);
  EXPECT_EQ(s.stats.total_size, c.entries[0].size + c.entries[1].size + c.entries[2].size);

  const Json sc = c.schema();
  // Three lines each for a and b, header included, and two for j make 8.
  EXPECT_EQ(py_repr(sc), "{'files': 3, 'kind': 'qcolumnar', 'columns': 2, 'names': ['id', 'price'], 'total_rows': 8}");
}

}  // namespace
}  // namespace qv7::reader
