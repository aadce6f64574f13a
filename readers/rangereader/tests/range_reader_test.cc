// The range reader: directory walk, bounded block reads, resolution and
// scans with their file-level byte counts.
#include "qv7/reader/range_reader.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "qv7/container/constants.h"
#include "test_util.h"

namespace qv7::reader {
namespace {

using test::make_container;
using test::TempDir;

// Seven bits go into each byte, lowest first, with the top bit set while more follow: 300 gives
// 0xAC 0x02, and 0 gives a single zero byte.
std::string varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s += char((v & 0x7F) | 0x80);
    v >>= 7;
  }
  return s + char(v);
}

// One stored directory entry.
std::string entry(const std::string& name, const std::string& payload, uint64_t declared = UINT64_MAX) {
  // UINT64_MAX stands for the payload's real size. Another value writes a length that disagrees
  // with the bytes that follow, which is how the damaged files are made.
  return varint(name.size()) + name + char(B_STORED) + varint(declared == UINT64_MAX ? payload.size() : declared) +
         payload;
}

// The entry count is taken from the list and nothing is checked, so callers can build directories
// that are incomplete, repeated or wrong.
std::string container(const std::vector<std::string>& entries, char codec = 7) {
  std::string s = std::string(MAGIC) + codec + varint(entries.size());
  for (const auto& e : entries) s += e;
  return s;
}

// An exception of another type passes through and fails the test. A call that throws nothing
// yields a text that differs from every message expected here.
template <typename E, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

struct Fixture {
  TempDir d;
  std::string path;
  StreamMap s;  // the decoded streams of a real container
  Fixture() {
    // The header line is stored as a row too, so a full scan of this table gives 5 rows, not 4.
    path = make_container(d.path(), "t", "a,b,c3\n1,x,10\n2,y,20\n3,z,30\n4,w,40\n", "qcolumnar", 2);
    s = QV7Reader(path).streams();
  }
  std::string write(const std::string& name, const std::string& bytes) {
    test::spit(d / name, bytes);
    return d / name;
  }
};

TEST(RangeReader, OpeningRefusalsAndTruncation) {
  Fixture f;
  const std::string meta = entry("meta", f.s.at("meta"));
  struct Case {
    const char* name;
    std::string bytes;
    std::string kind;  // error kind name
    std::string words; // message or its tail
  } cases[] = {
      {"empty", "", "NotQueryable", " is not an QV-7 file"},
      {"short", "QV", "NotQueryable", " is not an QV-7 file"},
      {"framed", "QV7\x03\x07", "NotQueryable", " is not an QV-7 file"},
      {"codec4", container({}, 4), "NotQueryable", " is not a queryable (qcolumnar/qjson) file"},
      {"codec11", container({}, 11), "NotQueryable", " is not a queryable (qcolumnar/qjson) file"},
      {"codec12", container({}, 12), "NotQueryable", " is not a queryable (qcolumnar/qjson) file"},
      {"raw", container({}, char(255)), "NotQueryable", " is not a queryable (qcolumnar/qjson) file"},
      {"magic-only", std::string(MAGIC), "IndexError", ""},
      {"no-count", std::string(MAGIC) + '\x07', "EOFError", "truncated varint"},
      {"no-streams", container({}), "KeyError", "'meta'"},
      {"no-index", container({meta}), "KeyError", "'index'"},
      {"no-backend", std::string(MAGIC) + "\x07\x01\x04meta", "IndexError", ""},
      {"short-body", container({entry("meta", "ab", 50)}), "QV7Error", "stream body out of range"},
      {"bad-name", container({entry("\xff", "")}), "UnicodeDecodeError", ""},
  };
  for (const auto& c : cases) {
    const std::string p = f.write(c.name, c.bytes);
    try {
      RangeReader r(p);
      ADD_FAILURE() << c.name << " opened";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.kind()), c.kind) << c.name << ": " << e.what();
      const std::string w = e.what();
      // Refusals are compared whole, starting with the quoted path. For the other kinds the words
      // need only be the tail of the message, so empty words check the kind alone.
      if (c.kind == "NotQueryable") {
        EXPECT_EQ(w, repr_str(p) + c.words) << c.name;
      } else {
        // The min keeps the start from going below zero when the message is shorter than the
        // expected tail; the comparison then fails in the normal way.
        EXPECT_EQ(w.substr(w.size() - std::min(w.size(), c.words.size())), c.words) << c.name;
      }
    }
  }
  EXPECT_THROW(RangeReader(f.d / "missing"), IOError);
}

