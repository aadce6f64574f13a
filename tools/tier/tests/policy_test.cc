// The tiering policy and the chain rule: tables of cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "qv7/common/errors.h"
#include "qv7/tier/tier.h"

namespace qv7::tier {
namespace {

// Expected values are seconds after truncation: "2W" is 2 * 604800 = 1209600, and "-0.5" becomes
// negative zero, which compares equal to 0.
TEST(TierPolicy, AgeTexts) {
  struct Case {
    const char* in;
    double out;
  } cases[] = {{"7d", 604800}, {"12h", 43200}, {"30m", 1800},  {"90s", 90},    {"3600", 3600},
               {"0", 0},       {"1.5h", 5400}, {"2W", 1209600}, {" 7d \t", 604800}, {"0.5s", 0},
               {"1e3s", 1000}, {"-1d", -86400}, {"7 d", 604800}, {"-0.5", 0}};
  for (const auto& c : cases) EXPECT_EQ(_dur(c.in), c.out) << c.in;
  // "d" leaves an empty number, "7dd" leaves "7d", and "nand" is read as nan days, which fails the
  // finiteness test.
  for (const char* bad : {"", "d", "7x", "inf", "nand", "1e400d", "7dd", "0x10"})
    EXPECT_THROW(_dur(bad), ValueError) << bad;
}

// The zoned rows name one instant, 12:00 UTC or 1706702400, give or take the fraction; the +02:00
// and -0430 rows check that the offset is applied with the right sign.
TEST(TierPolicy, LastModifiedTimes) {
  struct Case {
    const char* in;
    double out;
  } cases[] = {
      {"2024-01-31T12:00:00.000Z", 1706702400},
      {"2024-01-31T12:00:00Z", 1706702400},
      {"2024-01-31T12:00:00.250Z", 1706702400.25},
      {"2024-01-31T14:00:00+02:00", 1706702400},
      {"2024-01-31T07:30:00-0430", 1706702400},
      {"1706702400.5", 1706702400.5},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(_epoch(c.in), c.out) << c.in;
  // Without a zone: local time (three hours behind UTC here).
  setenv("TZ", "UTC+3", 1);
  // Makes the C library take up the changed TZ before mktime is used.
  tzset();
  EXPECT_DOUBLE_EQ(_epoch("2024-01-31T09:00:00"), 1706702400);
  // Removed again so that the zone does not leak into later tests of this process.
  unsetenv("TZ");
  tzset();
  // The bare date is too short for the date form and is not a number either.
  for (const char* bad : {"", "yesterday", "2024-13-01T00:00:00Z", "2024-01-31T12:00:00Q", "2024-01-31"})
    EXPECT_THROW(_epoch(bad), ValueError) << bad;
  EXPECT_TRUE(old_enough(1706702400 + 604800, "2024-01-31T12:00:00Z", 604800));  // exactly at the threshold
  EXPECT_FALSE(old_enough(1706702400 + 604799, "2024-01-31T12:00:00Z", 604800));
  EXPECT_FALSE(old_enough(1706702400, "2024-02-01T12:00:00Z", 0));    // in the future
  EXPECT_TRUE(old_enough(1706702400, "2024-02-01T12:00:00Z", -86400));
}

// The suffix and ledger rules win over the patterns, and matching is case-sensitive: "Report.CSV"
// misses "*.csv". The ledger is refused only under its exact full key, so the same name under sub/
// passes.
TEST(TierPolicy, NameTest) {
  const auto defaults = include_list("*.csv,*.tsv,*.log,*.json,*.ndjson,*.jsonl");
  ASSERT_EQ(defaults.size(), 6u);
  struct Case {
    const char* key;
    bool out;
  } with_defaults[] = {
      {"logs/2024/app.log", true},  {"data/a.ndjson", true},        {"data/Report.CSV", false},
      {"data/a.json.bak", false},   {"logs/app.log.gz", false},     {"data/a.csv.qv7", false},
      {".qv7_tier_ledger.jsonl", false}, {"sub/.qv7_tier_ledger.jsonl", true}, {"x.GZ", false},
      {"dir/", false},              {".hidden.log", true},          {"a.lz4", false},
  };
  for (const auto& c : with_defaults) EXPECT_EQ(should_tier(c.key, defaults), c.out) << c.key;
  // Pieces that are empty after stripping are dropped, and the empty list then admits each name
  // that the fixed rules do not refuse.
  const auto everything = include_list(" , ,");
  EXPECT_TRUE(everything.empty());
  EXPECT_TRUE(should_tier("x.GZ", everything));
  EXPECT_TRUE(should_tier("dir/", everything));
  EXPECT_FALSE(should_tier("a.7z", everything));
  EXPECT_FALSE(should_tier(".qv7_tier_ledger.jsonl", everything));
  EXPECT_EQ(include_list("*.csv, *.log"), (std::vector<std::string>{"*.csv", "*.log"}));
  // False because only "app.log" is compared with the pattern.
  EXPECT_FALSE(should_tier("logs/app.log", include_list("logs/*.log")));
  EXPECT_TRUE(should_tier("dir/", include_list("*")));
}

TEST(TierPolicy, ShellPatterns) {
  // Two hundred a's and no b: a matcher that went back to every star would take far too long,
  // while name_match retries only from the last one. The string must outlive the table, which
  // holds its c_str().
  const std::string many_a(200, 'a');
  struct Case {
    const char* pat;
    const char* name;
    bool out;
  } cases[] = {
      {"*", "", true},          {"*", ".x", true},         {"?", "", false},        {"a?c", "abc", true},
      {"*.log", "a.log", true}, {"*.log", "a.logx", false}, {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYbZ", false},
      {"[abc]x", "bx", true},   {"[!abc]x", "bx", false},   {"[!abc]x", "dx", true}, {"[a-c]", "b", true},
      {"[a-c]", "d", false},    {"[]]", "]", true},         {"[!]]", "a", true},     {"[!]]", "]", false},
      {"[abc", "[abc", true},   {"[abc", "a", false},       {"a\\b", "a\\b", true},  {"A*", "abc", false},
      {"*[0-9].csv", "part7.csv", true}, {"*a*a*a*a*a*b", many_a.c_str(), false},
      {"a-[x-]", "a--", true},
  };
  for (const auto& c : cases) EXPECT_EQ(name_match(c.pat, c.name), c.out) << c.pat << " ~ " << c.name;
}

// The digests are written out so that a change in key sorting, number format, spacing or escaping
// of the dumped record shows up here. Such a change would stop ledgers already stored from
// verifying.
TEST(TierLedger, ChainValuesMatchTheRecordChainRule) {
  Json rec = Json::object();
  // UTF-8 bytes of a non-ASCII letter, so that its escaping is part of the hash.
  rec["key"] = "d/caf\xc3\xa9.log";
  rec["qv7_key"] = "d/caf\xc3\xa9.log.qv7";
  rec["action"] = "tiered";
  rec["orig_bytes"] = 1000000;
  rec["compressed_bytes"] = 250000;
  rec["ratio"] = 4.0;
  // Builds 64 hex characters, the length of a SHA-256 digest.
  rec["sha256"] = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ab";
    return s;
  }();
  rec["codec"] = "log";
  rec["ts"] = 1700000000;
  rec["original_deleted"] = true;
  EXPECT_EQ(chain_value("prevchain", rec), "becc0f3427ab71b8990e908dc2424be1e4f73979e3af65e514107fc431053e9d");
  // The empty previous value below is the case of a ledger's first record.
  Json small = Json::object();
  small["key"] = "a";
  small["ratio"] = 3.14;
  EXPECT_EQ(chain_value("", small), "52ad6b52fca7b822b9d9ad2d58aa21aabf5e2d1a6db7291855c1c1145164b4dc");
}

}  // namespace
}  // namespace qv7::tier
