// The directory tiering watcher: settings, matching, the ledger chain,
// candidate selection and tiering through the library, and the qv7_watch
// program end to end on a tree of real sample files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qv7/common/errors.h"
#include "qv7/watch/watch.h"
#include "test_util.h"

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using qv7::test::exists;
using qv7::test::lines_of;
using qv7::test::slurp;
using qv7::test::spit;
using qv7::test::TempDir;
using namespace qv7::watch;

namespace {

const std::string kSrc = QV7_SOURCE_DIR;
std::string watch_exe() { return std::string(QV7_BIN_DIR) + "/qv7_watch"; }

// Sets a file's modification time `days` days in the past.
void age(const std::string& path, double days) {
  // The two timespec slots are access time first and modification time second, the order utimensat
  // expects. Both get the same shifted value.
  struct timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  // The cast drops any fraction of a second: 0.5 days becomes 43200 whole seconds. The nanoseconds
  // of the current time stay as they are.
  ts[0].tv_sec -= static_cast<time_t>(days * 86400);
  ts[1] = ts[0];
  // AT_SYMLINK_NOFOLLOW dates a link itself, not its target. ASSERT_EQ returns only from this
  // helper, so after a failure the calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

mode_t mode_of(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and the setuid, setgid and sticky bits, so the result compares
  // directly with values such as 0600.
  return st.st_mode & 0777;
}

// Small cuts of the sample files the codec tests carry.
struct Sample {
  const char* name;  // in the watched tree
  const char* src;   // below the source tree
  size_t max_lines;  // 0: the whole file
};
// Names with slashes place two samples one and two directories down, so the program tests also
// cover recursion and the order in which directories are visited.
const Sample kSamples[] = {
    {"edge_mixed.csv", "codecs/tabular/tests/data/edge_mixed.csv", 0},
    {"unemployment.tsv", "codecs/tabular/tests/data/unemployment_300.tsv", 0},
    {"logs/apache.log", "codecs/log/tests/data/Apache_2k.log", 25},
    {"logs/deep/hdfs.log", "codecs/log/tests/data/HDFS_2k.log", 20},
    {"events.ndjson", "codecs/json3/tests/data/zeek_smtp_150.ndjson", 6},
};

void copy_cut(const std::string& from, const std::string& to, size_t max_lines) {
  std::string data = slurp(from);
  if (max_lines) {
    // pos steps past one newline per round. For "a\nb\nc\n" and max_lines 2 it goes 0, 2, 4, and
    // the resize leaves "a\nb\n".
    size_t pos = 0;
    for (size_t i = 0; i < max_lines && pos != std::string::npos; ++i) {
      pos = data.find('\n', pos);
      if (pos != std::string::npos) ++pos;
    }
    // npos means the file ran out of newlines before the limit. The data is then kept whole,
    // including a last line without a line end.
    if (pos != std::string::npos) data.resize(pos);
  }
  fs::create_directories(fs::path(to).parent_path());
  spit(to, data);
}

// A watched tree of the samples, all ten days old; keeps copies of the
// originals outside the tree.
struct Tree {
  // Members are initialised in declaration order and both paths below are built from dir, so dir
  // has to stay first.
  TempDir dir;
  std::string root = dir / "watched";
  std::string keep = dir / "originals";
  Tree() {
    for (const Sample& s : kSamples) {
      copy_cut(kSrc + "/" + s.src, root + "/" + s.name, s.max_lines);
      // The copy is taken from the file already cut, not from the source sample, so that later
      // comparisons are against exactly the bytes the watcher saw.
      copy_cut(root + "/" + s.name, keep + "/" + s.name, 0);
      // Ageing comes after the write, which would otherwise set a fresh modification time. Ten
      // days is beyond the program's default threshold of 604800 seconds, or seven days, so tests
      // need no --older-than.
      age(root + "/" + s.name, 10);
    }
  }
  std::string at(const std::string& name) const { return root + "/" + name; }
};

std::string grouped(uint64_t v) {
  std::string s = std::to_string(v);
  // Commas go in from the right, so the positions still to be visited do not shift. For 1234567 i
  // is 4 and then 1, giving 1,234,567. The test i > 0 keeps 100000 from getting a leading comma.
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
  return s;
}

qv7::test::RunResult watch(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return qv7::test::run(watch_exe(), args, env);
}

}  // namespace

// ---------------------------------------------------------------- settings

TEST(ParseAge, ReadsNumbersWithAnOptionalTrailingUnit) {
  // A number without a unit counts as seconds. The unit is taken off the end and the rest read as
  // a number, so "1e1h" is 10 hours, "1_0m" is 10 minutes, and blanks before the number or before
  // the unit are accepted.
  const std::pair<const char*, double> ok[] = {
      {"30m", 1800},     {"12h", 43200}, {"7d", 604800}, {"2w", 1209600}, {"90", 90},   {"1.5h", 5400},
      {"0.5d", 43200},   {"1e1h", 36000}, {"-1d", -86400}, {"0", 0},       {" 7d", 604800}, {"7 d", 604800},
      {"2.5", 2.5},      {"1_0m", 600}};
  for (auto [text, secs] : ok) EXPECT_EQ(parse_age(text), secs) << text;
  // Empty text has its own error type, separate from the ValueError raised for text that cannot be
  // read as an age.
  EXPECT_THROW(parse_age(""), qv7::IndexError);
  // Only lower-case m, h, d and w are units, so "30s" fails although plain "30" would mean
  // seconds. "7d " fails because its last character is a blank, not the unit.
  for (const char* bad : {"d", "7D", "30s", "7dd", "7d ", "week", "0x10"})
    EXPECT_THROW(parse_age(bad), qv7::ValueError) << bad;
}

TEST(Fnmatch, FollowsTheShellRulesOfTheFileNameMatcher) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  // Only "!" negates a set; "^" is an ordinary member. A "]" directly after "[" or "[!" is a
  // member too, so "[!]" is never closed and matches just its own text. A reversed range such as
  // [z-a] is empty, so its negation accepts any character. "?" takes one whole UTF-8 character,
  // and "*" also crosses slashes.
  const Case cases[] = {
      {"a.csv", "*.csv", true},    {"a.CSV", "*.csv", false},  {"abc", "a?c", true},        {"ac", "a?c", false},
      {"b", "[a-c]", true},        {"d", "[a-c]", false},      {"d", "[!a-c]", true},       {"b", "[!a-c]", false},
      {"^", "[^a]", true},         {"b", "[^a]", false},       {"[x", "[x", true},          {"a\\b", "a\\b", true},
      {"-", "[a-]", true},         {"-", "[-a]", true},        {"b", "[z-a]", false},       {"b", "[!z-a]", true},
      {"]", "[]]", true},          {"x", "[!]]", true},        {"\xc3\xa9.log", "?.log", true},
      {"a.b.c", "*.c", true},      {"", "*", true},            {"x", "*?*", true},          {"abcabd", "*ab?", true},
      {"a/b", "a*b", true},        {"\n", "?", true},          {"-", "[!-z]", false},       {"y", "[!-z]", true},
      {"c", "[a-c-e]", true},      {"-", "[a-c-e]", true},     {"d", "[a-c-e]", false},     {"e", "[a-c-e]", true},
      {"a", "[ab-]", true},        {"!", "[!]", false},        {"[!]", "[!]", true},        {"a.csv", "sub/*.csv", false},
      {"ab", "a", false},          {"a", "ab", false},         {"aaa", "a*a*a", true},      {"aa", "a*a*a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fnmatch(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

TEST(WatcherSettings, RootIsMadeAbsoluteLexicallyAndPatternsAreTrimmed) {
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(Watcher(".", 1).root, cwd);
  // The path is resolved as text alone: "data/.." cancels out whether or not data exists, and a
  // trailing slash is dropped.
  EXPECT_EQ(Watcher("data/../logs/", 1).root, cwd + "/logs");
  EXPECT_EQ(Watcher("/srv//in/./x/..", 1).root, "/srv/in");
  // Exactly two leading slashes are preserved, as POSIX lets them have a meaning of their own,
  // while three or more collapse to one.
  EXPECT_EQ(Watcher("//srv/in", 1).root, "//srv/in");
  EXPECT_EQ(Watcher("///srv/in", 1).root, "/srv/in");
  EXPECT_EQ(Watcher("/..", 1).root, "/");
  EXPECT_EQ(Watcher("/srv/in", 1).lpath, "/srv/in/.qv7_watch_ledger.jsonl");
  EXPECT_EQ(Watcher("/", 1).lpath, "/.qv7_watch_ledger.jsonl");

  EXPECT_TRUE(Watcher("/x", 1).include.empty());
  // Blank entries are dropped after trimming, so a list of nothing but commas ends up the same as
  // giving no patterns at all.
  EXPECT_TRUE(Watcher("/x", 1, ",, ,").include.empty());
  EXPECT_EQ(Watcher("/x", 1, " *.csv , *.log ,,*.ndjson ").include,
            (std::vector<std::string>{"*.csv", "*.log", "*.ndjson"}));
  EXPECT_EQ(Watcher("/x", 1, "*.csv,*.CSV").include, (std::vector<std::string>{"*.csv", "*.CSV"}));
  EXPECT_FALSE(exists("/x"));  // building a watcher touches nothing
}

// ---------------------------------------------------------------- ledger

TEST(Ledger, ChainDigestCoversPrevOpDetailAndTime) {
  // A fixed digest pins the formula itself. The other ledger tests compute their expected values
  // with chain_digest, so they would still pass if the order or joining of its inputs changed,
  // while existing ledgers would stop verifying.
  EXPECT_EQ(chain_digest("genesis", "refused", "/srv/in/x.csv:gate", "2024-05-01T12:00:00Z"),
            "6aa1745f8bf3bcd419c2a6d9dcca79207b7deddbde815f9162a33fe9cfb5420f");
  std::string at = utc_now_text();
  ASSERT_EQ(at.size(), 20u) << at;
  // Each "d" stands for a digit and every other character for itself. The size is asserted first
  // because the loop indexes the text by this 20-character shape.
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  for (size_t i = 0; i < shape.size(); ++i)
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(at[i])) != 0 : at[i] == shape[i]) << at;
}

TEST(Ledger, AppendsLinkToTheLastLineAndAreAscii) {
  TempDir d;
  Watcher w(d.path(), 0);
  EXPECT_TRUE(w.verify_ledger());  // no ledger yet
  // The detail of a tier record is itself JSON text stored as a string, so its quotes are escaped
  // once more in the ledger line.
  w._log("tier", "{\"file\": \"caf\xc3\xa9.csv\"}");
  w._log("delete-original", "caf\xc3\xa9.csv:ab");
  w._log("refused", "/x/\xf0\x9f\x98\x80.csv:gate");
  const std::string text = slurp(w.lpath);
  for (unsigned char c : text) ASSERT_LT(c, 0x80);
  EXPECT_NE(text.find("caf\\u00e9.csv"), std::string::npos);
  // A character above U+FFFF is written as a surrogate pair: U+1F600 becomes d83d followed by
  // de00.
  EXPECT_NE(text.find("\\ud83d\\ude00"), std::string::npos);
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 3u);
  // The walk repeats by hand what verification relies on: the first record's prev is "genesis",
  // and each later prev equals the chain value of the line before.
  std::string prev = "genesis";
  for (const std::string& l : lines) {
    auto rec = nlohmann::json::parse(l);
    EXPECT_EQ(prev, rec["prev"].get<std::string>());
    EXPECT_EQ(rec["chain"].get<std::string>(),
              chain_digest(prev, rec["op"].get<std::string>(), rec["detail"].get<std::string>(),
                           rec["at"].get<std::string>()));
    prev = rec["chain"].get<std::string>();
  }
  // Pins the raw layout, which parsing would hide: op comes first, with a blank after each colon
  // and comma.
  EXPECT_EQ(lines[0].substr(0, 16), "{\"op\": \"tier\", \"");
  EXPECT_TRUE(w.verify_ledger());
  // A new watcher continues the same chain.
  Watcher w2(d.path(), 0);
  // w2 has logged nothing itself, so the prev it writes can only come from the last line on disk.
  w2._log("tier", "x");
  EXPECT_EQ(nlohmann::json::parse(lines_of(slurp(w.lpath)).back())["prev"].get<std::string>(), prev);
  EXPECT_TRUE(w2.verify_ledger());
}

