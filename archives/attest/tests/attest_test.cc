// Attestation of real tables: clean, with edited segments, manifests and
// chains, and with segments that only a full decode shows to be damaged;
// the command line's lines and statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "qv7/attest/attest.h"
#include "qv7/common/errors.h"
#include "qv7/common/hex.h"
#include "qv7/common/pyfmt.h"
#include "qv7/container/integrity.h"
#include "qv7/table/table.h"
#include "test_util.h"

namespace qv7::attest {
namespace {

namespace fs = std::filesystem;
using qv7::test::exists;
using qv7::test::slurp;
using qv7::test::spit;
using qv7::test::TempDir;

// Calls to_hex with the same arguments as attest(), so the texts can be compared directly with
// root hashes and recorded digests.
std::string hex_sha(const std::string& bytes) { return to_hex(sha256(bytes), "", false); }
std::string attest_exe() { return std::string(QV7_BIN_DIR) + "/qv7_attest"; }

// Rows depend only on the key: k = 1 gives "1,host1,7", and k = 100 gives "100,host0,100", as 700
// modulo 300 is 100.
std::string batch(int first, int n) {
  std::string out;
  for (int k = first; k < first + n; ++k)
    out += std::to_string(k) + ",host" + std::to_string(k % 5) + "," + std::to_string(k * 7 % 300) + "\n";
  return out;
}

// Returns a parsed copy; an edit reaches the table only once write_manifest has put it back.
Json read_manifest(const std::string& dir) { return Json::parse(slurp(dir + "/_manifest.json")); }
// The file is rewritten in the JSON library's compact layout, so the cases below also rely on the
// layout of the manifest not mattering, only its content.
void write_manifest(const std::string& dir, const Json& m) { spit(dir + "/_manifest.json", m.dump()); }

// A table of three appended segments, built once; each test works on a copy.
class AttestTable : public ::testing::Test {
 protected:
  // The batches have 40, 41 and 42 rows with keys from 0, 100 and 200. The unequal sizes make a
  // wrong row total easy to notice, and each append leaves one segment and one event.
  static void SetUpTestSuite() {
    origin_ = new TempDir();
    table::AppendableTable t(origin_->path() + "/t");
    for (int i = 0; i < 3; ++i) {
      const std::string csv = origin_->path() + "/b" + std::to_string(i) + ".csv";
      spit(csv, batch(i * 100, 40 + i));
      t.append_csv(csv);
    }
  }
  // The suite owns `origin_` through a raw pointer, so it is deleted here, after the last test has
  // made its copy.
  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
  }
  // Tests damage their table freely, so each gets a full copy in its own directory; the shared
  // original must never be changed.
  void SetUp() override {
    dir_ = work_ / "t";
    fs::copy(origin_->path() + "/t", dir_, fs::copy_options::recursive);
  }
  // The root hash the recorded state must give.
  static std::string expected_root(const Json& m) {
    // The document is spelled out by hand instead of calling root_document(), so a change there in
    // key order or spacing makes the tests fail. The manifest must hold at least one event.
    std::string doc = "{\"chain_head\": \"" + m["events"].back()["chain"].get<std::string>() + "\", \"segments\": [";
    // The first digest is preceded by a quote alone, later ones by a comma, a space and a quote.
    for (size_t i = 0; i < m["segments"].size(); ++i)
      doc += (i ? ", \"" : "\"") + m["segments"][i]["sha256"].get<std::string>() + "\"";
    return hex_sha(doc + "]}");
  }

