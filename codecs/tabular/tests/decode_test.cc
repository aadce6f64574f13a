/*
 * Checks the decoder mostly against streams written by hand, so that the byte layout is pinned
 * down independently of the encoder. Two helpers wrap a single column payload in the streams that
 * a table needs. The first tests decode valid payloads of each column type and odd driver input.
 * The later ones damage good streams or claim huge counts, and expect a certain kind of error or a
 * bounded result.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/core/varint.h"
#include "qv7/tabular/columnar_delimited.h"

namespace qv7::tabular {
namespace {

using std::string;

// One column of the given type and payload under `nrows` rows of one field.
StreamMap one_column(int type, const string& payload, uint64_t nrows, const string& quotemodes = "",
                     const string& quotebits = "") {
  // The meta bytes are the row count, no trailing newline, no header, a delimiter of length 1, the
  // comma, and one column. The length 4 is given because a plain literal would end at its first
  // zero byte.
  string meta = core::encode_varint(nrows) + string("\x00\x00\x01,", 4) + "\x01";
  return StreamMap{{"meta", meta},
                   {"row_modes", string(nrows, '\x01')},
                   {"fieldcounts", string(nrows, '\x01')},
                   {"coltypes", string(1, static_cast<char>(type))},
                   {"col_index", core::encode_varint(payload.size())},
                   {"values", payload},
                   {"quotemodes", quotemodes},
                   {"quotebits", quotebits},
                   {"verbatim", ""},
                   {"header", ""}};
}

string decode_col(int type, const string& hexpayload, uint64_t nrows) {
  return ColumnarDelimited().decode(one_column(type, from_hex(hexpayload), nrows));
}

TEST(TabularDecode, ColumnPayloads) {
  struct Case {
    int type;
    string payload;
    uint64_t rows;
    string want;
  };
  const string sixteen_zero(16 * 3 - 1, ' ');
  // Sixteen values, a minimum of -4 (zigzag 7) and one plane; sixteen zero offsets then give -4 on
  // each row.
  string planes16 = "10 07 01";
  for (int i = 0; i < 16; ++i) planes16 += " 00";
  string minus4;
  for (int i = 0; i < 16; ++i) minus4 += (i ? "\n" : "") + string("-4");
  // In the first T_NUMEXC case, 05 is the count and 15 the bitmap with bits 0, 2 and 4 set. Two
  // exceptions follow, ? and an empty text, then the differences 12, 3 and -6, which add up to 12,
  // 15 and 9. The first T_DEC case sums 150, -155 and 1005 to 150, -5 and 1000 before the point
  // goes back in. The two long T_INT cases are the ends of the ten-byte varint range, 2^69 - 1 and
  // -2^69.
  const std::vector<Case> cases = {
      {T_INT, "C8 01 02 03", 3, "100\n101\n99"},
      {T_INT, "7F FE 01", 2, "-64\n63"},
      {T_DEC, "02 AC 02 B5 02 DA 0F", 3, "1.50\n-0.05\n10.00"},
      {T_DEC, "01 0A 13", 2, "0.5\n-0.5"},
      {T_NUMEXC, "00 05 15 02 01 3F 00 18 06 0B", 5, "12\n?\n15\n\n9"},
      {T_NUMEXC, "01 02 04 0D 01 02 4E 41 AC 02 96 01 D7 04", 4, "1.50\nNA\n2.25\n-0.75"},
      {T_DICT, "04 02 03 47 45 54 04 50 4F 53 54 00 01 00 00", 4, "GET\nPOST\nGET\nGET"},
      {T_DICT, "03 02 00 01 61 00 01 00", 3, "\na\n"},
      {T_SHUF, "03 0A 02 00 02 27 00 00 01", 3, "5\n7\n300"},
      {T_SHUF, planes16, 16, minus4},
      {T_SHUF, "02 80 80 80 80 80 80 80 80 80 04 01 00 01", 2, "18446744073709551616\n18446744073709551617"},
      {T_INT, "FE FF FF FF FF FF FF FF FF 7F", 1, "590295810358705651711"},
      {T_INT, "FF FF FF FF FF FF FF FF FF 7F", 1, "-590295810358705651712"},
      {9, "61 0A 62", 2, "a\nb"},  // unknown type codes are text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_col(c.type, c.payload, c.rows), c.want);
  }
  // One digit with three decimals needs zeros in front of it, and a negative number is padded
  // without its sign.
  EXPECT_EQ(fmt_fixed(7, 3), "0.007");
  EXPECT_EQ(fmt_fixed(-123, 2), "-1.23");
  EXPECT_EQ(fmt_fixed(345, 1), "34.5");
  EXPECT_EQ(fmt_fixed(0, 1), "0.0");
}

TEST(TabularDecode, WideBytePlanes) {
  // Offsets of 200 bytes: exact through the wide path.
  std::vector<string> vals = {"0", string(480, '9'), "-5", "123456789012345678901234567890"};
  // The 480-digit value does not fit 128 bits, so enc_shuf takes its GMP path for all four values;
  // the minimum, -5, still fits the signed varint.
  std::vector<std::string_view> col(vals.begin(), vals.end());
  std::optional<string> p = ColumnarDelimited::enc_shuf(col);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(ColumnarDelimited().decode(one_column(T_SHUF, *p, 4)),
            vals[0] + "\n" + vals[1] + "\n" + vals[2] + "\n" + vals[3]);
}

TEST(TabularDecode, DerivedAndQuotedColumns) {
  // Column 0 text, column 1 derived from it; column 0 mixed quotes.
  const string det = "x\ny\nx\nz\ny\nx\nz\nx";
  // Determinant 0 and three texts: 1, 2 and 3 go with x, y and z, the order in which those first
  // occur in column 0.
  const string der = from_hex("00 03 01 31 01 32 01 33");
  StreamMap s{{"meta", string("\x08\x00\x00\x01,\x02", 6)},
              {"row_modes", string(8, '\x01')},
              {"fieldcounts", string(8, '\x02')},
              {"coltypes", string("\x00\x04", 2)},
              {"col_index", core::encode_varint(det.size()) + core::encode_varint(der.size())},
              {"values", det + der},
              {"quotemodes", string("\x02\x00", 2)},
              {"quotebits", "\x01"},
              {"verbatim", ""},
              {"header", ""}};
  // Quote mode 2 with the bitmap 01 puts quotes around column 0 on the first row alone; mode 0
  // leaves column 1 bare.
  EXPECT_EQ(ColumnarDelimited().decode(s), "\"x\",1\ny,2\nx,1\nz,3\ny,2\nx,1\nz,3\nx,1");
}

TEST(TabularDecode, DriverEdgeCases) {
  ColumnarDelimited c;
  auto base = [](const string& meta) {
    return StreamMap{{"meta", meta},        {"row_modes", ""},  {"fieldcounts", ""}, {"coltypes", ""},
                     {"col_index", ""},     {"values", ""},     {"quotemodes", ""},  {"quotebits", ""},
                     {"verbatim", ""},      {"header", "h"}};
  };
  // The header flag is 0, so the header text is ignored although the stream holds one.
  EXPECT_EQ(c.decode(base(string("\x00\x00\x00\x01,\x00", 6))), "");
  // With no rows and no header, the trailing newline flag alone still produces a newline.
  EXPECT_EQ(c.decode(base(string("\x00\x01\x00\x01,\x00", 6))), "\n");
  EXPECT_EQ(c.decode(base(string("\x00\x00\x01\x01,\x00", 6))), "h");
  // Any nonzero flag byte counts as set, here 2 and 5.
  EXPECT_EQ(c.decode(base(string("\x00\x02\x05\x01,\x00", 6))), "h\n");

  // Rows of 3, 1 and 3 fields; a semicolon delimiter reaches the object.
  StreamMap s{{"meta", string("\x04\x00\x01\x01;\x03", 6)},
              {"row_modes", string("\x01\x01\x00\x01", 4)},
              {"fieldcounts", string("\x03\x01\x03", 3)},
              {"coltypes", string(3, '\0')},
              {"col_index", string("\x05\x03\x03", 3)},
              {"values", "a\nb\ndc\nxe\nf"},
              {"quotemodes", ""},
              {"quotebits", ""},
              {"verbatim", "v\r"},
              {"header", "H"}};
  // The values are cut into pieces of 5, 3 and 3 bytes. The second row takes just b from the first
  // column, so the other two columns have one value fewer, and the verbatim line keeps its
  // carriage return.
  EXPECT_EQ(c.decode(s), "H\na;c;e\nb\nv\r\nd;x;f");
  // decode overwrites the delimiter of the object with the one found in meta.
  EXPECT_EQ(c.delim, ";");
}

TEST(TabularDecode, CraftedStreamsFailCleanly) {
  // The last column is quoted on the first and third rows only, so these streams need a quote
  // bitmap, which one of the cases below removes.
  const StreamMap good = ColumnarDelimited(",", true).encode_lines({"a,1,\"q\"", "b,2,r", "a,3,\"s\""}, true).streams;
  ASSERT_EQ(ColumnarDelimited().decode(good), "a,1,\"q\"\nb,2,r\na,3,\"s\"\n");
  struct Case {
    const char* what;
    std::function<void(StreamMap&)> damage;
    const char* kind;
  };
  const string huge = core::encode_varint(uint64_t{1} << 62);
  const std::vector<Case> cases = {
      {"missing stream", [](StreamMap& s) { s.erase("values"); }, "KeyError"},
      {"empty meta", [](StreamMap& s) { s.set("meta", ""); }, "ValueError"},
      {"meta without flags", [](StreamMap& s) { s.set("meta", "\x03"); }, "IndexError"},
      {"huge row count", [&](StreamMap& s) { s.set("meta", huge + string("\x01\x00\x01,\x03", 5)); }, "IndexError"},
      {"huge column count", [&](StreamMap& s) { s.set("meta", string("\x03\x01\x00\x01,", 5) + huge); },
       "IndexError"},
      {"delimiter runs past meta", [&](StreamMap& s) { s.set("meta", string("\x03\x01\x00", 3) + huge); },
       "ValueError"},
      {"field count beyond columns", [](StreamMap& s) { s.set("fieldcounts", string("\x09\x03\x03", 3)); },
       "IndexError"},
      {"fieldcounts cut", [](StreamMap& s) { s.set("fieldcounts", "\x03"); }, "ValueError"},
      {"too few row modes", [](StreamMap& s) { s.set("row_modes", "\x01"); }, "IndexError"},
      {"verbatim rows without lines", [](StreamMap& s) { s.set("row_modes", string(3, '\0')); }, "IndexError"},
      {"values cut", [](StreamMap& s) { s.set("values", s.at("values").substr(0, 2)); }, "IndexError"},
      {"col_index cut", [](StreamMap& s) { s.set("col_index", s.at("col_index").substr(0, 1)); }, "ValueError"},
      {"quotebits missing", [](StreamMap& s) { s.set("quotebits", ""); }, "IndexError"},
      {"type byte flipped to dict", [](StreamMap& s) { s.set("coltypes", string("\x05\x05\x05", 3)); }, ""},
      {"type byte flipped to planes", [](StreamMap& s) { s.set("coltypes", string("\x06\x06\x06", 3)); }, ""},
      {"type byte flipped to derived", [](StreamMap& s) { s.set("coltypes", string("\x04\x04\x04", 3)); }, ""},
      {"type byte flipped to numexc", [](StreamMap& s) { s.set("coltypes", string("\x03\x03\x03", 3)); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamMap s = good;
    c.damage(s);
    try {
      ColumnarDelimited().decode(s);
      // An empty kind accepts both outcomes, since a changed type byte may happen to decode. Only
      // Error is caught, so an exception outside that family still fails the test.
      if (*c.kind) {
        ADD_FAILURE() << "no error";
      }
    } catch (const Error& e) {
      if (*c.kind) {
        EXPECT_STREQ(e.kind(), c.kind) << e.what();
      }
    }
  }
}

TEST(TabularDecode, CountsCannotAmplify) {
  struct Case {
    const char* what;
    int type;
    string payload;
    const char* kind;  // "" = decodes
  };
  // 2^69 needs all ten bytes of the varint and exceeds 64 bits, so no decoder could reserve space
  // for such a count.
  const string big = core::encode_varint128((static_cast<unsigned __int128>(1) << 69));
  const std::vector<Case> cases = {
      // A dictionary of one 1 MB entry referenced by a huge count: the count
      // runs out of index bytes.
      {"dict huge count", T_DICT, big + "\x01\x01" + "x" + string(8, '\0'), "ValueError"},
      {"dict index out of range", T_DICT, string("\x01\x01\x01x\x01", 5), "IndexError"},
      // Width 0: no plane bytes limit the count; only the rows take values.
      {"planes of width zero", T_SHUF, big + "\x02" + string(1, '\0'), ""},
      {"planes cut", T_SHUF, string("\x05\x00\x02\x00\x00", 5), "IndexError"},
      {"planes without width", T_SHUF, string("\x05\x00", 2), "IndexError"},
      {"numexc huge count", T_NUMEXC, string("\x00", 1) + big + "\x00", "ValueError"},
      {"numexc too few exceptions", T_NUMEXC, string("\x00\x02\x00\x01\x01x", 6), "IndexError"},
      {"numexc without subtype", T_NUMEXC, "", "IndexError"},
      {"decimal without digit count", T_DEC, "", "IndexError"},
      {"int cut", T_INT, "\x80", "ValueError"},
      {"int too long", T_INT, string(11, '\xFF'), "ValueError"},
      {"derived from itself", T_DERIVED, string("\x00\x01\x01x", 4), "IndexError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // The table has a single row whatever count the payload claims, so a case that decodes must
      // not produce more than that row needs.
      string out = ColumnarDelimited().decode(one_column(c.type, c.payload, 1));
      EXPECT_STREQ(c.kind, "") << "decoded " << out.size() << " bytes";
    } catch (const Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << e.what();
    }
  }

  // Derived columns over a dictionary of one large entry: the rows bound
  // memory, and the output is capped.
  const string entry(1 << 16, 'e');
  // 64 indexes of one zero byte each point at the same 65,536-byte entry, so a small payload
  // stands for 64 copies of it.
  string dict = core::encode_varint(64) + "\x01" + core::encode_varint(entry.size()) + entry + string(64, '\0');
  string derived = string("\x00\x01", 2) + core::encode_varint(entry.size()) + entry;
  StreamMap s{{"meta", string("\x40\x00\x00\x01,\x03", 6)},
              {"row_modes", string(64, '\x01')},
              {"fieldcounts", string(64, '\x03')},
              {"coltypes", string("\x05\x04\x04", 3)},
              {"col_index", core::encode_varint(dict.size()) + core::encode_varint(derived.size()) +
                                core::encode_varint(derived.size())},
              {"values", dict + derived + derived},
              {"quotemodes", ""},
              {"quotebits", ""},
              {"verbatim", ""},
              {"header", ""}};
  // Each of the 64 rows has three entries and two delimiters, and 63 newlines join them:
  // 12,583,103 bytes in all, from streams of about 200 KB.
  EXPECT_EQ(ColumnarDelimited().decode(s).size(), 64 * (3 * entry.size() + 2) + 63);
  EXPECT_THROW(ColumnarDelimited().decode(s, 1 << 20), QV7Error);
  // Rows that would need more than the ceiling fail before any column is built.
  s.set("fieldcounts", string(64, '\x03'));
  // The varint 81 80 04 is 65,537, the delimiter length. Two delimiters on each of 64 rows come to
  // 8,388,736 bytes, far above the 1 MiB ceiling before any value is added.
  s.set("meta", string("\x40\x00\x00\x81\x80\x04", 6) + string(65537, ',') + "\x03");
  EXPECT_THROW(ColumnarDelimited().decode(s, 1 << 20), QV7Error);
}

}  // namespace
}  // namespace qv7::tabular