TEST(RangeReader, DirectoryWalk) {
  Fixture f;
  const std::string meta = entry("meta", f.s.at("meta")), index = entry("index", f.s.at("index"));
  const std::string& blocks = f.s.at("blocks");
  {
    // "bloom" after "blocks", trailer-less; the offset is where the payload
    // starts.
    const std::string bytes = container({meta, index, entry("blocks", blocks), entry("bloom", "")});
    RangeReader r(f.write("order", bytes));
    EXPECT_EQ(r.streams().find("blocks"), nullptr);
    EXPECT_NE(r.streams().find("bloom"), nullptr);
    ASSERT_TRUE(r.blocks_off());
    // These are the bytes before the blocks payload, rebuilt by hand: the count of 4 includes
    // "bloom", and the blocks entry stops after its length. Their number is therefore the
    // payload's offset.
    const std::string head = std::string(MAGIC) + '\x07' + varint(4) + meta + index + varint(6) + "blocks" +
                             char(B_STORED) + varint(blocks.size());
    EXPECT_EQ(*r.blocks_off(), head.size());
    EXPECT_EQ(r.blocks_len(), blocks.size());
    // Header bytes are all those outside the blocks payload, so the "bloom" entry behind it counts
    // as well.
    EXPECT_EQ(r.header_bytes(), int64_t(bytes.size() - blocks.size()));
    EXPECT_EQ(r._read_block(0, 0), "");
    const int64_t L = int64_t(blocks.size());
    // A range may end exactly at L. One byte more ends at L + 1 and is refused, and the message
    // shows the end as start plus length, hence [-1,9) for start -1 and length 10.
    EXPECT_EQ(r._read_block(L - 4, 4), blocks.substr(blocks.size() - 4));
    EXPECT_EQ(error_of<ValueError>([&] { r._read_block(L - 4, 5); }),
              "block range [" + std::to_string(L - 4) + "," + std::to_string(L + 1) +
                  ") outside blocks region (len " + std::to_string(L) + ")");
    EXPECT_EQ(error_of<ValueError>([&] { r._read_block(-1, 10); }),
              "block range [-1,9) outside blocks region (len " + std::to_string(L) + ")");
    // A negative length puts the end before the start, 10 - 5 = 5, and is refused as a range of
    // its own kind of error text, not read as empty.
    EXPECT_EQ(error_of<ValueError>([&] { r._read_block(10, -5); }),
              "block range [10,5) outside blocks region (len " + std::to_string(L) + ")");
    EXPECT_EQ(r.column_names(), (std::vector<std::string>{"a", "b", "c3"}));
    EXPECT_FALSE(r.fields());
  }
  {
    // A missing "blocks" entry does not stop the file from opening: the whole file then counts as
    // header, and the scan is what fails.
    RangeReader r(f.write("noblocks", container({meta, index})));
    EXPECT_FALSE(r.blocks_off());
    EXPECT_EQ(r.blocks_len(), 0u);
    EXPECT_EQ(r.header_bytes(), int64_t(r.file_size));
    EXPECT_THROW(r.scan(), ValueError);
  }
  {
    // A payload declared longer than the file opens, with negative header
    // bytes; the blocks the index names are all there.
    RangeReader r(f.write("long", container({meta, index, entry("blocks", blocks, blocks.size() + 1000)})));
    // The declared length is subtracted from the real file size, leaving the bytes around the
    // payload minus 1000. The result is negative as long as those bytes number fewer than 1000.
    EXPECT_LT(r.header_bytes(), 0);
    EXPECT_EQ(r.scan().rows.size(), 5u);
  }
  {
    // Later entries of one name win, for "blocks" too.
    const std::string bytes = container({entry("meta", "junk"), entry("blocks", "xxxx"), meta, index,
                                         entry("blocks", blocks)});
    // The first "blocks" payload is 4 bytes long, so the length tells which entry is in force, and
    // the full scan shows that the junk "meta" was replaced too.
    RangeReader r(f.write("dups", bytes));
    EXPECT_EQ(r.blocks_len(), blocks.size());
    EXPECT_EQ(r.scan().rows.size(), 5u);
    EXPECT_EQ(r.streams().begin()->first, "meta");
  }
}

