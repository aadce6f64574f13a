// The gateway object without a listener: key space, object facts and their
// memo, query readers with their column names, and the bucket listing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "fixtures.h"
#include "qv7/common/errors.h"
#include "qv7/container/pipeline.h"
#include "qv7/reader/qv7reader.h"
#include "qv7/s3_portal/gateway.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace qv7::s3_portal {
namespace {

// Leaves host, port and credentials at their defaults. The cache directory is a TempDir apart from
// the served root, so whatever lands in it cannot turn up as a key.
GatewaySettings settings_in(const test::TempDir& cache) {
  GatewaySettings s;
  s.bucket = "b";
  s.cache_dir = cache.path();
  return s;
}

// Sets access and modification time to the same whole second, so a test can pin the file time
// exactly. A failing ASSERT leaves only this helper, and the calling test runs on.
void set_mtime(const std::string& path, time_t t) {
  struct utimbuf u{t, t};
  ASSERT_EQ(::utime(path.c_str(), &u), 0);
}

TEST(S3Gateway, KeysTheRootDirectly) {
  test::TempDir root, cache;
  for (const char* f : {"trades.parquet.qv7", "trades.parquet.qv7.schema.json", "notes.txt", "a.csv", "a.csv.qv7",
                        ".hidden", "x.schema.json", "y.schema.json.qv7", "ctl\x01name", ".dot.qv7"})
    test::spit(root / f, "x");
  fs::create_directory(root / "d.qv7");
  fs::create_symlink(root / "notes.txt", root / "link.txt");
  fs::create_symlink(root / "missing", root / "dangling");
  S3Gateway gw(root.path(), settings_in(cache));
  using V = std::vector<std::string>;
  // A trailing .qv7 is cut off to form the key, so a.csv and a.csv.qv7 share one entry. Dot files,
  // names with a control character, directories, dangling links and plain .schema.json files are
  // left out. A link to a regular file counts, and y.schema.json.qv7 stays because its full name
  // does not end like a sidecar's.
  EXPECT_EQ(gw.list_keys(), (V{"a.csv", "link.txt", "notes.txt", "trades.parquet", "y.schema.json"}));
  EXPECT_EQ(gw.list_keys("t"), (V{"trades.parquet"}));
  // Prefixes are matched with case, so T does not find trades.parquet.
  EXPECT_EQ(gw.list_keys("T"), V{});
  // A root that does not exist acts as an empty one: neither the constructor nor the calls throw.
  S3Gateway none((root / "nowhere"), settings_in(cache));
  EXPECT_EQ(none.list_keys(), V{});
  EXPECT_FALSE(none.stat("notes.txt"));
}

TEST(S3Gateway, KeysMustComeInPairs) {
  test::TempDir root, cache;
  GatewaySettings s = settings_in(cache);
  // One key alone makes the constructor throw, so a gateway with half a pair cannot come into
  // being.
  s.access_key = "AK";
  EXPECT_THROW(
      {
        try {
          S3Gateway gw(root.path(), s);
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "access_key and secret_key must be set together");
          // Rethrown after the text check so that EXPECT_THROW can still check the type.
          throw;
        }
      },
      ValueError);
  s.access_key = "";
  s.secret_key = "";
  EXPECT_FALSE(S3Gateway(root.path(), s).verifier);
  s.access_key = "AK";
  s.secret_key = "SK";
  EXPECT_TRUE(S3Gateway(root.path(), s).verifier);
}

