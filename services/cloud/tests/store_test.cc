/*
 * Checks the object store on real files in temporary directories: how keys become paths, how
 * listing and deletion behave, and what put, get and meta write and return. An object is a
 * container file plus a JSON sidecar next to it, and many tests change either one directly on disk
 * to see how the store copes. Others replace the codec to force a failed round trip, run writers
 * and readers on one key at once, or look into the reader memo under the store's lock. Counters
 * are compared after failures as well as successes, since a refused operation must leave them
 * alone.
 */
#include "qv7/cloud/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "mismatch_codec.h"
#include "qv7/common/errors.h"
#include "qv7/container/integrity.h"
#include "qv7/container/registry.h"
#include "qv7/reader/qv7reader.h"
#include "test_util.h"

namespace qv7::cloud {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;
using test::TempDir;

std::string source_file(const std::string& rel) { return test::slurp(std::string(QV7_SOURCE_DIR) + "/" + rel); }

// Requires a ValueError with exactly this text. The failure after the call catches a key that was
// wrongly accepted, which would otherwise pass in silence.
void expect_invalid_key(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid key");
  }
}

int64_t counter(const CloudStore& s, const std::string& name) { return s.stats_snapshot().at(name); }

// Points the system temporary directory (where the store's work directories
// go) at `p` while it lives.
struct TmpDirScope {
  // The environment belongs to the whole process, so the scope has to be opened before the store
  // call whose work directory is to be observed.
  explicit TmpDirScope(const std::string& p) { setenv("TMPDIR", p.c_str(), 1); }
  ~TmpDirScope() { unsetenv("TMPDIR"); }
};

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting makes the result comparable with a literal
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Keys and layout -----------------------------------------------------------

TEST(CloudStoreKeys, KeysMapToFilesUnderTheRoot) {
  TempDir d;
  // The dot segment and trailing slashes must vanish from the stored root, since the path checks
  // below are built by plain concatenation.
  CloudStore store(d.path() + "/./store//");
  EXPECT_EQ(store.root, d.path() + "/store");
  EXPECT_TRUE(fs::is_directory(store.root));
  // Empty and "." segments inside a key are dropped, so "//a//b//" and "a/./b" name the same file
  // as "a/b". A key that is only "." is kept and becomes "..qv7". Dots matter only when a segment
  // is exactly "..", so "a..b" and "..." are ordinary names.
  struct Case {
    const char* key;
    const char* rel;
  } cases[] = {
      {"a/b", "a/b.qv7"},   {"/a/b", "a/b.qv7"},     {"a/b/", "a/b.qv7"},    {"//a//b//", "a/b.qv7"},
      {"a/./b", "a/b.qv7"}, {"a..b/c", "a..b/c.qv7"}, {"...", "....qv7"},    {".../x", ".../x.qv7"},
      {".", "..qv7"},       {"a/", "a.qv7"},          {"sp ace/é", "sp ace/é.qv7"},
  };
  for (const auto& c : cases) EXPECT_EQ(store._path(c.key), store.root + "/" + c.rel) << c.key;
  EXPECT_EQ(store._path("x", META_SUFFIX), store.root + "/x.qv7meta");
  // Refused are keys with nothing left after the slashes, parent segments, backslashes, colons,
  // control characters and bytes that are not UTF-8. The key with a zero byte is given its length,
  // as a plain literal would end at "a".
  for (std::string bad : std::vector<std::string>{"", "/", "///", "..", "../x", "a/../b", "a\\b", "c:d", "a/b:c", std::string("a\0b", 3),
                          std::string("a\nb"), std::string("tab\t"), std::string("del\x7f"), std::string("\xff\xfe")})
    expect_invalid_key([&] { store._path(bad); });
}

