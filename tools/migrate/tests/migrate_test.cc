// Bulk migration: the size and duration texts, the tree listing, the job and
// its failure records, the driver end to end on a tree of real sample files
// in both pool modes (timeouts, a broken process pool, the manifest), and the
// qv7 command's migrate subcommand.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pool.h"
#include "qv7/common/codec.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/container/pipeline.h"
#include "qv7/container/registry.h"
#include "qv7/migrate/migrate.h"
#include "test_util.h"

namespace fs = std::filesystem;
using qv7::Json;
using qv7::test::lines_of;
using qv7::test::RunResult;
using qv7::test::slurp;
using qv7::test::spit;
using qv7::test::TempDir;
using namespace qv7::migrate;

namespace {

const std::string kSrc = QV7_SOURCE_DIR;
std::string migrate_exe() { return std::string(QV7_BIN_DIR) + "/qv7_migrate"; }

// Creates the parent directories first, so tests can name nested files directly.
void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  spit(path, data);
}

// The first `max_lines` lines of a file of the repository (0: all of it).
std::string cut(const std::string& rel, size_t max_lines, const std::string& tail = "") {
  std::string data = slurp(kSrc + "/" + rel);
  if (max_lines) {
    size_t pos = 0;
    // After each step pos stands just behind a newline. With two lines of "a\nb\nc\n" it goes 0,
    // 2, 4 and the text is cut to "a\nb\n". A file with fewer lines leaves pos at npos and is kept
    // whole.
    for (size_t i = 0; i < max_lines && pos != std::string::npos; ++i) {
      pos = data.find('\n', pos);
      if (pos != std::string::npos) ++pos;
    }
    if (pos != std::string::npos) data.resize(pos);
  }
  return data + tail;
}

// One file of every family the pipeline knows, small cuts of the sample
// files the codec tests carry, plus files that must fail or are edge cases.
struct Sample {
  const char* name;
  std::string data;
};
// Names are relative to the source tree, and two of them lie in subdirectories. The cut map gets
// its closing tag back as the tail, since the cut removes the end of the document. The noise
// sample states its length of 8 because it begins with a NUL byte, at which a plain C string would
// end.
std::vector<Sample> samples() {
  return {
      {"tables/covid.csv", cut("codecs/tabular/tests/data/covid_reference_300.csv", 60)},
      {"tables/unemployment.tsv", cut("codecs/tabular/tests/data/unemployment_300.tsv", 60)},
      {"logs/apache.log", cut("codecs/log/tests/data/Apache_2k.log", 40)},
      {"logs/deep/sshd.log", cut("codecs/ssh/tests/data/OpenSSH_2k.log", 40)},
      {"events.ndjson", cut("codecs/qjson/tests/data/zeek-smtp-200.ndjson", 12)},
      {"gh.jsonl", cut("codecs/json3/tests/data/gharchive_30.ndjson", 4)},
      {"map.osm", cut("codecs/osm/tests/data/canonical.osm", 80, "</osm>\n")},
      {"cohort.vcf", cut("codecs/vcf/tests/data/cohort.vcf", 40)},
      {"scan.dcm", cut("codecs/dicom/tests/data/CT_small.dcm", 0)},
      {"empty.csv", ""},
      {"noise.log", std::string("\x00\xff\x01\xfe\x80\n\x7f\x00", 8) + std::string(300, '\x9c')},
  };
}
// Written with and without the leading dot, as both forms are accepted. The list is needed because
// osm and dcm are not among the default extensions.
const char* kExts = "csv,.tsv,log,ndjson,jsonl,osm,vcf,dcm";

// A source tree with the samples, two files that must be passed over and one link that must fail.
// The members rely on their order: src and dst are built from dir, so dir has to come first.
struct Tree {
  TempDir dir;
  std::string src = dir / "src";
  std::string dst = dir / "dst";
  std::vector<Sample> files = samples();
  Tree() {
    for (const Sample& s : files) put(src + "/" + s.name, s.data);
    // Neither of these two may be listed: one already has the container suffix, the other an
    // extension outside kExts.
    put(src + "/old.csv.qv7", "already a container");
    put(src + "/notes.bin", "not a data file");
    // The link's target does not exist, so the listing includes it and the job then fails to open
    // it.
    fs::create_symlink(dir / "missing-target", src + "/unreadable.csv");
  }
  // The samples plus the dangling link: 11 + 1 = 12.
  size_t listed() const { return files.size() + 1; }
};

