// The appendable table: manifest and chain, appends through the qv7
// program, scans against a brute-force filter, time travel, compaction,
// extraction, integrity check and the command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/container/integrity.h"
#include "qv7/container/pipeline.h"
#include "qv7/reader/qv7reader.h"
#include "table_fixture.h"

namespace qv7::table::test {
namespace {

using reader::PredSpec;
using reader::PredValue;
using qv7::test::exists;

// An absent bound becomes PredValue::none(), which is how the predicates below spell an open end.
PredValue opt_int(std::optional<int64_t> v) { return v ? PredValue::integer(*v) : PredValue::none(); }

// Builds a predicate on a single column with both ends inclusive, so 15 to 24 selects ten
// consecutive keys. Either end may be nullopt.
RefPredicates range(ColumnRef col, std::optional<int64_t> lo, std::optional<int64_t> hi) {
  return {{col, PredSpec{opt_int(lo), opt_int(hi)}}};
}

// Gives the digest in the same text form the manifest stores, so it compares directly with a
// record's sha256 or an event's chain value.
std::string hex_sha(const std::string& bytes) { return to_hex(sha256(bytes), "", false); }

// Keeps the object's own iteration order, so comparing the result with a list checks the order of
// the keys as well as their presence.
std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// ---- manifest, ids, chain ----

TEST(TableManifest, NewTableFirstAppendAndSavedForm) {
  TempDir tmp;
  // None of the parent directories exist yet; the constructor has to create the whole path.
  const std::string dir = tmp / "a/b/t";
  {
    AppendableTable t(dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // Opening a table writes no manifest. The file first appears when an append is recorded.
    EXPECT_FALSE(exists(dir + "/_manifest.json"));
    // The last line has no line feed and still counts as a row, hence 3 below.
    Json rec = append_text(t, tmp.path(), "b0.csv", "1,x\n2,y\n3,z");
    EXPECT_EQ(rec["id"], 0);
    EXPECT_EQ(rec["file"], "seg_000000.qv7");
    EXPECT_EQ(rec["rows"], 3);
    EXPECT_EQ(keys(rec), (std::vector<std::string>{"id", "file", "rows", "bytes", "sha256", "added"}));
    const std::string seg = qv7::test::slurp(dir + "/seg_000000.qv7");
    EXPECT_EQ(rec["bytes"], seg.size());
    EXPECT_EQ(rec["sha256"], hex_sha(seg));
  }
  // The table object is gone by now, so what follows checks only what reached the disk.
  const std::string text = qv7::test::slurp(dir + "/_manifest.json");
  // The saved text ends at the closing brace, without a final line feed.
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("{\n  \"created\": \""), std::string::npos);
  EXPECT_NE(text.find("\n  \"segments\": [\n    {\n      \"id\": 0,\n"), std::string::npos);
  AppendableTable t(dir);
  EXPECT_EQ(keys(t.manifest), (std::vector<std::string>{"created", "segments", "events", "next_id"}));
  EXPECT_EQ(t.manifest["next_id"], 1);
  const Json& ev = t.manifest["events"][0];
  EXPECT_EQ(keys(ev), (std::vector<std::string>{"op", "detail", "prev", "chain", "at"}));
  const std::string detail = "seg_000000.qv7:" + t.manifest["segments"][0]["sha256"].get<std::string>();
  EXPECT_EQ(ev["detail"], detail);
  EXPECT_EQ(ev["prev"], "genesis");
  // A chain value is the digest of the previous value, the operation, the detail and the time,
  // joined by vertical bars. The first event has no predecessor and uses the word genesis in its
  // place.
  EXPECT_EQ(ev["chain"], hex_sha("genesis|append|" + detail + "|" + ev["at"].get<std::string>()));
  EXPECT_TRUE(t.verify_chain());
}

TEST(TableManifest, UnknownKeysAndNonAsciiSurviveASave) {
  TempDir tmp;
  qv7::test::spit(tmp / "_manifest.json",
                  "{\"created\": \"x\", \"owner\": {\"name\": \"J\\u00fcrgen \\ud83d\\ude00\", \"n\": [1, 2.5]}, "
                  "\"segments\": [], \"events\": []}");
  AppendableTable t(tmp.path());
  t._save();
  EXPECT_EQ(qv7::test::slurp(tmp / "_manifest.json"),
            "{\n  \"created\": \"x\",\n  \"owner\": {\n    \"name\": \"J\\u00fcrgen \\ud83d\\ude00\",\n    \"n\": [\n"
            "      1,\n      2.5\n    ]\n  },\n  \"segments\": [],\n  \"events\": []\n}");
  // The temporary name must not stay behind once a save is done.
  EXPECT_FALSE(exists(tmp / "_manifest.json.tmp"));
  qv7::test::spit(tmp / "_manifest.json", "{not json");
  EXPECT_THROW(AppendableTable{tmp.path()}, ValueError);
}

// The next id is the largest of three candidates: the stored next_id, one past the highest live
// id, and one past the highest id in a segment name found in the event log. In the second case the
// live ids reach 2 but the log names seg_000005, so the answer is 6; seg_abc and part_000009 are
// not segment names and do not count.
TEST(TableManifest, NextIdNeverNamesAnIdInUse) {
  struct Case {
    const char* manifest;
    int64_t id;
  } cases[] = {
      {"{\"segments\": [], \"events\": []}", 0},
      {"{\"segments\": [{\"id\": 0, \"file\": \"seg_000000.qv7\"}, {\"id\": 2, \"file\": \"seg_000002.qv7\"}],"
       " \"events\": [{\"detail\": \"seg_000005.qv7:ab\"}, {\"detail\": \"seg_abc.qv7:cd\"},"
       " {\"detail\": \"part_000009.qv7:ef\"}]}",
       6},
      // A stored next_id behind a live id would hand out seg_000005 again.
      {"{\"segments\": [{\"id\": 5, \"file\": \"seg_000005.qv7\"}], \"events\": [], \"next_id\": 3}", 6},
      {"{\"segments\": [], \"events\": [{\"detail\": \"seg_000007.qv7:x:from=[1, 2]\"}], \"next_id\": 4}", 8},
      {"{\"segments\": [{\"id\": 1, \"file\": \"seg_000001.qv7\"}], \"events\": [], \"next_id\": 9}", 9},
      {"{\"segments\": [{\"id\": 1000000, \"file\": \"seg_1000000.qv7\"}]}", 1000001},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    qv7::test::spit(tmp / "_manifest.json", c.manifest);
    AppendableTable t(tmp.path());
    EXPECT_EQ(t._next_id(), c.id) << c.manifest;
    // Taking an id moves the stored counter on at once, so a second call returns a new id although
    // no segment was recorded in between.
    EXPECT_EQ(t.manifest["next_id"], c.id + 1) << c.manifest;
    EXPECT_EQ(t._next_id(), c.id + 1) << c.manifest;
  }
  // Six digits is a minimum width, not a limit: longer ids are written in full.
  EXPECT_EQ(segment_file_name(7), "seg_000007.qv7");
  EXPECT_EQ(segment_file_name(1000000), "seg_1000000.qv7");
  TempDir tmp;
  // A missing event list is accepted, as the last case above shows, but a missing segment list is
  // an error.
  qv7::test::spit(tmp / "_manifest.json", "{\"events\": []}");
  AppendableTable t(tmp.path());
  EXPECT_THROW(t._next_id(), KeyError);
}

// Counts lines ended by a line feed, plus one for an unterminated rest. A carriage return alone
// ends nothing, and quotes are not interpreted, so a quoted field containing a line feed counts as
// two rows.
TEST(TableManifest, CountRows) {
  struct Case {
    std::string bytes;
    uint64_t rows;
  } cases[] = {{"", 0},         {"a\nb\nc", 3}, {"a\nb\nc\n", 3}, {"a\r\nb\r\nc\r\n", 3},
               {"\n\n", 2},     {"a\rb", 1},    {"\"x\ny\"\n", 2}};
  TempDir tmp;
  for (const auto& c : cases) {
    qv7::test::spit(tmp / "f", c.bytes);
    EXPECT_EQ(_count_rows(tmp / "f"), c.rows) << c.bytes;
  }
  EXPECT_THROW(_count_rows(tmp / "missing"), IOError);
}

TEST(TableChain, EveryEditOfTheLogIsDetected) {
  TempDir tmp;
  AppendableTable t(tmp / "t");
  // A log without events is a valid chain.
  EXPECT_TRUE(t.verify_chain());
  // The digests are made up and no such files exist; verify_chain looks only at the manifest.
  for (int i = 0; i < 3; ++i) t._chain("append", "seg_00000" + std::to_string(i) + ".qv7:" + std::string(64, 'a' + i));
  ASSERT_TRUE(t.verify_chain());
  const Json good = t.manifest;
  using Edit = std::function<void(Json&)>;
  // Every edit is applied to a fresh copy of the good manifest, so each one has to be detected by
  // itself.
  const std::vector<std::pair<std::string, Edit>> broken = {
      {"op", [](Json& e) { e[1]["op"] = "compact"; }},
      {"detail", [](Json& e) { e[0]["detail"] = "seg_000000.qv7:" + std::string(64, 'f'); }},
      {"prev", [](Json& e) { e[2]["prev"] = "genesis"; }},
      {"chain", [](Json& e) { e[2]["chain"] = std::string(64, '0'); }},
      {"upper-case chain", [](Json& e) {
         // The same digest in capitals is refused, because chain values are compared as text.
         std::string c = e[0]["chain"];
         std::transform(c.begin(), c.end(), c.begin(), ::toupper);
         e[0]["chain"] = c;
       }},
      {"at", [](Json& e) { e[1]["at"] = "2000-01-01T00:00:00Z"; }},
      {"swap", [](Json& e) { std::swap(e[0], e[1]); }},
      {"remove middle", [](Json& e) { e.erase(1); }},
  };
  for (const auto& [what, edit] : broken) {
    t.manifest = good;
    edit(t.manifest["events"]);
    EXPECT_FALSE(t.verify_chain()) << what;
  }
  t.manifest = good;
  // Each event links only to the one before it, so the first two events still form a consistent
  // chain without the third.
  t.manifest["events"].erase(2);
  EXPECT_TRUE(t.verify_chain());
  // A manifest with no event list is treated like one with an empty list.
  t.manifest.erase("events");
  EXPECT_TRUE(t.verify_chain());
  t.manifest = good;
  // A field missing from an event raises an error instead of giving the answer false.
  t.manifest["events"][1].erase("at");
  EXPECT_THROW(t.verify_chain(), KeyError);
}

// ---- appending ----

TEST(TableAppend, FailedChildRecordsNothingEvenOverAStaleFile) {
  TempDir tmp;
  AppendableTable t(tmp / "t");
  // This takes id 0, so the failing append below is the one that takes id 1.
  append_text(t, tmp.path(), "b.csv", generated_batch(0, 5));
  const std::string before = qv7::test::slurp(tmp / "t/_manifest.json");
  // A leftover of an interrupted append under the id the next append takes.
  qv7::test::spit(tmp / "t/seg_000001.qv7", "stale bytes");
  try {
    t.append_csv(tmp / "missing.csv");
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("segment compress failed: ", 0), 0u) << e.what();
    // The child's own message is carried into the exception, so the caller can see which input
    // failed.
    EXPECT_NE(std::string(e.what()).find("missing.csv"), std::string::npos) << e.what();
  }
  // The file under the failed id is removed even though this append did not create it.
  EXPECT_FALSE(exists(tmp / "t/seg_000001.qv7"));
  // The comparison is byte for byte and so covers next_id too: on disk, a failed append uses up no
  // id.
  EXPECT_EQ(qv7::test::slurp(tmp / "t/_manifest.json"), before);

