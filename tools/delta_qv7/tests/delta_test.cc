// Delta tables made of hand-written commit files over DuckDB-written
// Parquet files: listing, tiering with verification and the ledger,
// rehydration, and logs that point outside the table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/container/integrity.h"
#include "qv7/delta_qv7/delta.h"
#include "qv7/parquet_bridge/bridge.h"
#include "qv7/parquet_bridge/duck.h"
#include "test_util.h"

namespace dq = qv7::delta;
namespace pb = qv7::parquet_bridge;
using qv7::test::TempDir;

namespace {

std::string delta_exe() { return std::string(QV7_BIN_DIR) + "/delta-qv7"; }

// Splits at line feeds and drops whatever follows the last one: "a\nb" yields only "a". A line
// count therefore also shows that the final line was terminated.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t b = 0;
  for (size_t e; (e = s.find('\n', b)) != std::string::npos; b = e + 1) out.push_back(s.substr(b, e - b));
  return out;
}

void write_parquet_sql(const std::string& select, const std::string& path) {
  pb::Duck d;
  d.exec("COPY (" + select + ") TO " + pb::sql_literal(path) + " (FORMAT parquet)");
}

// Counts rows found in one file but not the other, in both directions; 0 means equal.
// file_row_number adds each row's position as a column, so reordered rows count as different, and
// EXCEPT ALL keeps duplicates apart. One altered value counts twice, once per direction.
int64_t parquet_difference(const std::string& a, const std::string& b) {
  pb::Duck d;
  const std::string A = "read_parquet(" + pb::sql_literal(a) + ", file_row_number = true)";
  const std::string B = "read_parquet(" + pb::sql_literal(b) + ", file_row_number = true)";
  pb::Table t = d.query("SELECT (SELECT count(*) FROM (SELECT * FROM " + A + " EXCEPT ALL SELECT * FROM " + B +
                        ")) + (SELECT count(*) FROM (SELECT * FROM " + B + " EXCEPT ALL SELECT * FROM " + A +
                        ")) AS n");
  return std::stoll(*t.columns[0].cells[0]);
}

// A table of three active files (one with a space in its name, stored
// percent-encoded) and one file the log has removed.
struct Table {
  TempDir dir;
  // Initialised from dir, so dir must stay declared before it.
  std::string root = dir.path() + "/tbl";
  Table() {
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/_delta_log").c_str(), 0755);
    // Every seventh x is NaN, which ordinary comparison treats as unequal to itself; tiering this
    // file succeeds only if the table comparison accepts matching NaNs.
    write_parquet_sql("SELECT range AS id, 'name ' || range AS s, CASE WHEN range % 7 = 0 THEN 'NaN'::DOUBLE "
                      "ELSE range / 4 END AS x FROM range(500)",
                      root + "/part-0.parquet");
    // Covers a string column holding nothing but nulls, and timestamps with a time zone.
    write_parquet_sql("SELECT range AS id, NULL::VARCHAR AS s, TIMESTAMPTZ '2024-01-01 00:00:00+00' + "
                      "to_seconds(range) AS t FROM range(50)",
                      root + "/part-1.parquet");
    // Covers a decimal with a fixed scale and text containing a comma and quotes.
    write_parquet_sql("SELECT 1.25::DECIMAL(6, 2) AS amount, 'a,\"b\"' AS s", root + "/part 2.parquet");
    write_parquet_sql("SELECT 1 AS gone", root + "/old.parquet");
    // The whitespace-only line checks that the replay skips blanks instead of failing to parse
    // them.
    qv7::test::spit(root + "/_delta_log/00000000000000000000.json",
                    "{\"protocol\": {\"minReaderVersion\": 1, \"minWriterVersion\": 2}}\n"
                    "{\"metaData\": {\"id\": \"x\"}}\n"
                    "{\"add\": {\"path\": \"part-0.parquet\", \"size\": 1}}\n"
                    "   \n"
                    "{\"add\": {\"path\": \"old.parquet\", \"size\": 1}}\n");
    // The second commit removes old.parquet, removes a path that was never added, and adds part-0
    // again. The result is part-0, part-1, part 2, because the repeated add keeps its first place.
    qv7::test::spit(root + "/_delta_log/00000000000000000001.json",
                    "{\"add\": {\"path\": \"part-1.parquet\"}}\n{\"remove\": {\"path\": \"old.parquet\"}}\n"
                    "{\"remove\": {\"path\": \"never-added.parquet\"}}\n"
                    "{\"add\": {\"path\": \"part%202.parquet\"}}\n{\"add\": {\"path\": \"part-0.parquet\"}}\n");
    // Copies are kept beside the table, not in it, so they survive delete_original and can serve
    // as the reference later.
    for (const char* n : {"part-0.parquet", "part-1.parquet", "part 2.parquet"})
      qv7::test::spit(dir.path() + "/saved-" + n, qv7::test::slurp(root + "/" + n));
  }
};


}  // namespace