// Runs main() in this process with standard output captured (worker
// processes write to the same file).
struct Captured {
  int status = 0;
  std::string out;
};
// The capture works on descriptor 1, not on the stream objects, because forked workers inherit the
// descriptor and their output has to land in the same file.
Captured run_main(const std::vector<std::string>& words) {
  std::vector<std::string> argv{"qv7_migrate"};
  argv.insert(argv.end(), words.begin(), words.end());
  // Text buffered before the switch belongs to the real standard output and would otherwise end up
  // in the captured file.
  std::cout.flush();
  std::fflush(stdout);
  FILE* f = std::tmpfile();
  const int saved = ::dup(1);
  ::dup2(::fileno(f), 1);
  Captured c;
  try {
    qv7::migrate::main(argv);
  } catch (const qv7::ExitRequest& e) {
    // An exit request becomes the status; other exceptions pass on to the test.
    c.status = e.status;
  }
  // Flushed before descriptor 1 is put back, or the last buffered lines would go to the real
  // output and be missing from the capture.
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  // Writing through descriptor 1 moved the file offset that f shares, so reading has to go back to
  // the start.
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) c.out.append(buf, n);
  std::fclose(f);
  return c;
}

// A codec for the "columnar" domain that misbehaves as told.
class RogueCodec : public qv7::Codec {
 public:
  // kWrongDecode makes the verification fail. kKillProcess belongs in process mode, since on a
  // thread it would end the test program itself.
  enum class Fault { kWrongDecode, kKillProcess };
  explicit RogueCodec(Fault f) : fault_(f) {}
  qv7::EncodeResult encode(const std::string& path, std::optional<int64_t>) override {
    // SIGKILL cannot be caught, so the worker dies without a record and the driver sees a death by
    // signal.
    if (fault_ == Fault::kKillProcess) ::raise(SIGKILL);
    qv7::EncodeResult r;
    r.original = qv7::read_file(path);
    // The single stream holds the input as it is, which leaves the mismatch to decode() alone.
    r.streams["d"] = r.original;
    return r;
  }
  // The added character makes the result one byte longer than the input, so it differs for an
  // empty file too.
  std::string decode(const qv7::StreamMap& s) override { return s.at("d") + "?"; }

 private:
  Fault fault_;
};
// The fault is captured by value, so the factory stays valid after this call returns, and it makes
// a new codec each time.
qv7::CodecFactory rogue(RogueCodec::Fault f) {
  return [f](const qv7::CodecOptions&) { return std::make_unique<RogueCodec>(f); };
}

// Unpacks a container into the scratch file and returns its bytes for comparison with the source.
// What decompress prints is captured and dropped to keep the test output readable.
std::string restored(const std::string& container, const std::string& scratch) {
  testing::internal::CaptureStdout();
  qv7::decompress(container, scratch);
  testing::internal::GetCapturedStdout();
  return slurp(scratch);
}

}  // namespace

// ---------------------------------------------------------------- texts

TEST(Texts, HumanSizesAndDurations) {
  // The unit is expected to be chosen before rounding: 1048575 is just below 1 MB and reads 1024.0
  // KB. TB is the largest unit, so 2 * 1024^5 reads 2048.0 TB, and a negative size picks its unit
  // by magnitude.
  const std::pair<double, const char*> sizes[] = {
      {0, "0.0 B"},           {512, "512.0 B"},           {1023, "1023.0 B"},       {1024, "1.0 KB"},
      {1536, "1.5 KB"},       {1048575, "1024.0 KB"},     {1048576, "1.0 MB"},      {1e9, "953.7 MB"},
      {5e12, "4.5 TB"},       {2 * std::pow(1024.0, 5), "2048.0 TB"}, {-2048, "-2.0 KB"}, {0.5, "0.5 B"}};
  for (auto [n, text] : sizes) EXPECT_EQ(_human(n), text) << n;
  // Limits apply before rounding here too: 89.6 gives 90s while 90 gives 1.5 min. Halves go to the
  // even number, so 1.5 and 2.5 both give 2s. A million seconds divided by 86400 is 11.57, shown
  // as 11.6 days.
  const std::pair<double, const char*> durations[] = {
      {0, "0s"},         {45.4, "45s"},        {1.5, "2s"},         {2.5, "2s"},       {89.6, "90s"},
      {90, "1.5 min"},   {119, "2.0 min"},     {5399, "90.0 min"},  {5400, "1.5 h"},   {172799, "48.0 h"},
      {172800, "2.0 days"}, {1000000, "11.6 days"}, {-3, "-3s"}};
  for (auto [s, text] : durations) EXPECT_EQ(_fmt_dur(s), text) << s;
  const std::pair<double, const char*> general_forms[] = {{600, "600"}, {0.5, "0.5"}, {1.5e6, "1.5e+06"}, {1.5, "1.5"}};
  for (auto [v, text] : general_forms) EXPECT_EQ(general(v), text);
}