  // A new object takes the same id again and the child's output replaces
  // the leftover.
  qv7::test::spit(tmp / "t/seg_000001.qv7", "stale bytes");
  AppendableTable again(tmp / "t");
  Json rec = append_text(again, tmp.path(), "b2.csv", generated_batch(5, 5));
  EXPECT_EQ(rec["file"], "seg_000001.qv7");
  EXPECT_EQ(rec["sha256"], hex_sha(qv7::test::slurp(tmp / "t/seg_000001.qv7")));
  EXPECT_TRUE(again.verify_immutable());
  // Five rows from each successful append; neither the failed append nor the stale bytes
  // contribute.
  EXPECT_EQ(again.scan().rows.size(), 10u);
}

TEST(TableAppend, RowGroupReachesTheSegmentAndAppendsFollowEachOther) {
  TempDir tmp;
  // The second argument is the number of rows per row group. Ten rows in groups of two give the
  // five groups expected below.
  AppendableTable t(tmp / "t", 2);
  Json a = append_text(t, tmp.path(), "a.csv", generated_batch(0, 10));
  Json b = append_text(t, tmp.path(), "b.csv", generated_batch(10, 3));
  EXPECT_EQ(a["id"], 0);
  EXPECT_EQ(b["id"], 1);
  reader::QV7Reader r(tmp / "t/seg_000000.qv7");
  EXPECT_EQ(r.schema()["row_groups"], 5);
  AppendableTable loaded(tmp / "t");
  ASSERT_EQ(loaded.manifest["events"].size(), 2u);
  EXPECT_EQ(loaded.manifest["events"][1]["detail"], "seg_000001.qv7:" + b["sha256"].get<std::string>());
  EXPECT_EQ(loaded.manifest["next_id"], 2);
  // Zero turns the division off: the same ten rows end up in a single group.
  AppendableTable zero(tmp / "z", 0);
  append_text(zero, tmp.path(), "c.csv", generated_batch(0, 10));
  EXPECT_EQ(reader::QV7Reader(tmp / "z/seg_000000.qv7").schema()["row_groups"], 1);
}

// ---- scanning ----

class TableScan : public ::testing::Test {
 protected:
  // Fills five segments whose keys in column 0 run 0-39, 40-79, 100-139, 140-179 and 500-539. The
  // gaps and the neighbouring ranges are what the expected skip counts are worked out from.
  void SetUp() override {
    t = std::make_unique<AppendableTable>(tmp / "t");
    const int64_t starts[] = {0, 40, 100, 140, 500};
    for (size_t i = 0; i < std::size(starts); ++i) {
      const std::string batch = generated_batch(starts[i], 40);
      append_text(*t, tmp.path(), "b" + std::to_string(i) + ".csv", batch);
      // The reference rows are collected in append order, which is also the order a scan has to
      // return them in.
      for (auto& r : structured_rows(batch)) all.push_back(r);
    }
  }
  TempDir tmp;
  std::unique_ptr<AppendableTable> t;
  std::vector<Row> all;
};

TEST_F(TableScan, MatchesBruteForceAndSkipsSegments) {
  // The column is given in several spellings (0, "0", "c0", "C0") while idx tells the brute-force
  // filter the position meant. Keys 35 to 45 touch the first two segments, so three are skipped;
  // keys 90 to 150 touch the third and fourth, again leaving three.
  struct Case {
    ColumnRef col;
    size_t idx;
    std::optional<int64_t> lo, hi;
    uint64_t skipped;
  } cases[] = {
      {0, 0, 12, 15, 4},
      {"0", 0, 35, 45, 3},
      {"c0", 0, 90, 150, 3},
      // An open end never excludes a segment.
      {"C0", 0, std::nullopt, 39, 0},
      {0, 0, 520, std::nullopt, 0},
      {0, 0, 1000, 2000, 5},
      {0, 0, std::nullopt, std::nullopt, 0},
      {2, 2, -100, 100, 0},
      {"c2", 2, 480, 499, 0},
  };
  for (const auto& c : cases) {
    const RefPredicates where = range(c.col, c.lo, c.hi);
    ScanResult r = t->scan(&where);
    EXPECT_EQ(r.rows, brute_filter(all, c.idx, c.lo, c.hi)) << c.col.quoted();
    EXPECT_EQ(r.stats["segments_total"], 5);
    EXPECT_EQ(r.stats["segments_skipped"], c.skipped) << c.col.quoted();
    EXPECT_EQ(r.stats["segments_scanned"], 5 - c.skipped);
    EXPECT_EQ(r.stats["matched"], r.rows.size());
    // When every segment is ruled out, the answer must come without reading any segment bytes.
    if (c.skipped == 5) {
      EXPECT_EQ(r.stats["file_bytes_read"], 0);
    }
  }
  ScanResult every = t->scan();
  EXPECT_EQ(every.rows, all);
  EXPECT_EQ(keys(every.stats), (std::vector<std::string>{"file_bytes_read", "total_size", "matched", "segments_total",
                                                         "segments_skipped", "segments_scanned"}));
  // Without predicates or a projection there is nothing to leave out, so the bytes read equal the
  // total size.
  EXPECT_EQ(every.stats["file_bytes_read"], every.stats["total_size"]);
  // Equality and a projection.
  const RefPredicates eq = {{0, PredSpec{PredValue::text("="), PredValue::text("141")}}};
  // The projection sets the order of the output columns: column 3 comes first, then column 1.
  ScanResult one = t->scan(&eq, std::vector<ColumnRef>{"c3", 1});
  EXPECT_EQ(one.rows, (std::vector<Row>{{"141.25", "n1"}}));
  EXPECT_EQ(one.stats["segments_skipped"], 4);
}

TEST(TableScanShapes, ThreeSegmentsAndRealCut) {
  TempDir tmp;
  AppendableTable empty(tmp / "e");
  ScanResult none = empty.scan();
  EXPECT_TRUE(empty.segment_paths().empty());
  EXPECT_TRUE(none.rows.empty());
  // An empty table reports the same keys in the same order as any other scan, all with the value
  // zero.
  EXPECT_EQ(json_dumps(none.stats), "{\"file_bytes_read\": 0, \"total_size\": 0, \"matched\": 0, \"segments_total\": 0, "
                                    "\"segments_skipped\": 0, \"segments_scanned\": 0}");

  AppendableTable t(tmp / "t");
  std::vector<Row> all;
  const std::string cut = qv7::test::slurp(data_file("covid_reference_us.csv"));
  t.append_csv(data_file("covid_reference_us.csv"));
  for (auto& r : structured_rows(cut)) all.push_back(r);
  const std::string gen = generated_batch(84010000, 30);
  append_text(t, tmp.path(), "g.csv", gen);
  for (auto& r : structured_rows(gen)) all.push_back(r);
  // 30 of these rows are generated, so the reference file contributes 301.
  EXPECT_EQ(t.stats()["rows"], 331);
  // The generated keys run from 84010000 to 84010029, so the second range falls inside that batch.
  for (auto [lo, hi] : {std::pair<int64_t, int64_t>{84005000, 84006000}, {84010005, 84010009}, {0, 84000002}}) {
    const RefPredicates where = range("c0", lo, hi);
    EXPECT_EQ(t.scan(&where).rows, brute_filter(all, 0, lo, hi)) << lo;
  }
  EXPECT_EQ(t.scan().rows, all);
}

// ---- time travel, compaction ----

TEST(TableHistory, TimeTravelAtEveryEventThenCompaction) {
  TempDir tmp;
  AppendableTable t(tmp / "t");
  std::vector<std::vector<Row>> states;  // rows right after each event
  // The live paths right after each append, which time travel to that event has to reproduce.
  std::vector<std::vector<std::string>> paths;
  for (int i = 0; i < 4; ++i) {
    append_text(t, tmp.path(), "b" + std::to_string(i) + ".csv", generated_batch(i * 10, 10));
    states.push_back(t.scan().rows);
    paths.push_back(t.segment_paths());
  }
  // Event -1 stands for the time before the first event and is a valid argument, not an error.
  EXPECT_TRUE(t.segments_as_of(-1).empty());
  ScanResult before = t.scan_as_of(-1);
  EXPECT_TRUE(before.rows.empty());
  // Time travel reports files_* counts and the event asked for, in place of the segments_* counts
  // of a plain scan.
  EXPECT_EQ(json_dumps(before.stats), "{\"files_total\": 0, \"files_scanned\": 0, \"files_skipped\": 0, "
                                      "\"file_bytes_read\": 0, \"total_size\": 0, \"matched\": 0, \"as_of_event\": -1}");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t.segments_as_of(i), paths[i]);
    ScanResult r = t.scan_as_of(i);
    EXPECT_EQ(r.rows, states[i]) << i;
    EXPECT_EQ(r.stats["files_total"], i + 1);
    EXPECT_EQ(r.stats["as_of_event"], i);
  }
  const RefPredicates where = range(0, 5, 25);
  // At event 1 the table held keys 0 to 19, so this range yields 5 to 19 and nothing from the
  // later batches.
  EXPECT_EQ(t.scan_as_of(1, &where).rows, brute_filter(states[1], 0, 5, 25));
  // With four events the valid arguments are -1 to 3, so these are the nearest values outside on
  // either side.
  for (int64_t bad : {-2, 4}) {
    try {
      t.segments_as_of(bad);
      FAIL();
    } catch (const IndexError& e) {
      EXPECT_STREQ(e.what(), "event_idx out of range (have 4 events)");
    }
  }

  // Compact the first two: rows kept, chain intact, inputs reclaimed.
  auto rec = t.compact(2);
  ASSERT_TRUE(rec);
  // The merged segment gets a new id and never takes over one of its inputs' ids, because the log
  // still names those.
  EXPECT_EQ((*rec)["id"], 4);
  EXPECT_EQ((*rec)["rows"], 20);
  EXPECT_EQ((*rec)["compacted_from"], Json::array({0, 1}));
  // The merged record takes the place of its inputs at the front of the list. That keeps a plain
  // scan in the original row order, which the comparison with states[3] below relies on.
  EXPECT_EQ(t.manifest["segments"][0]["file"], "seg_000004.qv7");
  EXPECT_EQ(t.manifest["events"].back()["detail"],
            "seg_000004.qv7:" + (*rec)["sha256"].get<std::string>() + ":from=[0, 1]");
  EXPECT_FALSE(exists(tmp / "t/seg_000000.qv7"));
  EXPECT_FALSE(exists(tmp / "t/seg_000001.qv7"));
  EXPECT_TRUE(t.verify_chain());
  EXPECT_TRUE(t.verify_immutable());
  EXPECT_EQ(t.scan().rows, states[3]);
  // The byte count is copied from the result itself, so only the other figures are tested: two of
  // four segments became one, leaving three, and the 40 rows are unchanged.
  EXPECT_EQ(t.stats(), Json::parse("{\"segments\": 3, \"rows\": 40, \"bytes\": " +
                                   std::to_string(t.stats()["bytes"].get<int64_t>()) + "}"));
  AppendableTable loaded(tmp / "t");
  EXPECT_EQ(loaded.manifest, t.manifest);

  // After the compaction: replay order differs from the manifest's.
  EXPECT_EQ(t.segments_as_of(4), (std::vector<std::string>{tmp / "t/seg_000002.qv7", tmp / "t/seg_000003.qv7",
                                                             tmp / "t/seg_000004.qv7"}));
  std::vector<Row> replay = t.scan_as_of(4).rows;
  // Replay removes the inputs and adds the merged segment at the end, so the rows match the live
  // table only as a set. Both sides are sorted before comparing.
  std::sort(replay.begin(), replay.end());
  std::vector<Row> now = states[3];
  std::sort(now.begin(), now.end());
  EXPECT_EQ(replay, now);
  const struct {
    int64_t idx;
    const char* msg;
  } reclaimed[] = {
      {3, "time travel to event 3 needs reclaimed segment(s): ['seg_000000.qv7', 'seg_000001.qv7']"},
      {2, "time travel to event 2 needs reclaimed segment(s): ['seg_000000.qv7', 'seg_000001.qv7']"},
      {0, "time travel to event 0 needs reclaimed segment(s): ['seg_000000.qv7']"},
  };
  // The message names just the segments that are gone: event 2 also needs seg_000002.qv7, but that
  // file still exists and is not listed.
  for (const auto& c : reclaimed) {
    try {
      t.segments_as_of(c.idx);
      FAIL();
    } catch (const FileNotFoundError& e) {
      EXPECT_STREQ(e.what(), c.msg);
    }
  }
  // Id lists are read as JSON after single quotes become double quotes:
  // quoted ids are texts, not ids, in either form. The chain is recomputed
  // so that only the detail is at fault.
  const Json saved = t.manifest;
  for (const char* ids : {"['0', 1]", "[\"0\", 1]", "[0, x]"}) {
    Json& events = t.manifest["events"];
    // Index 4 is the compaction, which follows the four appends.
    events[4]["detail"] = "seg_000004.qv7:" + (*rec)["sha256"].get<std::string>() + ":from=" + ids;
    // Recomputes every link from the start, because changing one detail invalidates its own chain
    // value and all later ones.
    std::string prev = "genesis";
    for (auto& ev : events) {
      ev["prev"] = prev;
      ev["chain"] = chain_value(prev, ev["op"].get<std::string>(), ev["detail"].get<std::string>(),
                                ev["at"].get<std::string>());
      prev = ev["chain"];
    }
    ASSERT_TRUE(t.verify_chain());
    EXPECT_THROW(t.segments_as_of(4), ValueError) << ids;
    // Event -1 replays no events, so the unreadable id list is never reached.
    EXPECT_NO_THROW(t.segments_as_of(-1));
  }
  t.manifest = saved;
}

