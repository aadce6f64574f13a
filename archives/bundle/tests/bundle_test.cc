// Bundles end to end: the library, the qv7_bundle program and qv7's bundle
// and decompress subcommands, on the sample files of every codec family and
// on hostile bundles built with the library's own stream-set writer.
#include "qv7/bundle/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/container/integrity.h"
#include "qv7/container/pipeline.h"
#include "qv7/container/streamset.h"
#include "test_util.h"

namespace qv7::bundle {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::slurp;
using test::spit;
using test::TempDir;

std::string src_data(const std::string& rel) { return std::string(QV7_SOURCE_DIR) + "/" + rel; }
std::string program() { return std::string(QV7_BIN_DIR) + "/qv7_bundle"; }

// The first `lines` lines of a sample file.
std::string head_lines(const std::string& path, int lines) {
  std::string all = slurp(path), out;
  size_t pos = 0;
  for (int i = 0; i < lines && pos < all.size(); ++i) {
    size_t nl = all.find('\n', pos);
    // The end lies just past the line feed, which keeps it in the cut. A last line without one
    // runs to the end of the file: two lines of "a\nb" give "a\n" and then "b".
    size_t end = nl == std::string::npos ? all.size() : nl + 1;
    out += all.substr(pos, end - pos);
    pos = end;
  }
  return out;
}

// Runs a shell command line in `dir`.
RunResult sh(const std::string& dir, const std::string& cmd) {
  // The && keeps the command from running in the wrong place when cd fails. The directory stands
  // in single quotes, so its path may hold spaces but no single quote.
  return test::run("/bin/sh", {"-c", "cd '" + dir + "' && " + cmd});
}

// Hashes with the system tool, so that the digests the library records are checked against a
// separate implementation. The tool prints the digest before the file name, and 256 bits at 4 per
// hex digit make the 64 characters kept.
std::string sha256sum(const std::string& path) {
  RunResult r = test::run("/usr/bin/sha256sum", {path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

// Runs `f` with the working directory set to `dir`.
void in_dir(const std::string& dir, const std::function<void()>& f) {
  fs::path old = fs::current_path();
  fs::current_path(dir);
  // The working directory belongs to the whole process. It is put back on a throw as well, or
  // later code would run in a temporary directory that may be gone by then.
  try {
    f();
  } catch (...) {
    fs::current_path(old);
    throw;
  }
  fs::current_path(old);
}

// A small cut of a sample file of every codec family, copied into `dir`.
std::vector<std::string> family_samples(const TempDir& dir) {
  struct Sample {
    const char* name;
    const char* source;
    int lines;  // 0: whole file
  };
  // The order matters to the round-trip test, which picks samples by position: index 2 must be a
  // table, and index 3 is the one extracted alone.
  const Sample samples[] = {
      {"apache.log", "codecs/log/tests/data/Apache_2k.log", 120},
      {"ssh.log", "codecs/ssh/tests/data/OpenSSH_2k.log", 120},
      {"covid.csv", "codecs/tabular/tests/data/covid_reference_300.csv", 80},
      {"unemployment.tsv", "codecs/tabular/tests/data/unemployment_300.tsv", 0},
      {"events.ndjson", "codecs/json3/tests/data/gharchive_30.ndjson", 6},
      {"cohort.vcf", "codecs/vcf/tests/data/cohort.vcf", 40},
      {"map.osm", "codecs/osm/tests/data/canonical.osm", 0},
      {"rgb.dcm", "codecs/dicom/tests/data/gen_rgb8.dcm", 0},
  };
  std::vector<std::string> names;
  fs::create_directories(dir / "in/sub");
  for (const Sample& s : samples) {
    // The count before the push is the sample's index, so even ones land in in/ and odd ones in
    // in/sub/: apache.log becomes in/apache.log and ssh.log becomes in/sub/ssh.log. Both folder
    // depths then pass through bundling and extraction.
    std::string rel = names.size() % 2 ? std::string("in/sub/") + s.name : std::string("in/") + s.name;
    spit(dir / rel, s.lines ? head_lines(src_data(s.source), s.lines) : slurp(src_data(s.source)));
    names.push_back(rel);
  }
  return names;
}

// Bytes of the payload of the last stream of the stream set at `pos`.
std::string last_payload(const std::string& blob, size_t pos) {
  // Reads 7 bits per byte, lowest group first, until a byte has its high bit clear, and moves the
  // caller's position past them. Bytes 0x8c 0x01 give 0x0c + (1 << 7) = 140. Running off the end
  // of the blob throws from at().
  auto varint = [&](size_t& p) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      unsigned char b = static_cast<unsigned char>(blob.at(p++));
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
  };
  uint64_t n = varint(pos);
  std::string payload;
  // Each stream's payload overwrites the one before, so the last one is left after the loop; a set
  // of no streams gives an empty string.
  for (uint64_t i = 0; i < n; ++i) {
    // Skips a length-prefixed field. The right side is evaluated first in C++17, so the position
    // has already moved past the length bytes when the length itself is added.
    pos += varint(pos);
    pos += 1;  // backend byte
    uint64_t len = varint(pos);
    payload = blob.substr(pos, len);
    pos += len;
  }
  return payload;
}

// The manifest that create returns is the reference here. It is first checked against the files
// and an outside hash, then the printed lines, the stored stream, the list output and the
// extracted files are each compared with it or with the inputs.
TEST(BundleTest, EveryFamilyRoundTripsWholeAndByEntry) {
  TempDir dir;
  const std::vector<std::string> names = family_samples(dir);
  Json manifest;
  testing::internal::CaptureStdout();
  // The input paths are relative, so create has to run in the temporary directory; the entry names
  // then equal the paths as given.
  in_dir(dir.path(), [&] { manifest = create("b.qv7", names); });
  const std::string printed = testing::internal::GetCapturedStdout();

  ASSERT_EQ(manifest.size(), names.size());
  std::string want_lines;
  int64_t total = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const Json& e = manifest[i];
    EXPECT_EQ(e["name"], names[i]);
    EXPECT_EQ(e["size"], int64_t(fs::file_size(dir / names[i])));
    EXPECT_EQ(e["sha256"], sha256sum(dir / names[i]));
    total += e["size"].get<int64_t>();
    // The packed size and the codec are read back from the manifest, so this checks that the
    // printed line and the manifest agree, not that those two values are right. Name, size and
    // digest were checked on their own above.
    want_lines += "  + " + names[i] + ": " + grouped(e["size"]) + " -> " + grouped(e["qv7_bytes"]) + " B (" +
                  e["codec"].get<std::string>() + ")\n";
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
    // Comparing the keys as a list checks their order as well as their presence. Json must iterate
    // in insertion order for this; a sorted object would start with codec.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "size", "sha256", "codec", "qv7_bytes"}));
  }
  want_lines += "bundle: " + std::to_string(names.size()) + " entries, " + grouped(total) + " -> " +
                grouped(int64_t(fs::file_size(dir / "b.qv7"))) + " B\n";
  EXPECT_EQ(printed, want_lines);
  // Tables go to a table codec (queryable where the build has one).
  EXPECT_NE(manifest[2]["codec"].get<std::string>().find("columnar"), std::string::npos);

  // The manifest stream is plain xz holding the JSON text as json.dumps
  // writes it.
  const std::string blob = slurp(dir / "b.qv7");
  // The stream set starts right after these five header bytes, which is why 5 is passed to
  // last_payload below. A different header stops the test here, before that parser walks over
  // bytes it does not understand.
  ASSERT_EQ(blob.substr(0, 5), std::string("QV7\x02\x0c", 5));
  spit(dir / "manifest.xz", last_payload(blob, 5));
  RunResult jq = sh(dir.path(), "xz -dc manifest.xz | jq -r '.[] | .name + \" \" + .sha256'");
  ASSERT_EQ(jq.status, 0) << jq.err;
  std::string want_jq;
  for (const Json& e : manifest) want_jq += e["name"].get<std::string>() + " " + e["sha256"].get<std::string>() + "\n";
  EXPECT_EQ(jq.out, want_jq);
  RunResult py = sh(dir.path(),
                    "xz -dc manifest.xz > m.json && python3 -c 'import json,sys; "
                    "t=open(\"m.json\").read(); "
                    "sys.stdout.write(str(json.dumps(json.loads(t)) == t))'");
  // Python loads the text, dumps it again with default settings and prints whether the two are
  // identical, so a difference in spacing, escaping or key order shows up as False. A crash leaves
  // the output without True and its message in the failure.
  EXPECT_EQ(py.out, "True") << py.err;

  // The program lists the manifest.
  RunResult list = test::run(program(), {"list", dir / "b.qv7"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::string want_list;
  for (const Json& e : manifest)
    want_list += pad_right(e["name"].get<std::string>(), 40) + " " + pad_left(grouped(e["size"]), 12) + " -> " +
                 pad_left(grouped(e["qv7_bytes"]), 10) + " B  " + e["codec"].get<std::string>() + "\n";
  EXPECT_EQ(list.out, want_list);

  // Whole bundle through qv7 decompress.
  RunResult all = test::run_qv7({"decompress", dir / "b.qv7", dir / "all"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find("[bundle] extracted " + std::to_string(names.size()) + " entries -> " + (dir / "all") + "\n"),
            std::string::npos);
  for (const std::string& n : names) EXPECT_EQ(sha256sum(dir / ("all/" + n)), sha256sum(dir / n)) << n;

  // One entry through the program, into a directory it creates.
  RunResult one = test::run(program(), {"extract", dir / "b.qv7", names[3], "-C", dir / "one/deep"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(sha256sum(dir / ("one/deep/" + names[3])), sha256sum(dir / names[3]));
  EXPECT_NE(one.out.find("  = " + names[3] + " (" + grouped(manifest[3]["size"]) + " B, sha256 verified)\n"),
            std::string::npos);
  // Two directory iterators compare equal when both are at the end, so false means that the folder
  // holds something: here the sub folder made for the chosen entry.
  EXPECT_EQ(fs::directory_iterator(dir / "one/deep/in") == fs::directory_iterator(), false);
  // An entry that was not asked for must not appear beside the chosen one.
  EXPECT_FALSE(fs::exists(dir / ("one/deep/" + names[0])));

  RunResult ok = test::run(program(), {"verify", dir / "b.qv7"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // Cuts the output at the last "OK: ", so whatever verify prints before its result does not
  // matter, while anything after the result line fails the comparison.
  EXPECT_EQ(ok.out.substr(ok.out.rfind("OK: ")), "OK: " + std::to_string(names.size()) + " entries byte-exact\n");
}

TEST(BundleTest, QvBundleSubcommandConfirmsAndFailsCleanly) {
  TempDir dir;
  spit(dir / "a.csv", "id,v\n1,x\n2,y\n");
  spit(dir / "b.log", "one line\nanother line\n");
  RunResult r = sh(dir.path(), test::qv7() + " bundle out.qv7 a.csv b.log");
  ASSERT_EQ(r.status, 0) << r.err;
  // Drops everything up to the end of the summary line, so the confirmation must be the last and
  // only text after it. "bundle written: " does not contain "bundle: ", so the search from the
  // back still stops at the summary.
  EXPECT_EQ(r.out.substr(r.out.rfind("bundle: ")).substr(r.out.substr(r.out.rfind("bundle: ")).find('\n') + 1),
            "bundle written: out.qv7 (2 entries)\n");
  // The three lines of a.csv take 5 + 4 + 4 = 13 bytes. Searching backwards from position 0 can
  // match only at the start, which makes this a prefix test; the packed size is left open.
  EXPECT_EQ(r.out.rfind("  + a.csv: 13 -> ", 0), 0u) << r.out;
  Json m = list_entries(dir / "out.qv7");
  EXPECT_EQ(m[1]["name"], "b.log");

  // The first input is good and the second is absent, so the failure comes with part of the input
  // list usable. Even so, no confirmation and no output file may remain.
  RunResult missing = sh(dir.path(), test::qv7() + " bundle new.qv7 a.csv missing.csv");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out.find("bundle written"), std::string::npos);
  EXPECT_NE(missing.err.find("missing.csv"), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(dir / "new.qv7"));

  // A directory exists but is no regular input, and it is reported with the same error kind as a
  // missing file.
  RunResult dircase = test::run(program(), {"create", dir / "new.qv7", dir / "a.csv", dir.path()});
  EXPECT_EQ(dircase.status, 1);
  EXPECT_EQ(dircase.err, "FileNotFoundError: " + dir.path() + "\n");
  EXPECT_FALSE(fs::exists(dir / "new.qv7"));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // start of standard error
  };
  // Bad usage ends with 2, help with 0, and an error that escapes a subcommand with 1.
  const Case cases[] = {
      {{}, 2, "usage: qv7_bundle"},
      {{"-h"}, 0, ""},
      {{"extract"}, 2, "usage: qv7_bundle extract"},
      {{"list", dir / "a.csv"}, 1, "QV7Error: '" + (dir / "a.csv") + "' is not an QV-7 bundle\n"},
      {{"extract", dir / "out.qv7", "nope", "-C", dir / "x"}, 1, "KeyError: no entry named 'nope'\n"},
  };
  for (const Case& c : cases) {
    RunResult p = test::run(program(), c.args);
    EXPECT_EQ(p.status, c.status) << p.err;
    // Only the start of standard error is compared. An empty expectation matches any text, so the
    // help case checks nothing but its status.
    EXPECT_EQ(p.err.rfind(c.err, 0), 0u) << p.err;
  }
}

// --- hostile bundles -----------------------------------------------------

// A real inner container of `text`.
std::string inner_of(const TempDir& dir, const std::string& text) {
  spit(dir / "inner.txt", text);
  CompressOptions co;
  co.quiet = true;
  co.preset = 1;
  compress("log", dir / "inner.txt", dir / "inner.qv7", co);
  return slurp(dir / "inner.qv7");
}

// A bundle of `inners` with the manifest text `manifest`.
std::string bundle_of(const std::vector<std::string>& inners, const std::string& manifest) {
  StreamMap s;
  std::vector<std::string> stored;
  for (size_t i = 0; i < inners.size(); ++i) {
    // Entry i of the manifest finds its container under the stream name "e" + i, so the inners
    // must come in manifest order. Passing fewer inners than entries is how the case without a
    // stream gets its KeyError for 'e0'.
    s.set("e" + std::to_string(i), inners[i]);
    stored.push_back("e" + std::to_string(i));
  }
  s.set("manifest", manifest);
  return std::string(MAGIC) + char(BUNDLE_ID) + pack(s, 1, B_XZ, stored).body;
}

// Builds a manifest of one entry whose size and digest are true for the text, so a refusal comes
// from the name, the inner container or a later edit. The packed size of 0 is not the real one,
// and extraction accepts it, as the duplicate-name test shows. The result is a list, so callers
// joining manifests take element 0.
std::string entry_json(const std::string& name, const std::string& text) {
  Json e = Json::object();
  e["name"] = name;
  e["size"] = int64_t(text.size());
  e["sha256"] = to_hex(sha256(text), "", false);
  e["codec"] = "log";
  e["qv7_bytes"] = 0;
  return json_dumps(Json::array({e}));
}

TEST(BundleTest, HostileBundlesAreRefusedAndLeaveNothing) {
  TempDir dir;
  const std::string text = "hello bundle\nsecond line\n";
  const std::string good = inner_of(dir, text);
  // A well-formed bundle that is then placed where an entry's own container belongs. Its inner
  // text matches the outer digest, so the nesting itself is what must be refused.
  const std::string nested = bundle_of({good}, entry_json("x", text));
  std::string lying = entry_json("x", text);
  // Changes the first digit of the digest: the searched text is 11 characters long, so adding 11
  // lands just after the opening quote. An 'a' becomes 'b' and anything else becomes 'a', so the
  // digit differs yet stays valid hex. The search relies on json_dumps writing a space after the
  // colon.
  lying.replace(lying.find("\"sha256\": \"") + 11, 1, lying[lying.find("\"sha256\": \"") + 11] == 'a' ? "b" : "a");
  // A folder beside the output directory, the target of the absolute path and of the symbolic
  // link; it must still be empty after each case.
  fs::create_directories(dir / "elsewhere");
  struct Case {
    std::string label;
    std::string blob;
    std::string kind;
    // Empty where only the error kind is compared.
    std::string message;
    // Runs after the output directory has been cleared, to prepare what extraction will find
    // there.
    std::function<void(const std::string& out)> setup = nullptr;
  };
  // The names cover separate ways out of the output directory or to no file at all. In
  // "a/../../escaped" the first ".." only cancels "a" and the second one climbs, so a check of the
  // leading part alone would miss it. The name with a NUL needs its explicit length of 3, or the
  // string would end at "a".
  const std::vector<Case> cases = {
      {"climbs out", bundle_of({good}, entry_json("../escaped", text)), "QV7Error", "unsafe entry path '../escaped'"},
      {"climbs out deeper", bundle_of({good}, entry_json("a/../../escaped", text)), "QV7Error",
       "unsafe entry path 'a/../../escaped'"},
      {"absolute", bundle_of({good}, entry_json(dir / "elsewhere/abs", text)), "QV7Error",
       "unsafe entry path '" + (dir / "elsewhere/abs") + "'"},
      {"empty name", bundle_of({good}, entry_json("", text)), "QV7Error", "unsafe entry path ''"},
      {"dot", bundle_of({good}, entry_json(".", text)), "QV7Error", "unsafe entry path '.'"},
      {"nul", bundle_of({good}, entry_json(std::string("a\0b", 3), text)), "QV7Error", "unsafe entry path 'a\\x00b'"},
      {"through a symlink", bundle_of({good}, entry_json("link/x", text)), "QV7Error", "unsafe entry path 'link/x'",
       [&](const std::string& out) {
         // The loop has just removed the output directory, so it must be made again before the
         // link can be put in it. The name link/x has no ".." in it and still leads to elsewhere,
         // which a check of the text alone cannot see.
         fs::create_directories(out);
         fs::create_directory_symlink(dir / "elsewhere", fs::path(out) / "link");
       }},
      {"lying manifest", bundle_of({good}, lying), "QV7Error", "entry 'x' failed manifest sha256"},
      {"nested bundle", bundle_of({nested}, entry_json("x", text)), "QV7Error", "entry 'x' holds a nested bundle"},
      {"truncated entry", bundle_of({good.substr(0, good.size() / 2)}, entry_json("x", text)), "QV7Error", ""},
      {"entry without stream", bundle_of({}, entry_json("x", text)), "KeyError", "'e0'"},
      {"manifest not a list", bundle_of({good}, "{\"name\": \"x\"}"), "QV7Error", "bundle manifest is not a list"},
      {"manifest not JSON", bundle_of({good}, "[{"), "JSONDecodeError", ""},
      {"no manifest", std::string(MAGIC) + char(BUNDLE_ID) + pack(StreamMap{}, 1).body, "KeyError", "'manifest'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir / "hostile.qv7";
    spit(path, c.blob);
    const std::string out = dir / "out";
    // Removing the tree deletes a link left by an earlier case, not the folder it points to.
    fs::remove_all(out);
    if (c.setup) c.setup(out);
    try {
      // Googletest allows one capture of standard output at a time, so both the normal path and
      // the handler must end it, or the next case could not start its own.
      testing::internal::CaptureStdout();
      extract(path, out);
      testing::internal::GetCapturedStdout();
      ADD_FAILURE() << "extracted";
    } catch (const Error& e) {
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(e.kind(), c.kind);
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
    // Nothing written: no entry, no temporary file, nothing outside.
    std::vector<std::string> left;
    // The output directory may never have been made, and iterating over a missing one would throw.
    // Directories and links do not count as leftovers, since the setup creates some itself.
    if (fs::exists(out))
      for (const auto& f : fs::recursive_directory_iterator(out))
        if (!f.is_directory() && !f.is_symlink()) left.push_back(f.path());
    EXPECT_EQ(left, std::vector<std::string>{});
    // The recursive walk above does not follow directory links by default, so a file written
    // through the link would show up only here.
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    // Both climbing names lead to this same path: out/../escaped and out/a/../../escaped.
    EXPECT_FALSE(fs::exists(dir / "escaped"));
  }

  // Both programs end with the error and their statuses.
  spit(dir / "evil.qv7", bundle_of({good}, entry_json("../escaped", text)));
  RunResult p = test::run(program(), {"extract", dir / "evil.qv7", "-C", dir / "o1"});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, "QV7Error: unsafe entry path '../escaped'\n");
  RunResult q = test::run_qv7({"decompress", dir / "evil.qv7", dir / "o2"});
  // The same refusal through qv7 is wrapped as an invalid file and ends with 2, while qv7_bundle
  // prints the bare kind and message and ends with 1.
  EXPECT_EQ(q.status, 2);
  EXPECT_EQ(q.err,
            "error: not a valid QV-7 file (QV7Error: unsafe entry path "
            "'../escaped')\n");
  spit(dir / "nested.qv7", bundle_of({nested}, entry_json("x", text)));
  // verify must refuse the nested bundle just as extract does, and without printing a result line
  // first.
  RunResult v = test::run(program(), {"verify", dir / "nested.qv7"});
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.out.find("OK: "), std::string::npos);
  EXPECT_EQ(v.err, "QV7Error: entry 'x' holds a nested bundle\n");
  EXPECT_FALSE(fs::exists(dir / "escaped"));
}

// One name selects both entries. They are extracted in manifest order to the same path, so the
// second replaces the first on disk, and the returned list holds that path twice.
TEST(BundleTest, DuplicateNamesAndSymlinkTargetsAreHandledSafely) {
  TempDir dir;
  const std::string first = "first version\n", second = "second version\n";
  Json m = Json::parse(entry_json("same.txt", first));
  // entry_json gives a list of one, so its element is appended; pushing the list itself would nest
  // it in the manifest.
  m.push_back(Json::parse(entry_json("same.txt", second))[0]);
  spit(dir / "dup.qv7", bundle_of({inner_of(dir, first), inner_of(dir, second)}, json_dumps(m)));
  // An existing symbolic link at the destination is replaced, never written
  // through.
  fs::create_directories(dir / "out");
  spit(dir / "victim", "keep me");
  fs::create_symlink(dir / "victim", dir / "out/same.txt");
  testing::internal::CaptureStdout();
  std::vector<std::string> got = extract(dir / "dup.qv7", dir / "out", std::string("same.txt"));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, (std::vector<std::string>{dir / "out/same.txt", dir / "out/same.txt"}));
  EXPECT_EQ(slurp(dir / "out/same.txt"), second);
  EXPECT_FALSE(fs::is_symlink(dir / "out/same.txt"));
  EXPECT_EQ(slurp(dir / "victim"), "keep me");
  // Each entry prints its own three lines, even though the first file is soon replaced: "first
  // version\n" is 14 bytes and "second version\n" is 15.
  EXPECT_EQ(printed, "[raw] decompressed -> " + (dir / "out/same.txt") +
                         " (14 bytes)\n"
                         "  integrity: SHA-256 verified (decode == original)\n"
                         "  = same.txt (14 B, sha256 verified)\n"
                         "[raw] decompressed -> " +
                         (dir / "out/same.txt") +
                         " (15 bytes)\n"
                         "  integrity: SHA-256 verified (decode == original)\n"
                         "  = same.txt (15 B, sha256 verified)\n");
}

TEST(BundleTest, QvWithoutTheBundleLibraryFailsAsUnhandled) {
  // An install of qv7 whose lib/ holds everything but the bundle library.
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "lib");
  // The program is copied into a bin folder with a lib folder beside it, the same layout as the
  // build's own, so the reduced lib is the one that belongs to this copy.
  fs::copy_file(test::qv7(), dir / "bin/qv7");
  const fs::path libs = fs::path(QV7_BIN_DIR) / "../lib";
  for (const auto& e : fs::directory_iterator(libs))
    if (e.path().filename() != "libqv7_bundle.so")
      fs::create_symlink(e.path(), dir / ("lib/" + e.path().filename().string()));
  spit(dir / "a.txt", "some text\n");
  testing::internal::CaptureStdout();
  // This call uses the library linked into the test, so b.qv7 is a proper bundle and the
  // decompress run below can fail only for want of the library.
  create(dir / "b.qv7", {dir / "a.txt"}, true);
  testing::internal::GetCapturedStdout();
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"decompress", dir / "b.qv7", dir / "out"}, {"bundle", dir / "c.qv7", dir / "a.txt"}}) {
    RunResult r = test::run(dir / "bin/qv7", words);
    // Status 1 sets this apart from a damaged bundle, for which decompress ends with 2. The
    // message goes to standard error and must name the library that could not be found.
    EXPECT_EQ(r.status, 1) << words[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("libqv7_bundle.so"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir / "out/a.txt"));
  EXPECT_FALSE(fs::exists(dir / "c.qv7"));
}

TEST(BundleTest, NamesComeFromTheWorkingDirectory) {
  TempDir dir;
  fs::create_directories(dir / "work/sub");
  fs::create_directories(dir / "other");
  spit(dir / "work/sub/a.txt", "a\n");
  spit(dir / "work/..b.txt", "b\n");
  spit(dir / "other/a.txt", "c\n");
  Json m;
  in_dir(dir / "work", [&] {
    // "./sub/../sub/a.txt" is reduced to sub/a.txt, and the absolute path inside the working
    // directory becomes relative to it. "..b.txt" is an ordinary name that merely starts with two
    // dots, so it stays. "../other/a.txt" lies outside and keeps only its last part, a.txt. Equal
    // names are not merged: sub/a.txt appears three times.
    m = create("b.qv7", {"sub/a.txt", "./sub/../sub/a.txt", "..b.txt", "../other/a.txt", dir / "work/sub/a.txt"}, true);
  });
  std::vector<std::string> names;
  for (const Json& e : m) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"sub/a.txt", "sub/a.txt", "..b.txt", "a.txt", "sub/a.txt"}));
}