// Checks the replay through the library and again through the executable, where the absence of
// containers marks every file as [pq ].
TEST(DeltaQv7, ListsActiveFilesInLogOrder) {
  Table t;
  std::vector<std::string> log;
  // The "/./" suffix must vanish: the expected paths are built on the plain root.
  const auto files = dq::active_data_files(t.root + "/./", [&](const std::string& l) { log.push_back(l); });
  EXPECT_EQ(files, (std::vector<std::string>{t.root + "/part-0.parquet", t.root + "/part-1.parquet",
                                             t.root + "/part 2.parquet"}));
  EXPECT_TRUE(log.empty());
  const auto r = qv7::test::run(delta_exe(), {"list", t.root});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[pq ] " + t.root + "/part-0.parquet\n[pq ] " + t.root + "/part-1.parquet\n[pq ] " + t.root +
                       "/part 2.parquet\n");
}

// Takes one table through a dry run, a real run that deletes originals, a repeated run and
// rehydration. The steps depend on each other, since each starts from the files the last one left.
TEST(DeltaQv7, TierVerifiesRecordsAndRehydrates) {
  Table t;
  // A dry run changes nothing.
  auto r = qv7::test::run(delta_exe(), {"tier", t.root, "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  would tier: part 2.parquet\n"), std::string::npos);
  // Files that would be tiered are reported but not counted, hence 0 here.
  EXPECT_NE(r.out.find("== tiered 0 data file(s); reclaimed 0 bytes ==\n"), std::string::npos);
  EXPECT_FALSE(qv7::path_exists(t.root + "/part-0.parquet.qv7"));
  EXPECT_FALSE(qv7::path_exists(dq::_ledger_path(t.root)));

  // Part-0's 500 rows exceed the row group value of 100, while the other two files stay below it.
  r = qv7::test::run(delta_exe(), {"tier", t.root, "--delete-original", "--row-group", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* n : {"part-0.parquet", "part-1.parquet", "part 2.parquet"}) {
    EXPECT_NE(r.out.find(std::string("  tiered ") + n + ": "), std::string::npos) << r.out;
    EXPECT_FALSE(qv7::path_exists(t.root + "/" + n)) << n;
    EXPECT_TRUE(qv7::path_exists(t.root + "/" + n + ".qv7")) << n;
  }
  EXPECT_NE(r.out.find("x)  [original removed]\n"), std::string::npos);
  EXPECT_TRUE(qv7::path_exists(t.root + "/old.parquet"));  // removed by the log: never touched
  EXPECT_FALSE(qv7::path_exists(t.root + "/old.parquet.qv7"));

  // The ledger: one chained line per tiered file, members in record order.
  const auto lines = lines_of(qv7::test::slurp(dq::_ledger_path(t.root)));
  ASSERT_EQ(lines.size(), 3u);
  std::string prev;
  for (size_t i = 0; i < lines.size(); ++i) {
    qv7::Json j = qv7::Json::parse(lines[i]);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Insertion order is part of the expected format; "chain" comes last because _append_ledger
    // adds it to the finished record.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "qv7_path", "action", "parquet_bytes", "qv7_bytes", "ratio",
                                              "sha256_parquet", "ts", "original_deleted", "chain"}));
    const std::string chain = j["chain"];
    // The hash was taken before "chain" was added, so the member has to go before the record is
    // dumped again.
    j.erase("chain");
    qv7::JsonDumpOptions sorted;
    sorted.sort_keys = true;
    EXPECT_EQ(chain, qv7::to_hex(qv7::sha256(prev + qv7::json_dumps(j, sorted)), "", false));
    prev = chain;
  }
  const qv7::Json first = qv7::Json::parse(lines[0]);
  // The original has been deleted by now, so the saved copy supplies the expected hash.
  EXPECT_EQ(first["sha256_parquet"], dq::_sha256_file(t.dir.path() + "/saved-part-0.parquet"));
  EXPECT_EQ(first["path"], t.root + "/part-0.parquet");

  r = qv7::test::run(delta_exe(), {"list", t.root});
  EXPECT_EQ(lines_of(r.out)[2], "[qv7] " + t.root + "/part 2.parquet");

  // A second run skips everything and leaves the ledger alone.
  const std::string ledger = qv7::test::slurp(dq::_ledger_path(t.root));
  r = qv7::test::run(delta_exe(), {"tier", t.root});
  EXPECT_NE(r.out.find("  skip (already tiered): part-1.parquet\n"), std::string::npos);
  // Every file was skipped, so the batch is empty and the ledger must stay identical byte for
  // byte.
  EXPECT_EQ(qv7::test::slurp(dq::_ledger_path(t.root)), ledger);

  // Rehydration writes the same tables back (checked by DuckDB), once.
  r = qv7::test::run(delta_exe(), {"rehydrate", t.root});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  rehydrated part 2.parquet\n"), std::string::npos);
  EXPECT_NE(r.out.find("== rehydrated 3 data file(s) ==\n"), std::string::npos);
  for (const char* n : {"part-0.parquet", "part-1.parquet", "part 2.parquet"})
    EXPECT_EQ(parquet_difference(t.root + "/" + n, t.dir.path() + "/saved-" + n), 0) << n;
  std::vector<std::string> log;
  // All three Parquet files are back, so a second call finds nothing to write and logs only the
  // summary.
  EXPECT_EQ(dq::rehydrate(t.root, [&](const std::string& l) { log.push_back(l); }), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"== rehydrated 0 data file(s) =="}));
  r = qv7::test::run(delta_exe(), {"list", t.root});
  // Container and Parquet file now both exist, and the Parquet form takes precedence in the
  // listing.
  EXPECT_EQ(lines_of(r.out)[0], "[pq ] " + t.root + "/part-0.parquet");
}

