// The gateway object: sources of a key, the memory and disk caches, their
// bounds and names, and concurrent misses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "qv7/common/errors.h"
#include "qv7/iceberg_portal/gateway.h"
#include "test_util.h"

using qv7::iceberg::Bytes;
using qv7::iceberg::ColdTierGateway;
using qv7::iceberg::GatewayOptions;
using qv7::iceberg::SourceStamp;
using qv7::test::slurp;
using qv7::test::spit;
using qv7::test::TempDir;
namespace fs = std::filesystem;
namespace fx = qv7::iceberg::test;

namespace {

// The limit is given in units of 1048576 bytes, so the default of 2048 is the 2147483648 that the
// construction test expects.
GatewayOptions in_cache(const std::string& dir, int64_t mb = 2048) {
  GatewayOptions o;
  o.cache_dir = dir;
  o.max_cache_mb = mb;
  return o;
}

// Cache files of a directory (the cache's own names only), sorted.
std::vector<std::string> cache_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename();
    // 40 hexadecimal digits and the 8 characters of ".parquet" make 48. The first character
    // outside the digit set must be the dot at index 40, which rules out upper-case names.
    if (n.size() == 48 && n.substr(40) == ".parquet" && n.find_first_not_of("0123456789abcdef") == 40)
      out.push_back(n);
  }
  // Directory iteration has no defined order, and one test compares the list as a whole.
  std::sort(out.begin(), out.end());
  return out;
}