TEST(CloudStoreKeys, ListingWalksTheTreeAndFiltersByPrefix) {
  TempDir d;
  CloudStore store(d.path());
  fs::create_directories(d / "a/x");
  // Only names ending in exactly ".qv7" are objects: "c.qv7.tmp" and "c.QV7" are passed over, as
  // are sidecars without a container. Cutting the suffix off turns "a/x/.qv7" into the key "a/x/"
  // and "..qv7" into ".".
  for (const char* f : {"b.qv7", "a/c.qv7", "a/b.qv7", "a/b.qv7meta", "B.qv7", "ab.qv7", "a.qv7", "a/x/.qv7",
                        "c.qv7.tmp", "c.QV7", "s.qv7meta", "..qv7"})
    spit(d / f, "x");
  // A link to a directory is not entered; a link to a file, even a broken
  // one, counts as a file.
  fs::create_directories(d.path() + "_outside");
  // The directory is a sibling of the root, made by extending its name, so hidden.qv7 could be
  // listed only by following the link.
  spit(d.path() + "_outside/hidden.qv7", "x");
  fs::create_directory_symlink(d.path() + "_outside", d / "link");
  fs::create_symlink(d / "b.qv7", d / "flink.qv7");
  fs::create_symlink(d / "missing", d / "broken.qv7");
  EXPECT_EQ(store.list_keys(), (std::vector<std::string>{".", "B", "a", "a/b", "a/c", "a/x/", "ab", "b", "broken",
                                                         "flink"}));
  // The prefix is compared as plain text, not by path segment: "a/" leaves out a and ab, whereas
  // "a" below takes in both. Results are in byte order, which puts "B" before "a" and "a/b" before
  // "ab".
  EXPECT_EQ(store.list_keys("a/"), (std::vector<std::string>{"a/b", "a/c", "a/x/"}));
  EXPECT_EQ(store.list_keys("a"), (std::vector<std::string>{"a", "a/b", "a/c", "a/x/", "ab"}));
  EXPECT_EQ(store.list_keys("zzz"), std::vector<std::string>{});
  fs::remove_all(d.path() + "_outside");
  fs::remove_all(store.root);
  // A root that has disappeared lists as empty instead of raising an error.
  EXPECT_EQ(store.list_keys(), std::vector<std::string>{});
}

TEST(CloudStoreKeys, DeleteRemovesBothFilesAndCountsOnlyContainers) {
  TempDir d;
  CloudStore store(d.path());
  fs::create_directories(d / "a");
  spit(d / "a/b.qv7", "x");
  spit(d / "a/b.qv7meta", "{}");
  spit(d / "only.qv7meta", "{}");
  // The key is normalised as it is for a put, so the leading slash reaches the same files.
  EXPECT_TRUE(store.delete_object("/a/b"));
  EXPECT_FALSE(fs::exists(d / "a/b.qv7"));
  EXPECT_FALSE(fs::exists(d / "a/b.qv7meta"));
  EXPECT_TRUE(fs::is_directory(d / "a"));  // emptied directories stay
  EXPECT_EQ(counter(store, "deletes"), 1);
  // The answer tells whether a container was removed. A lone sidecar is still cleaned up, but the
  // result is false and the counter does not move.
  EXPECT_FALSE(store.delete_object("only"));
  EXPECT_FALSE(fs::exists(d / "only.qv7meta"));
  EXPECT_FALSE(store.delete_object("missing"));
  // A malformed key is simply "nothing deleted" here, while put, get, meta and reader_for raise an
  // error for it.
  EXPECT_FALSE(store.delete_object("../x"));
  EXPECT_FALSE(store.delete_object(std::string("a\0b", 3)));
  EXPECT_EQ(counter(store, "deletes"), 1);
  EXPECT_EQ(store.list_keys(), std::vector<std::string>{});
}

TEST(CloudStoreKeys, ExistingRootIsReusedWithFreshCounters) {
  TempDir d;
  {
    // The scope destroys the first store, so the second one works only from what is on disk.
    CloudStore first(d.path());
    first.put("k", "hello\n");
    EXPECT_EQ(counter(first, "puts"), 1);
  }
  CloudStore again(d.path());
  EXPECT_EQ(again.list_keys(), std::vector<std::string>{"k"});
  // Counters live in memory and start at zero, whatever objects the root already holds.
  for (const auto& [name, v] : again.stats_snapshot()) EXPECT_EQ(v, 0) << name;
  spit(d / "file", "x");
  // A root path taken by a regular file must fail at construction, not at the first write.
  EXPECT_THROW(CloudStore(d / "file"), IOError);
}