TEST(TableHistory, TamperedSegmentAndChainAreRefused) {
  TempDir tmp;
  AppendableTable t(tmp / "t");
  for (int i = 0; i < 3; ++i) append_text(t, tmp.path(), "b.csv", generated_batch(i * 10, 10));
  const std::string seg1 = tmp / "t/seg_000001.qv7";
  const std::string good = qv7::test::slurp(seg1);
  std::string bad = good;
  // Flips a single bit and leaves the size alone, so only a digest can show the change.
  bad[bad.size() / 2] ^= 1;
  qv7::test::spit(seg1, bad);
  EXPECT_FALSE(t.verify_immutable());
  // Only the segments needed for the requested event are checked. Event 0 needs just the first
  // one, which is intact.
  EXPECT_NO_THROW(t.segments_as_of(0));
  try {
    t.segments_as_of(2);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "segment seg_000001.qv7 does not match its chained digest -- refusing");
  }
  // Compaction checks its inputs before merging, and a refusal must leave the input files in
  // place.
  EXPECT_THROW(t.compact(), Error);
  EXPECT_TRUE(exists(tmp / "t/seg_000000.qv7"));
  qv7::test::spit(seg1, good);
  EXPECT_TRUE(t.verify_immutable());
  // A file that no record names does not affect the result; the check goes by the manifest, not by
  // the directory.
  qv7::test::spit(tmp / "t/extra.qv7", "x");
  EXPECT_TRUE(t.verify_immutable());
  std::filesystem::remove(tmp / "t/seg_000002.qv7");
  // A missing segment file makes the answer false; it does not raise an error.
  EXPECT_FALSE(t.verify_immutable());
  // The figures come from the manifest's records, so they still include the removed file.
  EXPECT_EQ(t.stats()["segments"], 3);
  EXPECT_EQ(t.stats()["rows"], 30);

  // A chain entry edited on disk: every time travel is refused, even out
  // of range.
  std::string m = qv7::test::slurp(tmp / "t/_manifest.json");
  // The 7 skips the searched text itself, which puts the position on the first character of the
  // first event's time. The next line changes its fourth character to another digit, so the
  // manifest still parses.
  const size_t at = m.find("\"at\": \"") + 7;
  m[at + 3] = m[at + 3] == '9' ? '8' : '9';
  qv7::test::spit(tmp / "t/_manifest.json", m);
  AppendableTable edited(tmp / "t");
  EXPECT_FALSE(edited.verify_chain());
  // Index 99 gets the chain error and not the range error, so the chain is verified before the
  // index is looked at.
  for (int64_t idx : {0, 1, 99}) {
    try {
      edited.segments_as_of(idx);
      FAIL();
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "event chain verification failed -- history may be tampered");
    }
  }
  // A segment record edited on disk without its file.
  AppendableTable t2(tmp / "t2");
  append_text(t2, tmp.path(), "c.csv", generated_batch(0, 5));
  std::string m2 = qv7::test::slurp(tmp / "t2/_manifest.json");
  // The 11 is the length of the searched text, so the edit hits the first digit of the recorded
  // digest.
  const size_t sha = m2.find("\"sha256\": \"") + 11;
  m2[sha] = m2[sha] == 'a' ? 'b' : 'a';
  qv7::test::spit(tmp / "t2/_manifest.json", m2);
  EXPECT_FALSE(AppendableTable(tmp / "t2").verify_immutable());
}

