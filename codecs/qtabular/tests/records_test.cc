// Quote-aware records that span lines: where records end, both encoders,
// the decoder and the query on cells that hold line feeds, and the list of
// such cells.
#include <gtest/gtest.h>

#include <random>

#include "qv7/core/varint.h"
#include "qv7/qtabular/queryable_columnar.h"
#include "test_util.h"

using namespace qv7::qtabular;
using qv7::EncodeResult;
using qv7::StreamMap;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// A field as RFC 4180 writes it: quoted when it holds a comma, a quote, CR
// or LF, inner quotes doubled.
std::string field(const std::string& v) {
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A table of id, note, score: the notes hold line feeds, CR LF, commas and
// quotes; `rows` gets the cells as the query returns them (fields as
// written), header first.
std::string notes_table(uint32_t seed, int n, Rows& rows) {
  std::mt19937 rng(seed);
  const char* notes[] = {"plain", "two\nlines", "crlf\r\nbreak", "a,b", "say \"hi\"", "", "end\n",
                         "\nstart", "mix, \"q\"\r\nand\nmore", "x"};
  rows = {{"id", field("note\nheader"), "score"}};
  std::string text = rows[0][0] + "," + rows[0][1] + "," + rows[0][2] + "\n";
  for (int i = 0; i < n; ++i) {
    Rows::value_type r = {std::to_string(i), field(notes[rng() % 10]), std::to_string(rng() % 100)};
    text += r[0] + "," + r[1] + "," + r[2] + "\n";
    rows.push_back(std::move(r));
  }
  return text;
}

EncodeResult encode_text(const qtab_test::Scratch& dir, const QueryableColumnar& c, const std::string& text,
                         bool streaming) {
  const std::string p = dir.put("in.csv", text);
  return streaming ? c.encode_streaming_const(p, std::nullopt) : c.encode(p, std::nullopt, std::nullopt);
}

}  // namespace