TEST(Texts, DefaultExtensionsAndTheEncodeThreadDefault) {
  // The order counts as well as the content, because the driver prints this list in its message
  // about no matching files.
  EXPECT_EQ(std::vector<std::string>(DEFAULT_EXTS.begin(), DEFAULT_EXTS.end()),
            (std::vector<std::string>{".csv", ".tsv", ".log", ".json", ".ndjson", ".jsonl", ".txt", ".vcf"}));
  // The library set it when it was loaded.
  ASSERT_NE(std::getenv("QV7_ENCODE_WORKERS"), nullptr);
  // Copied into a string, since the pointer from getenv may not outlive the unsetenv that follows.
  // The value is put back at the end for the tests that run later in this process.
  const std::string before = std::getenv("QV7_ENCODE_WORKERS");
  ::unsetenv("QV7_ENCODE_WORKERS");
  // An unset variable gets the value 1.
  apply_encode_workers_default();
  EXPECT_STREQ(std::getenv("QV7_ENCODE_WORKERS"), "1");
  ::setenv("QV7_ENCODE_WORKERS", "8", 1);
  // A value that is already set is kept.
  apply_encode_workers_default();
  EXPECT_STREQ(std::getenv("QV7_ENCODE_WORKERS"), "8");
  ::setenv("QV7_ENCODE_WORKERS", before.c_str(), 1);
}

TEST(Texts, RecordsCrossTheProcessBoundaryUnchanged) {
  Json rec = Json::object();
  // The text has a byte that is not valid UTF-8, a NUL and a colon, the separator of the
  // transport. The length of 12 is given so that the NUL does not end it.
  rec["src"] = std::string("a/\xff\x00odd:name", 12);
  rec["dst"] = "";
  rec["orig"] = uint64_t{1} << 60;
  rec["neg"] = int64_t{-5};
  // The sum is not exactly 0.3, so a transport that rounds to a few digits would be noticed.
  rec["sec"] = 0.1 + 0.2;
  rec["ok"] = true;
  rec["no"] = false;
  Json back = decode_record(encode_record(rec));
  EXPECT_EQ(back, rec);
  // Json compares numbers by value across its number types, so the equality above would not notice
  // a changed type.
  EXPECT_TRUE(back["sec"].is_number_float());
  EXPECT_TRUE(back["orig"].is_number_unsigned());
  // In turn: a key with no type letter behind it, a length that is not a number, an unknown type
  // letter, and a length beyond the end of the input.
  for (const char* bad : {"3:src", "x:ab", "3:srcq", "99:ab"}) EXPECT_THROW(decode_record(bad), qv7::ValueError);
}

// ---------------------------------------------------------------- listing

TEST(Walk, ListsDataFilesSortedAndSkipsContainers) {
  TempDir d;
  const std::string root = d / "src";
  for (const char* f : {"a.csv", "B.csv", "sub/c.log", "d.qv7", "e.bin", "a/b.csv", "DATA.CSV", "x.QV7",
                        "x.tar.csv", "deep/er/f.txt"})
    put(root + "/" + f, "x\n");
  fs::create_directories(d / "outside");
  put(d / "outside/hidden.csv", "x\n");
  // The link to a directory must not be followed, so hidden.csv may not show up below.
  fs::create_directory_symlink(d / "outside", root + "/linked");
  fs::create_symlink(d / "nowhere.csv", root + "/dangling.csv");
  fs::create_symlink(root + "/a.csv", root + "/alias.csv");

  const std::vector<std::string> defaults(DEFAULT_EXTS.begin(), DEFAULT_EXTS.end());
  // Takes the root off each path after checking that the path starts with it, so the expected
  // lists can be written relative to the tree.
  auto rel = [&](std::vector<std::string> paths) {
    for (auto& p : paths) {
      EXPECT_EQ(p.rfind(root + "/", 0), 0u) << p;
      p = p.substr(root.size() + 1);
    }
    return paths;
  };
  using V = std::vector<std::string>;
  // Sorting goes by the bytes of the whole path: capitals come before small letters, and a.csv
  // before a/b.csv because the dot sorts before the slash. DATA.CSV shows that the case of a name
  // does not matter, and links to files are listed even when dangling.
  EXPECT_EQ(rel(_walk(root, defaults)), (V{"B.csv", "DATA.CSV", "a.csv", "a/b.csv", "alias.csv", "dangling.csv",
                                           "deep/er/f.txt", "sub/c.log", "x.tar.csv"}));
  // The name is compared in lower case but the filter is taken as given, so a filter in capitals
  // matches nothing, not even DATA.CSV.
  EXPECT_EQ(rel(_walk(root, {".CSV"})), V{});
  // The container suffix is excluded by exact case: d.qv7 is passed over even when asked for,
  // while x.QV7 gets through.
  EXPECT_EQ(rel(_walk(root, {".qv7"})), V{"x.QV7"});
  // An empty filter list lets through every name apart from the containers, e.bin included.
  EXPECT_EQ(rel(_walk(root, {})), (V{"B.csv", "DATA.CSV", "a.csv", "a/b.csv", "alias.csv", "dangling.csv",
                                     "deep/er/f.txt", "e.bin", "sub/c.log", "x.QV7", "x.tar.csv"}));
  EXPECT_EQ(rel(_walk(root + "/", {"log"})), V{"sub/c.log"});  // no "/" doubled

  // A root that is a link to a directory is walked.
  EXPECT_EQ(_walk(root + "/linked", {".csv"}), V{root + "/linked/hidden.csv"});
  // A missing root and a root that is a plain file both give an empty list, not an error.
  EXPECT_EQ(_walk(d / "no-such-dir", defaults), V{});
  EXPECT_EQ(_walk(root + "/a.csv", defaults), V{});

  // Relative roots give relative paths.
  const fs::path here = fs::current_path();
  // The working directory belongs to the whole process, so it is set back afterwards for the other
  // tests.
  fs::current_path(d.path());
  EXPECT_EQ(_walk("src/sub", defaults), V{"src/sub/c.log"});
  fs::current_path(here);
}