// ---- Limits --------------------------------------------------------------------

TEST(CloudStoreLimits, SettingsReadLikeIntegers) {
  // The arguments are the setting's text, a default and a unit. A null text means the setting is
  // absent and gives 512 * 1048576; the unit multiplies a given value as well, so "-3" with unit
  // 10 is -30.
  EXPECT_EQ(_limit_value(nullptr, 512, 1048576), int64_t{512} * 1048576);
  EXPECT_EQ(_limit_value(" 2 ", 512, 1048576), 2 * 1048576);
  EXPECT_EQ(_limit_value("+7", 1, 1), 7);
  EXPECT_EQ(_limit_value("-3", 1, 10), -30);
  EXPECT_EQ(_limit_value("0", 1, 10), 0);
  EXPECT_EQ(_limit_value("1_000", 1, 1), 1000);
  // Neither the parse nor the multiplication may wrap; a value too large becomes the 64-bit
  // maximum.
  EXPECT_EQ(_limit_value("99999999999999999999999", 1, 1048576), INT64_MAX);
  // An empty text is an error, unlike an absent one. A single underscore between digits is
  // accepted above, but a leading or doubled one is not.
  for (const char* bad : {"", " ", "12MB", "1.5", "0x10", "--1", "1__0", "_1"}) {
    try {
      _limit_value(bad, 1, 1);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "invalid literal for int() with base 10: " + repr_str(bad));
    }
  }
}

// ---- Sidecar -------------------------------------------------------------------

TEST(CloudStoreMeta, SidecarTextAndRatio) {
  // The ratio is original over stored size, rounded to three places: 1000 / 300 gives 3.333 and 2
  // / 3 gives 0.667. A stored size of zero counts as 1, so 5 over 0 is 5.0 and 0 over 0 is 0.0
  // with no division by zero.
  struct R {
    uint64_t orig, stored;
    const char* text;
  } ratios[] = {{1000, 250, "4.0"}, {1000, 300, "3.333"}, {100, 8, "12.5"}, {1, 2, "0.5"},
                {0, 0, "0.0"},      {5, 0, "5.0"},        {2, 3, "0.667"}, {1, 8, "0.125"}};
  for (const auto& r : ratios) EXPECT_EQ(py_float_repr(ratio_of(r.orig, r.stored)), r.text) << r.orig << "/" << r.stored;
  // Fields are written in the order they are inserted here, and the expected text depends on it.
  // The key mixes a quote, a backslash, control characters and an emoji to cover the escaping,
  // which leaves only ASCII; the emoji becomes a surrogate pair.
  Meta m = Json::object();
  m["key"] = "logs/café\"\\\x01\x7f😀";
  m["content_type"] = "text/csv";
  m["orig_bytes"] = 1000;
  m["compressed_bytes"] = 250;
  m["ratio"] = ratio_of(1000, 250);
  m["sha256"] = std::string(64, 'a');
  m["codec"] = "qcolumnar";
  m["ts"] = 1700000000;
  EXPECT_EQ(meta_text(m),
            "{\"key\": \"logs/caf\\u00e9\\\"\\\\\\u0001\\u007f\\ud83d\\ude00\", \"content_type\": \"text/csv\", "
            "\"orig_bytes\": 1000, \"compressed_bytes\": 250, \"ratio\": 4.0, \"sha256\": \"" +
                std::string(64, 'a') + "\", \"codec\": \"qcolumnar\", \"ts\": 1700000000}");
}

// ---- Put, get, meta ------------------------------------------------------------

struct Sample {
  // One body to store, with the content type to send. An empty codecs list means that any codec
  // will do and only the round trip matters.
  const char* name;
  std::string data;
  const char* content_type;
  std::vector<std::string> codecs;  // acceptable choices
};