TEST(TableCompact, EdgeCasesOfThePrefix) {
  TempDir tmp;
  AppendableTable t(tmp / "t");
  EXPECT_FALSE(t.compact());
  append_text(t, tmp.path(), "a.csv", "1,a");  // no final line feed
  EXPECT_FALSE(t.compact());
  // A prefix of one segment or fewer leaves nothing to merge, and zero and negative counts are
  // treated the same way.
  for (int64_t upto : {1, 0, -3}) EXPECT_FALSE(t.compact(upto));
  // The four inputs end differently on purpose: no line end, a line feed, a lone carriage return,
  // and no line end again. The merged text below shows how each one is joined.
  append_text(t, tmp.path(), "b.csv", "2,b\n");
  append_text(t, tmp.path(), "c.csv", "3,c\r");
  append_text(t, tmp.path(), "d.csv", "4,d");
  const Json before = t.manifest;
  EXPECT_FALSE(exists(tmp / "t/_manifest.json.tmp"));

  // A manifest whose rows disagree with the contents: refused, no id taken.
  t.manifest["segments"][1]["rows"] = 5;
  const Json edited = t.manifest;
  try {
    t.compact(2);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "compaction row-count mismatch (2 != 6); table unchanged");
  }
  // The whole manifest is compared, so the refused compaction may not even have advanced next_id
  // in memory.
  EXPECT_EQ(t.manifest, edited);
  t.manifest = before;

  // A record naming a file outside the directory is never merged (and so
  // never deleted).
  qv7::test::spit(tmp / "outside.qv7", qv7::test::slurp(tmp / "t/seg_000000.qv7"));
  t.manifest["segments"][0]["file"] = "../outside.qv7";
  EXPECT_THROW(t.compact(), ValueError);
  EXPECT_TRUE(exists(tmp / "outside.qv7"));
  t.manifest = before;

  // A count beyond the number of segments is not an error and means all of them.
  auto rec = t.compact(100);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["compacted_from"], Json::array({0, 1, 2, 3}));
  EXPECT_EQ((*rec)["rows"], 4);
  TempDir out;
  decompress(tmp / ("t/" + (*rec)["file"].get<std::string>()), out / "x");
  // A line feed is added between segments only where the earlier one does not end in one. So "1,a"
  // gains one, "2,b" keeps its own, and the lone carriage return after "3,c" becomes a CR LF pair.
  // The last segment stays unterminated.
  EXPECT_EQ(qv7::test::slurp(out / "x"), "1,a\n2,b\n3,c\r\n4,d");
  auto again = t.compact(2);  // one live segment, rewritten
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["compacted_from"], Json::array({(*rec)["id"]}));
  EXPECT_EQ(t.manifest["segments"].size(), 1u);
  EXPECT_TRUE(t.verify_chain());
  EXPECT_TRUE(t.verify_immutable());
}