TEST(Records, QuoteStateAfterALine) {
  struct Case {
    const char* text;
    bool inside, open;
  } cases[] = {
      // A quote that does not begin its field opens nothing.
      {"a,\"b", false, true},       {"a,\"b\"", false, false},   {"x\"y,z", false, false},
      {"\"\"\"", false, true},      {"a,\"\"", false, false},    {"more", true, true},
      {"a\"\"b", true, true},       {"end\",x", true, false},    {"end\",\"y", true, true},
      {"end\"tail,\"q", true, true}, {"", true, true},           {"", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_open_after(c.text, ",", c.inside), c.open) << c.text;
  // The delimiter test follows the split's: a field opened after "||".
  EXPECT_TRUE(quote_open_after("a||\"b", "||", false));
  EXPECT_FALSE(quote_open_after("a|\"b", "||", false));
}

TEST(Records, CellsWithLineBreaksAreRowsOfTheTable) {
  qtab_test::Scratch dir;
  Rows want;
  const std::string text = notes_table(3, 300, want);
  const QueryableColumnar fresh;
  for (int64_t rg : {int64_t{7}, int64_t{16384}}) {
    QueryableColumnar c(",", rg, true, "zstd", true);
    const EncodeResult whole = encode_text(dir, c, text, false);
    const EncodeResult streamed = encode_text(dir, c, text, true);
    EXPECT_EQ(streamed.streams, whole.streams) << rg;
    EXPECT_EQ(whole.stats["structured"], 301) << rg;
    EXPECT_EQ(whole.stats["verbatim"], 0) << rg;
    EXPECT_EQ(whole.stats["rows"], 301) << rg;
    ASSERT_NE(whole.streams.find(CELL_BREAKS), nullptr);
    EXPECT_EQ(fresh.decode_streams(whole.streams), text) << rg;
    const Meta m = QueryableColumnar::_parse_meta(whole.streams.at("meta"));
    EXPECT_EQ(m.coltypes, (std::vector<uint8_t>{T_INT, T_TEXT, T_INT}));  // the header cell is skipped

    // Every row with its cells whole, from memory and through read_block.
    const std::string& blocks = whole.streams.at("blocks");
    const ReadBlock rb = [&](uint64_t off, uint64_t len) { return blocks.substr(off, len); };
    EXPECT_EQ(fresh.query(whole.streams).rows, want) << rg;
    EXPECT_EQ(fresh.query(whole.streams, nullptr, std::nullopt, rb).rows, want) << rg;

    // Equality on a cell with a line break (compared unquoted) and a range
    // over the integer column; zone maps still prune.
    for (const char* note : {"two\nlines", "crlf\r\nbreak", "a,b", "\nstart"}) {
      Predicates p;
      p.set(1, {PredValue::text("="), PredValue::text(note)});
      p.set(0, {PredValue::integer(100), PredValue::integer(199)});
      Rows expect;
      for (size_t i = 101; i <= 200; ++i)
        if (want[i][1] == field(note)) expect.push_back({want[i][0], want[i][1]});
      ASSERT_FALSE(expect.empty()) << note;
      const auto got = fresh.query(whole.streams, &p, std::vector<int64_t>{0, 1}, rb);
      EXPECT_EQ(got.rows, expect) << note << " rg " << rg;
      if (rg == 7) {
        EXPECT_GT(got.stats.groups_skipped, 0u);
      }
    }
  }
}

TEST(Records, FilesWithoutCellsSpanningLinesKeepTheirStreams) {
  // A cap of 0 bytes joins no lines: the line-by-line encoding these files
  // always had.
  qtab_test::Scratch dir;
  struct Case {
    const char* name;
    std::string text;
    uint64_t cap;
  } cases[] = {
      {"quoted cells on one line", "id,t\n1,\"a,b\"\n2,\"q\"\"q\"\n3,\"cr\rx\"\n", MAX_RECORD_BYTES},
      {"crlf file", "a,b\r\n1,\"x\"\r\n2,y\r\n", MAX_RECORD_BYTES},
      {"quote never closed", "a,b\n1,\"x\n2,3\n4,5\n", MAX_RECORD_BYTES},
      {"quote never closed, no final newline", "a,b\n1,2\n3,\"x", MAX_RECORD_BYTES},
      {"quote inside a field", "a,b\n1,x\"y\n2,z\n", MAX_RECORD_BYTES},
      {"spanning record of another width", "a,b\n1,2\n3,\"x\ny\",z\n4,5\n", MAX_RECORD_BYTES},
      {"record longer than the cap", "a,b\n1,\"0123456789\n0123456789\"\n2,3\n", 16},
      {"empty lines", "\n\na,b\n\n", MAX_RECORD_BYTES},
  };
  for (const auto& c : cases) {
    for (bool streaming : {false, true}) {
      QueryableColumnar joined(",", 2, false, "zstd", true), lines(",", 2, false, "zstd", true);
      joined.max_record_bytes = c.cap;
      lines.max_record_bytes = 0;
      const EncodeResult a = encode_text(dir, joined, c.text, streaming);
      const EncodeResult b = encode_text(dir, lines, c.text, streaming);
      EXPECT_EQ(a.streams, b.streams) << c.name << " streaming " << streaming;
      EXPECT_EQ(a.streams.find(CELL_BREAKS), nullptr) << c.name;
      EXPECT_EQ(QueryableColumnar().decode_streams(a.streams), c.text) << c.name;
    }
  }
  // Without quote awareness nothing is joined.
  QueryableColumnar plain(",", 2, false, "zstd", false);
  const EncodeResult p = encode_text(dir, plain, "a,b\n1,\"x\ny\"\n", false);
  EXPECT_EQ(p.stats["structured"], 2);  // the line y" is verbatim
  EXPECT_EQ(p.stats["verbatim"], 1);
  EXPECT_EQ(p.streams.find(CELL_BREAKS), nullptr);
}

TEST(Records, ShortRecordsJoinUnderTheCapLongOnesStayLines) {
  qtab_test::Scratch dir;
  const std::string text = "a,b\n1,\"x\ny\"\n2,\"0123456789\n01234,56789\"\n3,z\n";
  for (bool streaming : {false, true}) {
    QueryableColumnar c(",", 16384, false, "zstd", true);
    c.max_record_bytes = 16;
    const EncodeResult r = encode_text(dir, c, text, streaming);
    EXPECT_EQ(r.stats["structured"], 5);  // a,b / the joined record / 2,"0123456789 / 01234,56789" / 3,z
    EXPECT_EQ(r.stats["verbatim"], 0);
    EXPECT_EQ(r.streams.at("row_modes"), std::string(5, '\x01'));
    EXPECT_EQ(r.streams.at(CELL_BREAKS), std::string("\x01\x01\x01\x01", 4));  // block 1, one cell: row 1, one LF
    EXPECT_EQ(QueryableColumnar().decode_streams(r.streams), text);
  }
}

TEST(Records, ListOfCellsWithLineFeedsIsReadStrictly) {
  // One column, one row group whose block holds the pieces a / b / c.
  const std::string blk = _block_compress("a\nb\nc", 6, "zstd");
  const std::string meta("\x02\x00\x01,\x01\x80\x80\x01\x02\x01\x00", 11);
  StreamMap s{{"meta", meta},
              {"row_modes", std::string("\x01\x01", 2)},
              {"verbatim", ""},
              {CELL_BREAKS, std::string("\x00\x01\x00\x01", 4)},
              {"index", qv7::core::encode_varint(blk.size())},
              {"blocks", blk}};
  const QueryableColumnar c;
  EXPECT_EQ(c.decode_streams(s), "a\nb\nc");
  EXPECT_EQ(c.query(s).rows, (Rows{{"a\nb"}, {"c"}}));
  s.at(CELL_BREAKS) = std::string("\x00\x01\x01\x01", 4);  // row 1 takes b and c
  EXPECT_EQ(c.query(s).rows, (Rows{{"a"}, {"b\nc"}}));

  const struct {
    std::string breaks, message;
  } bad[] = {
      {std::string("\x01\x01\x00\x01", 4), "qcolumnar cell breaks: block out of range"},
      {std::string("\x00\x00", 2), "qcolumnar cell breaks: block without cells"},
      {std::string("\x00\x01\x00\x00", 4), "qcolumnar cell breaks: cell without a line feed"},
      {std::string("\x00\x01\x00", 3), "qcolumnar cell breaks truncated"},
      {std::string("\x00\x09\x00\x01", 4), "qcolumnar cell breaks truncated"},
      {std::string("\x00\x01\x00\x03", 4), "qcolumnar cell breaks: more line feeds than the block holds"},
      {std::string("\x00\x01\x02\x01", 4), "qcolumnar cell breaks: row beyond the block"},
      {std::string("\x00\x02\x00\x01\x00\x01", 6), "qcolumnar cell breaks: row beyond the block"},
      {std::string("\x00\x01", 2) + std::string(9, '\xff') + "\x01\x01", "qcolumnar cell breaks: row out of range"},
      {std::string("\x00\x01\x00", 3) + std::string(11, '\xff'), "varint too long"},
      {std::string(9, '\xff') + "\x7f\x01\x00\x01", "qcolumnar cell breaks: block out of range"},
  };
  for (const auto& b : bad) {
    StreamMap m = s;
    m.at(CELL_BREAKS) = b.breaks;
    for (int way = 0; way < 2; ++way) {
      try {
        if (way == 0)
          c.decode_streams(m);
        else
          c.query(m);
        ADD_FAILURE() << b.message;
      } catch (const qv7::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), b.message) << way;
      }
    }
  }
}