TEST(Ledger, VerifyCatchesEveryEditButTruncationAtTheEnd) {
  TempDir d;
  Watcher w(d.path(), 0);
  for (int i = 0; i < 4; ++i) w._log("tier", "file" + std::to_string(i));
  const std::vector<std::string> good = lines_of(slurp(w.lpath));
  auto join = [](const std::vector<std::string>& ls) {
    std::string s;
    for (const auto& l : ls) s += l + "\n";
    return s;
  };
  // Takes the line by value, so the good lines stay untouched. If the text is absent, the check
  // names it before replace throws. The "time edited" case finds its text only while the time is
  // the last member of a record.
  auto edit = [](std::string l, const std::string& from, const std::string& to) {
    size_t p = l.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    return l.replace(p, from.size(), to);
  };
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(std::vector<std::string>)> change;
    bool intact;
  };
  // Removing records from the end leaves a shorter but complete chain, so that case counts as
  // intact. Removing or moving one elsewhere leaves some prev without its matching predecessor.
  const Case cases[] = {
      {"unchanged", [](Lines ls) { return ls; }, true},
      {"last records removed", [](Lines ls) { ls.resize(2); return ls; }, true},
      {"first record removed", [](Lines ls) { ls.erase(ls.begin()); return ls; }, false},
      {"middle record removed", [](Lines ls) { ls.erase(ls.begin() + 1); return ls; }, false},
      {"two records swapped", [](Lines ls) { std::swap(ls[1], ls[2]); return ls; }, false},
      {"detail edited", [&](Lines ls) { ls[1] = edit(ls[1], "file1", "file9"); return ls; }, false},
      {"op edited", [&](Lines ls) { ls[2] = edit(ls[2], "\"tier\"", "\"tiers\""); return ls; }, false},
      {"time edited", [&](Lines ls) { ls[3] = edit(ls[3], "Z\"}", "Y\"}"); return ls; }, false},
      {"chain in upper case",
       [](Lines ls) {
         // ordered_json keeps the member order when the record is written back. The upper-case
         // digest has the same numeric value, but it is compared as text and so fails.
         auto r = nlohmann::ordered_json::parse(ls[3]);
         std::string c = r["chain"];
         for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         r["chain"] = c;
         ls[3] = r.dump();
         return ls;
       },
       false},
      {"edited and its own chain recomputed",
       [](Lines ls) {
         auto r = nlohmann::ordered_json::parse(ls[1]);
         r["detail"] = "forged";
         // Record 1 is now consistent in itself, but record 2 still holds the old chain value as
         // its prev, and the break shows there.
         r["chain"] = chain_digest(r["prev"].get<std::string>(), r["op"].get<std::string>(), "forged",
                                   r["at"].get<std::string>());
         ls[1] = r.dump();
         return ls;
       },
       false},
      {"extra member and other member order",
       [](Lines ls) {
         // The digest covers the four member values and not the bytes of the line, so re-sorted
         // keys, different spacing and an unknown member do no harm.
         auto r = nlohmann::json::parse(ls[2]);  // sorted keys
         r["note"] = 1;
         ls[2] = r.dump();
         return ls;
       },
       true},
      {"CR LF line ends", [](Lines ls) { for (auto& l : ls) l += "\r"; return ls; }, true},
  };
  for (const Case& c : cases) {
    spit(w.lpath, join(c.change(good)));
    EXPECT_EQ(w.verify_ledger(), c.intact) << c.what;
  }
  // Lines that are no records end the check with an error, not a verdict.
  for (const std::string& bad : {join(good) + "\n", join(good) + "not json\n", std::string("{\"chain\": \"x\"}\n")}) {
    // The three inputs are an empty line after good records, a line that is not JSON, and valid
    // JSON lacking the members a record needs.
    spit(w.lpath, bad);
    EXPECT_THROW(w.verify_ledger(), qv7::Error) << bad;
  }
  spit(w.lpath, "");
  EXPECT_TRUE(w.verify_ledger());
}