std::vector<Sample> samples() {
  std::mt19937 rng(7);
  std::string noise(3000, '\0');
  // Each draw keeps its low eight bits. The seed is fixed, so samples() returns the same bytes
  // each time it is called.
  for (auto& c : noise) c = static_cast<char>(rng());
  std::string npy = std::string("\x93NUMPY\x01\x00\x76\x00", 10) +
                    "{'descr': '<i4', 'fortran_order': False, 'shape': (64,), }";
  // Pads the header text so that, with the closing newline, it fills the 0x76 bytes announced in
  // the preamble: 10 + 118 = 128 bytes before the data. A wrong length would make this an invalid
  // array file, and the expected codec might not be chosen.
  npy.resize(10 + 0x76 - 1, ' ');
  npy += '\n';
  // Appends the integers in the machine's own byte order, which has to be little-endian to agree
  // with the '<i4' in the header.
  for (int i = 0; i < 64; ++i) npy += std::string(reinterpret_cast<const char*>(&i), 4);
  return {
      {"csv", source_file("codecs/qtabular/tests/data/covid_reference_head.csv"), "text/csv", {"qcolumnar"}},
      {"tsv", source_file("codecs/qtabular/tests/data/unemployment_head.tsv"), "text/tab-separated-values",
       {"qcolumnar"}},
      {"ndjson", source_file("codecs/qjson/tests/data/zeek-smtp-200.ndjson"), "application/x-ndjson", {"qjson", "json"}},
      {"log", source_file("container/tests/data/Linux_head.log"), "text/plain", {}},
      {"ssh", source_file("container/tests/data/OpenSSH_head.log"), "text/plain", {}},
      {"osm", source_file("codecs/osm/tests/data/canonical.osm").substr(0, 40000), "application/xml", {}},
      {"vcf", source_file("codecs/vcf/tests/data/cohort.vcf").substr(0, 40000), "text/plain", {"vcf"}},
      {"dicom", source_file("codecs/dicom/tests/data/MR_small.dcm"), "application/dicom", {"dicom"}},
      {"jsondoc", "{\n  \"name\": \"x\",\n  \"values\": [1, 2, 3],\n  \"nested\": {\"ok\": true}\n}\n",
       "application/json", {"jsondoc"}},
      {"npy", npy, "application/octet-stream", {"embed"}},
      {"binary", noise, "application/octet-stream", {}},
      {"empty", "", "application/octet-stream", {}},
  };
}

TEST(CloudStorePut, EveryFamilyComesBackByteExact) {
  TempDir d;
  CloudStore store(d / "root");
  int64_t orig = 0, stored = 0;
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.name);
    const std::string key = std::string("f/") + s.name;
    // The mapping returned by put is the reference for the checks that follow: meta() must return
    // the same, and the sidecar on disk must hold exactly its text.
    Meta m = store.put(key, s.data, s.content_type);
    orig += static_cast<int64_t>(s.data.size());
    stored += m["compressed_bytes"].get<int64_t>();
    if (!s.codecs.empty()) {
      EXPECT_NE(std::find(s.codecs.begin(), s.codecs.end(), m["codec"].get<std::string>()), s.codecs.end())
          << m["codec"];
    }
    EXPECT_EQ(m["orig_bytes"], s.data.size());
    // The size reported is that of the container file on disk, without the sidecar.
    EXPECT_EQ(m["compressed_bytes"], fs::file_size(store._path(key)));
    EXPECT_EQ(m["content_type"], s.content_type);
    std::optional<std::string> back = store.get(key);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == s.data) << "bytes differ";
    EXPECT_EQ(store.meta(key), m);
    EXPECT_EQ(slurp(store._path(key, META_SUFFIX)), meta_text(m));
    const std::string codec = m["codec"].get<std::string>();
    // Only these two codecs give a reader; a different one still stores and returns its bytes but
    // cannot be queried.
    EXPECT_EQ(store.reader_for(key).first != nullptr, codec == "qcolumnar" || codec == "qjson") << codec;
  }
  EXPECT_EQ(counter(store, "puts"), static_cast<int64_t>(samples().size()));
  // The totals are compared with sums kept by the loop, so a body counted twice or left out would
  // show.
  EXPECT_EQ(counter(store, "orig_bytes_in"), orig);
  EXPECT_EQ(counter(store, "stored_bytes"), stored);
  // Calls to get made directly on the store leave this counter alone, although each sample was
  // read back above.
  EXPECT_EQ(counter(store, "gets"), 0);
  // Only containers and sidecars are kept, never the bytes as sent.
  for (const auto& e : fs::recursive_directory_iterator(store.root)) {
    if (e.is_directory()) continue;
    const std::string ext = e.path().extension().string();
    EXPECT_TRUE(ext == ".qv7" || ext == ".qv7meta") << e.path();
  }
}