// Tries five spellings of a path outside the root: a parent reference, the same percent-encoded,
// one through a subdirectory, an absolute path and a URL. With delete_original set, following one
// to the outside Parquet file would remove it.
TEST(DeltaQv7, LogPathsOutsideTheTableAreRefused) {
  Table t;
  const std::string outside = t.dir.path() + "/outside.parquet";
  write_parquet_sql("SELECT 1 AS v", outside);
  const std::string before = qv7::test::slurp(outside);
  qv7::test::spit(t.root + "/_delta_log/00000000000000000002.json",
                  "{\"add\": {\"path\": \"../outside.parquet\"}}\n"
                  "{\"add\": {\"path\": \"%2E%2E/outside.parquet\"}}\n"
                  "{\"add\": {\"path\": \"sub/../../outside.parquet\"}}\n"
                  "{\"add\": {\"path\": \"" + outside + "\"}}\n"
                  "{\"add\": {\"path\": \"file:///etc/passwd\"}}\n");
  std::vector<std::string> log;
  dq::TierOptions o;
  o.delete_original = true;
  o.log = [&](const std::string& l) { log.push_back(l); };
  const auto recs = dq::tier_table(t.root, o);
  // Only the three files inside the table produce records; refused paths never reach the tiering
  // loop.
  EXPECT_EQ(recs.size(), 3u);
  size_t refused = 0;
  for (const auto& l : log) refused += l.rfind("  !! refusing data file outside the table root: ", 0) == 0;
  // The replay compares stored text, so the spellings stay five separate entries although four of
  // them name the same file.
  EXPECT_EQ(refused, 5u);
  EXPECT_EQ(qv7::test::slurp(outside), before);
  EXPECT_FALSE(qv7::path_exists(outside + ".qv7"));
  // The command line shows the refusals as well and lists only the table's files.
  const auto r = qv7::test::run(delta_exe(), {"list", t.root});
  EXPECT_EQ(r.status, 0);
  // Refusals go to standard output too: five refusal lines and three files make eight.
  EXPECT_EQ(lines_of(r.out).size(), 8u);
}