// A missing file gives -1, which fails any comparison against a real time.
int64_t mtime_ns(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Sets access and modification time to whole seconds. It returns void because ASSERT_EQ leaves the
// function with a plain return.
void set_mtime(const std::string& p, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Twelve bytes is the least that holds the magic at both ends and the four-byte footer length
// between them.
bool is_parquet(const std::string& b) {
  return b.size() >= 12 && b.substr(0, 4) == "PAR1" && b.substr(b.size() - 4) == "PAR1";
}

// Points TMPDIR at a scratch directory for one test.
class TmpdirScope {
 public:
  // Declare it after the TempDir it points at, so that the variable is restored before the
  // directory goes. The old value is copied because setenv may invalidate the pointer from getenv,
  // and had_ tells an unset variable from an empty one.
  explicit TmpdirScope(const std::string& dir) {
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    had_ = old != nullptr;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpdirScope() {
    if (had_) ::setenv("TMPDIR", old_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace

TEST(IcebergPortalGateway, ConstructionDefaultsAndPrivateCacheDirectory) {
  TempDir tmp;
  TmpdirScope scope(tmp.path());
  ColdTierGateway g("some/../rel//root/.");
  // The root is made absolute and tidied as text: "some/.." cancels out although no such directory
  // was created, and the doubled slash and final dot disappear.
  EXPECT_EQ(g.root(), qv7::test::TempDir().path().substr(0, 0) + fs::current_path().string() + "/rel/root");
  const std::string def = tmp / ("qv7_coldtier_cache-" + std::to_string(::geteuid()));
  EXPECT_EQ(g.cache_dir(), def);
  struct stat st;
  // lstat does not follow links, so this shows that the path itself is a directory.
  ASSERT_EQ(::lstat(def.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(g.max_cache(), 2147483648ull);
  EXPECT_EQ(g.max_mem(), 2147483648ull);
  EXPECT_EQ(g.hits(), 0u);
  EXPECT_EQ(g.misses(), 0u);
  EXPECT_EQ(g.mem_bytes(), 0u);
  EXPECT_EQ(g.host(), "127.0.0.1");
  EXPECT_EQ(g.port(), 0);

  // An empty text selects the default; a relative directory stays relative.
  EXPECT_EQ(ColdTierGateway("r", in_cache("")).cache_dir(), def);
  const std::string rel = fs::relative(tmp / "relcache").string();
  EXPECT_EQ(ColdTierGateway("r", in_cache(rel)).cache_dir(), rel);
  EXPECT_TRUE(fs::is_directory(tmp / "relcache"));
  // Parents are created as needed.
  ColdTierGateway deep("r", in_cache(tmp / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));

  // A negative bound is rejected as a bad value, whereas a regular file where the cache directory
  // should be is an I/O failure.
  EXPECT_THROW(ColdTierGateway("r", in_cache(tmp / "x", -1)), qv7::ValueError);
  spit(tmp / "file", "x");
  EXPECT_THROW(ColdTierGateway("r", in_cache(tmp / "file")), qv7::IOError);
}

TEST(IcebergPortalGateway, DefaultCacheDirectoryMustBeOurs) {
  TempDir tmp;
  TmpdirScope scope(tmp.path());
  const std::string def = tmp / ("qv7_coldtier_cache-" + std::to_string(::geteuid()));
  // A link planted under the default name is refused, not followed.
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", def);
  EXPECT_THROW(ColdTierGateway g("r"), qv7::IOError);
  // Removes the link itself; the directory it pointed to stays.
  fs::remove(def);
  // Another user's directory is refused.
  fs::create_directory(def);
  ASSERT_EQ(::chown(def.c_str(), 65534, 65534), 0) << "the tests run as root";
  EXPECT_THROW(ColdTierGateway g("r"), qv7::IOError);
  // Ownership must be back before the next step, or the gateway would refuse the directory for its
  // owner and the mode would never be reached.
  ASSERT_EQ(::chown(def.c_str(), ::geteuid(), ::getegid()), 0);
  // Our own directory open to others is closed first.
  ::chmod(def.c_str(), 0777);
  ColdTierGateway g("r");
  struct stat st;
  ASSERT_EQ(::stat(def.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(IcebergPortalGateway, CacheNamesFollowRootKeyAndSourceVersion) {
  TempDir tmp;
  // Both gateways share one cache directory, so a difference between their names can come only
  // from the root.
  ColdTierGateway a(tmp / "root1", in_cache(tmp / "c"));
  ColdTierGateway b(tmp / "root2", in_cache(tmp / "c"));
  // The stamp is filled in by hand; no source file exists, so the name has to follow from the
  // arguments and the root alone.
  SourceStamp s;
  s.container = true;
  s.size = 10;
  s.mtime_ns = 5;
  const std::string p = a._cache_path("t.parquet", s);
  ASSERT_EQ(p.substr(0, (tmp / "c/").size()), tmp / "c/");
  const std::string name = p.substr((tmp / "c/").size());
  ASSERT_EQ(name.size(), 48u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 40u);
  EXPECT_EQ(name.substr(40), ".parquet");
  EXPECT_EQ(a._cache_path("t.parquet", s), p);
  EXPECT_NE(b._cache_path("t.parquet", s), p);
  EXPECT_NE(a._cache_path("u.parquet", s), p);
  // Each copy starts again from `s` and changes one field, so every inequality shows that this
  // field alone alters the name.
  SourceStamp t = s;
  t.size = 11;
  EXPECT_NE(a._cache_path("t.parquet", t), p);
  t = s;
  t.mtime_ns = 6;
  EXPECT_NE(a._cache_path("t.parquet", t), p);
  t = s;
  t.container = false;
  EXPECT_NE(a._cache_path("t.parquet", t), p);
  t = s;
  t.has_sidecar = true;
  EXPECT_NE(a._cache_path("t.parquet", t), p);
}

TEST(IcebergPortalGateway, PlainFilesAreServedUnchangedAndNeverStale) {
  TempDir tmp;
  fs::create_directory(tmp / "root");
  const std::string cache = tmp / "cache";
  spit(tmp / "root/notes.txt", "first version");
  {
    ColdTierGateway g(tmp / "root", in_cache(cache));
    Bytes b = g._materialize("notes.txt");
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, "first version");
    EXPECT_EQ(g.misses(), 1u);
    EXPECT_EQ(g.hits(), 0u);
    ASSERT_EQ(cache_files(cache).size(), 1u);
    EXPECT_EQ(slurp(cache + "/" + cache_files(cache)[0]), "first version");
    // Memory hit: the same bytes, nothing read or written.
    Bytes again = g._materialize("notes.txt");
    // Comparing pointers rather than text shows that the buffer is shared and was not read a
    // second time.
    EXPECT_EQ(again.get(), b.get());
    EXPECT_EQ(g.hits(), 1u);

    // Neither source: nothing, no counter, nothing written.
    EXPECT_FALSE(g._materialize("absent.parquet"));
    // Eleven bytes: the nine of "notes.txt", a NUL and an "x". Cut at the NUL, as a C string would
    // be, the key would name an existing file.
    EXPECT_FALSE(g._materialize(std::string("notes.txt\0x", 11)));
    // One miss and one hit so far; the two absent keys added to neither counter.
    EXPECT_EQ(g.hits() + g.misses(), 2u);
    EXPECT_EQ(cache_files(cache).size(), 1u);

    // A rewritten file is made anew, from memory and disk alike.
    spit(tmp / "root/notes.txt", "second, longer version");
    // The text grows from 13 to 22 bytes, so the stamp changes through its size even where both
    // writes fall on the same file time.
    EXPECT_EQ(*g._materialize("notes.txt"), "second, longer version");
    EXPECT_EQ(g.misses(), 2u);
  }
  {
    // A new gateway on the same cache: a disk hit that moves the file's time.
    ColdTierGateway g(tmp / "root", in_cache(cache));
    // The file made for the first version may still lie in the cache, so the current one is found
    // by its content.
    std::string current;
    for (const auto& n : cache_files(cache))
      if (slurp(cache + "/" + n) == "second, longer version") current = cache + "/" + n;
    ASSERT_FALSE(current.empty());
    // A time in January 1970 makes any refresh visible. Eviction goes by this time, so a disk hit
    // has to renew it to keep a used file from counting as old.
    set_mtime(current, 1000000);
    EXPECT_EQ(*g._materialize("notes.txt"), "second, longer version");
    EXPECT_EQ(g.hits(), 1u);
    EXPECT_EQ(g.misses(), 0u);
    EXPECT_GT(mtime_ns(current), int64_t(1000000) * 1000000000);
    // A disk hit also fills the memory cache.
    EXPECT_EQ(g.mem_entries(), 1u);
    // Another root with the same key shares nothing.
    fs::create_directory(tmp / "other");
    spit(tmp / "other/notes.txt", "other root");
    ColdTierGateway o(tmp / "other", in_cache(cache));
    EXPECT_EQ(*o._materialize("notes.txt"), "other root");
    // A source that is gone is not served from the caches.
    fs::remove(tmp / "root/notes.txt");
    EXPECT_FALSE(g._materialize("notes.txt"));
  }
}

TEST(IcebergPortalGateway, MemoryCacheBoundKeepsTheNewest) {
  TempDir tmp;
  ColdTierGateway g(tmp / "root", in_cache(tmp / "c"));
  g.set_max_mem(100);
  // _mem_put is called with the gateway's lock held; `l` keeps it until the lambda returns.
  auto put = [&](const std::string& k, size_t n) {
    auto l = g.lock();
    g._mem_put(k, "n", std::make_shared<const std::string>(n, 'x'));
  };
  put("a", 60);
  EXPECT_EQ(g.mem_entries(), 1u);
  put("b", 60);  // 120 > 100: only b stays
  EXPECT_EQ(g.mem_entries(), 1u);
  EXPECT_EQ(g.mem_bytes(), 60u);
  put("c", 150);  // alone above the bound, still kept
  EXPECT_EQ(g.mem_entries(), 1u);
  EXPECT_EQ(g.mem_bytes(), 150u);
  g.set_max_mem(1000);
  put("d", 10);
  put("d", 30);  // replaced, not added
  put("e", 5);
  // c, d and e remain: 150 + 30 + 5 = 185. Had the first d not been subtracted on replacement, the
  // sum would be 195.
  EXPECT_EQ(g.mem_entries(), 3u);
  EXPECT_EQ(g.mem_bytes(), 185u);
}

TEST(IcebergPortalGateway, DiskEvictionRemovesOnlyTheOldestOwnFiles) {
  TempDir tmp;
  const std::string c = tmp / "c";
  ColdTierGateway g(tmp / "root", in_cache(c));
  // Three files of 40 bytes total 120. Their name order differs from their age order, so eviction
  // by name would be noticed.
  const std::string n1 = std::string(40, 'a') + ".parquet", n2 = std::string(40, 'b') + ".parquet",
                    n3 = std::string(40, '1') + ".parquet";
  spit(c + "/" + n1, std::string(40, 'x'));
  spit(c + "/" + n2, std::string(40, 'x'));
  spit(c + "/" + n3, std::string(40, 'x'));
  set_mtime(c + "/" + n2, 1000);  // oldest
  set_mtime(c + "/" + n1, 2000);
  set_mtime(c + "/" + n3, 3000);
  // Files that are not the cache's own: a user's table, upper-case and short
  // names, temporary files. Never counted, never removed.
  const std::vector<std::string> foreign = {"trades.parquet", std::string(40, 'A') + ".parquet",
                                            std::string(39, 'a') + ".parquet", n1 + ".123.tmp", ".hidden.parquet"};
  for (const auto& f : foreign) {
    spit(c + "/" + f, std::string(500, 'y'));
    // Older than the cache's own files and far larger, so these would be the first to go if they
    // were counted.
    set_mtime(c + "/" + f, 10);
  }
  g.set_max_cache(120);  // exactly the total: nothing goes
  g._evict_if_needed();
  EXPECT_EQ(cache_files(c).size(), 3u);
  g.set_max_cache(100);
  g._evict_if_needed();
  // Dropping the oldest file, n2, leaves 80 bytes, which fits within 100, so eviction stops there.
  // n3 is listed first because "1" sorts before "a".
  EXPECT_EQ(cache_files(c), (std::vector<std::string>{n3, n1}));
  g.set_max_cache(0);
  g._evict_if_needed();
  EXPECT_TRUE(cache_files(c).empty());
  for (const auto& f : foreign) EXPECT_TRUE(fs::exists(c + "/" + f)) << f;
}

TEST(IcebergPortalGateway, ZeroBoundStillServesEveryResult) {
  TempDir tmp;
  fs::create_directory(tmp / "root");
  spit(tmp / "root/a.bin", "aaaa");
  spit(tmp / "root/b.bin", "bbbbbb");
  // The zero applies to memory as well: after two results only the latest is held there, kept by
  // the rule that the newest entry stays even above the bound.
  ColdTierGateway g(tmp / "root", in_cache(tmp / "c", 0));
  EXPECT_EQ(*g._materialize("a.bin"), "aaaa");
  EXPECT_TRUE(cache_files(tmp / "c").empty());
  EXPECT_EQ(*g._materialize("b.bin"), "bbbbbb");
  EXPECT_TRUE(cache_files(tmp / "c").empty());
  EXPECT_EQ(g.mem_entries(), 1u);
  EXPECT_EQ(g.mem_bytes(), 6u);
  EXPECT_EQ(*g._materialize("a.bin"), "aaaa");  // pushed out of memory and disk: made again
  EXPECT_EQ(g.misses(), 3u);
}

TEST(IcebergPortalGateway, UnreadableSourcesReachTheCaller) {
  TempDir tmp;
  fs::create_directories(tmp / "root/dir.parquet");
  ColdTierGateway g(tmp / "root", in_cache(tmp / "c"));
  // A source that exists but cannot be read as a file throws, unlike an absent one, which gives an
  // empty result.
  EXPECT_THROW(g._materialize("dir.parquet"), qv7::IOError);
  EXPECT_THROW(g._materialize(""), qv7::IOError);  // the root itself
  // The miss counter moves only for a result that was made, not for an attempt.
  EXPECT_EQ(g.misses(), 0u);
  EXPECT_TRUE(cache_files(tmp / "c").empty());
  // No temporary file is left behind either.
  EXPECT_TRUE(fs::is_empty(tmp / "c"));
}

TEST(IcebergPortalGateway, ContainersBecomeDeterministicParquet) {
  if (!fx::have_parquet()) GTEST_SKIP() << "no DuckDB in this build";
  TempDir tmp;
  fs::create_directory(tmp / "root");
  const std::string orig = tmp / "orig.parquet";
  fx::write_parquet_sample(orig, 3000);
  fs::copy_file(orig, tmp / "root/trades.parquet");
  fx::tier_one(tmp / "root/trades.parquet");
  // The tiering helper leaves its input in place. Without this removal the plain file would still
  // answer to the same key.
  fs::remove(tmp / "root/trades.parquet");
  // A key that does not end in ".parquet" is Parquet too; a container wins
  // over a plain file of the same name.
  fs::copy_file(tmp / "root/trades.parquet.qv7", tmp / "root/data.csv.qv7");
  // The sidecar is copied along with the container under the matching name, since the conversion
  // writes the two as a pair.
  fs::copy_file(tmp / "root/trades.parquet.qv7.schema.json", tmp / "root/data.csv.qv7.schema.json");
  spit(tmp / "root/data.csv", "a,b\n1,2\n");

  const std::string cache = tmp / "cache";
  std::string first;
  {
    ColdTierGateway g(tmp / "root", in_cache(cache));
    Bytes b = g._materialize("trades.parquet");
    ASSERT_TRUE(b);
    ASSERT_TRUE(is_parquet(*b));
    first = *b;
    EXPECT_EQ(g.misses(), 1u);
    EXPECT_EQ(cache_files(cache).size(), 1u);
    spit(tmp / "served.parquet", *b);
    EXPECT_EQ(fx::parquet_rows(tmp / "served.parquet"), 3000);
    // Zero here covers values, duplicates and row order, because the row number takes part in the
    // comparison.
    EXPECT_EQ(fx::parquet_difference(orig, tmp / "served.parquet"), 0);
    EXPECT_EQ(g._materialize("trades.parquet").get(), b.get());
    EXPECT_EQ(g.hits(), 1u);
    Bytes csv = g._materialize("data.csv");
    ASSERT_TRUE(csv);
    // The plain text file of that name holds "a,b", so Parquet magic at both ends proves that the
    // container was chosen.
    EXPECT_TRUE(is_parquet(*csv));
  }
  // Evicted from both caches and made again: the same bytes and length.
  fs::remove_all(cache);
  {
    ColdTierGateway g(tmp / "root", in_cache(cache));
    // A client may fetch ranges of one table before and after an eviction. If a rebuild gave other
    // bytes, those pieces would not fit together.
    EXPECT_EQ(*g._materialize("trades.parquet"), first);
    EXPECT_EQ(g.misses(), 1u);
  }
  // A re-tiered table is served fresh.
  fx::write_parquet_sample(tmp / "root/trades.parquet", 10, 7);
  fx::tier_one(tmp / "root/trades.parquet");
  {
    // The plain trades.parquet stays this time, as the reference for the comparison below; the
    // container next to it takes precedence.
    ColdTierGateway g(tmp / "root", in_cache(cache));
    Bytes b = g._materialize("trades.parquet");
    spit(tmp / "served2.parquet", *b);
    EXPECT_EQ(fx::parquet_rows(tmp / "served2.parquet"), 10);
    EXPECT_EQ(fx::parquet_difference(tmp / "root/trades.parquet", tmp / "served2.parquet"), 0);
  }
}

TEST(IcebergPortalGateway, DamagedContainerFailsWithoutCaching) {
  if (!fx::have_parquet()) GTEST_SKIP() << "no DuckDB in this build";
  TempDir tmp;
  fs::create_directory(tmp / "root");
  spit(tmp / "root/bad.parquet.qv7", "QV7\x02\x07 this is not a stream set");
  ColdTierGateway g(tmp / "root", in_cache(tmp / "c"));
  EXPECT_ANY_THROW(g._materialize("bad.parquet"));
  // The second call must fail as the first did, which shows that the failure left no cached result
  // behind.
  EXPECT_ANY_THROW(g._materialize("bad.parquet"));
  EXPECT_EQ(g.hits() + g.misses(), 0u);
  EXPECT_EQ(g.mem_entries(), 0u);
  EXPECT_TRUE(fs::is_empty(tmp / "c"));
}

TEST(IcebergPortalGateway, ConcurrentMissesOnOneKeyAllGetTheWholeResult) {
  TempDir tmp;
  fs::create_directory(tmp / "root");
  std::string key = "big.bin", expected;
  if (fx::have_parquet()) {
    key = "t.parquet";
    fx::write_parquet_sample(tmp / "root/t.parquet", 5000);
    fx::tier_one(tmp / "root/t.parquet");
    fs::remove(tmp / "root/t.parquet");
    // The reference has its own cache directory, so `g` below starts cold. Comparing the two
    // relies on conversion being deterministic.
    ColdTierGateway ref(tmp / "root", in_cache(tmp / "ref"));
    expected = *ref._materialize(key);
  } else {
    // The largest product, 199999 * 7919 = 1583792081, still fits a 32-bit int.
    for (int i = 0; i < 200000; ++i) expected += std::to_string(i * 7919 % 100003) + ",";
    spit(tmp / "root/big.bin", expected);
  }
  ColdTierGateway g(tmp / "root", in_cache(tmp / "c"));
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> got(kThreads);
  // Threads spin until the last has started, so that their calls overlap instead of the first one
  // filling the cache alone.
  std::atomic<int> ready{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      // Each thread writes its own preallocated slot, so the vector needs no lock.
      got[i] = *g._materialize(key);
    });
  for (auto& t : threads) t.join();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole files.
  for (const auto& b : got) EXPECT_TRUE(b == expected);
  // How many calls miss depends on timing, but each call is counted exactly once.
  EXPECT_EQ(g.hits() + g.misses(), uint64_t(kThreads));
  EXPECT_GE(g.misses(), 1u);
  // One complete published file, no temporary file left over.
  ASSERT_EQ(cache_files(tmp / "c").size(), 1u);
  EXPECT_TRUE(slurp(tmp / "c/" + cache_files(tmp / "c")[0]) == expected);
  size_t entries = 0;
  // Counts regular files under any name, so a leftover temporary file would show here although
  // cache_files passes over it.
  for (const auto& e : fs::directory_iterator(tmp / "c")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(g.mem_entries(), 1u);
  // Several threads may have stored the same key; the size must be counted once, not once per
  // store.
  EXPECT_EQ(g.mem_bytes(), expected.size());
}