TEST(CloudStorePut, MetaMappingInOrder) {
  TempDir d;
  CloudStore store(d.path());
  const std::string csv = test::random_table(300, 3);
  // Taken before the put in whole seconds, so the recorded time can be equal but not earlier.
  const auto before = static_cast<int64_t>(std::time(nullptr));
  Meta m = store.put("/logs/a.csv/", csv, "text/csv");
  std::vector<std::string> names;
  for (auto it = m.begin(); it != m.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"key", "content_type", "orig_bytes", "compressed_bytes", "ratio", "sha256",
                                             "codec", "ts"}));
  // The sidecar keeps the key as the caller wrote it, slashes included, although the file path is
  // normalised.
  EXPECT_EQ(m["key"], "/logs/a.csv/");
  EXPECT_EQ(m["codec"], "qcolumnar");
  EXPECT_EQ(m["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(m["ratio"].get<double>(), ratio_of(csv.size(), m["compressed_bytes"].get<uint64_t>()));
  EXPECT_GE(m["ts"].get<int64_t>(), before);
  EXPECT_TRUE(fs::is_regular_file(d / "logs/a.csv.qv7"));
  // The second write of the same object under another spelling replaces both
  // files and records its own spelling.
  store.put("logs/a.csv", "x,y\n1,2\n");
  // Reads back through yet another spelling, which shows that the file depends on the normalised
  // key alone.
  EXPECT_EQ(store.get("/logs/a.csv").value(), "x,y\n1,2\n");
  EXPECT_EQ(store.meta("logs/a.csv").value()["key"], "logs/a.csv");
  // The second put gave no content type, so the default applies; the earlier text/csv is not
  // carried over.
  EXPECT_EQ(store.meta("logs/a.csv").value()["content_type"], "application/octet-stream");
  EXPECT_EQ(counter(store, "puts"), 2);
  EXPECT_EQ(store.list_keys(), std::vector<std::string>{"logs/a.csv"});
}

TEST(CloudStorePut, RefusedKeysAndMissingObjects) {
  TempDir d;
  const std::string tmp = d / "tmp";
  fs::create_directory(tmp);
  // Redirects work directories into an otherwise empty directory, so that a leftover can be seen
  // simply by looking for any entry.
  TmpDirScope scope(tmp);
  CloudStore store(d / "root");
  expect_invalid_key([&] { store.put("../x", "data"); });
  expect_invalid_key([&] { store.get("../x"); });
  expect_invalid_key([&] { store.meta("../x"); });
  expect_invalid_key([&] { store.reader_for("../x"); });
  EXPECT_TRUE(fs::is_empty(tmp));  // a refused key creates no work directory
  EXPECT_EQ(store.get("nothing"), std::nullopt);
  EXPECT_EQ(store.meta("nothing"), std::nullopt);
  // A directory that happens to bear a container's name must count as a missing object for both
  // get and reader_for.
  fs::create_directory(d / "root/dir.qv7");
  EXPECT_EQ(store.get("dir"), std::nullopt);
  EXPECT_EQ(store.reader_for("dir").first, nullptr);
  store.put("k", "some text\n");
  store.get("k");
  store.meta("k");
  EXPECT_TRUE(fs::is_empty(tmp));  // work directories are removed
  // A directory where the container must go fails the write and changes no
  // counter.
  fs::create_directories(d / "root/busy.qv7/inner");
  EXPECT_THROW(store.put("busy", "data\n"), IOError);
  EXPECT_TRUE(fs::is_empty(tmp));
  // Only the put of "k" succeeded; the refused key and the failed write must not be counted.
  EXPECT_EQ(counter(store, "puts"), 1);
}

// A body whose decode does not give it back is refused, whether the
// pipeline's own check or the store's decode of the written container finds
// the difference: nothing is written under the key, an object already there
// keeps both its files byte for byte, and no work file is left behind.
TEST(CloudStorePut, BodyThatDoesNotDecodeBackIsNotStored) {
  TempDir d;
  const std::string tmp = d / "tmp";
  fs::create_directory(tmp);
  TmpDirScope scope(tmp);
  CloudStore store(d / "root");
  const std::string kept = "id,note\n1,kept\n2,plain\n";
  store.put("t/kept", kept, "text/csv");
  // Both files are saved as bytes, because the claim to check is that a refused put leaves them
  // untouched, not merely readable.
  const std::string kept_qv7 = slurp(store._path("t/kept"));
  const std::string kept_meta = slurp(store._path("t/kept", META_SUFFIX));
  const std::string bad = std::string("id,note\n1,") + test::kMismatchMark + "\n2,plain\n";

  struct Case {
    const char* name;
    // Also the number of decodes to expect: the replaced codec gives a wrong result from that call
    // on, and the put must stop right there.
    int first_wrong_decode;  // 1: the pipeline's check; 2: the store's decode after it
    std::string error;
  } cases[] = {{"pipeline check", 1, "verify_failed"}, {"store decode", 2, std::string(INTEGRITY_FAILED)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first key already holds an object that must survive; the second has none, and nothing
    // may appear for it.
    for (const char* key : {"t/kept", "t/new"}) {
      auto decodes = std::make_shared<test::DecodeCount>();
      // Declared inside the loop so that the override ends with each pass and every pass starts
      // with a fresh decode count.
      ScopedCodecOverride o("qcolumnar", test::mismatch_codec(c.first_wrong_decode, decodes));
      try {
        store.put(key, bad, "text/csv");
        ADD_FAILURE() << key << " was stored";
      } catch (const Error& e) {
        EXPECT_EQ(e.what(), c.error) << key;
        if (c.first_wrong_decode == 1) {
          EXPECT_NE(dynamic_cast<const RuntimeError*>(&e), nullptr) << e.kind();
        }
      }
      // A count of 1 means the pipeline's check refused the body. A count of 2 means that check
      // passed and the store's own decode found the difference. Without this, one check could hide
      // the absence of the other.
      EXPECT_EQ(decodes->n, c.first_wrong_decode) << key;  // the check named by the case found it
    }
    EXPECT_EQ(names_in(store.root), std::vector<std::string>{"t"});
    EXPECT_EQ(names_in(d / "root/t"), (std::vector<std::string>{"kept.qv7", "kept.qv7meta"}));
    EXPECT_TRUE(slurp(store._path("t/kept")) == kept_qv7);
    EXPECT_EQ(slurp(store._path("t/kept", META_SUFFIX)), kept_meta);
    EXPECT_TRUE(fs::is_empty(tmp));
    // Still the single put of the kept object, after two refused attempts per case.
    EXPECT_EQ(counter(store, "puts"), 1);
    EXPECT_EQ(counter(store, "orig_bytes_in"), static_cast<int64_t>(kept.size()));
  }
  EXPECT_EQ(store.get("t/kept").value(), kept);
  EXPECT_EQ(store.get("t/new"), std::nullopt);
}

TEST(CloudStoreMeta, UnreadableSidecarsAreRebuiltFromTheContainer) {
  TempDir d;
  CloudStore store(d.path());
  const std::string body = "line one\nline two\n";
  Meta written = store.put("m", body, "text/plain");
  const std::string side = store._path("m", META_SUFFIX);
  // Covers an empty file, broken JSON, valid JSON that is not an object, and an object holding
  // bytes that are not UTF-8. Each must be treated like a missing sidecar, not reported as an
  // error.
  for (std::string bad : {std::string(), std::string("{not json"), std::string("[1, 2]"), std::string("42"),
                          std::string("\"text\""), std::string("{\"a\": \"\xff\"}")}) {
    SCOPED_TRACE(bad);
    spit(side, bad);
    Meta m = store.meta("m").value();
    std::vector<std::string> names;
    for (auto it = m.begin(); it != m.end(); ++it) names.push_back(it.key());
    // The rebuilt mapping has no ratio, codec or ts, so callers cannot count on those fields. The
    // content type falls back to the default even though the object was stored as text/plain.
    EXPECT_EQ(names, (std::vector<std::string>{"key", "content_type", "orig_bytes", "compressed_bytes", "sha256"}));
    EXPECT_EQ(m["content_type"], "application/octet-stream");
    EXPECT_EQ(m["orig_bytes"], body.size());
    EXPECT_EQ(m["compressed_bytes"], written["compressed_bytes"]);
    EXPECT_EQ(m["sha256"], written["sha256"]);
  }
  fs::remove(side);
  EXPECT_EQ(store.meta("m").value()["sha256"], written["sha256"]);
  // A readable sidecar is answered as it is, even without its container.
  spit(side, "{\"key\": \"other\", \"extra\": [1]}");
  // With the container gone, an answer can come only from the sidecar, which is returned without
  // checking its fields.
  fs::remove(store._path("m"));
  EXPECT_EQ(store.meta("m").value(), Json::parse("{\"key\": \"other\", \"extra\": [1]}"));
  fs::remove(side);
  EXPECT_EQ(store.meta("m"), std::nullopt);
  EXPECT_EQ(counter(store, "gets"), 0);
}

// Writers replace one key with two alternating bodies while readers read it:
// every read gives one of the two bodies whole, and nothing but the object's
// two files is left under the root.
TEST(CloudStorePut, ConcurrentWritesAndReadsOfOneKey) {
  TempDir d;
  CloudStore store(d.path());
  const std::string a = test::random_table(400, 1), b = std::string(5000, 'b') + "\n";
  // Written before any thread starts, so a reader that finds no object has met a real gap and not
  // the time before the first write.
  store.put("hot/key", a);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      // The two writers are out of phase: in the same round one stores a while the other stores b,
      // so replacements really change the content.
      for (int i = 0; i < 4; ++i) store.put("hot/key", (i + w) % 2 ? b : a);
    });
  for (int r = 0; r < 3; ++r)
    threads.emplace_back([&] {
      while (!stop) {
        std::optional<std::string> got = store.get("hot/key");
        // Faults are only counted inside the threads and checked once they have been joined. A
        // missing object is as wrong as a mixed one, because a replacement must never leave the
        // key empty for a moment.
        if (!got || (*got != a && *got != b)) ++bad;
        std::optional<Meta> m = store.meta("hot/key");
        if (!m || !m->contains("sha256")) ++bad;
        auto [reader, names] = store.reader_for("hot/key");
        // Scans through a reader whose file may be replaced meanwhile. A null reader is allowed,
        // since body b need not be stored in a queryable form.
        if (reader) reader->scan();
        ++reads;
      }
    });
  // The first two threads are the writers. They must finish before stop is set, because the
  // readers loop until then and joining them earlier would never return.
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
  // The initial write plus two writers with four each: no update of the counter may be lost.
  EXPECT_EQ(counter(store, "puts"), 9);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d / "hot")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"key.qv7", "key.qv7meta"}));
}