// Part-0 is tiered, part-1 fails and part 2 is not reached, which exercises the catch block of
// tier_table with one completed record in hand.
TEST(DeltaQv7, FailureMidRunKeepsRecordsAndLeavesNoUnverifiedContainer) {
  Table t;
  // The second active file is not a Parquet file at all.
  qv7::test::spit(t.root + "/part-1.parquet", "garbage, not parquet");
  std::vector<std::string> log;
  dq::TierOptions o;
  o.delete_original = true;
  o.log = [&](const std::string& l) { log.push_back(l); };
  EXPECT_THROW(dq::tier_table(t.root, o), qv7::Error);
  // Neither the container nor its schema sidecar may remain, or the next run would skip part-1 as
  // already tiered.
  EXPECT_FALSE(qv7::path_exists(t.root + "/part-1.parquet.qv7"));
  EXPECT_FALSE(qv7::path_exists(t.root + "/part-1.parquet.qv7.schema.json"));
  EXPECT_TRUE(qv7::path_exists(t.root + "/part-1.parquet"));
  const auto lines = lines_of(qv7::test::slurp(dq::_ledger_path(t.root)));
  // Part-0's original is already gone, so its record must have reached the ledger although the run
  // threw.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(qv7::Json::parse(lines[0])["path"], t.root + "/part-0.parquet");
  // The next run tiers the rest once the file is mended, and chains on.
  qv7::test::spit(t.root + "/part-1.parquet", qv7::test::slurp(t.dir.path() + "/saved-part-1.parquet"));
  const auto recs = dq::tier_table(t.root, o);
  // Part-0 is skipped because its container exists, leaving part-1 and part 2; with the earlier
  // record the ledger holds three lines.
  EXPECT_EQ(recs.size(), 2u);
  const auto all = lines_of(qv7::test::slurp(dq::_ledger_path(t.root)));
  ASSERT_EQ(all.size(), 3u);
}

TEST(DeltaQv7, LedgerAppends) {
  TempDir dir;
  const std::string root = dir / "t";
  ::mkdir(root.c_str(), 0755);
  // An empty batch must return before the file is created.
  dq::_append_ledger(root, {});
  EXPECT_FALSE(qv7::path_exists(dq::_ledger_path(root)));
  // A ledger of blank lines has no previous chain, so the first record is hashed on its own.
  qv7::test::spit(dq::_ledger_path(root), "\n  \n");
  qv7::Json rec = qv7::Json::object();
  rec["path"] = "/t/caf\u00e9.parquet";
  rec["ts"] = 5;
  dq::_append_ledger(root, {rec});
  const std::string text = qv7::test::slurp(dq::_ledger_path(root));
  const std::string expect_chain =
      qv7::to_hex(qv7::sha256("{\"path\": \"/t/caf\\u00e9.parquet\", \"ts\": 5}"), "", false);
  EXPECT_EQ(text, "\n  \n{\"path\": \"/t/caf\\u00e9.parquet\", \"ts\": 5, \"chain\": \"" + expect_chain + "\"}\n");
  // The chain goes into a copy, so the caller's record stays as it was.
  EXPECT_FALSE(rec.contains("chain"));
  // A later batch continues from the last non-blank line, blank lines after it included.
  qv7::test::spit(dq::_ledger_path(root), text + "\n\n");
  dq::_append_ledger(root, {rec});
  const auto lines = lines_of(qv7::test::slurp(dq::_ledger_path(root)));
  // Two blank lines, the first record, two more blank lines and the new record make six, so the
  // new one has index 5.
  ASSERT_EQ(lines.size(), 6u);
  const qv7::Json last = qv7::Json::parse(lines[5]);
  // The expected input starts with the first record's chain, which shows that the trailing blank
  // lines did not restart it.
  EXPECT_EQ(last["chain"],
            qv7::to_hex(qv7::sha256(expect_chain + "{\"path\": \"/t/caf\\u00e9.parquet\", \"ts\": 5}"), "", false));
}

TEST(DeltaQv7, CommandLineStatuses) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_part;
  };
  // Usage errors give 2: no subcommand, options belonging to tier used elsewhere, and a row group
  // that is not a number. A valid command on a directory without a log gives 1.
  const std::vector<Case> cases = {
      {{}, 2, ""},
      {{"list", dir.path(), "--dry-run"}, 2, ""},
      {{"rehydrate", dir.path(), "--delete-original"}, 2, ""},
      {{"tier", dir.path(), "--row-group", "x"}, 2, ""},
      {{"list", dir.path()}, 1, "not a Delta table (no _delta_log): " + dir.path()},
  };
  for (const auto& c : cases) {
    const auto r = qv7::test::run(delta_exe(), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty err_part is found in any text, so those cases check the status alone.
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
  // Help is a successful exit, with its text on standard output rather than standard error.
  const auto h = qv7::test::run(delta_exe(), {"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("Delta-Lake-aware QV-7 cold tiering"), std::string::npos);
}