  static TempDir* origin_;
  TempDir work_;
  std::string dir_;
};
TempDir* AttestTable::origin_ = nullptr;

TEST_F(AttestTable, CleanTableVerifiesOnEveryLayer) {
  // Kept as raw bytes for the comparison at the end, which covers both the shallow and the deep
  // run.
  const std::string manifest_bytes = slurp(dir_ + "/_manifest.json");
  const Json m = read_manifest(dir_);
  const Attestation r = attest(dir_);
  EXPECT_EQ(r.dir, dir_);
  EXPECT_EQ(r.segments, 3);
  // The row total comes from the manifest records, one for each batch appended in SetUpTestSuite.
  EXPECT_EQ(r.rows, 40 + 41 + 42);
  EXPECT_EQ(r.events, 3);
  ASSERT_EQ(r.checks.size(), 3u);
  EXPECT_EQ(r.checks[0].layer, "contents");
  EXPECT_EQ(r.checks[0].status, true);
  EXPECT_EQ(r.checks[0].detail, "3 segment(s) re-hashed against the manifest");
  EXPECT_EQ(r.checks[1].layer, "history");
  EXPECT_EQ(r.checks[1].status, true);
  EXPECT_EQ(r.checks[1].detail, "hash chain recomputed across 3 event(s) (appends/compactions)");
  EXPECT_EQ(r.checks[2].layer, "bytes");
  EXPECT_EQ(r.checks[2].status, std::nullopt);
  EXPECT_EQ(r.checks[2].detail,
            "NOT CHECKED (run with --deep to decompress and re-verify every segment byte-for-byte)");
  EXPECT_EQ(r.root_hash, expected_root(m));
  EXPECT_TRUE(r.verdict);
  // The form is 2026-01-02T03:04:05Z: ten characters of date, a T, eight of time and the Z.
  EXPECT_EQ(r.at.size(), 20u);
  EXPECT_EQ(r.at.back(), 'Z');

  // Deep: every segment decoded, and no decode file left behind.
  TempDir tmp;
  // The decode files are directed into a fresh directory, where anything left behind would show up
  // in the listing below. The variable is cleared again right after the call because it belongs to
  // the whole process.
  setenv("TMPDIR", tmp.path().c_str(), 1);
  const Attestation d = attest(dir_, true);
  unsetenv("TMPDIR");
  EXPECT_EQ(d.checks[2].status, true);
  EXPECT_EQ(d.checks[2].detail, "3 segment(s) decompressed; embedded SHA-256 trailer verified decode == original");
  EXPECT_TRUE(d.verdict);
  EXPECT_EQ(d.root_hash, r.root_hash);  // unchanged table, same root
  EXPECT_TRUE(tmp.list().empty());
  // Nothing of the table was written.
  EXPECT_EQ(slurp(dir_ + "/_manifest.json"), manifest_bytes);
}

TEST_F(AttestTable, TamperingIsFoundByTheRightLayer) {
  // XOR with a non-zero value is certain to change the byte, whatever it was. `at` must lie inside
  // the file.
  auto flip_byte = [](const std::string& path, size_t at) {
    std::string b = slurp(path);
    b[at] = char(b[at] ^ 0x55);
    spit(path, b);
  };
  // Each case states what the three layers must say after one kind of damage, the ends of two
  // detail lines, and whether the root hash moves. The statuses are optional to match
  // Check::status, but every case sets all three.
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> mutate;
    std::optional<bool> contents, history, bytes;  // bytes: with --deep
    const char* contents_tail;                      // after the count text
    const char* bytes_tail;
    bool root_changes;
  };
  // Damage to files alone leaves the root hash unchanged, as it is made from recorded digests.
  // Edits to a digest, the list of segments or the last chain value change it.
  const Case cases[] = {
      {"edited segment",
       [&](const std::string& d) { flip_byte(d + "/seg_000001.qv7", fs::file_size(d + "/seg_000001.qv7") / 2); },
       false, true, false, "; MISMATCH: ['seg_000001.qv7']", "; FAILED: ['seg_000001.qv7']", false},
      {"deleted segment", [](const std::string& d) { fs::remove(d + "/seg_000001.qv7"); }, false, true, false,
       "; MISMATCH: ['seg_000001.qv7']", "; FAILED: ['seg_000001.qv7']", false},
      {"two segments, manifest order",
       [&](const std::string& d) {
         // The later segment is damaged first, yet the expected lists start with seg_000000: names
         // follow the manifest, not the order of damage.
         fs::remove(d + "/seg_000002.qv7");
         flip_byte(d + "/seg_000000.qv7", 10);
       },
       false, true, false, "; MISMATCH: ['seg_000000.qv7', 'seg_000002.qv7']",
       "; FAILED: ['seg_000000.qv7', 'seg_000002.qv7']", false},
      {"recorded digest edited",
       [](const std::string& d) {
         // The file is intact, so decoding still succeeds against its own trailer; only the
         // comparison with the manifest fails. The edited digest is part of the root document, so
         // the root hash changes too.
         Json m = read_manifest(d);
         m["segments"][0]["sha256"] = std::string(64, '0');
         write_manifest(d, m);
       },
       false, true, true, "; MISMATCH: ['seg_000000.qv7']", "", true},
      {"event detail edited",
       [](const std::string& d) {
         // The event no longer fits its chain value, so the history layer fails. The root hash
         // stays, since the last event's chain value was not touched.
         Json m = read_manifest(d);
         m["events"][1]["detail"] = "seg_000001.qv7:" + std::string(64, 'a');
         write_manifest(d, m);
       },
       true, false, true, "", "", false},
      {"last chain value edited",
       [](const std::string& d) {
         // Here the edited value is itself the chain head, so the history layer fails and the root
         // hash changes with it.
         Json m = read_manifest(d);
         m["events"][2]["chain"] = std::string(64, 'b');
         write_manifest(d, m);
       },
       true, false, true, "", "", true},
      {"segment dropped from the manifest",
       [](const std::string& d) {
         // The layers look only at the segments still listed, and all of those are fine. The
         // changed root hash is the only sign, seen by comparing it with an earlier attestation.
         Json m = read_manifest(d);
         m["segments"].erase(1);
         write_manifest(d, m);
       },
       true, true, true, "", "", true},
      // The file and its recorded digest agree, but the bytes inside no
      // longer decode to what the trailer states: only --deep sees it.
      {"deep damage behind a matching digest",
       [&](const std::string& d) {
         const std::string seg = d + "/seg_000002.qv7";
         flip_byte(seg, fs::file_size(seg) - 10);  // inside the trailer's digest
         Json m = read_manifest(d);
         // Recording the digest of the damaged file makes the contents layer pass again, which
         // leaves the decoder as the only one to object. The new digest also changes the root
         // hash.
         m["segments"][2]["sha256"] = hex_sha(slurp(seg));
         write_manifest(d, m);
       },
       true, true, false, "", "; FAILED: ['seg_000002.qv7']", true},
  };
  // Taken from the untouched copy before any case runs, as the value each damaged table is
  // compared with.
  const std::string clean_root = attest(dir_).root_hash;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir w;
    // Every case starts from a fresh copy, so damage does not add up from one case to the next.
    const std::string d = w / "t";
    fs::copy(dir_, d, fs::copy_options::recursive);
    c.mutate(d);
    const Attestation deep = attest(d, true);
    const Attestation shallow = attest(d, false);
    // The count is taken from the result because the case that drops a segment has two left, not
    // three.
    const int64_t n = deep.segments;
    EXPECT_EQ(deep.checks[0].status, c.contents);
    EXPECT_EQ(deep.checks[0].detail, std::to_string(n) + " segment(s) re-hashed against the manifest" + c.contents_tail);
    EXPECT_EQ(deep.checks[1].status, c.history);
    EXPECT_EQ(deep.checks[1].detail, "hash chain recomputed across 3 event(s) (appends/compactions)" +
                                         std::string(*c.history ? "" : " -- CHAIN BROKEN"));
    EXPECT_EQ(deep.checks[2].status, c.bytes);
    EXPECT_EQ(deep.checks[2].detail, std::to_string(n) +
                                         " segment(s) decompressed; embedded SHA-256 trailer verified decode == "
                                         "original" + c.bytes_tail);
    EXPECT_EQ(deep.verdict, *c.contents && *c.history && *c.bytes);
    // The shallow verdict leaves out the bytes layer. With deep damage behind a matching digest it
    // is therefore true while the deep verdict is false.
    EXPECT_EQ(shallow.verdict, *c.contents && *c.history);
    // Decoding adds a check but nothing to the root document, so both runs must agree.
    EXPECT_EQ(shallow.root_hash, deep.root_hash);
    EXPECT_EQ(deep.root_hash != clean_root, c.root_changes);
  }
}