// ---- Reader memo ---------------------------------------------------------------

void set_mtime(const std::string& path, const struct timespec& t) {
  // The call takes access and modification time together; both get the same value, with
  // nanoseconds kept so that two files can be given identical times.
  struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct timespec mtime_of(const std::string& path) {
  struct stat st;
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

TEST(CloudStoreReaders, MemoFollowsTheContainerFile) {
  TempDir d;
  CloudStore store(d / "root");
  store.put("t", "id,v\n1,a\n2,b\n");
  auto [r1, n1] = store.reader_for("t");
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(n1, (std::vector<std::string>{"id", "v"}));
  auto [r2, n2] = store.reader_for("t");
  // The very same reader comes back, so the container was not opened a second time.
  EXPECT_EQ(r1, r2);
  // A new modification time, same content: opened again.
  struct timespec t = mtime_of(store._path("t"));
  t.tv_sec -= 100;
  set_mtime(store._path("t"), t);
  auto [r3, n3] = store.reader_for("t");
  EXPECT_NE(r3, r1);
  // The reopened reader has taken the old one's place in the memo, so the next call finds it.
  EXPECT_EQ(store.reader_for("t").first, r3);
  // Another container moved in with the very same modification time is not
  // served from the old reader.
  const std::string other = test::make_container(d.path(), "other", "id,v,w\n5,x,y\n");
  // Copies the time of the file about to be replaced, so the modification time alone cannot reveal
  // the change; the memo has to notice something else about the file.
  set_mtime(other, mtime_of(store._path("t")));
  fs::rename(other, store._path("t"));
  auto [r4, n4] = store.reader_for("t");
  EXPECT_NE(r4, r3);
  EXPECT_EQ(n4, (std::vector<std::string>{"id", "v", "w"}));
  // A write through the store drops the entry; a second spelling of the key
  // has its own entry, and a deletion drops only the spelling it was given.
  store.put("t", "k,z\n1,2\n3,4\n5,6\n");
  auto [r5, n5] = store.reader_for("t");
  EXPECT_EQ(n5, (std::vector<std::string>{"k", "z"}));
  auto [r6, n6] = store.reader_for("/t");
  // Both spellings lead to one file, but the memo goes by the key as given and so opens it twice.
  EXPECT_NE(r6, r5);
  {
    // The lock guards direct access to the memo. It is held in a scope of its own because a
    // std::mutex cannot be locked twice by one thread, and the store is called again right after.
    std::lock_guard<std::mutex> g(store._lock);
    EXPECT_EQ(store._readers.size(), 2u);
  }
  EXPECT_TRUE(store.delete_object("/t"));
  // The file is gone, so the answer is null although the entry for "t" is still in the memo, as
  // the check below confirms. An entry by itself does not make an object available.
  EXPECT_EQ(store.reader_for("t").first, nullptr);
  std::lock_guard<std::mutex> g(store._lock);
  EXPECT_TRUE(store._readers.contains("t"));
  EXPECT_FALSE(store._readers.contains("/t"));
}

TEST(CloudStoreReaders, ObjectsThatCannotBeQueried) {
  TempDir d;
  CloudStore store(d / "root");
  store.put("log", source_file("container/tests/data/OpenSSH_head.log").substr(0, 5000));
  // The rest of the test means something only if this body was not stored as a table.
  ASSERT_NE(store.meta("log").value()["codec"], "qcolumnar");
  // Asks twice so that a repeated lookup of an unsuitable object is covered too, not just the
  // first.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(store.reader_for("log").first, nullptr);
  EXPECT_EQ(store.reader_for("absent").first, nullptr);
  // A queryable container without row groups has a reader but no names.
  fs::rename(test::columnar_without_groups(d.path()), d / "root/empty.qv7");
  auto [r, names] = store.reader_for("empty");
  EXPECT_NE(r, nullptr);
  EXPECT_EQ(names, std::nullopt);
  std::lock_guard<std::mutex> g(store._lock);
  // Only the object with a reader is remembered; neither the log nor the absent key leaves an
  // entry, so failed lookups do not make the memo grow.
  EXPECT_EQ(store._readers.size(), 1u);
  EXPECT_TRUE(store._readers.contains("empty"));
}

}  // namespace
}  // namespace qv7::cloud