TEST(Ledger, AppendReadsTheLastLineWhateverItsEnding) {
  TempDir d;
  Watcher w(d.path(), 0);
  w._log("tier", std::string(9000, 'x'));  // a last line longer than one read
  // This second append has to read back the whole 9000-character record to find its chain value.
  w._log("tier", std::string(5000, 'y'));
  std::string text = slurp(w.lpath);
  struct Case {
    const char* what;
    std::string content;
  };
  std::string no_end = text.substr(0, text.size() - 1);
  std::string crlf = text.substr(0, text.size() - 1) + "\r\n";
  for (const Case& c : {Case{"LF", text}, Case{"CR LF", crlf}, Case{"no final line end", no_end}}) {
    spit(w.lpath, c.content);
    // When the last line has no line end, the append must supply one before its own record.
    // Otherwise two records would share a line and the count of three below would fail.
    w._log("delete-original", "z");
    EXPECT_TRUE(w.verify_ledger()) << c.what;
    EXPECT_EQ(lines_of(slurp(w.lpath)).size(), 3u) << c.what;
  }
  // An empty ledger links to the start value.
  spit(w.lpath, "");
  w._log("tier", "a");
  EXPECT_EQ(nlohmann::json::parse(slurp(w.lpath))["prev"], "genesis");
  // A last line that is no record stops the append, which writes nothing.
  for (const std::string& bad : {text + "{\"chain\": \"x\"\n", text + "\n", text + "{\"op\": 1}\n"}) {
    spit(w.lpath, bad);
    EXPECT_THROW(w._log("tier", "b"), qv7::Error);
    // Comparing the full contents shows that the last line is read and checked before anything is
    // written.
    EXPECT_EQ(slurp(w.lpath), bad);
  }
}