TEST(Attest, EmptyAndMissingTables) {
  TempDir w;
  // A directory without a manifest: an empty table.
  fs::create_directory(w / "empty");
  // Even the deep run passes with nothing to decode: each layer starts from success and only a
  // failure changes that.
  const Attestation r = attest(w / "empty", true);
  EXPECT_EQ(r.segments, 0);
  EXPECT_EQ(r.rows, 0);
  EXPECT_EQ(r.events, 0);
  EXPECT_EQ(r.checks[0].detail, "0 segment(s) re-hashed against the manifest");
  EXPECT_EQ(r.checks[1].detail, "hash chain recomputed across 0 event(s) (appends/compactions)");
  EXPECT_EQ(r.checks[2].detail, "0 segment(s) decompressed; embedded SHA-256 trailer verified decode == original");
  // Without events the chain head is the start value "genesis", and the segment list is empty.
  EXPECT_EQ(r.root_hash, hex_sha("{\"chain_head\": \"genesis\", \"segments\": []}"));
  EXPECT_TRUE(r.verdict);
  EXPECT_FALSE(exists(w / "empty/_manifest.json"));

  // A path that does not exist is an error and stays absent.
  try {
    // Two levels above the table are missing as well. The check after the try looks at the topmost
    // one, so that creating any parent directory would be noticed.
    attest(w / "no/such/table");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.kind(), "FileNotFoundError");
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(exists(w / "no"));

  // Broken manifests fail rather than attest.
  struct Bad {
    // The manifest is given as raw text, since one of them is not JSON at all; `kind` is the error
    // name that must come back.
    const char* manifest;
    const char* kind;
  };
  const Bad bad[] = {
      {"{not json", "ValueError"},
      {"{\"events\": []}", "KeyError"},                                        // no segment list
      {"{\"segments\": [{\"sha256\": \"x\", \"rows\": 1}]}", "KeyError"},     // a record without its file
      {"{\"segments\": [], \"events\": [{\"op\": \"append\"}]}", "KeyError"},  // an event without its chain
  };
  for (const auto& b : bad) {
    TempDir d;
    // Each manifest gets a directory of its own, with no segment files beside it; the failures
    // come from the manifest text alone.
    spit(d / "_manifest.json", b.manifest);
    try {
      attest(d.path());
      ADD_FAILURE() << b.manifest;
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), b.kind) << b.manifest << ": " << e.what();
    }
  }
  // A file where the directory should be.
  spit(w / "plain", "x");
  // The existence test in attest() accepts a plain file, so the error has to come from a later
  // step.
  EXPECT_THROW(attest(w / "plain"), Error);
}