TEST(RangeReader, ReadUvarint) {
  TempDir d;
  // An absent value marks a case that must throw, since any returned number differs from it.
  // Explicit lengths keep the zero bytes that a plain literal would lose. Nine 0xff bytes carry 63
  // bits, so a tenth byte of 1 fills bit 63, while 2 would need bit 64. Surplus 0x80 bytes add
  // nothing and are accepted.
  struct Case {
    std::string bytes;
    std::optional<uint64_t> value;
    std::string kind;
  } cases[] = {
      {"\xac\x02", 300, ""},
      {std::string("\x80\x00", 2), 0, ""},
      {std::string(11, '\x80') + std::string(1, '\0'), 0, ""},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", UINT64_MAX, ""},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", std::nullopt, "ValueError"},
      {"\x80\x80", std::nullopt, "EOFError"},
      {"", std::nullopt, "EOFError"},
  };
  for (const auto& c : cases) {
    test::spit(d / "v", c.bytes);
    std::FILE* fp = std::fopen((d / "v").c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    try {
      EXPECT_EQ(_read_uvarint(fp), c.value) << repr_bytes(c.bytes);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << repr_bytes(c.bytes);
    }
    std::fclose(fp);
  }
}

TEST(RangeReader, ResolveAndColtype) {
  Fixture f;
  RangeReader r(f.path);
  // Integers, also as text, pass through without a range check, so 5 is fine for three columns. A
  // real name goes before the positional form: "c3" is the third column, index 2, not index 3. The
  // positional form ignores case and leading zeros.
  struct Case {
    ColumnRef ref;
    int64_t want;
  } cases[] = {{5, 5},     {"-1", -1}, {"007", 7}, {"b", 1}, {"c3", 2},
               {"C1", 1}, {"c00", 0}, {-3, -3}};
  for (const auto& c : cases) EXPECT_EQ(r.resolve(c.ref), c.want) << c.ref.quoted();
  // Text that is neither an integer nor a name usually gives KeyError, but this malformed number
  // gives ValueError.
  EXPECT_THROW(r.resolve("--1"), ValueError);
  for (const char* bad : {"c5", "c", "c-1", "x"})
    EXPECT_EQ(error_of<KeyError>([&] { r.resolve(bad); }), repr_str(std::string("unknown column/field '") + bad + "'"));
  // Negative indexes count from the end, so with three columns -3 to 2 are valid and -4 and 3 are
  // not.
  EXPECT_EQ(r.coltype(-1), T_INT);
  EXPECT_EQ(r.coltype("b"), T_TEXT);
  EXPECT_EQ(r.coltype(0), T_INT);
  EXPECT_THROW(r.coltype(3), IndexError);
  EXPECT_THROW(r.coltype(-4), IndexError);

  TempDir d;
  RangeReader dup(make_container(d.path(), "dup", "2024,x,x\n1,a,b\n"));
  // Of two columns with one name the first wins. A column named "2024" cannot be reached by that
  // name, because the text is taken as an integer first.
  EXPECT_EQ(dup.resolve("x"), 1);
  EXPECT_EQ(dup.resolve("2024"), 2024);
  RangeReader empty(test::columnar_without_groups(d.path()));
  // Names come from row group 0, so without groups there are none, yet the positional form still
  // works within the table's width.
  EXPECT_FALSE(empty.column_names());
  EXPECT_THROW(empty.resolve("a"), KeyError);
  EXPECT_EQ(empty.resolve("c1"), 1);
  EXPECT_THROW(empty.resolve("c2"), KeyError);
}

// Both ends are included: "2" to "3" on column a matches two rows.
PredSpec range(const std::string& lo, const std::string& hi) { return {PredValue::text(lo), PredValue::text(hi)}; }