// ---------------------------------------------------------------- the job

TEST(Job, SuccessRecordAndAVerifiedContainer) {
  TempDir d;
  const std::string in = d / "a.csv";
  spit(in, cut("codecs/tabular/tests/data/covid_reference_300.csv", 50));
  const std::string out = d / "x/y/a.csv.qv7";
  // A job has four texts in fixed places: source, container, codec and optimization goal. The
  // directories x/y do not exist yet, so the job has to create them.
  Json rec = _encode_one({in, out, "columnar", "query"});
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  // The order of the members is checked too, since the manifest writes them in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"src", "dst", "codec", "orig", "qv7", "sec", "ok"}));
  EXPECT_EQ(rec["codec"], "columnar");
  EXPECT_EQ(rec["ok"], true);
  EXPECT_EQ(rec["orig"].get<uint64_t>(), qv7::file_size(in));
  EXPECT_EQ(rec["qv7"].get<uint64_t>(), qv7::file_size(out));
  EXPECT_TRUE(rec["sec"].is_number_float());
  EXPECT_EQ(restored(out, d / "back"), slurp(in));

  // "auto" chooses; the choice is recorded.
  rec = _encode_one({in, d / "auto.qv7", "auto", "size"});
  EXPECT_EQ(rec["ok"], true) << rec.dump();
  // The record must name the codec that was picked, not the word that asked for the choice.
  EXPECT_NE(rec["codec"], "auto");
  EXPECT_EQ(restored(d / "auto.qv7", d / "back2"), slurp(in));

  // A job with three texts is a caller's mistake, so it throws instead of coming back as a failure
  // record.
  EXPECT_THROW(_encode_one({in, out, "auto"}), qv7::ValueError);
}

TEST(Job, FailuresBecomeRecords) {
  TempDir d;
  const std::string in = d / "a.csv";
  spit(in, "a,b\n1,2\n");
  spit(d / "plain", "a regular file");
  struct Case {
    std::vector<std::string> job;
    std::string err_prefix;
  };
  // Codec names are case sensitive, so AUTO is unknown. A missing source gives error 2 whether the
  // codec is chosen or named. In the last case the output path runs through a regular file, which
  // gives error 20 when its directory is to be made.
  const Case cases[] = {
      {{in, d / "o1.qv7", "AUTO", "query"}, "ValueError: unknown domain: AUTO"},
      {{d / "gone.csv", d / "o2.qv7", "auto", "query"}, "OSError: [Errno 2] No such file or directory"},
      {{d / "gone.csv", d / "o3.qv7", "log", "query"}, "OSError: [Errno 2] No such file or directory"},
      {{in, d / "plain/sub/o4.qv7", "log", "query"}, "OSError: [Errno 20] Not a directory"},
  };
  for (const Case& c : cases) {
    Json rec = _encode_one(c.job);
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    // A failure record has no dst, codec or sizes, but unlike the driver's own record it carries
    // the time spent.
    EXPECT_EQ(keys, (std::vector<std::string>{"src", "ok", "err", "sec"}));
    EXPECT_EQ(rec["src"], c.job[0]);
    EXPECT_EQ(rec["ok"], false);
    EXPECT_EQ(rec["err"].get<std::string>().rfind(c.err_prefix, 0), 0u) << rec["err"];
    EXPECT_FALSE(qv7::path_exists(c.job[1])) << c.job[1];
  }
  EXPECT_FALSE(fs::exists(d / "plain/sub"));

  // The verification gate's refusal: its line, no container, "exit 2".
  qv7::ScopedCodecOverride ov("columnar", rogue(RogueCodec::Fault::kWrongDecode));
  // Stands for the container of an earlier run; a refused encode must leave it as it was, which
  // the last check confirms.
  spit(d / "kept.qv7", "previous");
  std::cout.flush();
  testing::internal::CaptureStdout();
  Json rec = _encode_one({in, d / "kept.qv7", "columnar", "query"});
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n");
  EXPECT_EQ(rec["err"], "exit 2");
  EXPECT_EQ(rec.size(), 4u);
  EXPECT_EQ(slurp(d / "kept.qv7"), "previous");
}