// ---- extraction ----

TEST(TableExtract, HeadersAndRows) {
  TempDir tmp;
  AppendableTable empty(tmp / "e");
  // Extracting from a table without segments succeeds and reports zero rows.
  Json none = empty.extract(tmp / "none.qv7");
  EXPECT_EQ(none["rows"], 0);
  EXPECT_EQ(none["matched"], 0);

  AppendableTable t(tmp / "t");
  append_text(t, tmp.path(), "a.csv", "k,name,v,p\n" + generated_batch(0, 20));
  append_text(t, tmp.path(), "b.csv", generated_batch(20, 20));
  // Keys 15 to 24 straddle both segments: 15 to 19 are in the first and 20 to 24 in the second. As
  // of event 0 only the first exists, hence five rows in the last case.
  const RefPredicates where = range(0, 15, 24);
  struct Case {
    // The selection is a comma-separated text, a list of columns, or nothing. The first two give a
    // header made of the references as written, without the blanks; nothing selected keeps all
    // four columns.
    ExtractSelect select;
    std::optional<int64_t> as_of;
    std::string header;
    size_t rows;
  } cases[] = {
      {std::string("c1, c0"), std::nullopt, "c1,c0", 10},
      {std::vector<ColumnRef>{0, 2}, std::nullopt, "0,2", 10},
      // The header row of the first segment, also for a past event.
      {{}, std::nullopt, "k,name,v,p", 10},
      {{}, 0, "k,name,v,p", 5},
  };
  for (const auto& c : cases) {
    Json res = t.extract(tmp / "out.qv7", &where, c.select, c.as_of);
    EXPECT_EQ(res["out"], tmp / "out.qv7");
    EXPECT_EQ(res["rows"], c.rows);
    EXPECT_EQ(res["matched"], c.rows);
    decompress(tmp / "out.qv7", tmp / "out.csv");
    const std::string csv = qv7::test::slurp(tmp / "out.csv");
    EXPECT_EQ(csv.substr(0, csv.find('\n')), c.header);
    // The new container is queryable: its header line and the rows.
    std::vector<Row> rows = reader::QV7Reader(tmp / "out.qv7").scan().rows;
    // The reader has no notion of a header here, so the header line comes back as row 0 and the
    // data starts at row 1.
    ASSERT_EQ(rows.size(), c.rows + 1) << c.header;
    EXPECT_EQ(rows[1].size(), std::holds_alternative<std::monostate>(c.select) ? 4u : 2u);
    // The first data row has key 15. With the selection "c1, c0" the key is the second column;
    // otherwise it is the first.
    EXPECT_EQ(rows[1][std::holds_alternative<std::string>(c.select) ? 1 : 0], "15");
  }
}