TEST(RangeReader, ScanCountsFileBytes) {
  Fixture f;
  RangeReader r(f.path);
  auto all = r.scan();
  ASSERT_EQ(all.rows.size(), 5u);
  EXPECT_EQ(all.rows[0], (Row{"a", "b", "c3"}));
  EXPECT_EQ(all.stats.block_bytes_read, all.stats.bytes_read);
  EXPECT_EQ(all.stats.block_bytes_read, r.blocks_len());
  // Bytes read from the file are the header bytes plus the blocks read. With every block read that
  // is the whole file; when no block is needed it is the file less the blocks payload.
  EXPECT_EQ(all.stats.file_bytes_read, int64_t(r.file_size));
  std::vector<std::string> keys;
  // The object needs a name of its own: items() refers to it, and a temporary would be gone before
  // the loop runs.
  const Json js = all.stats.to_json();
  for (const auto& [k, v] : js.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"groups_scanned", "total_groups", "groups_skipped", "blocks_read",
                                            "bytes_read", "total_block_bytes", "matched", "file_size",
                                            "file_bytes_read", "block_bytes_read"}));

  // The largest c3 value is 40, so the index alone rules out each group and no block is read.
  RefPredicates none{{"c3", range("100", "200")}};
  auto miss = r.scan(&none);
  EXPECT_TRUE(miss.rows.empty());
  EXPECT_EQ(miss.stats.blocks_read, 0u);
  EXPECT_EQ(miss.stats.block_bytes_read, 0u);
  EXPECT_EQ(miss.stats.total_block_bytes, r.blocks_len());
  EXPECT_EQ(miss.stats.file_bytes_read, int64_t(r.file_size - r.blocks_len()));

  // An empty selection differs from an absent one. Without predicates it gives no rows; with them
  // it gives one row without cells for each match.
  EXPECT_TRUE(r.scan(nullptr, std::vector<ColumnRef>{}).rows.empty());
  RefPredicates some{{"a", range("2", "3")}};
  EXPECT_EQ(r.scan(&some, std::vector<ColumnRef>{}).rows, (std::vector<Row>{{}, {}}));

  // The later of two keys naming one column wins.
  RefPredicates twice{{1, {PredValue::text("="), PredValue::text("x")}},
                      {"C1", {PredValue::text("="), PredValue::text("z")}}};
  // Had the earlier key won, b = "x" would have matched the row with a = 1 instead.
  EXPECT_EQ(r.scan(&twice, std::vector<ColumnRef>{"a"}).rows, (std::vector<Row>{{"3"}}));

  // Selected and filtered columns outside the table never read a block.
  RefPredicates neg{{-1, range("0", "9")}};
  EXPECT_THROW(r.scan(&neg), IndexError);
  EXPECT_THROW(r.scan(nullptr, std::vector<ColumnRef>{3}), IndexError);

  // After close: integers still resolve, names (read from row group 0) and
  // scans that need a block fail; a scan that needs none still answers.
  r.close();
  EXPECT_EQ(r.resolve(1), 1);
  EXPECT_EQ(r.resolve("-2"), -2);
  EXPECT_THROW(r.resolve("b"), ValueError);
  EXPECT_THROW(r.resolve("C1"), ValueError);
  EXPECT_THROW(r.scan(), ValueError);
  // The column is given as an integer because a name could not be resolved after close.
  RefPredicates none_i{{2, range("100", "200")}};
  EXPECT_TRUE(r.scan(&none_i).rows.empty());
  // Closing twice is allowed.
  r.close();
}

TEST(RangeReader, ShortFileIsAnErrorNotFewerRows) {
  TempDir d;
  const std::string p = make_container(d.path(), "t", test::random_table(400, 3), "qcolumnar", 50);
  RangeReader whole(p);
  // The payload's absolute end is worked out from the intact file, so the cut lands in the blocks
  // and not in the directory.
  const uint64_t blocks_end = *whole.blocks_off() + whole.blocks_len();
  const std::string cut = d / "cut.qv7";
  std::string bytes = test::slurp(p);
  // Keep the directory, cut the last row group's blocks short.
  test::spit(cut, bytes.substr(0, size_t(blocks_end - 10)));
  RangeReader r(cut);
  RefPredicates low{{"id", range("0", "10")}};
  EXPECT_EQ(r.scan(&low).rows.size(), 11u);  // the blocks it needs are whole
  // The full scan reaches the cut block and must throw, not return the rows gathered so far.
  EXPECT_THROW(r.scan(), QV7Error);
}

}  // namespace
}  // namespace qv7::reader