// ---------------------------------------------------------------- driver

class DriverModes : public testing::TestWithParam<const char*> {};

TEST_P(DriverModes, MigratesATreeOfEveryFamily) {
  const std::string mode = GetParam();
  Tree t;
  const std::string manifest = t.dir / "run/manifest.json";
  // Made beforehand because the driver does not create the manifest's directory.
  fs::create_directories(t.dir / "run");
  RunResult r = qv7::test::run(migrate_exe(), {t.src, t.dst, "--workers", "3", "--mode", mode, "--ext", kExts,
                                               "--manifest", manifest, "--project-tb=1.5"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = lines_of(r.out);
  const size_t n = t.listed();
  // One header line, n progress lines, 7 of summary, 5 of projection, one failure and the manifest
  // line. With 12 files that is 27, and the exact count is checked at the end.
  ASSERT_GE(lines.size(), 1 + n + 7 + 5 + 1 + 1);
  EXPECT_EQ(lines[0], "migrating " + std::to_string(n) + " files  src=" + t.src + " -> dst=" + t.dst +
                          "  mode=" + mode + " workers=3 codec=auto optimize=query");

  // Progress lines in completion order; the manifest's records in the same order.
  const std::regex progress(R"(  \[(\d+)/(\d+)\] (.{40}) (ok|FAIL: .*)  \| \d+\.\d MB/s agg)");
  Json doc = Json::parse(slurp(manifest));
  ASSERT_EQ(doc["results"].size(), n);
  std::set<std::string> seen;
  for (size_t i = 0; i < n; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1 + i], m, progress)) << lines[1 + i];
    EXPECT_EQ(m[1], std::to_string(i + 1));
    EXPECT_EQ(m[2], std::to_string(n));
    const Json& rec = doc["results"][i];
    const std::string src = rec["src"];
    // Line i and record i must speak of the same file. Jobs finish in varying order, so the two
    // can only be compared with each other, not with a fixed list.
    EXPECT_EQ(m[3].str(), qv7::pad_right(qv7::base_name(src), 40));
    EXPECT_EQ(m[4].str() == "ok", rec["ok"].get<bool>()) << lines[1 + i];
    seen.insert(src);
  }
  // n records with n different sources mean that no file was lost or done twice.
  EXPECT_EQ(seen.size(), n);

  // Every container decodes to its source; only the dangling link failed.
  size_t ok = 0;
  for (const Json& rec : doc["results"]) {
    const std::string src = rec["src"];
    if (qv7::base_name(src) == "unreadable.csv") {
      EXPECT_EQ(rec["ok"], false);
      EXPECT_EQ(rec["err"].get<std::string>().rfind("OSError: ", 0), 0u) << rec["err"];
      continue;
    }
    ASSERT_EQ(rec["ok"], true) << rec.dump();
    ++ok;
    const std::string rel = src.substr(t.src.size() + 1);
    // The container keeps the relative path and the full file name with the suffix added, so a.csv
    // and a.log in one directory do not collide.
    EXPECT_EQ(rec["dst"], t.dst + "/" + rel + ".qv7");
    EXPECT_EQ(restored(rec["dst"], t.dir / "back"), slurp(src)) << src;
  }
  EXPECT_EQ(ok, t.files.size());
  EXPECT_FALSE(fs::exists(t.dst + "/notes.bin.qv7"));
  EXPECT_FALSE(fs::exists(t.dst + "/old.csv.qv7.qv7"));
  EXPECT_EQ(doc["ok"], ok);
  EXPECT_EQ(doc["failed"], 1);
  EXPECT_EQ(doc["mode"], mode);
  EXPECT_EQ(doc["workers"], 3);
  EXPECT_TRUE(doc["wall"].is_number_float());
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"wall", "agg_mbps", "ratio", "ok", "failed", "mode", "workers", "results"}));
  const std::string text = slurp(manifest);
  // The manifest is indented by one space per level and ends without a newline.
  EXPECT_EQ(text.substr(0, 11), "{\n \"wall\": ");
  EXPECT_NE(text.find("\n \"results\": [\n  {\n   \"src\": "), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  // Summary, projection and the failure list.
  size_t s = 1 + n;
  EXPECT_EQ(lines[s], "");
  EXPECT_EQ(lines[s + 1], "=== migration summary ===");
  EXPECT_EQ(lines[s + 2], "  files ok           : " + std::to_string(ok) + " / " + std::to_string(n) + "   FAILED: 1");
  EXPECT_TRUE(std::regex_match(lines[s + 3], std::regex(R"(  original           : \d+\.\d KB)"))) << lines[s + 3];
  EXPECT_TRUE(std::regex_match(lines[s + 4], std::regex(R"(  QV-7               : \d+\.\d KB   \(\d+\.\dx smaller\))")))
      << lines[s + 4];
  EXPECT_TRUE(std::regex_match(lines[s + 5], std::regex(R"(  wall-clock         : \d+s)"))) << lines[s + 5];
  EXPECT_TRUE(std::regex_match(lines[s + 6], std::regex("  aggregate encode   : \\d+\\.\\d MB/s  \\(\\d+\\.\\d MB/s/core x 3, " +
                                                        mode + "\\)")))
      << lines[s + 6];
  EXPECT_EQ(lines[s + 7].rfind("  >> project 1.5 TB on THIS machine : ", 0), 0u) << lines[s + 7];
  // The machine counts are right-aligned in two columns, hence the space before the 5.
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(lines[s + 8 + k].rfind(std::string("     ...across ") + (k == 0 ? " 5" : k == 1 ? "10" : "20") +
                                         " machines like this   : ", 0),
              0u)
        << lines[s + 8 + k];
  EXPECT_TRUE(std::regex_match(lines[s + 11], std::regex(R"(  >> at \d+\.\dx, 1.5 TB -> \d+ TB stored \(\d+ TB saved\), and still searchable)")))
      << lines[s + 11];
  EXPECT_EQ(lines[s + 12].rfind("  !! FAILED " + t.src + "/unreadable.csv: OSError: ", 0), 0u) << lines[s + 12];
  EXPECT_EQ(lines[s + 13], "  manifest -> " + manifest);
  EXPECT_EQ(lines.size(), s + 14);
}

