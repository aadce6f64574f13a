// `qv7 query` through the program on a real table, extraction into a new
// container, and the error paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "fixtures.h"
#include "qv7/container/pipeline.h"
#include "qv7/container/query.h"
#include "qv7/reader/qv7reader.h"
#include "test_util.h"

namespace qv7::reader {
namespace {

using test::run_qv7;
using test::TempDir;

// County unemployment rates: "id" (integer) and "rate" (decimal), tab-separated.
const std::string kTable = std::string(QV7_SOURCE_DIR) + "/codecs/qtabular/tests/data/unemployment_head.tsv";

// Starts with one empty piece and opens another at each separator, so "a\n" gives "a" and "".
// Callers have to allow for that last empty piece.
std::vector<std::string> cut(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// The summary line the program prints for these stats.
std::string summary(const QueryStats& s) {
  // The divisor is at least 1, so a scan that read nothing shows the total itself as its ratio.
  // nearbyint rounds halves to even in the default mode: 2.5 prints as 2x.
  const double ratio = double(s.total_block_bytes) / double(std::max<uint64_t>(s.bytes_read, 1));
  return "# matched " + grouped(int64_t(s.matched)) + " rows | scanned " + std::to_string(s.groups_scanned) + "/" +
         std::to_string(s.total_groups) + " row-groups (skipped " + std::to_string(s.groups_skipped) + ") | read " +
         grouped(int64_t(s.bytes_read)) + "/" + grouped(int64_t(s.total_block_bytes)) + " block bytes (" +
         fixed(std::nearbyint(ratio), 0) + "x less I/O than full decode)\n";
}

// The real table compressed in row groups of 16, beside its plain rows. Tests work out the
// expected output from `rows`, without going through the container.
struct Table {
  TempDir d;
  std::string qv7;
  std::vector<std::vector<std::string>> rows;  // header first
  Table() {
    qv7 = d / "unemployment.qv7";
    auto r = run_qv7({"compress", "qcolumnar", kTable, qv7, "--delim", "\\t", "--row-group", "16", "--keep-queryable"});
    // ASSERT_EQ cannot be used in a constructor, as it returns from the function, so a failure is
    // recorded and the test goes on.
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = cut(test::slurp(kTable), '\n');
    // Drops the empty piece after the final line feed; with_rate would otherwise look for a rate
    // in it.
    lines.pop_back();
    for (const auto& line : lines) rows.push_back(cut(line, '\t'));
  }
  // "id,rate" lines of the rows whose rate lies in [lo, hi].
  std::vector<std::string> with_rate(double lo, double hi, bool rate_first) const {
    std::vector<std::string> out;
    // Begins after the header, whose "rate" std::stod would reject with an exception.
    for (size_t i = 1; i < rows.size(); ++i) {
      const double v = std::stod(rows[i][1]);
      if (v >= lo && v <= hi) out.push_back(rate_first ? rows[i][1] + "," + rows[i][0] : rows[i][0] + "," + rows[i][1]);
    }
    return out;
  }
};

TEST(QueryCommand, PrintsMatchingRowsAndTheSummary) {
  Table c;
  const std::vector<std::string> want = c.with_rate(0.05, 0.07, true);
  // With more than five matches the limit below really cuts the output, and want[0] to want[4]
  // exist.
  ASSERT_GT(want.size(), 5u);
  // Mixes a name and an index in --select and puts the second column first, which is why `want`
  // was built with the rate in front.
  auto r = run_qv7({"query", c.qv7, "--where", "rate:0.05:0.07", "--select", "rate,0", "--limit", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string out;
  for (size_t i = 0; i < 5; ++i) out += want[i] + "\n";
  out += "... (" + grouped(int64_t(want.size())) + " rows total; showing 5)\n";
  EXPECT_EQ(r.out, out);

  // Runs the same query through the library. The program's summary has to match these stats, which
  // count all matches and not just the five rows printed.
  QV7Reader reader(c.qv7);
  Predicates w;
  w.set(1, {PredValue::text("0.05"), PredValue::text("0.07")});
  const auto scan = reader.scan(&w, std::vector<int64_t>{1, 0});
  EXPECT_EQ(r.err, summary(scan.stats));
  EXPECT_EQ(scan.stats.matched, want.size());
  // Without this the rows could be right although every group had been read.
  EXPECT_GT(scan.stats.groups_skipped, 0u);

  // Every row, the header first, when nothing filters.
  r = run_qv7({"query", c.qv7, "--limit", "100000"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The extra one is the empty piece that cut gives after the last line feed.
  EXPECT_EQ(cut(r.out, '\n').size(), c.rows.size() + 1);
  // 18 characters are the header line (8) and the first row (10). The rate is printed as the
  // source writes it, with no zero before the point.
  EXPECT_EQ(r.out.substr(0, 18), "id,rate\n1001,.097\n");

  // A predicate that rules out every group reads no block: the ratio divides
  // by 1.
  r = run_qv7({"query", c.qv7, "--where", "0:-5:-1", "--limit", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // streams() includes "blocks" even where the reader left it in the file, so its size is the
  // total the summary has to show.
  const uint64_t total = reader.streams().at("blocks").size();
  const std::string nrg = std::to_string(reader.meta().nrg);
  // The total appears twice: grouped as a byte count, then without grouping as the ratio.
  EXPECT_EQ(r.err, "# matched 0 rows | scanned 0/" + nrg + " row-groups (skipped " + nrg + ") | read 0/" +
                       grouped(int64_t(total)) + " block bytes (" + std::to_string(total) +
                       "x less I/O than full decode)\n");

  // The later range item on a column wins; an equality item replaces a range
  // item on its column whatever their order.
  r = run_qv7({"query", c.qv7, "--where", "id:1:2", "--where", "0:1003:1003", "--select", "1"});
  // Had the two ranges been combined, 1..2 and 1003..1003 would have left no row.
  EXPECT_EQ(r.out, ".091\n");
  r = run_qv7({"query", c.qv7, "--eq", "id:1005", "--where", "0:1:2", "--select", "rate", "--limit", "0"});
  // One match under a limit of 0 leaves just the closing line; the query above with no match at
  // all printed nothing.
  EXPECT_EQ(r.out, "... (1 rows total; showing 0)\n");
}

TEST(QueryCommand, ExtractRoundTripsAndRequeries) {
  Table c;
  const std::string sub = c.d / "sub.qv7";
  // The limit of 1 applies to the printed rows; the checks below expect every match in the
  // extracted file.
  auto r = run_qv7({"query", c.qv7, "--where", "rate:0.05:0.07", "--select", "0,rate", "--extract", sub, "--limit", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> rows = c.with_rate(0.05, 0.07, false);
  const std::string last = r.out.substr(r.out.rfind("extracted "));
  EXPECT_EQ(last, "extracted " + std::to_string(rows.size()) + " matching rows -> " + sub +
                      "  (a new verified, queryable .qv7 \u2014 source never rehydrated)\n");
  EXPECT_NE(r.out.find("[qcolumnar]"), std::string::npos);  // the compression's report comes first
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(r.err.rfind("# matched " + std::to_string(rows.size()) + " rows", 0), 0u);

  // The new container is queryable, verified, and holds exactly those rows
  // after its header.
  r = run_qv7({"info", sub});
  EXPECT_NE(r.out.find("queryable   : yes (qcolumnar)"), std::string::npos) << r.out;
  EXPECT_EQ(run_qv7({"integrity", sub}).status, 0);
  r = run_qv7({"query", sub, "--limit", "100000"});
  std::string all = "id,rate\n";
  for (const auto& w : rows) all += w + "\n";
  EXPECT_EQ(r.out, all);
  // The range lies inside the extracted one, so the source table still gives the full expected
  // answer.
  r = run_qv7({"query", sub, "--where", "rate:0.06:0.07", "--select", "id"});
  std::string narrow;
  for (const auto& w : c.with_rate(0.06, 0.07, false)) narrow += w.substr(0, w.find(',')) + "\n";
  // Keeps the next check from passing on two empty texts.
  EXPECT_FALSE(narrow.empty());
  EXPECT_EQ(r.out, narrow);

  // No matching rows: the header alone.
  const std::string none = c.d / "none.qv7";
  r = run_qv7({"query", c.qv7, "--where", "0:-5:-1", "--extract", none});
  ASSERT_EQ(r.status, 0) << r.err;
  // A scan without predicates returns the header as an ordinary row, so one row is left here.
  EXPECT_EQ(QV7Reader(none).scan().rows, (std::vector<Row>{{"id", "rate"}}));
}

// Notes with commas, quotes and CR LF / LF line breaks, as RFC 4180 fields.
struct NotesTable {
  TempDir d;
  std::string qv7;
  std::vector<std::vector<std::string>> rows;  // id, note field, score; header first
  NotesTable() {
    const char* notes[] = {"plain", "two\nlines", "crlf\r\nbreak", "a,b", "say \"hi\"", "end\n", "x, \"y\"\r\nz"};
    std::string csv = csv_record({"id", "note", "score"});
    rows.push_back({"id", "note", "score"});
    // The seven notes repeat through 40 rows, so each kind of line break or quote falls into
    // several row groups of 4.
    for (int i = 0; i < 40; ++i) {
      const std::vector<Cell> cells = {std::to_string(i), std::string(notes[i % 7]), std::to_string(i * 7 % 50)};
      const std::string rec = csv_record(cells);
      csv += rec;
      // Cuts the note out of the record with its quotes. For `3,"a,b",21` it starts at 2, after
      // the id and its comma, and runs for 7 - 1 - 1 = 5 characters. The last comma is the one
      // before the score, which is digits alone.
      rows.push_back({*cells[0], rec.substr(cells[0]->size() + 1, rec.rfind(',') - cells[0]->size() - 1), *cells[2]});
    }
    test::spit(d / "notes.csv", csv);
    qv7 = d / "notes.qv7";
    auto r =
        run_qv7({"compress", "qcolumnar", d / "notes.csv", qv7, "--quoted", "--row-group", "4", "--keep-queryable"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

TEST(QueryCommand, CellsWithLineBreaksCommasAndQuotesKeepTheirColumns) {
  NotesTable t;
  // Every row of the source is a structured row: ranges on id find them all,
  // and a cell's line breaks are printed as they stand.
  auto r = run_qv7({"query", t.qv7, "--where", "id:3:12", "--select", "id,note", "--limit", "1000"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  // rows[0] is the header, so id i is at i + 1.
  for (int i = 3; i <= 12; ++i) want += t.rows[size_t(i) + 1][0] + "," + t.rows[size_t(i) + 1][1] + "\n";
  EXPECT_EQ(r.out, want);
  // The header and 40 rows make 41, or 11 groups of 4. Ids 3 to 12 are rows 4 to 13 counted from
  // the header as 0, which lie in groups 1, 2 and 3.
  EXPECT_EQ(r.err.rfind("# matched 10 rows | scanned 3/11 row-groups", 0), 0u) << r.err;
  // An equality compares the cell without its quotes.
  r = run_qv7({"query", t.qv7, "--eq", "note:crlf\r\nbreak", "--select", "id"});
  // "crlf\r\nbreak" is note 2 of 7, so it belongs to the ids that leave 2 when divided by 7.
  EXPECT_EQ(r.out, "2\n9\n16\n23\n30\n37\n");

  // Extracted: the cells (quoted fields) are written as fields again, each
  // row one record, and the new container finds them by id.
  const std::string sub = t.d / "sub.qv7";
  r = run_qv7({"query", t.qv7, "--where", "id:3:12", "--extract", sub});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("extracted 10 matching rows -> " + sub), std::string::npos) << r.out;
  EXPECT_EQ(run_qv7({"integrity", sub}).status, 0);
  ASSERT_EQ(run_qv7({"decompress", sub, t.d / "sub.csv"}).status, 0);
  std::string csv = csv_record({"id", "note", "score"});
  std::vector<Row> rows = {{"id", "note", "score"}};
  for (int i = 3; i <= 12; ++i) {
    const auto& row = t.rows[size_t(i) + 1];
    csv += csv_record({row[0], row[1], row[2]});
    // The extracted cell is the field with its quotes, so it is quoted once more: "a,b" becomes
    // """a,b""". The record's closing line feed is no part of the cell and is taken off.
    const std::string rec = csv_record({row[1]});
    rows.push_back({row[0], rec.substr(0, rec.size() - 1), row[2]});
  }
  EXPECT_EQ(test::slurp(t.d / "sub.csv"), csv);
  EXPECT_EQ(QV7Reader(sub).scan().rows, rows);
  // The header and the ten extracted rows; a note split at its line breaks would change this
  // count.
  EXPECT_EQ(QV7Reader(sub).meta().n_struct, 11u);
  r = run_qv7({"query", sub, "--where", "id:5:8", "--select", "id,score"});
  // Scores are id * 7 % 50, so id 8 wraps round from 56 to 6.
  EXPECT_EQ(r.out, "5,35\n6,42\n7,49\n8,6\n");
  r = run_qv7({"query", sub, "--where", "score:0:20", "--select", "0"});
  // Among ids 3 to 12 the scores up to 20 are 6, 13 and 20, so the upper end of the range counts
  // as inside.
  EXPECT_EQ(r.out, "8\n9\n10\n");
}

TEST(QueryCommand, QueriesNdjsonContainers) {
  TempDir d;
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "{\"id\":" + std::to_string(i) + ",\"who\":\"u" + std::to_string(i % 7) + "\"}\n";
  // 200 lines in groups of 16 make 13 groups, the last one half full. There is no header line, so
  // ids 100 to 103 all lie in group 6, which holds 96 to 111.
  const std::string p = test::make_container(d.path(), "j", text, "qjson", 16);
  auto r = run_qv7({"query", p, "--where", "id:100:103", "--select", "who,id"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Values are printed as the JSON text has them, quotes included, while the --eq below names u3
  // without quotes. 100 leaves 2 when divided by 7, hence "u2" first.
  EXPECT_EQ(r.out, "\"u2\",100\n\"u3\",101\n\"u4\",102\n\"u5\",103\n");
  EXPECT_EQ(r.err.rfind("# matched 4 rows | scanned 1/13 row-groups (skipped 12) | read ", 0), 0u) << r.err;
  r = run_qv7({"query", p, "--eq", "who:u3", "--where", "id:0:20", "--select", "id"});
  EXPECT_EQ(r.out, "3\n10\n17\n");
}

TEST(QueryCommand, Failures) {
  Table c;
  // A well-formed container of another codec, so it is refused for its codec id, where the plain
  // table is refused for its first bytes.
  const std::string log = c.d / "log.qv7";
  test::spit(c.d / "log.txt", "a\nb\n");
  ASSERT_EQ(run_qv7({"compress", "log", c.d / "log.txt", log}).status, 0);
  const std::string cut_file = c.d / "cut.qv7";
  {
    const std::string bytes = test::slurp(c.qv7);
    test::spit(cut_file, bytes.substr(0, bytes.size() / 2));
  }
  // Status 2 is for files that are not queryable and for unknown columns, 1 for the rest. Items of
  // --select are not trimmed: " 3" with its space is no integer and is looked up as a name. The
  // indexes 99 and -1 do resolve and fail later, in the scan.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // start of standard error
  } cases[] = {
      {{"query", log}, 2, "error: " + repr_str(log) + " is not a queryable QV-7 file; re-compress with `qv7 "},
      {{"query", kTable}, 2, "error: " + repr_str(kTable) + " is not a queryable QV-7 file;"},
      {{"query", c.qv7, "--where", "nope:1:2"}, 2,
       "error: unknown column/field 'nope'; available: ['id', 'rate']\n"},
      {{"query", c.qv7, "--select", "0, 3"}, 2, "error: unknown column/field ' 3'; available: "},
      {{"query", c.qv7, "--where", "3:100"}, 1, "error: --where expects COL:LO:HI, got '3:100'"},
      {{"query", c.qv7, "--where", "3:1:2:9"}, 1, "error: --where expects COL:LO:HI"},
      {{"query", c.qv7, "--eq", "name"}, 1, "error: --eq expects COL:VALUE, got 'name'"},
      {{"query", c.qv7, "--where", "0::200"}, 1, "error: invalid literal for int() with base 10: b''"},
      {{"query", c.qv7, "--where", "99:1:2"}, 1, "error: column index 99 out of range"},
      {{"query", c.qv7, "--select", "-1"}, 1, "error: projected column -1 out of range"},
      {{"query", c.d / "missing.qv7"}, 1, "error: "},
      {{"query", cut_file}, 1, "error: "},
  };
  for (const auto& k : cases) {
    auto r = run_qv7(k.args);
    EXPECT_EQ(r.status, k.status) << k.args.back() << ": " << r.err;
    // Only the start is compared, so a case may leave out the tail of its message.
    EXPECT_EQ(r.err.substr(0, k.err.size()), k.err) << k.args.back();
    // A failing query must not have printed any rows first.
    EXPECT_EQ(r.out, "") << k.args.back();
  }
}

TEST(ExtractRows, RecordsLandInTheirColumns) {
  // A null cell and an empty one both give an empty field. Alone in a row they are written as "",
  // since a bare line feed is already the record of a row without cells.
  struct Case {
    std::vector<Cell> cells;
    std::string record;
  } cases[] = {
      {{"1", "Ann"}, "1,Ann\n"},
      {{"a,b", "x"}, "\"a,b\",x\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{"line\nbreak", "cr\r"}, "\"line\nbreak\",\"cr\r\"\n"},
      {{std::nullopt, "x"}, ",x\n"},
      {{std::nullopt}, "\"\"\n"},
      {{""}, "\"\"\n"},
      {{}, "\n"},
      {{"caf\xc3\xa9"}, "caf\xc3\xa9\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_record(c.cells), c.record);

  TempDir d;
  // Private temporary directory: the CSV must be gone afterwards.
  const std::string tmp = d / "tmp";
  std::filesystem::create_directory(tmp);
  const char* old = std::getenv("TMPDIR");
  // Copied, because the setenv below may make the pointer from getenv invalid.
  const std::string saved = old ? old : "";
  // In a directory of its own, any temporary file left behind is easy to see.
  setenv("TMPDIR", tmp.c_str(), 1);
  const std::string out = d / "x.qv7";
  _extract_rows(out, {"id", "text", "n"},
                std::vector<std::vector<std::string>>{{"1", "a,b", "10"}, {"2", "say \"hi\"", "20"}, {"3", "cr\rx", "30"}});
  const std::string small = d / "small.qv7";
  _extract_rows(small, {"id", "name"}, std::vector<std::vector<std::string>>{{"1", "Ann"}, {"2", "Bob"}});
  // A variable that was not set before is removed again, not left as an empty text.
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  // Cells with a comma, quotes or a carriage return stay in their column:
  // every record is one structured row of three columns.
  QV7Reader r(out);
  EXPECT_EQ(r.kind, "qcolumnar");
  // The header and three records; a carriage return taken for a line end would change the count.
  EXPECT_EQ(r.meta().n_struct, 4u);
  Predicates w;
  w.set(2, {PredValue::text("15"), PredValue::text("35")});
  // The cells come back as the CSV fields they were stored as, with the outer quotes and the
  // doubled inner ones.
  EXPECT_EQ(r.scan(&w).rows, (std::vector<Row>{{"2", "\"say \"\"hi\"\"\"", "20"}, {"3", "\"cr\rx\"", "30"}}));
  Predicates e;
  // A pair whose first text is "=" asks for equality. The value is given without quotes although
  // the stored cell has them.
  e.set(1, {PredValue::text("="), PredValue::text("a,b")});
  EXPECT_EQ(r.scan(&e, std::vector<int64_t>{0}).rows, (std::vector<Row>{{"1"}}));

  const std::string restored = d / "small.csv";
  decompress(small, restored);
  EXPECT_EQ(test::slurp(restored), "id,name\n1,Ann\n2,Bob\n");
  EXPECT_EQ(QV7Reader(small).schema()["kind"], "qcolumnar");  // even where RAW would be smaller
}

TEST(QueryCommand, WithoutTheReaderLibrary) {
  // A copy of the program beside every library but the reader's.
  TempDir d;
  std::filesystem::create_directories(d / "bin");
  std::filesystem::create_directories(d / "lib");
  std::filesystem::copy_file(test::qv7(), d / "bin/qv7");
  for (const auto& e : std::filesystem::directory_iterator(std::string(QV7_BIN_DIR) + "/../lib")) {
    const std::string name = e.path().filename().string();
    // Matches by prefix, so any file whose name starts this way is left out, whatever its ending.
    if (name.rfind("libqv7reader", 0) == 0) continue;
    std::filesystem::create_symlink(e.path(), d / ("lib/" + name));
  }
  // Written by the test process itself, so only the two commands below run without the reader
  // library.
  const std::string t = test::make_container(d.path(), "t", "a,b\n1,2\n");
  auto r = test::run(d / "bin/qv7", {"query", t});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("libqv7reader.so"), std::string::npos) << r.err;
  r = test::run(d / "bin/qv7", {"info", t});
  EXPECT_EQ(r.status, 0);
  // Unlike query, info can do without the reader: it reports the failed schema read in its output
  // and still returns 0.
  EXPECT_NE(r.out.find("queryable   : yes, but schema read failed (ImportError: "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qv7::reader
