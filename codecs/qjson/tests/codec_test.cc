/*
 * Checks the JSON lines codec from outside: text is written to a scratch file, encoded whole or
 * streaming, and the resulting streams are decoded, parsed or compared byte for byte. The helpers
 * enc and dec carry most round trips, and files() supplies awkward inputs for the broadest one.
 * Further tests pin the stream layout, column typing, row grouping and block backend. The Decoder
 * tests start from a good stream set, damage a copy and require a qv7::Error or bounded output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "qv7/core/varint.h"
#include "qv7/qjson/queryable_json.h"
#include "test_util.h"

using namespace qv7::qjson;
using qjson_test::hex;
using qjson_test::Scratch;
using qv7::EncodeResult;
using qv7::StreamMap;
namespace qt = qv7::qtabular;

namespace {

// The name labels failures in the trace; the text is raw bytes and need not be valid JSON or
// UTF-8.
struct File {
  const char* name;
  std::string text;
};

// Rows 3, 10, 17, 24, 31 and 38 hold a number too large for int64, while the others hold i * 7.
// Column n therefore mixes both sizes, and its digits must still come back exactly.
std::string thirty_digits() {
  std::string s;
  for (int i = 0; i < 40; ++i)
    s += "{\"n\": " + std::string(i % 7 == 3 ? "123456789012345678901234567890" : std::to_string(i * 7)) +
         ", \"m\": -" + std::to_string(i) + "}\n";
  return s;
}

// Gives one integer, one decimal and one string column over 120 rows. With a row group of 4 that
// makes 30 groups and 90 blocks.
std::string many_groups() {
  std::string s;
  for (int i = 0; i < 120; ++i)
    s += "{\"id\": " + std::to_string(i) + ", \"v\": " + std::to_string(i % 17) + ".25, \"s\": \"u" +
         std::to_string(i * 31 % 101) + "\"}\n";
  return s;
}

const std::vector<File>& files() {
  // The text with NUL bytes passes its length explicitly, because construction from a plain
  // literal would stop at the first NUL.
  static const std::vector<File> f = {
      {"empty", ""},
      {"newline only", "\n"},
      {"blank lines", "\n\n{\"a\": 1}\n\n{\"a\": 2}\n\n"},
      {"no final newline", "{\"a\": 1}\n{\"a\": 2}"},
      {"crlf", "{\"a\": 1, \"b\": \"x\"}\r\n{\"a\": 2, \"b\": \"y\"}\r\n{\"a\": 3, \"b\": \"z\"}\r\n"},
      {"not json", "{\"a\": 1}\nnot json\n{\"a\": 2}\n[}\n{\"a\": \"abc\n{\"a\": \"ab\\\n"},
      {"nested", "{\"u\": {\"name\": \"Ann\", \"age\": 30}, \"t\": [1, [2], {\"x\": \"]\"}]}\n"
                 "{\"u\": {\"name\": \"Bo\", \"age\": 41}, \"t\": []}\n"},
      {"escaped quotes", "{\"s\": \"say \\\"hi\\\"\", \"k\\\"q\": 1}\n{\"s\": \"\\\\\", \"k\\\"q\": 2}\n"},
      {"thirty digits", thirty_digits()},
      {"keys in varying order", "{\"a\": 1, \"b\": 2}\n{\"b\": 3, \"a\": 4}\n{\"a\": 5, \"b\": 6}\n"},
      {"latin-1", "{\"n\": \"caf\xE9\", \"x\": \xB9\xB2}\n{\"n\": \"\xFF\x80\", \"x\": 3}\n\xE9\xE8\n"},
      {"only braces", "{}\n{}\n{\"a\": 1}\n"},
      {"odd values", "{\"a\": -}\n{\"a\": 1.2.3}\n{\"a\": NaN}\n{\"a\": 007}\n{\"a\": 1e400}\n"},
      {"nul bytes", std::string("{\"a\": \"\0\"}\n{\"a\": 1}\n", 21)},
      {"many groups", many_groups()},
  };
  return f;
}

// Both encoders read from a path, so the text goes through a scratch file first. Without rg the
// codec uses its default row group.
EncodeResult enc(const std::string& text, std::optional<int64_t> rg = std::nullopt, bool streaming = false) {
  Scratch dir;
  std::string path = dir.put("in.ndjson", text);
  QueryableJSON codec(rg);
  return streaming ? codec.encode_streaming(path, std::nullopt) : codec.encode(path);
}

// Decodes with a newly built codec, so nothing kept by the encoding object, such as its row group,
// can help the round trip.
std::string dec(const StreamMap& s) {
  QueryableJSON fresh;
  return fresh.decode(s);
}

}  // namespace

TEST(Codec, RoundTripsWholeAndStreaming) {
  // Each text is encoded four times: with the default and a small row group, whole and streaming.
  // Texts under 2000 bytes use groups of 2 to force group boundaries even in tiny inputs; longer
  // ones use 40.
  for (const File& f : files())
    for (std::optional<int64_t> rg : {std::optional<int64_t>(), std::optional<int64_t>(f.text.size() < 2000 ? 2 : 40)})
      for (bool streaming : {false, true}) {
        SCOPED_TRACE(std::string(f.name) + (streaming ? " streaming" : " whole") + (rg ? " rg 2" : ""));
        EncodeResult r = enc(f.text, rg, streaming);
        std::vector<std::string> names;
        for (const auto& [k, v] : r.streams) names.push_back(k);
        // The order of the streams is checked along with their names, and all seven must be
        // present even for an empty input.
        EXPECT_EQ(names, (std::vector<std::string>{"meta", "template", "paths", "row_modes", "verbatim", "index",
                                                    "blocks"}));
        if (!streaming) {
          EXPECT_EQ(r.original, f.text);
        }
        EXPECT_EQ(dec(r.streams), f.text);
      }
}

TEST(Codec, RealFilesRoundTripAndKeepTheirFields) {
  for (const char* name : {"zeek-smtp-200.ndjson", "gharchive-15.ndjson"}) {
    SCOPED_TRACE(name);
    QueryableJSON codec(120);
    EncodeResult r = codec.encode(qjson_test::data_path(name));
    EXPECT_EQ(dec(r.streams), qjson_test::data_file(name));
    EncodeResult s = codec.encode_streaming(qjson_test::data_path(name), std::nullopt);
    EXPECT_EQ(dec(s.streams), qjson_test::data_file(name));
    // Without this check a codec that stored every line verbatim would also pass the round trip.
    EXPECT_GT(r.stats["structured"].get<uint64_t>(), 0u);
  }
  QueryableJSON codec;
  EncodeResult r = codec.encode(qjson_test::data_path("zeek-smtp-200.ndjson"));
  auto names = codec.field_names(r.streams);
  // An ASSERT rather than an EXPECT, because the lines below index into names and must not run on
  // a shorter list.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "_path");
  EXPECT_EQ(names[3], "uid");
}

TEST(Codec, WorkedExampleStreams) {
  EncodeResult r = enc("{\"a\": 1, \"b\": \"x\"}\n{\"a\": 2, \"b\": \"y\"}\nnot json\n");
  // In order: 3 lines, a trailing newline, 2 columns, row group 16384 as the varint 80 80 01 (1 <<
  // 14), 2 structured rows, 1 row group, then one type byte for each column, integer for a and
  // text for b.
  EXPECT_EQ(hex(r.streams.at("meta")), "03 01 02 80 80 01 02 01 01 00");
  // Three segments, each behind its length: 6 bytes up to the first value, 7 between the values
  // and 1 after them. Two columns need three segments.
  EXPECT_EQ(r.streams.at("template"), std::string("\x03\x06{\"a\": \x07, \"b\": \x01}"));
  EXPECT_EQ(hex(r.streams.at("paths")), "02 01 61 01 62");
  // Mode 01 marks a line that fits the template and 00 one kept whole in the verbatim stream.
  EXPECT_EQ(hex(r.streams.at("row_modes")), "01 01 00");
  EXPECT_EQ(r.streams.at("verbatim"), "not json");
  const std::string& blocks = r.streams.at("blocks");
  const std::string& index = r.streams.at("index");
  // index: clen0, zone map 1..2, clen1.
  ASSERT_EQ(index.size(), 4u);
  // Zone map integers are zigzag varints, so the minimum 1 is stored as 02 and the maximum 2 as
  // 04.
  EXPECT_EQ(hex(index.substr(1, 2)), "02 04");
  // Reading the length as a single byte works because the index is exactly 4 bytes long: two for
  // the zone map leave one for each block length.
  const size_t l0 = static_cast<unsigned char>(index[0]);
  EXPECT_EQ(qt::_block_decompress(blocks.substr(0, l0)), "1\n2");
  // Text cells keep their JSON quotes, so the decoder can put them back between the segments
  // unchanged.
  EXPECT_EQ(qt::_block_decompress(blocks.substr(l0)), "\"x\"\n\"y\"");
  EXPECT_EQ(r.stats.dump(),
            R"({"rows":3,"structured":2,"verbatim":1,"columns":2,"row_groups":1,"row_group":16384,"fields":["a","b"]})");
}

TEST(Codec, EmptyInputsAndLineLimits) {
  // max_lines reaches only the whole encoder; the streaming cases leave it unset.
  struct Case {
    std::string text;
    bool streaming;
    std::optional<int64_t> max_lines;
    std::string meta, tmpl, row_modes, original;
  };
  // An empty input counts as one empty line without a trailing newline, and "\n" as the same line
  // with one. A limit of -1 drops the last line, so three lines become two, and a limit of 9 keeps
  // all three. With no columns the meta stream ends after the row group count, and no type bytes
  // follow.
  const std::vector<Case> cases = {
      {"", false, std::nullopt, "01 00 00 80 80 01 00 00", "01 00", "00", ""},
      {"", true, std::nullopt, "01 00 00 80 80 01 00 00", "01 00", "00", ""},
      {"\n", false, std::nullopt, "01 01 00 80 80 01 00 00", "01 00", "00", "\n"},
      {"\n", true, std::nullopt, "01 01 00 80 80 01 00 00", "01 00", "00", ""},
      {"a\nb\n", false, 0, "00 01 00 80 80 01 00 00", "01 00", "", "\n"},
      {"a\nb\nc", false, 2, "02 00 00 80 80 01 00 00", "01 01 61", "00 00", "a\nb"},
      {"a\nb\nc\n", false, 2, "02 01 00 80 80 01 00 00", "01 01 61", "00 00", "a\nb\n"},
      {"a\nb\nc\n", false, -1, "02 01 00 80 80 01 00 00", "01 01 61", "00 00", "a\nb\n"},
      {"a\nb\nc\n", false, 9, "03 01 00 80 80 01 00 00", "01 01 61", "00 00 00", "a\nb\nc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.text) + (c.streaming ? " streaming" : ""));
    Scratch dir;
    std::string path = dir.put("in", c.text);
    QueryableJSON codec;
    EncodeResult r = c.streaming ? codec.encode_streaming(path, std::nullopt) : codec.encode(path, c.max_lines);
    EXPECT_EQ(hex(r.streams.at("meta")), c.meta);
    EXPECT_EQ(hex(r.streams.at("template")), c.tmpl);
    EXPECT_EQ(hex(r.streams.at("paths")), "00");
    EXPECT_EQ(hex(r.streams.at("row_modes")), c.row_modes);
    EXPECT_EQ(r.original, c.original);
    // With a line limit only the kept part can come back, so the whole encoder is held to
    // original. The streaming encoder leaves original empty and is held to the input text.
    EXPECT_EQ(dec(r.streams), c.streaming ? c.text : c.original);
    if (c.streaming) {
      EXPECT_TRUE(r.stats["streaming"].get<bool>());
    }
  }
}

TEST(Codec, ColumnTypesAndZoneMaps) {
  // The cells are raw JSON values, one per line, all in column v. The two encoders may type the
  // same column differently, hence separate expectations, while zone applies to the whole encoder
  // alone.
  struct Case {
    std::vector<std::string> cells;
    uint8_t whole, streaming;
    std::string zone;  // of the single block, whole encoder
  };
  // Lays out two doubles as the 16 bytes of a decimal zone map, minimum first, in the byte order
  // of the host.
  auto f64hex = [](double a, double b) {
    std::string s(16, '\0');
    std::memcpy(s.data(), &a, 8);
    std::memcpy(s.data() + 8, &b, 8);
    return hex(s);
  };
  // 0E D8 04 is the range 7..300: zigzag gives 14 and 600, and 600 as a varint is D8 04. The same
  // bytes are expected with null or 1.5 in the column, so cells that are not integers leave an
  // integer zone map unchanged. The int64 limits become the two largest 64-bit zigzag values, with
  // the minimum first.
  const std::vector<Case> cases = {
      {{"12", "7", "300"}, qt::T_INT, qt::T_INT, "0E D8 04"},
      {{"null", "7", "300"}, qt::T_INT, qt::T_TEXT, "0E D8 04"},
      {{"1.5", "7", "300"}, qt::T_INT, qt::T_DEC, "0E D8 04"},
      {{"null", "1.5", "7"}, qt::T_DEC, qt::T_TEXT, f64hex(1.5, 7)},
      {{"1.5"}, qt::T_DEC, qt::T_DEC, f64hex(1.5, 1.5)},
      {{"null"}, qt::T_TEXT, qt::T_TEXT, ""},
      {{"\"x\"", "1", "2"}, qt::T_INT, qt::T_TEXT, "02 04"},
      {{"\"1.5\"", "\"2\""}, qt::T_DEC, qt::T_DEC, f64hex(1.5, 2)},
      {{"1", "007", "-07", "2.5"}, qt::T_DEC, qt::T_DEC, f64hex(-7, 7)},
      {{"1", "--5"}, qt::T_TEXT, qt::T_TEXT, ""},
      // Integers beyond int64 never reach an integer zone map.
      {{"1", "123456789012345678901234567890"}, qt::T_DEC, qt::T_DEC, f64hex(1, 1.2345678901234568e29)},
      {{"-99999999999999999999", "1", "2"}, qt::T_DEC, qt::T_DEC, f64hex(-1e20, 2)},
      {{"9223372036854775807", "-9223372036854775808"}, qt::T_INT, qt::T_INT,
       "FF FF FF FF FF FF FF FF FF 01 FE FF FF FF FF FF FF FF FF 01"},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const auto& v : c.cells) text += "{\"v\": " + v + "}\n";
    SCOPED_TRACE(text);
    for (bool streaming : {false, true}) {
      EncodeResult r = enc(text, std::nullopt, streaming);
      const std::string& meta = r.streams.at("meta");
      const uint8_t want = streaming ? c.streaming : c.whole;
      // With a single column, its type is the last byte of meta.
      EXPECT_EQ(static_cast<uint8_t>(meta.back()), want) << streaming;
      QueryableJSON codec;
      auto entries = codec._parse_index(r.streams.at("index"), QueryableJSON::_parse_meta(meta));  // always readable
      ASSERT_EQ(entries.size(), 1u);
      if (!streaming) {
        // The first index byte is the block length, which fits one byte for blocks this small; the
        // rest is the zone map, empty for text.
        EXPECT_EQ(hex(r.streams.at("index").substr(1)), c.zone);
      }
      // Cells that do not match the column type must still return with their exact spelling, such
      // as 007 or 1.5 in an integer column.
      EXPECT_EQ(dec(r.streams), text);
    }
  }
}

TEST(Codec, ModalTemplateTieGoesToTheEarliest) {
  EncodeResult r = enc("{\"b\": 1}\n{\"a\": 1}\n{\"a\": 2}\n{\"b\": 2}\n");
  // Both templates occur twice. The one with key b is seen first and wins, so the a lines are
  // stored verbatim.
  EXPECT_EQ(hex(r.streams.at("row_modes")), "01 00 00 01");
  EXPECT_EQ(r.stats["fields"][0], "b");
  // "{}" lines have no values: with them modal, every line is verbatim.
  r = enc("{}\n{}\n{\"a\": 1}\n");
  EXPECT_EQ(r.stats["columns"], 0);
  // Without columns there is no grid of blocks, so both streams are present but empty.
  EXPECT_EQ(r.streams.at("index"), "");
  EXPECT_EQ(r.streams.at("blocks"), "");
}

TEST(Codec, RowGroupsAndBlockOrder) {
  std::string text;
  // Every structured row is followed by a verbatim x line. Groups count structured rows only, so 5
  // rows in groups of 2 make 3 groups, although the text has 10 lines.
  for (int i = 0; i < 5; ++i) text += "{\"a\": " + std::to_string(i) + ", \"b\": \"s" + std::to_string(i) + "\"}\nx\n";
  for (bool streaming : {false, true}) {
    EncodeResult r = enc(text, 2, streaming);
    Meta m = QueryableJSON::_parse_meta(r.streams.at("meta"));
    EXPECT_EQ(m.nrg, 3u);
    EXPECT_EQ(m.rg, 2u);
    QueryableJSON codec;
    auto e = codec._parse_index(r.streams.at("index"), m);
    ASSERT_EQ(e.size(), 6u);
    const std::string& blocks = r.streams.at("blocks");
    // Entries run group by group and column by column within a group: with 2 columns, e[2] is
    // group 1 of column a, and e[5] is group 2 of column b, which holds the one leftover row.
    EXPECT_EQ(qt::_block_decompress(blocks.substr(e[2].off, e[2].clen)), "2\n3");
    EXPECT_EQ(qt::_block_decompress(blocks.substr(e[5].off, e[5].clen)), "\"s4\"");
    // Offsets are running sums of the lengths, so ending exactly at the stream's size shows that
    // the blocks stream has no surplus bytes.
    EXPECT_EQ(e[5].off + e[5].clen, blocks.size());
  }
  // Many blocks go through the encode pool; the bytes equal the serial
  // streaming encoder's where the typing agrees.
  EncodeResult whole = enc(many_groups(), 4), streaming = enc(many_groups(), 4, true);
  for (const auto& [k, v] : whole.streams) EXPECT_EQ(v, streaming.streams.at(k)) << k;
  // Row group 0 or none: the object's own.
  Scratch dir;
  std::string path = dir.put("in", many_groups());
  QueryableJSON codec(100);
  EXPECT_EQ(codec.encode(path, std::nullopt, 0).stats["row_group"], 100);
  EXPECT_EQ(codec.encode(path, std::nullopt, 7).stats["row_group"], 7);
  EXPECT_THROW(codec.encode(path, std::nullopt, -1), qv7::ValueError);
}

TEST(Codec, ZstdBlockBackend) {
  Scratch dir;
  std::string path = dir.put("in", many_groups());
  QueryableJSON codec(50);
  codec.set_block_backend("zstd");
  EncodeResult r = codec.encode(path);
  QueryableJSON reader;
  // The first byte of a block names its codec, and 1 is zstd. That is why the reader needs no
  // backend setting to decode these blocks.
  for (const auto& e : reader._parse_index(r.streams.at("index"), QueryableJSON::_parse_meta(r.streams.at("meta"))))
    EXPECT_EQ(r.streams.at("blocks")[e.off], '\x01');
  EXPECT_EQ(dec(r.streams), many_groups());
}

TEST(Decoder, DamagedStreamSetsFailCleanly) {
  const std::string text = "{\"a\": 1, \"b\": 2}\n{\"a\": 3, \"b\": 4}\nx\n{\"a\": 5, \"b\": 6}\n";
  // Three structured rows in groups of 2 give two groups and four blocks; the second group has one
  // row.
  const EncodeResult good = enc(text, 2);
  auto with = [&](const char* name, std::string bytes) {
    StreamMap s = good.streams;
    s.set(name, std::move(bytes));
    return s;
  };
  auto without = [&](const char* name) {
    StreamMap s;
    for (const auto& [k, v] : good.streams)
      if (k != name) s.set(k, v);
    return s;
  };
  const std::string& blocks = good.streams.at("blocks");
  QueryableJSON codec;
  const auto e = codec._parse_index(good.streams.at("index"), QueryableJSON::_parse_meta(good.streams.at("meta")));
  // Group 1's column 1 replaced by a block of two cells.
  std::string two = qt::_block_compress("6\n7", 6);
  std::string idx2 = good.streams.at("index");
  // Block 3 is the last one, so swapping it leaves the offsets of the others valid. Column 0 of
  // that group keeps its single cell, and the two columns now disagree.
  std::string blocks2 = blocks.substr(0, e[3].off) + two;
  {
    // rebuild the index with the new length of the last block
    std::string idx;
    for (size_t i = 0; i < e.size(); ++i) {
      qv7::core::put_varint(idx, i == 3 ? two.size() : e[i].clen);
      // Both columns are integers, so each entry needs a minimum and a maximum. Two zero bytes
      // encode 0..0 and keep the index parseable, which lets decoding get as far as the cell
      // counts.
      idx += std::string(2, '\0');
    }
    idx2 = idx;
  }
  struct Case {
    StreamMap streams;
    std::string error;
  };
  // The last three cases claim more than the streams hold: five structured rows where three exist,
  // two verbatim lines where one exists, and a template of one segment for two columns.
  const std::vector<Case> cases = {
      {without("meta"), "KeyError"},
      {without("blocks"), "KeyError"},
      {without("row_modes"), "KeyError"},
      {with("meta", ""), "ValueError: truncated varint"},
      {with("blocks", ""), "ValueError: empty qcolumnar block"},
      {with("blocks", blocks.substr(0, blocks.size() - 3)), "ValueError: corrupt"},
      {with("blocks", std::string("\x07") + blocks.substr(1)), "ValueError: unknown qcolumnar block codec 7"},
      {[&] {
         StreamMap s = with("index", idx2);
         s.set("blocks", blocks2);
         return s;
       }(),
       "ValueError: qjson: inconsistent cell counts within a row group"},
      {with("row_modes", std::string(5, '\x01')), "IndexError"},
      {with("row_modes", std::string("\x01\x00\x00\x01\x01", 5)), "IndexError"},
      {with("template", std::string("\x01\x00", 2)), "IndexError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    try {
      dec(c.streams);
      ADD_FAILURE() << "no error";
    } catch (const qv7::Error& err) {
      // Only the start of "kind: message" is compared, so a case may give the kind alone.
      EXPECT_EQ((std::string(err.kind()) + ": " + err.what()).substr(0, c.error.size()), c.error);
    }
  }
  // A template that repeats a large segment on every line stays within the
  // budget.
  {
    QueryableJSON small;
    small.decode_budget = 1u << 20;
    // Three segments of 400000 bytes make 1200000 for a single structured line, already above the
    // budget of 1048576.
    std::string big(400000, ' ');
    std::string tmpl;
    qv7::core::put_varint(tmpl, 3);
    for (int i = 0; i < 3; ++i) {
      qv7::core::put_varint(tmpl, big.size());
      tmpl += big;
    }
    EXPECT_THROW(small.decode(with("template", tmpl)), qv7::ValueError);
  }
  // Mode bytes other than 1 take verbatim lines; unused lines are dropped.
  EXPECT_EQ(dec(with("row_modes", std::string("\x01\x02", 2))), "{\"a\": 1, \"b\": 2}\nx\n");
  // No mode bytes means no lines, but the trailing newline recorded in meta is still written.
  EXPECT_EQ(dec(with("row_modes", "")), "\n");
}

TEST(Decoder, RandomDamageIsAlwaysACleanError) {
  std::string text;
  for (int i = 0; i < 60; ++i)
    text += "{\"id\": " + std::to_string(i) + ", \"v\": " + std::to_string(i % 9) + ".25, \"n\": \"n" +
            std::to_string(i) + "\"}\n" + (i % 13 ? "" : "other\n");
  Scratch dir;
  QueryableJSON c(16);
  c.set_block_backend("zstd");
  const EncodeResult good = c.encode(dir.put("t", text));
  // The fixed seed lets a failing iteration be repeated.
  std::mt19937 rng(7);
  QueryableJSON reader;
  reader.decode_budget = 1u << 20;
  size_t failures = 0;
  for (int iter = 0; iter < 300; ++iter) {
    // Each round damages a new copy of the good streams, so the damage does not add up.
    StreamMap s = good.streams;
    auto it = s.begin();
    std::advance(it, static_cast<long>(rng() % s.size()));
    std::string& v = it->second;
    // Cuts the stream short, flips one bit or inserts one byte. A cut may keep the full length and
    // an empty stream has no bit to flip, so some rounds leave the data intact.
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
    qt::Predicates p;
    p.set(static_cast<int64_t>(rng() % 3), {qt::PredValue::integer(3), qt::PredValue::integer(40)});
    // Decoding and querying run in separate try blocks, so an error in the first does not keep the
    // second from running.
    for (int pass = 0; pass < 2; ++pass) {
      try {
        if (pass == 0) {
          std::string out = reader.decode_streams(s);
          // On top of the budget the bound allows the verbatim bytes and one byte per row mode,
          // enough for a newline after each line.
          EXPECT_LE(out.size(), reader.decode_budget + s.at("verbatim").size() + s.at("row_modes").size());
        } else {
          reader.query(s, &p);
        }
      } catch (const qv7::Error&) {
        // Only qv7::Error counts as a reported failure; any other exception leaves the loop and
        // fails the test.
        ++failures;
      }
    }
  }
  EXPECT_GT(failures, 100u);  // most damage is noticed; none may crash or escape
}