// Runs the whole test once per pool, so both modes must give the same output apart from the mode
// name.
INSTANTIATE_TEST_SUITE_P(Pools, DriverModes, testing::Values("thread", "process"));

TEST(Driver, ProcessModeStopsAJobPastItsTimeout) {
  // A named pipe without a writer blocks the job that opens it for good.
  TempDir d;
  put(d / "src/a.log", cut("codecs/log/tests/data/Apache_2k.log", 3));
  put(d / "src/b.log", cut("codecs/log/tests/data/HDFS_2k.log", 3));
  // The pipe has a listed extension, so the driver hands it to a worker like an ordinary log.
  ASSERT_EQ(::mkfifo((d / "src/stuck.log").c_str(), 0600), 0);
  // With two workers the stuck job holds one place while the other files go through the second.
  RunResult r = qv7::test::run(migrate_exe(), {d / "src", d / "dst", "--mode", "process", "--workers", "2",
                                               "--timeout", "4.5", "--manifest", d / "m.json"},
                               {}, 60);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // stuck.log has 9 characters, so 31 spaces fill the column of 40.
  EXPECT_NE(r.out.find("] stuck.log" + std::string(31, ' ') + " FAIL: timeout >4.5s  | "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  files ok           : 2 / 3   FAILED: 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  !! FAILED " + d / "src/stuck.log" + ": timeout >4.5s\n"), std::string::npos) << r.out;
  Json doc = Json::parse(slurp(d / "m.json"));
  for (const Json& rec : doc["results"]) {
    if (rec["ok"] == true) continue;
    // Compared as a whole: the driver writes this record itself, so it has exactly these three
    // members and no time.
    EXPECT_EQ(rec, Json::parse(R"({"src": ")" + d / "src/stuck.log" + R"(", "ok": false, "err": "timeout >4.5s"})"));
  }
  // The stopped worker left nothing behind.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(d / "dst")) left.push_back(e.path().filename());
  // Directory iteration has no fixed order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.log.qv7", "b.log.qv7"}));
}

TEST(Driver, ABrokenProcessPoolFailsEveryUnfinishedJob) {
  TempDir d;
  for (const char* f : {"a.csv", "b.csv", "c.csv"}) put(d / ("src/" + std::string(f)), "x,y\n1,2\n");
  // The override lives in this process, and the forked workers inherit it. The separate program
  // would not see it, which is why this test calls run_main.
  qv7::ScopedCodecOverride ov("columnar", rogue(RogueCodec::Fault::kKillProcess));
  // With one worker the first job breaks the pool while the other two have not started; they must
  // fail with the same error.
  Captured c = run_main({d / "src", d / "dst", "--mode", "process", "--workers", "1", "--codec", "columnar",
                         "--manifest", d / "m.json"});
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_NE(c.out.find("  files ok           : 0 / 3   FAILED: 3\n"), std::string::npos) << c.out;
  // With no file done, both totals are zero and the ratio must print as 0.0, not as the result of
  // a division by zero.
  EXPECT_NE(c.out.find("  original           : 0.0 B\n  QV-7               : 0.0 B   (0.0x smaller)\n"),
            std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("  aggregate encode   : 0.0 MB/s  (0.0 MB/s/core x 1, process)\n"), std::string::npos);
  // Without a successful file there is no rate to project from.
  EXPECT_EQ(c.out.find(">> project"), std::string::npos);
  Json doc = Json::parse(slurp(d / "m.json"));
  ASSERT_EQ(doc["results"].size(), 3u);
  for (const Json& rec : doc["results"]) {
    EXPECT_EQ(rec.size(), 3u);  // the driver's own records have no "sec"
    EXPECT_EQ(rec["err"].get<std::string>().rfind("PoolError: a worker process ended abnormally (killed by signal 9)", 0),
              0u)
        << rec;
  }
  // Header, 3 progress lines, 7 of summary, 3 failures and the manifest line make 15, so no
  // projection or stray line has slipped in.
  EXPECT_EQ(std::count(c.out.begin(), c.out.end(), '\n'), 1 + 3 + 7 + 3 + 1);
}

TEST(Driver, ThreadModeRecordsTheGateRefusal) {
  TempDir d;
  put(d / "src/a.csv", "x,y\n1,2\n");
  qv7::ScopedCodecOverride ov("columnar", rogue(RogueCodec::Fault::kWrongDecode));
  // No mode is given, so this also shows that threads are the default.
  Captured c = run_main({d / "src", d / "dst", "--codec", "columnar", "--workers", "1"});
  EXPECT_EQ(c.status, 0);
  const std::vector<std::string> lines = lines_of(c.out);
  ASSERT_GE(lines.size(), 3u);
  // The job prints its refusal while it runs, so the line stands before the job's progress line.
  EXPECT_EQ(lines[1], "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch");
  EXPECT_EQ(lines[2], "  [1/1] a.csv" + std::string(35, ' ') + " FAIL: exit 2  | 0.0 MB/s agg");
  // Without a manifest the failure list ends the output.
  EXPECT_EQ(lines.back(), "  !! FAILED " + d / "src/a.csv" + ": exit 2");
  EXPECT_FALSE(fs::exists(d / "dst/a.csv.qv7"));
}

TEST(Driver, ArgumentsNoMatchesAndUncaughtErrors) {
  TempDir d;
  put(d / "src/a.csv", "x,y\n1,2\n");
  // The name has 54 characters with its extension, more than the progress column holds.
  put(d / "src/" + std::string(50, 'n') + ".csv", "x,y\n1,2\n");
  const std::string defaults = ".csv, .tsv, .log, .json, .ndjson, .jsonl, .txt, .vcf";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;       // exact, or a prefix when ending in "..."
    std::string err_has;   // part of standard error
  };
  const std::string src = d / "src";
  // The filter CSV gets its dot but keeps its capitals and matches nothing; a space after a comma
  // is dropped; a trailing comma leaves a lone dot in the list. The short form --work is accepted
  // for --workers. A worker count of 0 is refused by the pool after the header line has been
  // printed, so that line is still expected.
  const Case cases[] = {
      {{src, d / "o", "--ext", "CSV"}, 1, "no matching files under " + src + " (extensions: .CSV)\n", ""},
      {{src, d / "o", "--ext", "csv, log"}, 0, "migrating 2 files ...", ""},
      {{src, d / "o", "--ext", "txt,"}, 1, "no matching files under " + src + " (extensions: .txt, .)\n", ""},
      {{d / "nothing", d / "o"}, 1, "no matching files under " + d / "nothing" + " (extensions: " + defaults + ")\n", ""},
      {{src + "/a.csv", d / "o"}, 1, "no matching files under " + src + "/a.csv (extensions: " + defaults + ")\n", ""},
      {{src, d / "o", "--mode", "fork"}, 2, "", "qv7_migrate: error: argument --mode: invalid choice: 'fork'"},
      {{src, d / "o", "--optimize", "Size"}, 2, "", "invalid choice: 'Size'"},
      {{src, d / "o", "--timeout", "soon"}, 2, "", "qv7_migrate: error: argument --timeout: invalid float value: 'soon'"},
      {{src, d / "o", "--project-tb", "lots"}, 2, "", "argument --project-tb: invalid float value: 'lots'"},
      {{src, d / "o", "--work", "x"}, 2, "", "argument --workers: invalid int value: 'x'"},
      {{src}, 2, "", "the following arguments are required: dst"},
      {{src, d / "o", "--workers", "0"}, 1, "migrating 2 files  src=" + src + " -> dst=" + d / "o" +
                                              "  mode=thread workers=0 codec=auto optimize=query\n",
       "at least 1"},
      {{src, d / "o", "--workers=1", "--manifest", d / "no/dir/m.json"}, 1, "migrating 2 files ...", "OSError"},
      {{"-h"}, 0, "usage: qv7_migrate ...", ""},
  };
  for (const Case& c : cases) {
    RunResult r = qv7::test::run(migrate_exe(), c.args);
    const std::string what = c.args.back();
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
    if (c.out.size() >= 3 && c.out.substr(c.out.size() - 3) == "...") {
      EXPECT_EQ(r.out.rfind(c.out.substr(0, c.out.size() - 3), 0), 0u) << what << "\n" << r.out;
    } else {
      EXPECT_EQ(r.out, c.out) << what;
    }
    // An empty err_has is found in any text, so those cases leave standard error unchecked.
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << what << "\n" << r.err;
    if (c.status == 2) {
      EXPECT_EQ(r.err.rfind("usage: qv7_migrate", 0), 0u) << r.err;
    }
  }
  RunResult help = qv7::test::run(migrate_exe(), {"--help"});
  EXPECT_NE(help.out.find("Bulk parallel migration of a data estate to QV-7."), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("per-file timeout (s)"), std::string::npos);
  EXPECT_NE(help.out.find("'auto' (default) or a codec name"), std::string::npos);

  // Long names are cut to 40 characters in the progress line; the run whose
  // manifest cannot be written still printed its summary and failure list.
  RunResult r = qv7::test::run(migrate_exe(), {src, d / "o2", "--workers", "1", "--manifest", d / "no/m.json"});
  EXPECT_EQ(r.status, 1);
  // The cut falls inside the run of n, so the extension is gone from the line as well.
  EXPECT_NE(r.out.find("] " + std::string(40, 'n') + " ok  | "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  aggregate encode   : "), std::string::npos);
  // The line comes after the file is written, so a failed write leaves it out.
  EXPECT_EQ(r.out.find("manifest ->"), std::string::npos);
  EXPECT_EQ(r.err.rfind("qv7_migrate: OSError: ", 0), 0u) << r.err;
}

// ---------------------------------------------------------------- qv7 migrate

TEST(Qv7Migrate, RunsTheMigrationInProcessWithItsDefaults) {
  TempDir d;
  put(d / "data/a.csv", cut("codecs/tabular/tests/data/edge_mixed.csv", 0));
  put(d / "data/sub/b.log", cut("codecs/log/tests/data/Linux_2k.log", 20));
  RunResult r = qv7::test::run_qv7({"migrate", d / "data", d / "arch", "--workers", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lines_of(r.out)[0], "migrating 2 files  src=" + d / "data" + " -> dst=" + d / "arch" +
                                    "  mode=thread workers=2 codec=auto optimize=query");
  // 600 TB is the size assumed when no --project-tb is given.
  EXPECT_NE(r.out.find("  >> project 600 TB on THIS machine : "), std::string::npos) << r.out;
  EXPECT_EQ(restored(d / "arch/a.csv.qv7", d / "back"), slurp(d / "data/a.csv"));
  EXPECT_EQ(restored(d / "arch/sub/b.log.qv7", d / "back"), slurp(d / "data/sub/b.log"));

  // --workers 0 is the migration's own default.
  r = qv7::test::run_qv7({"migrate", d / "data", d / "arch", "--workers", "0"});
  EXPECT_EQ(r.status, 0);
  // hardware_concurrency may return 0 when the number is not known; 2 workers are expected then.
  const unsigned cpus = std::thread::hardware_concurrency();
  EXPECT_NE(r.out.find(" workers=" + std::to_string(cpus ? cpus : 2) + " codec=auto"), std::string::npos) << r.out;

  r = qv7::test::run_qv7({"migrate", d / "empty", d / "arch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "no matching files under " + d / "empty" +
                       " (extensions: .csv, .tsv, .log, .json, .ndjson, .jsonl, .txt, .vcf)\n");

  r = qv7::test::run_qv7({"migrate", d / "data", d / "arch", "--workers", "-3"});
  EXPECT_EQ(r.status, 1);
  // A negative count is not replaced by the default: it reaches the header unchanged and then
  // fails the pool's check.
  EXPECT_NE(r.out.find(" workers=-3 "), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
}

TEST(Qv7Migrate, AMissingLibraryIsAnUnhandledFailure) {
  TempDir d;
  fs::create_directories(d / "bin");
  fs::create_directories(d / "lib");
  // The program is copied, not linked, next to a lib directory filled with links to the build's
  // libraries except the migration one. The installed files stay untouched.
  fs::copy_file(qv7::test::qv7(), d / "bin/qv7");
  for (const auto& e : fs::directory_iterator(fs::path(QV7_BIN_DIR).parent_path() / "lib"))
    if (e.path().filename() != "libqv7_migrate.so")
      fs::create_symlink(e.path(), fs::path(d / "lib") / e.path().filename());
  put(d / "data/a.csv", "x\n");
  RunResult r = qv7::test::run(d / "bin/qv7", {"migrate", d / "data", d / "arch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  // The message has to name the library that could not be loaded, and the next check rules out the
  // wording for a part that is not installed.
  EXPECT_NE(r.err.find("libqv7_migrate.so"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("not installed"), std::string::npos) << r.err;
  // The failure comes before the migration starts, so not even the target directory exists.
  EXPECT_FALSE(fs::exists(d / "arch"));
}