// ---------------------------------------------------------------- candidates

TEST(Candidates, OnlyColdSizeStableRegularFilesAreYielded) {
  TempDir d;
  const std::string r = d.path();
  TempDir outside;
  spit(outside / "secret.txt", "private bytes\n");
  fs::create_directories(r + "/sub/deeper");
  fs::create_directories(r + "/b.csv.qv7");  // anything under the container's name
  // All of these are old enough, so only names decide. Suffixes of skipped kinds match in any
  // letter case, a ledger's name is skipped in subdirectories too, b.csv is held back by the
  // existing b.csv.qv7, and a leading dot does not exclude a file.
  const char* files[] = {"a.log", "B.log", "b.csv", "report.CSV.GZ", "x.QV7", "pic.Png", "sub/c.csv",
                         "sub/.qv7_watch_ledger.jsonl", "sub/deeper/d.txt", ".bashrc"};
  for (const char* f : files) {
    spit(r + "/" + f, std::string("content of ") + f + "\n");
    age(r + "/" + f, 10);
  }
  spit(r + "/empty.log", "");
  age(r + "/empty.log", 10);
  spit(r + "/young.log", "fresh\n");
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (r + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (r + "/linkdir").c_str()), 0);

  Watcher w(r, 86400);
  EXPECT_TRUE(w.candidates().empty());  // the first scan only records sizes
  // Within a directory, files come in byte order, so "." sorts before "B" and "B" before "a".
  // Subdirectories follow after the files.
  const std::vector<std::string> expect = {r + "/.bashrc", r + "/B.log", r + "/a.log", r + "/sub/c.csv",
                                           r + "/sub/deeper/d.txt"};
  EXPECT_EQ(w.candidates(), expect);
  EXPECT_FALSE(w.sizes.count(r + "/link.txt"));
  // A file that is too young is not recorded at all, so once it is old enough it still needs one
  // scan to note its size and another to be yielded.
  EXPECT_FALSE(w.sizes.count(r + "/young.log"));

  // Growth resets the size test; include patterns see the base name only.
  spit(r + "/a.log", "grown content of a.log\n");
  age(r + "/a.log", 10);
  Watcher csv(r, 86400, "*.csv");
  // Handing over the recorded sizes lets a new watcher yield on its first scan, so the result
  // shows the pattern at work and not the size test.
  csv.sizes = w.sizes;
  EXPECT_EQ(csv.candidates(), (std::vector<std::string>{r + "/sub/c.csv"}));
  // a.log is missing because its size differs from the recorded one. This scan stores the new
  // size, and the next one yields the file again.
  EXPECT_EQ(w.candidates(), (std::vector<std::string>{r + "/.bashrc", r + "/B.log", r + "/sub/c.csv",
                                                      r + "/sub/deeper/d.txt"}));
  EXPECT_EQ(w.candidates(), expect);
  // A base name contains no slash, so a pattern with one matches nothing.
  Watcher slash(r, 86400, "sub/*.csv");
  slash.sizes = w.sizes;
  EXPECT_TRUE(slash.candidates().empty());

  Watcher missing(r + "/nope", 0);
  EXPECT_TRUE(missing.candidates().empty());
  EXPECT_TRUE(missing.sizes.empty());
}