TEST(S3Gateway, StatMemoFollowsTheModificationTime) {
  test::TempDir root, cache;
  test::spit(root / "notes.txt", "hello\n");
  set_mtime(root / "notes.txt", 1000);
  S3Gateway gw(root.path(), settings_in(cache));
  auto f = gw.stat("notes.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size, 6u);
  EXPECT_EQ(f->etag, "b1946ac92492d2347c6235b4d2611184");
  EXPECT_EQ(f->mtime_ns, int64_t(1000) * 1000000000);
  // Same time, other bytes: the memo answers.
  test::spit(root / "notes.txt", "changed!\n");
  // Rewriting the file moved its time to the present, so it has to be put back to 1000 for the
  // memo to apply.
  set_mtime(root / "notes.txt", 1000);
  EXPECT_EQ(gw.stat("notes.txt")->etag, f->etag);
  // A different time makes the memo stale, and the size is now that of the new text, 8 characters
  // and a newline.
  set_mtime(root / "notes.txt", 2000);
  EXPECT_EQ(gw.stat("notes.txt")->size, 9u);
  EXPECT_FALSE(gw.stat("absent"));
  // The new facts replace the old ones of the same key: the sum is 9, not 6 + 9 = 15.
  EXPECT_EQ(gw.stats_answer()["materialized_known_bytes"], 9);
  fs::remove(root / "notes.txt");
  EXPECT_FALSE(gw.stat("notes.txt"));
  EXPECT_EQ(gw.stats_answer()["materialized_known_bytes"], 9);  // the memo keeps what it learnt
}

TEST(S3Gateway, ReadersAndTheirColumnNames) {
  test::TempDir root, cache;
  const std::string table = s3test::trades_csv(s3test::trades(50, 1));
  s3test::make_container(root.path(), "side.qv7", table);
  s3test::write_sidecar(root / "side.qv7", {"id", "name", "price", "city"});
  s3test::make_container(root.path(), "own.qv7", "id,name\n1,a\n2,b\n");
  s3test::make_container(root.path(), "nohdr.qv7", table);
  // This sidecar does not say that the header is false, so its column list is passed over and the
  // first row of the table is taken as the header. Row ids start at 0, hence the name "0" expected
  // below.
  test::spit(root / "nohdr.qv7.schema.json", "{\"columns\": [{\"name\": \"q\"}]}");
  test::spit(root / "plain.txt", "x");
  test::spit(root / "logs.qv7", "");  // not a queryable container
  {
    CompressOptions o;
    o.quiet = true;
    test::spit(root / "log.src", "a b c\nd e f\n");
    // This container is well formed but not made for queries, which must come back as an empty
    // reader and not as an exception.
    compress("log", root / "log.src", root / "log.qv7", o);
  }
  S3Gateway gw(root.path(), settings_in(cache));
  using V = std::vector<std::string>;
  auto [r1, n1] = gw._reader_for("side");
  ASSERT_TRUE(r1);
  EXPECT_EQ(n1, (V{"id", "name", "price", "city"}));
  auto [r2, n2] = gw._reader_for("own");
  ASSERT_TRUE(r2);
  EXPECT_EQ(n2, (V{"id", "name"}));
  auto [r3, n3] = gw._reader_for("nohdr");  // a sidecar without "header": false
  ASSERT_TRUE(r3);
  EXPECT_EQ(n3->at(0), "0");
  EXPECT_FALSE(gw._reader_for("plain.txt").first);
  EXPECT_FALSE(gw._reader_for("log").first);
  EXPECT_FALSE(gw._reader_for("logs").first);  // too short to be a container
  // Twelve bytes are enough to be taken for a container but not to open it, so this throws, where
  // the empty logs.qv7 merely gives no reader.
  test::spit(root / "cut.qv7", test::slurp(root / "own.qv7").substr(0, 12));
  EXPECT_THROW(gw._reader_for("cut"), Error);  // a damaged stream set is an error
  // The memo hands out the same reader until the container changes.
  EXPECT_EQ(gw._reader_for("side").first, r1);
  // Only the time changes here while the bytes stay the same, so the memo goes by modification
  // time and not by content.
  set_mtime(root / "side.qv7", 12345);
  EXPECT_NE(gw._reader_for("side").first, r1);
  test::spit(root / "bad.qv7", "x");
  // The copy makes bad.qv7 a readable container, so the three failures that follow come from its
  // sidecar.
  fs::copy_file(root / "own.qv7", root / "bad.qv7", fs::copy_options::overwrite_existing);
  // With a false header the column names count, and an entry without "name" is refused. The next
  // sidecar is valid JSON but no object, and the last one is not JSON at all.
  test::spit(root / "bad.qv7.schema.json", "{\"header\": false, \"columns\": [{\"nom\": 1}]}");
  EXPECT_THROW(gw._reader_for("bad"), ValueError);
  test::spit(root / "bad.qv7.schema.json", "[1]");
  EXPECT_THROW(gw._reader_for("bad"), ValueError);
  test::spit(root / "bad.qv7.schema.json", "{");
  EXPECT_THROW(gw._reader_for("bad"), Error);
}

// The listing's lines without the per-object ones' time, which follows the
// files.
TEST(S3Gateway, ListingDocument) {
  test::TempDir root, cache;
  test::spit(root / "a&b<c>.txt", "12345");
  test::spit(root / "q\"'.txt", "");
  test::spit(root / "z.txt", "zz");
  set_mtime(root / "a&b<c>.txt", 0);
  set_mtime(root / "q\"'.txt", 1);
  // 365 days of 86400 seconds are 31536000, and as 1970 was no leap year this is the first instant
  // of 1971.
  set_mtime(root / "z.txt", 86400 * 365);
  S3Gateway gw(root.path(), settings_in(cache));
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n<Name>b</Name>\n";
  // In keys the ampersand and angle brackets are escaped while both kinds of quote stay as they
  // are. The quotes around an ETag are written as entities.
  EXPECT_EQ(gw._list_objects_xml("", 1000),
            head +
                "<Prefix></Prefix>\n<KeyCount>3</KeyCount>\n<MaxKeys>1000</MaxKeys>\n<IsTruncated>false</IsTruncated>\n"
                "<Contents><Key>a&amp;b&lt;c&gt;.txt</Key><LastModified>1970-01-01T00:00:00.000Z</LastModified><ETag>&quot;"
                "827ccb0eea8a706c4c34a16891f84e7b&quot;</ETag><Size>5</Size><StorageClass>STANDARD</StorageClass></Contents>\n"
                "<Contents><Key>q\"'.txt</Key><LastModified>1970-01-01T00:00:01.000Z</LastModified><ETag>&quot;"
                "d41d8cd98f00b204e9800998ecf8427e&quot;</ETag><Size>0</Size><StorageClass>STANDARD</StorageClass></Contents>\n"
                "<Contents><Key>z.txt</Key><LastModified>1971-01-01T00:00:00.000Z</LastModified><ETag>&quot;"
                "25ed1bcb423b0b7200f485fc5ff71c8e&quot;</ETag><Size>2</Size><StorageClass>STANDARD</StorageClass></Contents>\n"
                "</ListBucketResult>");
  EXPECT_EQ(gw._list_objects_xml("nothing", 1000),
            head + "<Prefix>nothing</Prefix>\n<KeyCount>0</KeyCount>\n<MaxKeys>1000</MaxKeys>\n"
                   "<IsTruncated>false</IsTruncated>\n</ListBucketResult>");
  // A limit of 0 returns no key although one matches the prefix. It reports truncation without a
  // continuation token, so there is nothing to page on with.
  EXPECT_EQ(gw._list_objects_xml("a&", 0),
            head + "<Prefix>a&amp;</Prefix>\n<KeyCount>0</KeyCount>\n<MaxKeys>0</MaxKeys>\n"
                   "<IsTruncated>true</IsTruncated>\n</ListBucketResult>");
}

TEST(S3Gateway, ListingPagesResume) {
  test::TempDir root, cache;
  std::vector<std::string> all;
  for (int i = 0; i < 7; ++i) {
    // With three keys to a page, the key ending outside ASCII opens the second page.
    std::string k = "k" + std::to_string(i) + (i == 3 ? "\xc3\xa9" : "");
    test::spit(root / k, k);
    all.push_back(k);
  }
  S3Gateway gw(root.path(), settings_in(cache));
  auto keys_of = [](const std::string& doc) {
    std::vector<std::string> out;
    // Five is the length of the opening tag. The text is returned as it stands in the document,
    // entities included, which is enough for these plain keys.
    for (size_t p = doc.find("<Key>"); p != std::string::npos; p = doc.find("<Key>", p + 1))
      out.push_back(doc.substr(p + 5, doc.find("</Key>", p) - p - 5));
    return out;
  };
  auto tag = [](const std::string& doc, const std::string& t) -> std::optional<std::string> {
    size_t p = doc.find("<" + t + ">");
    if (p == std::string::npos) return std::nullopt;
    // Skips the name and its two angle brackets: 10 + 2 = 12 characters for StartAfter.
    p += t.size() + 2;
    return doc.substr(p, doc.find("</" + t + ">", p) - p);
  };
  std::vector<std::string> seen;
  S3Gateway::ListPosition pos;
  // Seven keys at three a page take three rounds, 3 + 3 + 1. The bound of 10 stops the loop should
  // the tokens not run out.
  for (int page = 0; page < 10; ++page) {
    const std::string doc = gw._list_objects_xml("", 3, pos);
    for (auto& k : keys_of(doc)) seen.push_back(k);
    auto next = tag(doc, "NextContinuationToken");
    // A page must carry a token exactly when it says it is truncated.
    EXPECT_EQ(tag(doc, "IsTruncated") == std::string("true"), next.has_value());
    if (!next) break;
    pos.continuation_token = *next;
  }
  EXPECT_EQ(seen, all);
  // Drops the token left over from the loop so that start_after is tested alone.
  pos = {};
  // The position is exclusive: k4 itself is not listed again.
  pos.start_after = "k4";
  EXPECT_EQ(keys_of(gw._list_objects_xml("", 1000, pos)), (std::vector<std::string>{"k5", "k6"}));
  EXPECT_EQ(tag(gw._list_objects_xml("", 1000, pos), "StartAfter"), "k4");
  // A malformed token is refused even with a usable start_after beside it.
  pos.continuation_token = "not a token";
  EXPECT_THROW(gw._list_objects_xml("", 1000, pos), ValueError);
}

}  // namespace
}  // namespace qv7::s3_portal
