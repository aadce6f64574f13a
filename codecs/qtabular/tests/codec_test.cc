/*
 * Checks the table codec from end to end and in its parts. Texts are written to scratch files,
 * encoded by the whole-file or the streaming encoder, and decoded from the resulting streams,
 * which must give back the same bytes. Other tests pin down the exact bytes of the meta record,
 * row modes and zone maps, or feed hand-made and damaged streams to the parsers and the decoder to
 * check the kind and text of the errors. The table list and the encode helper are shared by
 * several of the round-trip tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "qv7/core/varint.h"
#include "qv7/qtabular/queryable_columnar.h"
#include "test_util.h"

using namespace qv7::qtabular;
using qv7::EncodeResult;
using qv7::StreamMap;

namespace {

std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes into
  // the digit table.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Tables that exercise the row model; every one must rebuild byte for byte.
struct Table {
  const char* name;
  std::string text;
};

std::string many_columns() {
  std::string s;
  for (int r = 0; r < 20; ++r) {
    for (int c = 0; c < 60; ++c) s += (c ? "," : "") + std::to_string(r * c);
    s += "\n";
  }
  return s;
}

// The last column holds a 22-digit integer at rows 7, 57, 107 and so on, so an integer column
// mixes values that fit int64 with values that do not.
std::string long_table(size_t rows) {
  std::string s = "id,name,score,big\n";
  for (size_t i = 0; i < rows; ++i)
    s += std::to_string(i) + ",name" + std::to_string(i * 31 % 97) + "," + std::to_string(i % 13) + ".5," +
         (i % 50 == 7 ? "1234567890123456789012" : std::to_string(i * 1000003)) + "\n";
  return s;
}

const std::vector<Table>& tables() {
  // Built once, on the first call, because the long table and the sample file are costly to make
  // again for every test.
  static const std::vector<Table> t = {
      {"empty", ""},
      {"newline only", "\n"},
      {"two newlines", "\n\n"},
      {"header only", "a,b,c\n"},
      {"no final newline", "a,b\n1,2\n3,4"},
      {"crlf", "a,b\r\n1,2\r\n3,4\r\n"},
      {"quoted delimiters and breaks", "id,text\n1,\"x,y\"\n2,\"a\rb\"\n3,\"q\"\"q\"\n4,\"\"\n"},
      {"ragged", "a,b,c\n1,2,3\n4,5\n6,7,8,9\n\n10,11,12\n"},
      {"wide ints", "id,v\n1,1234567890123456789012\n2,-9999999999999999999999\n3,9223372036854775807\n"},
      {"special decimals", "x\n-0.0\n0.0\nnan\ninf\n-inf\n1e400\n2.5\n"},
      {"latin1 bytes", "k,v\n\xe9t\xe9,\xff\x80\n\x00,\x85\n"},
      {"one column", "a\nb\n\nc\n"},
      {"many columns", many_columns()},
      {"tie of field counts", "a,b,c\nd,e\nf,g,h\ni,j\n"},
      {"one structured row", "1.5,name,7\n"},
      {"long", long_table(400)},
      {"sample csv", qtab_test::data_file("covid_reference_head.csv")},
  };
  return t;
}

// The text goes through a file because both encoders take a path. Each call writes under the same
// name, "in". The streaming encoder takes no line limit, so the whole-file call passes nullopt in
// that place to reach the row-group size.
EncodeResult encode_text(const qtab_test::Scratch& dir, const QueryableColumnar& c, const std::string& text,
                         bool streaming, std::optional<int64_t> rg = std::nullopt) {
  std::string p = dir.put("in", text);
  return streaming ? c.encode_streaming_const(p, rg) : c.encode(p, std::nullopt, rg);
}

}  // namespace

TEST(Codec, EveryTableRoundTripsInEveryMode) {
  qtab_test::Scratch dir;
  const QueryableColumnar fresh;  // decodes what any configuration wrote
  struct Mode {
    bool streaming, quoted, bloom;
    const char* backend;
  };
  // Together these cover both encoders, both block backends, both splits
  // and bloom filters on and off (xz blocks are the slow part).
  const Mode modes[] = {{false, false, false, "auto"}, {true, true, false, "zstd"}, {false, true, true, "zstd"},
                        {true, false, false, "auto"}};
  for (const auto& t : tables()) {
    for (const Mode& m : modes) {
      // With 64 rows to a group the "long" table, 401 lines with its header, spreads over seven
      // groups, while the short tables fit in one.
      QueryableColumnar c(",", 64, m.bloom, m.backend, m.quoted);
      EncodeResult r = encode_text(dir, c, t.text, m.streaming);
      EXPECT_EQ(fresh.decode_streams(r.streams), t.text)
          << t.name << " quoted=" << m.quoted << " " << m.backend << " bloom=" << m.bloom << " stream=" << m.streaming;
      // The streaming encoder does not hand back the original text, so there is nothing to compare
      // in that mode.
      if (!m.streaming) {
        EXPECT_EQ(r.original, t.text) << t.name;
      }
    }
  }
}

TEST(Codec, TabSeparatedSampleRoundTrips) {
  qtab_test::Scratch dir;
  std::string tsv = qtab_test::data_file("unemployment_head.tsv");
  // At 50 rows to a group the 201 structured rows leave a last group of a single row.
  QueryableColumnar c("\t", 50);
  for (bool streaming : {false, true}) {
    EncodeResult r = encode_text(dir, c, tsv, streaming);
    EXPECT_EQ(r.stats["structured"], 201);  // the header line is row 0
    EXPECT_EQ(QueryableColumnar().decode_streams(r.streams), tsv);
  }
}

TEST(Codec, StreamingWritesTheWholeFileEncodersStreams) {
  qtab_test::Scratch dir;
  for (const auto& t : tables()) {
    // The sizes run from one group per row up to 16384, the default, where a short table is a
    // single group.
    for (int64_t rg : {int64_t{1}, int64_t{3}, int64_t{50}, int64_t{16384}}) {
      if (rg < 50 && t.text.size() > 300) continue;  // many blocks: slow, and no new case
      QueryableColumnar c(",", rg, false, "zstd");
      EncodeResult whole = encode_text(dir, c, t.text, false);
      EncodeResult stream = encode_text(dir, c, t.text, true);
      // Compares the streams byte for byte and not just their decoded text, so both encoders must
      // choose the same types, groups and blocks.
      EXPECT_EQ(whole.streams, stream.streams) << t.name << " rg=" << rg;
      EXPECT_EQ(stream.stats["streaming"], true);
      EXPECT_TRUE(stream.original.empty());
    }
  }
}

TEST(Codec, MetaRecordsAndStatsOfSmallInputs) {
  qtab_test::Scratch dir;
  struct Case {
    std::string text;
    std::string meta;
    uint64_t rows, structured, columns;
  };
  // The first record reads: 2 lines, final line feed present, delimiter of 1 byte "," (2C), 2
  // columns, group size 80 80 01 (a varint for 16384), 2 structured rows, 1 group, then one type
  // byte per column. In the "a,b" case the header does not stop the columns from being integers,
  // since typing skips the first of several cells.
  const Case cases[] = {
      {"1,2\n3,4\n", "02 01 01 2C 02 80 80 01 02 01 01 01", 2, 2, 2},
      {"a,b\n1,2\n", "02 01 01 2C 02 80 80 01 02 01 01 01", 2, 2, 2},
      // The one empty cell of an empty file is text, for both encoders.
      {"", "01 00 01 2C 01 80 80 01 01 01 00", 1, 1, 1},
      {"\n", "01 01 01 2C 01 80 80 01 01 01 00", 1, 1, 1},
      // One row is typed from its own cells: integer, decimal, text.
      {"7,1.5,x\n", "01 01 01 2C 03 80 80 01 01 01 01 02 00", 1, 1, 3},
  };
  for (const auto& c : cases) {
    for (bool streaming : {false, true}) {
      EncodeResult r = encode_text(dir, QueryableColumnar(), c.text, streaming);
      EXPECT_EQ(hex(r.streams.at("meta")), c.meta) << hex(c.text) << " streaming=" << streaming;
      EXPECT_EQ(r.stats["rows"], c.rows);
      EXPECT_EQ(r.stats["structured"], c.structured);
      EXPECT_EQ(r.stats["columns"], c.columns);
    }
  }
  EncodeResult r = encode_text(dir, QueryableColumnar(",", std::nullopt, true), "a,b\n", false);
  std::vector<std::string> names;
  for (auto& [k, v] : r.streams) names.push_back(k);
  // The order is compared as well as the names. Even with bloom filters on, this one-line input
  // yields just these five streams.
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "row_modes", "verbatim", "index", "blocks"}));
  EXPECT_EQ(r.stats.dump(), R"({"rows":1,"structured":1,"verbatim":0,"columns":2,"row_groups":1,"row_group":16384,"bloom":true})");
}

TEST(Codec, RowGroupsAndLineLimits) {
  qtab_test::Scratch dir;
  QueryableColumnar c(",", 2);
  std::string p = dir.put("in", "a,b\n1,2\n3,4\nx\n5,6\n7,8\n");
  EncodeResult r = c.encode(p);
  Meta m = QueryableColumnar::_parse_meta(r.streams.at("meta"));
  // Five lines have two fields and "x" has one. Groups of two rows make 2 + 2 + 1, so three
  // groups, and the index holds 3 groups times 2 columns, six entries.
  EXPECT_EQ(m.n_struct, 5u);
  EXPECT_EQ(m.nrg, 3u);
  // One byte per line in file order: 1 for a structured row, 0 for the verbatim "x".
  EXPECT_EQ(hex(r.streams.at("row_modes")), "01 01 01 00 01 01");
  EXPECT_EQ(r.streams.at("verbatim"), "x");
  EXPECT_EQ(c._parse_index(r.streams.at("index"), m).size(), 6u);
  EXPECT_EQ(c.encode(p, std::nullopt, 3).stats["row_groups"], 2);
  // A group size of 0 falls back to the configured 2; a negative one is refused.
  EXPECT_EQ(c.encode(p, std::nullopt, 0).stats["row_group"], 2);
  EXPECT_THROW(c.encode(p, std::nullopt, -1), qv7::ValueError);
  EXPECT_THROW(c.encode_streaming_const(p, -5), qv7::ValueError);
  struct Limit {
    int64_t max_lines;
    std::string original;
  };
  // A negative limit drops lines from the end, as a slice would: of six lines -1 keeps five, -5
  // keeps one and -6 none. The final line feed stays, so keeping no lines gives "\n". A limit
  // beyond the end keeps everything.
  for (const Limit& l : {Limit{0, "\n"}, Limit{2, "a,b\n1,2\n"}, Limit{-5, "a,b\n"}, Limit{-6, "\n"}, Limit{-1, "a,b\n1,2\n3,4\nx\n5,6\n"},
                         Limit{99, "a,b\n1,2\n3,4\nx\n5,6\n7,8\n"}}) {
    EncodeResult e = c.encode(p, l.max_lines);
    EXPECT_EQ(e.original, l.original) << l.max_lines;
    EXPECT_EQ(QueryableColumnar().decode_streams(e.streams), l.original) << l.max_lines;
  }
  EXPECT_THROW(QueryableColumnar().encode_streaming_const(dir.put("x", "") + ".missing", std::nullopt), qv7::IOError);
}

TEST(ZoneMaps, BytesOfTheWriter) {
  struct Case {
    uint8_t type;
    std::vector<std::string_view> cells;
    std::string bytes;
  };
  // Integer bounds are zigzag varints: the range -7 to 12 becomes 13 and 24, so 0D 18. Cells
  // without a reading, such as "id", are passed over, and "007" counts as 7. Decimal bounds are
  // two little-endian doubles, and text columns write nothing. Without a readable value both
  // bounds are zero.
  const Case cases[] = {
      {T_INT, {"id", "3", "-7", "12"}, "0D 18"},
      {T_INT, {"007", "3", "5"}, "06 0E"},
      {T_INT, {"id"}, "00 00"},
      {T_DEC, {"x"}, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {T_DEC, {"1.5", "x", "-2"}, "00 00 00 00 00 00 00 C0 00 00 00 00 00 00 F8 3F"},
      {T_DEC, {"1", "nan"}, "00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 F0 3F"},
      {T_TEXT, {"a", "b"}, ""},
      // Values beyond int64 saturate the zone map.
      {T_INT, {"1", "1234567890123456789012"}, "02 FE FF FF FF FF FF FF FF FF 01"},
      {T_INT, {"-1234567890123456789012", "1"}, "FF FF FF FF FF FF FF FF FF 01 02"},
  };
  for (const auto& c : cases) {
    std::string idx;
    _encode_zonemap(c.type, c.cells, idx);
    EXPECT_EQ(hex(idx), c.bytes);
  }
  std::string idx;
  // Order matters with NaN: here it comes first and becomes the lower bound, while in the table
  // above the NaN after 1 leaves no trace.
  _encode_zonemap(T_DEC, {"nan", "1"}, idx);
  double lo;
  std::memcpy(&lo, idx.data(), 8);
  EXPECT_TRUE(std::isnan(lo));
}

TEST(Index, ParsesEntriesAndRefusesBadOnes) {
  QueryableColumnar c;
  Meta m;
  m.nrg = 2;
  m.ncols = 2;
  m.coltypes = {T_INT, T_TEXT};
  // Four entries, group by group: length 30 with zone -7 to 12, length 12 without a zone, length
  // 25 with zone 1 to 2, length 5. Offsets are not stored but summed from the lengths: 0, 30, 42,
  // 67.
  std::string idx("\x1e\x0d\x18\x0c\x19\x02\x04\x05", 8);
  // The second round adds a stray byte, which the parser must ignore.
  for (std::string extra : {"", "\x7f"}) {
    auto t = c._parse_index(idx + extra, m);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].off, 0u);
    EXPECT_EQ(t[0].clen, 30u);
    EXPECT_EQ(t[0].zmin_i, -7);
    EXPECT_EQ(t[0].zmax_i, 12);
    EXPECT_EQ(t[1].zone, BlockEntry::kNone);
    EXPECT_EQ(t[2].off, 42u);
    EXPECT_EQ(t[2].zmin_i, 1);
    EXPECT_EQ(t[3].off, 67u);
  }
  // A ten-byte zone value wider than 64 bits saturates instead of failing.
  Meta one;
  one.nrg = 1;
  one.ncols = 1;
  one.coltypes = {T_INT};
  // Zigzag keeps the sign in the lowest bit: the first wide value is odd and so saturates at the
  // negative end, the second is even and saturates at the positive end.
  std::string wide = std::string("\x05") + std::string(9, '\xff') + "\x03" + "\xfe" + std::string(8, '\xff') + "\x7f";
  auto t = c._parse_index(wide, one);
  EXPECT_EQ(t[0].zmin_i, INT64_MIN);
  EXPECT_EQ(t[0].zmax_i, INT64_MAX);
  struct Bad {
    Meta m;
    std::string index, message;
  };
  Meta huge = m;
  // 2^32 groups times 2^32 columns is 2^64, which wraps to 0 in 64 bits; a size check on the
  // wrapped product would let this grid through.
  huge.nrg = huge.ncols = uint64_t{1} << 32;
  huge.coltypes.assign(2, T_TEXT);
  Meta dec = one;
  dec.coltypes = {T_DEC};
  // Every entry needs at least one byte, so four blocks cannot fit in three bytes. The fourth case
  // has five bytes and passes that test, then fails inside its last varint. A decimal zone needs
  // 16 bytes and the third case gives 15.
  const Bad bad[] = {{m, "\x1e\x0d\x18", "qcolumnar index: block grid exceeds index size"},
                     {huge, idx, "qcolumnar index: block grid exceeds index size"},
                     {dec, std::string("\x05") + std::string(15, '\0'), "qcolumnar index: decimal zone map truncated"},
                     {m, "\x1e\x0d\x18\x0c\x80\x80\x80\x80", "truncated varint"},
                     {one, std::string(12, '\xff'), "varint too long"}};
  for (const auto& b : bad) {
    try {
      c._parse_index(b.index, b.m);
      ADD_FAILURE() << b.message;
    } catch (const qv7::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
  // Offsets saturate instead of wrapping.
  Meta three = one;
  three.nrg = 3;
  three.coltypes = {T_TEXT};
  // The second block starts at UINT64_MAX, and adding the same length again would wrap to
  // UINT64_MAX - 1 for the third.
  std::string big = qv7::core::encode_varint(UINT64_MAX) + qv7::core::encode_varint(UINT64_MAX) + "\x01";
  auto s = c._parse_index(big, three);
  EXPECT_EQ(s[2].off, UINT64_MAX);
  Meta none = m;
  // Without columns the grid is empty whatever the group count, so an empty index is valid and the
  // result must be empty.
  none.ncols = 0;
  none.nrg = UINT64_MAX;
  none.coltypes.clear();
  EXPECT_TRUE(c._parse_index("", none).empty());
}

TEST(Meta, ParsesAndRefusesTruncatedRecords) {
  // The record ends after the twelfth byte; "xyz" shows that bytes after it are ignored.
  Meta m = QueryableColumnar::_parse_meta(std::string("\x02\x01\x01,\x02\x80\x80\x01\x02\x01\x01\x01xyz", 15));
  EXPECT_EQ(m.nlines, 2u);
  EXPECT_EQ(m.trailing, 1u);
  EXPECT_EQ(m.delim, ",");
  EXPECT_EQ(m.rg, 16384u);
  EXPECT_EQ(m.coltypes, (std::vector<uint8_t>{1, 1}));
  struct Bad {
    std::string meta, message;
  };
  // Explicit lengths keep zero bytes that would end a plain literal. Nine FF bytes and 01 encode
  // UINT64_MAX, a count that would wrap if it were added to the read position, so these cases must
  // fail as truncated too. The fifth record promises three column types and holds two.
  const Bad bad[] = {
      {"", "truncated varint"},
      {std::string(1, '\0'), "qcolumnar meta truncated"},
      {std::string("\0\0\x05,", 4), "qcolumnar meta delimiter truncated"},
      {std::string("\0\0", 2) + std::string(9, '\xff') + "\x01", "qcolumnar meta delimiter truncated"},
      {std::string("\x01\x00\x01,\x03\x01\x01\x01\x01\x01", 10), "qcolumnar meta: column-type table truncated"},
      {std::string("\x01\x00\x01,", 4) + std::string(9, '\xff') + "\x01\x01\x01\x01", "qcolumnar meta: column-type table truncated"},
      {std::string("\x01\x00\x01,\x01\x01\x01", 7), "truncated varint"},
  };
  for (const auto& b : bad) {
    try {
      QueryableColumnar::_parse_meta(b.meta);
      ADD_FAILURE() << b.message;
    } catch (const qv7::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
}

TEST(Decoder, HandBuiltStreamsAndDamage) {
  auto blk = [](std::string content) { return _block_compress(content, 6, "zstd"); };
  // Blocks are stored by column, with cells joined by line feeds: these two hold columns "a", "1"
  // and "b", "2", which decode to the rows "a,b" and "1,2".
  std::string b0 = blk("a\n1"), b1 = blk("b\n2");
  std::string meta("\x03\x01\x01,\x02\x01\x02\x01\x00\x00", 10);
  // Both columns are text, so an index entry is the block length alone with no zone after it.
  std::string index = qv7::core::encode_varint(b0.size()) + qv7::core::encode_varint(b1.size());
  StreamMap s{{"meta", meta}, {"row_modes", std::string("\x01\x01\x00", 3)}, {"verbatim", "x"}, {"index", index},
              {"blocks", b0 + b1}};
  QueryableColumnar c;
  EXPECT_EQ(c.decode_streams(s), "a,b\n1,2\nx\n");
  // Mode 2 is taken as a verbatim line just as 0 is, so two are wanted while the stream holds just
  // "x".
  s.at("row_modes") = std::string("\x00\x01\x02", 3);
  EXPECT_THROW(c.decode_streams(s), qv7::IndexError);  // a second verbatim line is asked for
  s.at("row_modes") = std::string("\x00\x01\x01", 3);
  EXPECT_EQ(c.decode_streams(s), "x\na,b\n1,2\n");
  // Three structured rows are asked for, but the blocks hold two.
  s.at("row_modes") = std::string("\x01\x01\x01", 3);
  EXPECT_THROW(c.decode_streams(s), qv7::IndexError);

  struct Damage {
    const char* what;
    std::function<void(StreamMap&)> change;
    std::string message;  // empty: checked by kind only
  };
  const Damage cases[] = {
      {"cell counts", [&](StreamMap& m) { m.at("blocks") = b0 + blk("b"); m.at("index") = qv7::core::encode_varint(b0.size()) + qv7::core::encode_varint(blk("b").size()); },
       "qcolumnar: inconsistent cell counts within a row group"},
      {"block cut short", [&](StreamMap& m) { m.at("blocks").pop_back(); }, "corrupt zstd block"},
      {"blocks missing", [&](StreamMap& m) { m.at("blocks").clear(); }, "empty qcolumnar block"},
      {"no meta", [&](StreamMap& m) { m.erase("meta"); }, ""},
      {"no verbatim", [&](StreamMap& m) { m.erase("verbatim"); }, ""},
  };
  for (const auto& d : cases) {
    StreamMap m = s;
    // The checks above left `s` with three structured rows, so each case first gets valid row
    // modes back; the damage is then the one cause of the error.
    m.at("row_modes") = std::string("\x01\x01\x00", 3);
    d.change(m);
    try {
      c.decode_streams(m);
      ADD_FAILURE() << d.what;
    } catch (const qv7::ValueError& e) {
      // An empty expected message marks the cases that must raise KeyError; a ValueError there
      // fails this comparison.
      EXPECT_EQ(std::string(e.what()), d.message) << d.what;
    } catch (const qv7::KeyError&) {
      EXPECT_TRUE(d.message.empty()) << d.what;
    }
  }
  // No columns: a huge row-group count costs nothing.
  StreamMap z{{"meta", std::string("\x01\x00\x01,\x00\x01\x00", 7) + std::string(9, '\xff') + "\x01"},
              {"row_modes", std::string(1, '\0')}, {"verbatim", "only"}, {"index", ""}, {"blocks", ""}};
  EXPECT_EQ(c.decode_streams(z), "only");
}

TEST(Decoder, BudgetRefusesContainersThatDecodeTooLarge) {
  qtab_test::Scratch dir;
  // One line of 3 MiB compresses well, so the streams are small and it is the decoded size that
  // breaks the 1 MiB budget. The same streams decode under the default budget, which shows they
  // are sound.
  std::string text(3u << 20, 'a');
  QueryableColumnar c;
  EncodeResult r = c.encode(dir.put("in", text));
  QueryableColumnar tight;
  tight.decode_budget = 1u << 20;
  EXPECT_THROW(tight.decode_streams(r.streams), qv7::ValueError);
  EXPECT_EQ(c.decode_streams(r.streams), text);
}

TEST(LineReader, PiecesDoNotDependOnTheChunkSize) {
  qtab_test::Scratch dir;
  // The explicit length of 5 keeps the zero byte in the text. The 3000-byte line spans many of the
  // small chunks.
  const std::string inputs[] = {"", "a\nb", "a\nb\n", "\n", "\n\n", "a\r\nb\r\n", std::string("x\0y\n\xff", 5),
                                std::string(3000, 'q') + "\n" + std::string(10, 'r')};
  for (const auto& in : inputs) {
    std::string p = dir.put("lines", in);
    std::vector<std::string> want;
    // split_plain serves as the reference, so a final line feed must also yield a last, empty
    // piece.
    for (auto v : split_plain(in, "\n")) want.emplace_back(v);
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{7}, size_t{1} << 20}) {
      LineReader rd(p, chunk);
      std::vector<std::string> got;
      std::string_view piece;
      while (rd.next(piece)) got.emplace_back(piece);
      EXPECT_EQ(got, want) << chunk;
    }
  }
  // Constructing the reader on a missing path does not throw; the error comes with the first
  // next().
  LineReader missing(dir.put("m", "") + ".none");
  std::string_view piece;
  EXPECT_THROW(missing.next(piece), qv7::IOError);
}

TEST(Decoder, RandomDamageIsAlwaysACleanError) {
  qtab_test::Scratch dir;
  std::string text = "id,v,name\n";
  for (int i = 0; i < 60; ++i) text += std::to_string(i) + "," + std::to_string(i % 9) + ".25,n" + std::to_string(i) + "\n";
  QueryableColumnar c(",", 16, true, "zstd");
  const EncodeResult good = c.encode(dir.put("t", text));
  // The fixed seed makes each run produce the same damage, so a failure can be repeated.
  std::mt19937 rng(7);
  QueryableColumnar reader;
  // Keeps a damaged length or count from making the reader produce huge output during the 300
  // rounds.
  reader.decode_budget = 1u << 20;
  size_t failures = 0;
  for (int iter = 0; iter < 300; ++iter) {
    StreamMap s = good.streams;
    auto it = s.begin();
    std::advance(it, static_cast<long>(rng() % s.size()));
    std::string& v = it->second;
    // One change per round in one stream: cut it at a random length, flip one bit, or insert one
    // byte. The cut may keep the full length, so some rounds leave the data whole.
    switch (rng() % 3) {
      case 0:
        v.resize(rng() % (v.size() + 1));
        break;
      case 1:
        if (!v.empty()) v[rng() % v.size()] ^= static_cast<char>(1 << (rng() % 8));
        break;
      default:
        v.insert(rng() % (v.size() + 1), 1, static_cast<char>(rng()));
    }
    Predicates p;
    p.set(static_cast<int64_t>(rng() % 3), {PredValue::integer(3), PredValue::integer(40)});
    // Each damaged copy is both decoded and queried, so one round can add two failures.
    for (int pass = 0; pass < 2; ++pass) {
      try {
        if (pass == 0)
          reader.decode_streams(s);
        else
          reader.query(s, &p);
      } catch (const qv7::Error&) {
        ++failures;
      }
    }
  }
  EXPECT_GT(failures, 100u);  // most damage is noticed; none may crash or escape
}