// ---------------------------------------------------------------- tiering

TEST(Tier, AFileWrittenToDuringTieringIsKept) {
  Tree t;
  const std::string p = t.at("edge_mixed.csv");
  Watcher w(t.root, 86400, std::nullopt, /*delete_original=*/true);
  // The hook runs once the container has been made but before the original is compared with what
  // was tiered, which makes the late write happen at a fixed point.
  w.before_delete_check = [](const std::string& path) {
    std::ofstream(path, std::ios::app) << "late row,1,2\n";
  };
  testing::internal::CaptureStdout();
  auto rec = w.tier(p);
  std::string out = testing::internal::GetCapturedStdout();
  // Tiering still counts as done: the container and its record stay, and only the deletion is
  // refused.
  ASSERT_TRUE(rec);
  EXPECT_NE(out.find("  !! " + p + " changed while it was tiered; original KEPT\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("original deleted"), std::string::npos) << out;
  EXPECT_EQ(slurp(p), slurp(t.keep + "/edge_mixed.csv") + "late row,1,2\n");
  EXPECT_TRUE(exists(p + ".qv7"));
  auto lines = lines_of(slurp(w.lpath));
  // The tier record comes first and the refusal is a second record linked to it, so the ledger
  // shows both the container and the reason the original remains.
  ASSERT_EQ(lines.size(), 2u);
  auto last = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(last["op"], "delete-refused");
  EXPECT_EQ(last["detail"], "edge_mixed.csv:source-changed");
  EXPECT_TRUE(w.verify_ledger());

  // Touched but byte-identical: the digest decides, the original goes.
  const std::string q = t.at("unemployment.tsv");
  // The modification time moves from ten days ago to one day ago while the bytes stay the same, so
  // a check on time alone would wrongly keep this file.
  w.before_delete_check = [](const std::string& path) { age(path, 1); };
  testing::internal::CaptureStdout();
  ASSERT_TRUE(w.tier(q));
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("original deleted)"), std::string::npos) << out;
  EXPECT_FALSE(exists(q));
}

TEST(Summary, TotalsTheScanWithGroupedSizes) {
  std::vector<TierRecord> recs = {{"a", "log", 1000, 10, ""}, {"b", "log", 2000, 20, ""}, {"c", "log", 1234567, 30, ""}};
  EXPECT_EQ(scan_summary(recs), "  scan: tiered 3 file(s), 1,237,567 -> 60 B");
  EXPECT_EQ(Watcher("/srv/in", 1800).banner(60), "qv7_watch: /srv/in (older than 1800s, every 60s, keep originals)");
  // The age is shown in whole seconds with ties going to the even number: 2.5 prints as 2 here and
  // 3.5 as 4 below.
  EXPECT_EQ(Watcher("/srv/in", 2.5, std::nullopt, true).banner(0),
            "qv7_watch: /srv/in (older than 2s, every 0s, delete-original)");
  // With both switches set the banner names only the dry run, since nothing will be deleted.
  EXPECT_EQ(Watcher("/srv/in", 3.5, std::nullopt, true, true).banner(5),
            "qv7_watch: /srv/in (older than 4s, every 5s, DRY RUN)");
  TierRecord r{"d/caf\xc3\xa9.csv", "qcolumnar", 1000, 250, std::string(64, 'a')};
  // Keys are in alphabetical order and non-ASCII text is escaped, so equal records give equal
  // detail text, which goes into the chain digest.
  EXPECT_EQ(tier_detail(r), "{\"codec\": \"qcolumnar\", \"file\": \"d/caf\\u00e9.csv\", \"in_bytes\": 1000, "
                            "\"out_bytes\": 250, \"sha256\": \"" + std::string(64, 'a') + "\"}");
}

// ---------------------------------------------------------------- the program

namespace {

// "  tiered <file>: <in> -> <out> B (<ratio>x, <codec><suffix>)" for the
// file as it lies in the tree now.
std::string tiered_line(const Tree& t, const std::string& name, bool deleted) {
  auto rec = nlohmann::json::parse(
      [&] {
        // Two parses are needed, one for the ledger line and one for the JSON text held in its
        // detail. File names there are relative to the watched root.
        for (const std::string& l : lines_of(slurp(t.root + "/.qv7_watch_ledger.jsonl"))) {
          auto j = nlohmann::json::parse(l);
          if (j["op"] == "tier" && nlohmann::json::parse(j["detail"].get<std::string>())["file"] == name)
            return j["detail"].get<std::string>();
        }
        ADD_FAILURE() << "no tier record for " << name;
        // The empty object parses, but reading in_bytes from it as a number throws, so a missing
        // record ends the test at that point.
        return std::string("{}");
      }());
  uint64_t in = rec["in_bytes"], out = rec["out_bytes"];
  // Ties the recorded size to the container on disk, so the expected line does not rest on the
  // ledger alone.
  EXPECT_EQ(out, fs::file_size(t.at(name) + ".qv7"));
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.1f", static_cast<double>(in) / static_cast<double>(out));
  return "  tiered " + name + ": " + grouped(in) + " -> " + grouped(out) + " B (" + ratio + "x, " +
         rec["codec"].get<std::string>() + (deleted ? ", original deleted" : "") + ")";
}

}  // namespace

TEST(WatchProgram, DryRunReportsAndChangesNothing) {
  Tree t;
  auto r = watch({t.root, "--once", "--dry-run", "--delete-original"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expect;
  // Files in the root come first by name, then those of each subdirectory. A single run reports
  // them all, so --once has to satisfy the size test, which needs an earlier look at each file,
  // within that one run.
  for (const char* n : {"edge_mixed.csv", "events.ndjson", "unemployment.tsv", "logs/apache.log",
                        "logs/deep/hdfs.log"})
    expect.push_back("  would tier " + t.at(n) + " (" + grouped(fs::file_size(t.at(n))) + " B)");
  EXPECT_EQ(lines_of(r.out), expect);
  EXPECT_FALSE(exists(t.root + "/.qv7_watch_ledger.jsonl"));
  for (const Sample& s : kSamples) EXPECT_FALSE(exists(t.at(s.name) + ".qv7")) << s.name;
}

TEST(WatchProgram, TiersEachColdFileOnceAndKeepsOriginals) {
  Tree t;
  auto r = watch({t.root, "--once"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> expect;
  for (const char* n : {"edge_mixed.csv", "events.ndjson", "unemployment.tsv", "logs/apache.log",
                        "logs/deep/hdfs.log"})
    expect.push_back(tiered_line(t, n, false));
  EXPECT_EQ(lines_of(r.out), expect);
  for (const Sample& s : kSamples) EXPECT_EQ(slurp(t.at(s.name)), slurp(t.keep + "/" + s.name));

  // Later runs find every file tiered already.
  for (int i = 0; i < 2; ++i) {
    auto again = watch({t.root, "--once"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
  }
  // Five records for five samples after three runs: runs that find nothing to do add no records.
  EXPECT_EQ(lines_of(slurp(t.root + "/.qv7_watch_ledger.jsonl")).size(), 5u);
  auto v = watch({t.root, "--verify"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "ledger: VERIFIED (chain intact)\n");
}

TEST(WatchProgram, DeletedOriginalsComeBackExactlyFromTheirContainers) {
  Tree t;
  const std::string tmp = t.dir / "tmp";
  fs::create_directories(tmp);
  // TMPDIR points at an empty directory outside the watched root, so any decoded copy left over
  // from checking a container would show up there.
  auto r = watch({t.root, "--once", "--delete-original"}, {"TMPDIR=" + tmp});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(tmp));  // the decoded copies are gone
  for (const Sample& s : kSamples) {
    EXPECT_FALSE(exists(t.at(s.name))) << s.name;
    EXPECT_NE(r.out.find(tiered_line(t, s.name, true) + "\n"), std::string::npos) << s.name << "\n" << r.out;
    const std::string back = t.dir / "restored.bin";
    auto d = qv7::test::run_qv7({"decompress", t.at(s.name) + ".qv7", back});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(slurp(back), slurp(t.keep + "/" + s.name)) << s.name;
  }
  // Five files with three lines each make 15.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 15);  // decompress lines, summary per file
  auto lines = lines_of(slurp(t.root + "/.qv7_watch_ledger.jsonl"));
  ASSERT_EQ(lines.size(), 10u);
  // Records come in pairs, tier before delete-original, so a deletion is always preceded by the
  // record of the container that replaces the file.
  for (size_t i = 0; i < lines.size(); i += 2) {
    auto tier = nlohmann::json::parse(lines[i]);
    auto del = nlohmann::json::parse(lines[i + 1]);
    ASSERT_EQ(tier["op"], "tier");
    auto rec = nlohmann::json::parse(tier["detail"].get<std::string>());
    EXPECT_EQ(del["op"], "delete-original");
    EXPECT_EQ(del["detail"], rec["file"].get<std::string>() + ":" + rec["sha256"].get<std::string>());
  }
}

TEST(WatchProgram, ContainersKeepTheSourcePermissions) {
  Tree t;
  ::umask(022);
  // The mask of 022 is inherited by the child process and would give an ordinary new file 0644.
  // Two different modes are used so that neither that default nor a fixed private mode could
  // satisfy both checks.
  ASSERT_EQ(::chmod(t.at("edge_mixed.csv").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(t.at("unemployment.tsv").c_str(), 0640), 0);
  auto r = watch({t.root, "--once", "--include", "*.csv,*.tsv", "--delete-original"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(t.at("edge_mixed.csv.qv7")), 0600u);
  EXPECT_EQ(mode_of(t.at("unemployment.tsv.qv7")), 0640u);
  EXPECT_TRUE(exists(t.at("events.ndjson")));
  EXPECT_FALSE(exists(t.at("events.ndjson.qv7")));
  for (const auto& e : fs::directory_iterator(t.root))  // no staging directory left behind
    EXPECT_EQ(e.path().filename().string().find(".qv7_watch_tmp"), std::string::npos);
}

TEST(WatchProgram, LinksAndSkippedKindsAreLeftAlone) {
  Tree t;
  TempDir outside;
  // The target has content that can be tiered, a matching name and enough age, so being reached
  // through a link is the only reason to leave it alone.
  spit(outside / "private.log", slurp(t.at("logs/apache.log")));
  age(outside / "private.log", 10);
  ASSERT_EQ(::symlink((outside / "private.log").c_str(), t.at("link.log").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), t.at("linked_dir").c_str()), 0);
  for (const char* n : {"archive.log.gz", "photo.JPG", "paper.pdf"}) {
    // The contents are plain CSV, so the suffix alone causes the skip.
    spit(t.at(n), slurp(t.at("edge_mixed.csv")));
    age(t.at(n), 10);
  }
  // The patterns name the skipped kinds explicitly, which shows that including them does not
  // override the skip.
  auto r = watch({t.root, "--once", "--delete-original", "--include", "*.log,*.gz,*.JPG,*.pdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("link"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(t.at("link.log.qv7")));
  EXPECT_TRUE(exists(outside / "private.log"));
  EXPECT_EQ(outside.list(), (std::vector<std::string>{"private.log"}));
  for (const char* n : {"archive.log.gz", "photo.JPG", "paper.pdf"}) {
    EXPECT_TRUE(exists(t.at(n))) << n;
    EXPECT_FALSE(exists(t.at(n) + std::string(".qv7"))) << n;
  }
  EXPECT_TRUE(exists(t.at("logs/apache.log.qv7")));
  EXPECT_TRUE(exists(t.at("edge_mixed.csv")));  // not included
}

TEST(WatchProgram, TamperedLedgerIsCaught) {
  Tree t;
  ASSERT_EQ(watch({t.root, "--once"}).status, 0);
  const std::string lp = t.root + "/.qv7_watch_ledger.jsonl";
  const std::string good = slurp(lp);
  std::string text = good;
  // The quotes are searched for with their backslashes because the detail is JSON inside a JSON
  // string.
  size_t p = text.find("\\\"in_bytes\\\": ");
  ASSERT_NE(p, std::string::npos);
  // The search text is 14 characters long, so p + 14 is the first digit of the size and p + 15 the
  // second. Swapping one digit for another keeps the line valid JSON, so the chain check has to
  // notice it.
  text[p + 15] = text[p + 15] == '9' ? '8' : '9';
  spit(lp, text);
  auto r = watch({t.root, "--verify-ledger", "--once"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ledger: TAMPERED (chain broken)\n");
  for (const Sample& s : kSamples) EXPECT_TRUE(exists(t.at(s.name))) << "nothing scanned";

  spit(lp, good + "garbage\n");
  // A line that cannot be parsed gives no verdict: the status is 1 as for a broken chain, but the
  // message goes to standard error and standard output stays empty.
  r = watch({t.root, "--verify-ledger"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
}

TEST(WatchProgram, StatusesOfTheCommandLine) {
  TempDir d;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output
  };
  const std::string missing = d / "missing";
  // Status 2 is for arguments the option parser rejects, and status 1 for failures after it,
  // including an unreadable age, which is reported even when only verification was asked for. A
  // negative interval ends the repeating mode with status 1 after the banner, so those cases
  // finish. Unambiguous short forms such as --dry and --del are accepted.
  const Case cases[] = {
      {{missing, "--verify-ledger"}, 0, "ledger: VERIFIED (chain intact)\n"},
      {{d.path(), "--verify"}, 0, "ledger: VERIFIED (chain intact)\n"},
      {{d.path(), "--verify-ledger", "--older-than", "x"}, 1, ""},
      {{missing, "--once"}, 0, ""},
      {{missing, "--once", "--older-than=7D"}, 1, ""},
      {{}, 2, ""},
      {{d.path(), "--interval", "soon"}, 2, ""},
      {{d.path(), "--bogus"}, 2, ""},
      {{d.path(), "--include"}, 2, ""},
      {{missing, "--older-than", "2.5", "--interval", "-5"}, 1,
       "qv7_watch: " + missing + " (older than 2s, every -5s, keep originals)\n"},
      {{missing, "--dry", "--del", "--interval=-1"}, 1, "qv7_watch: " + missing + " (older than 604800s, every -1s, DRY RUN)\n"},
  };
  for (const Case& c : cases) {
    auto r = watch(c.args);
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    EXPECT_EQ(r.status, c.status) << what << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("usage: qv7_watch"), std::string::npos) << what;
    }
  }
  // Neither verifying nor scanning creates a missing root.
  EXPECT_FALSE(exists(missing));
  auto h = watch({"-h"});
  EXPECT_EQ(h.status, 0);
  // Only fragments are compared, so the layout of the help text may change without breaking the
  // test.
  for (const char* text : {"age threshold: 30m, 12h, 7d, 2w", "comma-separated glob patterns (default: all)",
                           "single scan, then exit"})
    EXPECT_NE(h.out.find(text), std::string::npos) << text;
}