// ---- the command line ----

TEST(TableCli, OperationsAndErrors) {
  TempDir tmp;
  auto run = [&](const std::vector<std::string>& args) { return qv7::test::run(table_program(), args); };
  // With fewer than two arguments the usage goes to standard output, and the table directory is
  // not created.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{tmp / "u"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "usage: qv7_table <dir> append <csv> | <dir> scan [col:lo:hi]\n");
    EXPECT_FALSE(exists(tmp / "u"));
  }
  // The usage does not name this operation, yet the program ends with status 0 and prints only the
  // figures of the table.
  auto other = run({tmp / "x/y", "list"});
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out, "{'segments': 0, 'rows': 0, 'bytes': 0}\n");
  EXPECT_FALSE(exists(tmp / "x/y/_manifest.json"));

  // Keys run from -20 to 19, so the ranges below can also test negative bounds.
  qv7::test::spit(tmp / "a.csv", generated_batch(-20, 40));
  auto app = run({tmp / "t", "append", tmp / "a.csv"});
  ASSERT_EQ(app.status, 0) << app.err;
  AppendableTable t(tmp / "t");
  const Json& rec = t.manifest["segments"][0];
  // The record and the figures are printed in Python's notation with single quotes, while a scan
  // prints its statistics as JSON.
  EXPECT_EQ(app.out, py_repr(rec) + "\n{'segments': 1, 'rows': 40, 'bytes': " + std::to_string(rec["bytes"].get<int>()) +
                         "}\n");
  EXPECT_EQ(app.out.rfind("{'id': 0, 'file': 'seg_000000.qv7', 'rows': 40, 'bytes': ", 0), 0u);

  // Both ends are inclusive, so 5 to 10 gives 6 rows. Blanks around a bound and a plus sign are
  // accepted: -3 to +2 is also 6. An empty range here means the argument is left out.
  struct Case {
    std::string range;
    std::string count;
  } scans[] = {{"c0:5:10", "6 rows; "}, {"0:-10:-5", "6 rows; "}, {"c0: -3 : +2 ", "6 rows; "}, {"", "40 rows; "}};
  for (const auto& c : scans) {
    std::vector<std::string> args = {tmp / "t", "scan"};
    if (!c.range.empty()) args.push_back(c.range);
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(c.count + "{\"file_bytes_read\": ", 0), 0u) << c.range << r.out;
    EXPECT_NE(r.out.find("\"segments_total\": 1, \"segments_skipped\": 0, \"segments_scanned\": 1}\n{'segments': 1,"),
              std::string::npos)
        << r.out;
  }
  // A range needs exactly three parts with an integer at both ends. An empty bound is an error on
  // the command line, although the library accepts open ends.
  for (std::string bad : {"c0:5", "c0:5:10:20", "c0::10", "c0:x:1"}) {
    auto r = run({tmp / "t", "scan", bad});
    EXPECT_EQ(r.status, 1) << bad;
    // Nothing is printed to standard output before the range has been parsed.
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_EQ(r.err.rfind("ValueError: ", 0), 0u) << r.err;
  }
  // The table is opened before the missing file argument is noticed, so the directory exists
  // although the command fails.
  auto missing = run({tmp / "n", "append"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "n"));
  auto failed = run({tmp / "t", "append", tmp / "nope.csv"});
  EXPECT_EQ(failed.status, 1);
  // Errors are printed as the type's name, a colon and the message, the form used for the
  // ValueError cases above.
  EXPECT_EQ(failed.err.rfind("RuntimeError: segment compress failed: ", 0), 0u) << failed.err;
}

}  // namespace
}  // namespace qv7::table::test