TEST(Attest, AbsolutePaths) {
  const std::string cwd = fs::current_path().string();
  // Exactly two leading slashes are kept, while three shrink to one, and ".." at the root stays at
  // the root. In "x/../../y" the first ".." cancels x and the second removes the last part of the
  // working directory.
  const std::pair<const char*, std::string> cases[] = {
      {"/a/b/../c/./d/", "/a/c/d"},
      {"//a//b", "//a/b"},
      {"///a", "/a"},
      {"/..", "/"},
      {"x/../../y", fs::path(cwd).parent_path().string() + "/y"},
      {"rel", cwd + "/rel"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(abspath(in), want) << in;
}

// ---- the command line ----

TEST_F(AttestTable, CommandLineLinesAndStatuses) {
  using qv7::test::run;
  auto res = run(attest_exe(), {dir_});
  ASSERT_EQ(res.status, 0) << res.err;
  // The expected hash comes from a call inside the test process, so the program and the library
  // must agree on the same table.
  const std::string root = attest(dir_).root_hash;
  EXPECT_EQ(res.out, "VERIFIED    contents: 3 segment(s) re-hashed against the manifest\n"
                     "VERIFIED    history: hash chain recomputed across 3 event(s) (appends/compactions)\n"
                     "NOT CHECKED bytes: NOT CHECKED (run with --deep to decompress and re-verify every segment "
                     "byte-for-byte)\n\nroot hash: " + root + "\nverdict: ALL CHECKS VERIFIED\n");

  // Deep: the decoder's lines come first; a report is written and named.
  const std::string report = work_ / "r.html";
  // "--rep=" is a shortened --report, so this also checks that the parser accepts an unambiguous
  // prefix and a value after "=".
  res = run(attest_exe(), {dir_, "--deep", "--rep=" + report}, {"TMPDIR=" + work_.path()});
  ASSERT_EQ(res.status, 0) << res.err;
  const auto lines = qv7::test::lines_of(res.out);
  // Two decoder lines for each of three segments make 6. The program adds 6 of its own: three
  // checks, an empty line, the root hash and the verdict. The report line brings the total to 13.
  ASSERT_EQ(lines.size(), 6u + 3 * 2 + 1) << res.out;
  EXPECT_EQ(lines[0].rfind("[qcolumnar] decompressed -> ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "  integrity: SHA-256 verified (decode == original)");
  EXPECT_EQ(lines[6], "VERIFIED    contents: 3 segment(s) re-hashed against the manifest");
  EXPECT_EQ(lines[8], "VERIFIED    bytes: 3 segment(s) decompressed; embedded SHA-256 trailer verified decode == "
                      "original");
  EXPECT_EQ(lines.back(), "report: " + report);
  EXPECT_TRUE(exists(report));

  // A failed layer: exit 1, even with a report; an empty --report writes none.
  fs::remove(dir_ + "/seg_000000.qv7");
  // The empty value is a valid argument, so the run goes on to the verdict; status 1 comes from
  // the removed segment.
  res = run(attest_exe(), {dir_, "--report", ""});
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.out.find("FAILED      contents: 3 segment(s) re-hashed against the manifest; MISMATCH: "
                         "['seg_000000.qv7']\n"),
            std::string::npos)
      << res.out;
  EXPECT_NE(res.out.find("\nverdict: VERIFICATION FAILED\n"), std::string::npos);
  EXPECT_EQ(res.out.find("report:"), std::string::npos);

  // Errors: arguments (2), a missing table or an unwritable report (1).
  struct Bad {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // The table has already lost a segment, so the last case would end with 1 even without the
  // report error; the text on stderr is what tells them apart. --report without a value is an
  // argument error, unlike --report with an empty one.
  const Bad bad[] = {
      {{}, 2, "qv7_attest: error: "},
      {{dir_, "--bogus"}, 2, "qv7_attest: error: "},
      {{dir_, "--report"}, 2, "qv7_attest: error: "},
      {{work_ / "missing"}, 1, "FileNotFoundError: "},
      {{dir_, "--report", work_ / "no/dir/r.html"}, 1, "OSError: "},
  };
  for (const auto& b : bad) {
    res = run(attest_exe(), b.args);
    EXPECT_EQ(res.status, b.status) << res.err;
    EXPECT_NE(res.err.find(b.err), std::string::npos) << res.err;
  }
  EXPECT_FALSE(exists(work_ / "missing"));
  // Help is a success and goes to standard output, although the required table directory is not
  // given.
  res = run(attest_exe(), {"-h"});
  EXPECT_EQ(res.status, 0);
  EXPECT_NE(res.out.find("get an RFC 3161 token for the root hash from a public"), std::string::npos);
  EXPECT_NE(res.out.find("usage: qv7_attest"), std::string::npos);
}

}  // namespace
}  // namespace qv7::attest