TEST(BundleTest, FileChangingWhileBundledFailsTheCreate) {
  // /proc/uptime reads differently a few milliseconds later: what was
  // compressed and what a second read sees disagree.
  if (!fs::exists("/proc/uptime")) GTEST_SKIP() << "no /proc/uptime";
  TempDir dir;
  try {
    create(dir / "b.qv7", {"/proc/uptime"}, true);
    ADD_FAILURE() << "created";
  } catch (const QV7Error& e) {
    EXPECT_EQ(std::string(e.what()), "'/proc/uptime' changed while it was being bundled");
  }
  // The disagreement is noticed before the create counts as done, and no output file may be left
  // behind.
  EXPECT_FALSE(fs::exists(dir / "b.qv7"));
}

TEST(BundleTest, EmptyBundleAndSubsets) {
  TempDir dir;
  // No inputs still make a valid bundle, whose manifest is an empty list; extracting it returns no
  // paths and verifying it succeeds with 0 entries.
  Json empty = create(dir / "empty.qv7", {}, true);
  EXPECT_EQ(empty, Json::array());
  testing::internal::CaptureStdout();
  EXPECT_EQ(extract(dir / "empty.qv7", dir / "e"), std::vector<std::string>{});
  EXPECT_EQ(verify(dir / "empty.qv7"), (std::pair<bool, std::string>{true, "0 entries byte-exact"}));
  // Asking for a name is an error when nothing matches, even though extracting everything from the
  // same empty bundle is not.
  EXPECT_THROW(extract(dir / "empty.qv7", dir / "e", std::string("x")), KeyError);
  testing::internal::GetCapturedStdout();

  fs::create_directories(dir / "d");
  spit(dir / "d/one.txt", "one\n");
  spit(dir / "d/two.txt", "two two\n");
  spit(dir / "d/three.txt", "three three three\n");
  in_dir(dir.path(), [&] { create("src.qv7", {"d/one.txt", "d/two.txt", "d/three.txt"}, true); });
  testing::internal::CaptureStdout();
  // Selectors are positions or names, and negative positions count from the end: with three
  // entries, -1 is index 2, d/three.txt. The result follows the order of the selectors, not that
  // of the source bundle, so three comes before two.
  std::vector<std::string> chosen =
      subset(dir / "src.qv7", dir / "sub.qv7", {int64_t(0), int64_t(-1), "d/two.txt"}, true);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(chosen, (std::vector<std::string>{"d/one.txt", "d/three.txt", "d/two.txt"}));
  Json m = list_entries(dir / "sub.qv7");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0]["name"], "d/one.txt");
  EXPECT_EQ(m[1]["name"], "d/three.txt");
  EXPECT_EQ(m[1]["sha256"], sha256sum(dir / "d/three.txt"));

  struct Bad {
    std::vector<Selector> sel;
    std::string kind;
  };
  // With three entries the valid positions run from -3 to 2, so 3 and -4 are the first ones past
  // either end. In the last case a good name precedes the unknown one, and still no output may be
  // written.
  for (const Bad& b :
       {Bad{{int64_t(3)}, "IndexError"}, Bad{{int64_t(-4)}, "IndexError"}, Bad{{"d/one.txt", "zz"}, "KeyError"}}) {
    testing::internal::CaptureStdout();
    try {
      subset(dir / "src.qv7", dir / "bad.qv7", b.sel, true);
      ADD_FAILURE() << "subset written";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), b.kind);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(dir / "bad.qv7"));
  }
}

TEST(BundleTest, NotABundleIsRefused) {
  TempDir dir;
  spit(dir / "t.txt", "plain text\n");
  CompressOptions co;
  co.quiet = true;
  compress("log", dir / "t.txt", dir / "plain.qv7", co);
  struct Case {
    std::string bytes;
    std::string kind;
  };
  // The magic by itself gets past the check of the leading bytes but has no id byte after it, so
  // the read fails with IndexError instead of the "not a bundle" message. The other two are
  // refused by that message.
  for (const Case& c :
       {Case{slurp(dir / "plain.qv7"), "QV7Error"}, Case{"QV7", "QV7Error"}, Case{std::string(MAGIC), "IndexError"}}) {
    spit(dir / "x.qv7", c.bytes);
    // Both ways of reading run on the same file, so listing and verifying must refuse it with the
    // same kind of error.
    for (auto op : {std::function<void()>([&] { list_entries(dir / "x.qv7"); }),
                    std::function<void()>([&] { verify(dir / "x.qv7"); })}) {
      try {
        op();
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), c.kind);
        if (c.kind == "QV7Error") {
          EXPECT_EQ(std::string(e.what()), "'" + (dir / "x.qv7") + "' is not an QV-7 bundle");
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv7::bundle
