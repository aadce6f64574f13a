/*
 * Checks the table codec from its smallest parts upward: number texts, delimited rows, single
 * column encoders, derived columns, then the streams of whole tables. Expected payloads are
 * written out as hex bytes, so a change of format fails here even when encoder and decoder still
 * agree with each other. An encoder answers with an empty optional when it refuses a column; the
 * typing tests show what type such a column gets instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "numbers.h"
#include "qv7/common/errors.h"
#include "qv7/common/hex.h"
#include "qv7/tabular/columnar_delimited.h"
#include "qv7/ssh/varint.h"

namespace qv7::tabular {
namespace {

using std::string;
using Col = std::vector<std::string_view>;

// Writes a refusal as "none", which no hex text can spell, so it stays distinct from the empty
// payload that enc_int({}) returns.
string hex(const std::optional<string>& s) { return s ? to_hex(*s) : string("none"); }

// A text counts as a number only in the spelling that its value would be printed in. 7 passes,
// while 007, +3 and -0 would come back in another form, and a carriage return would be lost.
TEST(TabularPatterns, IntegerAndDecimalTexts) {
  struct Case {
    const char* v;
    bool is_int, is_dec;
  };
  for (const Case& c : std::vector<Case>{{"0", true, false},        {"7", true, false},     {"-12", true, false},
                                         {"-0", false, false},      {"007", false, false},  {"+3", false, false},
                                         {"1_000", false, false},   {"1.0", false, true},   {"", false, false},
                                         {"0.5", false, true},      {"-12.250", false, true}, {"0.0", false, true},
                                         {".5", false, false},      {"5.", false, false},   {"01.5", false, false},
                                         {"+1.5", false, false},    {"1.5e2", false, false}, {"1,5", false, false},
                                         {"1e3", false, false},     {" 5", false, false},   {"5\r", false, false},
                                         {"-", false, false},       {"-.5", false, false}}) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(int_re(c.v), c.is_int);
    EXPECT_EQ(dec_re(c.v), c.is_dec);
  }
  // Decimals are stored as integers without the point, and integer 0 has no sign, so -0.00 would
  // come back as 0.00. -0.01 becomes -1 and keeps its sign.
  EXPECT_FALSE(detail::dec_ok("-0.00"));
  EXPECT_TRUE(detail::dec_ok("-0.01"));
  EXPECT_EQ(dec_digits("3.14159"), 5u);
  EXPECT_EQ(dec_digits("-12.0"), 1u);
}

TEST(TabularPatterns, ExactWideIntegers) {
  EXPECT_EQ(detail::parse_digits("170141183460469231731687303715884105727", false),
            std::optional<int128>((int128(1) << 126) - 1 + (int128(1) << 126)));
  EXPECT_EQ(detail::parse_digits("170141183460469231731687303715884105728", false), std::nullopt);
  // The magnitude 2^127 fits no positive int128, so reading and printing this value must both work
  // without negating it.
  EXPECT_EQ(detail::int128_text(*detail::parse_digits("-170141183460469231731687303715884105728", false)),
            "-170141183460469231731687303715884105728");
  EXPECT_EQ(detail::parse_digits("-0.05", true), std::optional<int128>(-5));
}

TEST(TabularRows, QuoteAwareParsing) {
  struct Case {
    string line;
    std::vector<std::pair<string, bool>> fields;  // empty: rejected
  };
  // A closing quote must be followed at once by a delimiter or the line end, so even a carriage
  // return there rejects the whole line. In an unquoted field the carriage return is plain content
  // and is kept.
  const std::vector<Case> cases = {
      {"", {{"", false}}},
      {",", {{"", false}, {"", false}}},
      {"a,b,", {{"a", false}, {"b", false}, {"", false}}},
      {"\"\"", {{"", true}}},
      {"\"a,b\",x", {{"a,b", true}, {"x", false}}},
      {"\"a,b\",", {{"a,b", true}, {"", false}}},
      {"\"he said \"\"hi\"\"\"", {{"he said \"hi\"", true}}},
      {"\"a\"b", {}},
      {"\"a\" ,x", {}},
      {" \"a\"", {}},
      {"a\"b", {}},
      {"\"abc", {}},
      {"x,\"y\"\r", {}},
      {"x,y\r", {{"x", false}, {"y\r", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Text with doubled quotes undone is no slice of the line, so it needs storage of its own. The
    // arena has to outlive the fields compared below.
    std::deque<string> arena;
    auto got = parse_csv_line(c.line, ",", arena);
    if (c.fields.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), c.fields.size());
    for (size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(string((*got)[i].content), c.fields[i].first);
      EXPECT_EQ((*got)[i].quoted, c.fields[i].second);
    }
  }
  // A delimiter of several characters never matches one character.
  std::deque<string> arena;
  auto one = parse_csv_line("a;;b", ";;", arena);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);
}

TEST(TabularEncoders, PayloadBytes) {
  struct Case {
    const char* what;
    std::optional<string> got;
    string want;
  };
  // Integers are zigzag varints of the first value and then the differences: 100, 101, 99 gives
  // 100, +1, -2, coded as 200 (C8 01), 2 and 3. In the first numexc case, mask 15 is binary 10101,
  // so rows 0, 2 and 4 are numbers, and "?" and "" follow with their lengths. The first shuf case
  // stores 5, 7, 300 as offsets 0, 2, 295 from the minimum, low bytes 00 02 27 before high bytes
  // 00 00 01.
  const std::vector<Case> cases = {
      {"int", ColumnarDelimited::enc_int({"100", "101", "99"}), "C8 01 02 03"},
      {"int neg", ColumnarDelimited::enc_int({"-64", "63"}), "7F FE 01"},
      {"int empty", ColumnarDelimited::enc_int({}), ""},
      {"dec", ColumnarDelimited::enc_dec({"1.50", "-0.05", "10.00"}, 2), "02 AC 02 B5 02 DA 0F"},
      {"dec half", ColumnarDelimited::enc_dec({"0.5", "-0.5"}, 1), "01 0A 13"},
      {"numexc int", ColumnarDelimited::enc_numexc({"12", "?", "15", "", "9"}, 0, 0),
       "00 05 15 02 01 3F 00 18 06 0B"},
      {"numexc dec", ColumnarDelimited::enc_numexc({"1.50", "NA", "2.25", "-0.75"}, 1, 2),
       "01 02 04 0D 01 02 4E 41 AC 02 96 01 D7 04"},
      {"numexc other digits", ColumnarDelimited::enc_numexc({"3.5", "3.25", "x"}, 1, 1),
       "01 01 03 01 02 04 33 2E 32 35 01 78 46"},
      {"numexc empty", ColumnarDelimited::enc_numexc({}, 0, 0), "00 00 00"},
      {"numexc negative zero is an exception", ColumnarDelimited::enc_numexc({"-0.0", "1.5"}, 1, 1),
       "01 01 02 02 01 04 2D 30 2E 30 1E"},
      {"shuf", ColumnarDelimited::enc_shuf({"5", "7", "300"}), "03 0A 02 00 02 27 00 00 01"},
      {"shuf neg", ColumnarDelimited::enc_shuf({"-1", "1"}), "02 01 01 00 02"},
      {"shuf beyond 64 bits", ColumnarDelimited::enc_shuf({"18446744073709551616", "18446744073709551617"}),
       "02 80 80 80 80 80 80 80 80 80 04 01 00 01"},
      {"dict", ColumnarDelimited::enc_dict({"GET", "POST", "GET", "GET"}),
       "04 02 03 47 45 54 04 50 4F 53 54 00 01 00 00"},
      {"dict empty texts", ColumnarDelimited::enc_dict({"", "a", ""}), "03 02 00 01 61 00 01 00"},
      {"dict empty", ColumnarDelimited::enc_dict({}), "00 00"},
      {"derived", ColumnarDelimited::enc_derived(0, {"1", "2", "3"}), "00 03 01 31 01 32 01 33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hex(c.got), c.want);
  }
}

TEST(TabularEncoders, RefuseWhatCannotBeReadBack) {
  // Zigzag maps -2^69 to 2^69 - 1 exactly onto 70 bits, which is ten varint bytes of seven bits
  // each. The four values sit on both sides of those two limits.
  const string big69 = "590295810358705651712";     // 2^69
  const string max69 = "590295810358705651711";     // 2^69 - 1
  const string min69 = "-590295810358705651712";    // -2^69
  const string below = "-590295810358705651713";    // -2^69 - 1
  struct Case {
    const char* what;
    std::optional<string> got;
    bool ok;
  };
  const string d256 = "0." + string(256, '1');
  const string huge = "1" + string(620, '0');  // about 2^2060
  // Differences have limits too: max69 and min69 are each accepted alone, but the step between
  // them is -(2^70 - 1). For shuf the limit is on the width of the range: 255 bytes hold 2040
  // bits, so 10^620 with its 2060 bits is refused and 10^600 - 1 with 1994 bits passes.
  const std::vector<Case> cases = {
      {"first value 2^69-1", ColumnarDelimited::enc_int({max69}), true},
      {"first value 2^69", ColumnarDelimited::enc_int({big69}), false},
      {"first value -2^69", ColumnarDelimited::enc_int({min69}), true},
      {"first value -2^69-1", ColumnarDelimited::enc_int({below}), false},
      {"delta too large", ColumnarDelimited::enc_int({max69, min69}), false},
      {"22-digit ids", ColumnarDelimited::enc_int({"1234567890123456789012"}), false},
      {"digit count 256", ColumnarDelimited::enc_dec({d256}, 256), false},
      {"numexc digit count 256", ColumnarDelimited::enc_numexc({d256}, 1, 256), false},
      {"shuf minimum out of range", ColumnarDelimited::enc_shuf({big69, big69}), false},
      {"shuf range beyond 255 bytes", ColumnarDelimited::enc_shuf({"0", huge}), false},
      {"shuf range of 255 bytes", ColumnarDelimited::enc_shuf({"0", string(600, '9')}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.has_value(), c.ok);
  }
}

TEST(TabularDerivations, Detection) {
  using Cols = std::vector<Col>;
  // Eight rows are enough for detection and seven are not. x pairs with 1, y with 2 and z with 3;
  // lastbreak breaks this only in its final row, so the check has to reach the end.
  const Col x = {"x", "y", "x", "z", "y", "x", "z", "x"};
  const Col one = {"1", "2", "1", "3", "2", "1", "3", "1"};
  const Col lastbreak = {"1", "2", "1", "3", "2", "1", "3", "9"};
  auto d = ColumnarDelimited::detect_derivations(Cols{x, one});
  // The two columns determine each other, yet only the later one is reported. If both were
  // derived, the decoder would have neither to start from. mapvals has one entry for each distinct
  // value of column `a`.
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].first, 1u);
  EXPECT_EQ(d[0].second.a, 0u);
  EXPECT_EQ(d[0].second.mapvals, (Col{"1", "2", "3"}));

  EXPECT_TRUE(ColumnarDelimited::detect_derivations(Cols{x}).empty());
  EXPECT_TRUE(ColumnarDelimited::detect_derivations(Cols{x, lastbreak}).empty());
  EXPECT_TRUE(ColumnarDelimited::detect_derivations(Cols{Col(x.begin(), x.end() - 1), Col(one.begin(), one.end() - 1)})
                  .empty());  // 7 rows
  // A determines B and B determines C: C is recorded with A.
  auto chain = ColumnarDelimited::detect_derivations(Cols{x, one, one});
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1].first, 2u);
  EXPECT_EQ(chain[1].second.a, 0u);
  // A constant column is neither derived nor a determinant.
  const Col k(8, "k");
  EXPECT_TRUE(ColumnarDelimited::detect_derivations(Cols{k, x}).empty());
  // Ragged columns: nothing.
  EXPECT_TRUE(ColumnarDelimited::detect_derivations(Cols{x, Col(one.begin(), one.end() - 1)}).empty());
}

TEST(TabularStreams, LayoutOfSmallInputs) {
  ColumnarDelimited c;
  LinesResult r = c.encode_lines({""}, false);
  // Reads as one row, no trailing line feed, no header, a delimiter of length 1, the comma 2C, and
  // one column.
  EXPECT_EQ(to_hex(r.streams.at("meta")), "01 00 00 01 2C 01");
  EXPECT_EQ(to_hex(r.streams.at("row_modes")), "01");
  EXPECT_EQ(to_hex(r.streams.at("coltypes")), "00");
  EXPECT_EQ(to_hex(r.streams.at("col_index")), "00");
  EXPECT_EQ(r.streams.at("values"), "");
  EXPECT_EQ(py_repr(r.stats),
            "{'rows': 1, 'structured': 1, 'verbatim': 0, 'columns': 1, 'int_cols': 0, 'dec_cols': 0, "
            "'numexc_cols': 0, 'derived_cols': 0, 'dict_cols': 0, 'text_cols': 1}");

  r = c.encode_lines({"5,x"}, true);
  std::vector<string> names;
  for (const auto& [name, data] : r.streams) names.push_back(name);
  EXPECT_EQ(names, (std::vector<string>{"meta", "row_modes", "fieldcounts", "coltypes", "col_index", "values",
                                        "quotemodes", "quotebits", "verbatim", "header"}));
  EXPECT_EQ(to_hex(r.streams.at("meta")), "01 01 00 01 2C 02");
  EXPECT_EQ(to_hex(r.streams.at("coltypes")), "01 00");
  // Each entry is the byte length of a column's payload, which is how the joined values are split:
  // 0A is zigzag 5 and 78 is the text x.
  EXPECT_EQ(to_hex(r.streams.at("col_index")), "01 01");
  EXPECT_EQ(to_hex(r.streams.at("values")), "0A 78");
  EXPECT_EQ(to_hex(r.streams.at("quotemodes")), "00 00");

  r = c.encode_lines({"id,name", "1,ann", "2,bob"}, true);
  EXPECT_EQ(r.streams.at("header"), "id,name");
  // Three lines went in but the count is 2: the header line has its own stream, and the third byte
  // is now 01 to mark it.
  EXPECT_EQ(to_hex(r.streams.at("meta")), "02 01 01 01 2C 02");
  EXPECT_EQ(to_hex(r.streams.at("coltypes")), "01 00");

  r = c.encode_lines({"a,b,c", "d", "e,f"}, false);
  EXPECT_EQ(to_hex(r.streams.at("fieldcounts")), "03 01 02");

  ColumnarDelimited q(",", true);
  // Lines are parsed one at a time, so a quoted field that crosses a line feed leaves two lines
  // with unbalanced quotes, and both are kept verbatim.
  r = q.encode_lines({"\"a", "b\"", "\"x\"y"}, false);
  EXPECT_EQ(to_hex(r.streams.at("row_modes")), "00 00 00");
  EXPECT_EQ(r.streams.at("verbatim"), "\"a\nb\"\n\"x\"y");
  EXPECT_EQ(r.stats.at("structured"), 0);

  // Quote modes: a column quoted at rows 0, 2 and 9 of 10.
  std::vector<string> rows;
  for (int i = 0; i < 10; ++i) rows.push_back(i == 0 || i == 2 || i == 9 ? "\"v\",\"w\"" : "v,\"w\"");
  std::vector<std::string_view> views(rows.begin(), rows.end());
  r = q.encode_lines(views, false);
  // Mode 02 is a column quoted in some rows, 01 one quoted in all. Only the mixed column has bits,
  // lowest first: rows 0 and 2 give 1 + 4 = 05, and row 9 is bit 1 of the second byte, 02.
  EXPECT_EQ(to_hex(r.streams.at("quotemodes")), "02 01");
  EXPECT_EQ(to_hex(r.streams.at("quotebits")), "05 02");

  ColumnarDelimited empty("");
  EXPECT_THROW(empty.encode_lines({"a"}, false), ValueError);
}

TEST(TabularTyping, ColumnTypes) {
  struct Case {
    std::vector<const char*> col;
    int type;
  };
  std::vector<const char*> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back("-4");
  // T_DEC needs one digit count throughout. T_NUMEXC is chosen when at least half of the values
  // fit one numeric form: "1", "x" is half, "1", "x", "y" only a third. Negative zero counts as an
  // exception, and the 22-digit ids stay text because enc_int refuses them.
  const std::vector<Case> cases = {
      {{"1.50", "2.25"}, T_DEC},
      {{"1.5", "2.25", "3.5"}, T_NUMEXC},
      {{"1.5", "2.25"}, T_NUMEXC},
      {{"1", "2.5"}, T_NUMEXC},
      {{"1", "x"}, T_NUMEXC},
      {{"1", "x", "y"}, T_TEXT},
      {{"a", "a", "a"}, T_TEXT},
      {{"a", "b", "a", "b"}, T_TEXT},
      {{"-0.0", "1.5"}, T_NUMEXC},
      {{"-0.0", "-0.00"}, T_TEXT},
      {{"1e5", "2e5"}, T_TEXT},
      {{"007", "08"}, T_TEXT},
      {{"1234567890123456789012", "1234567890123456789013"}, T_TEXT},
      {{"7", "8", "9"}, T_INT},
  };
  ColumnarDelimited c;
  for (const Case& k : cases) {
    std::vector<string> lines;
    for (const char* v : k.col) lines.push_back(v);
    std::vector<std::string_view> views(lines.begin(), lines.end());
    SCOPED_TRACE(lines[0] + "...");
    LinesResult r = c.encode_lines(views, false);
    ASSERT_EQ(r.streams.at("coltypes").size(), 1u);
    EXPECT_EQ(r.streams.at("coltypes")[0], k.type);
    EXPECT_EQ(c.decode(r.streams), [&] {
      string s;
      for (size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
      return s;
    }());
  }
}

TEST(TabularTyping, WideTablesSkipTrials) {
  // 513 columns of repeating values: no dictionary, no byte planes.
  std::vector<string> lines;
  for (int r = 0; r < 20; ++r) {
    string l;
    for (int k = 0; k < 513; ++k) l += (k ? "," : "") + string(r % 2 ? "aa" : "bb") + std::to_string(r * 1000);
    lines.push_back(l);
  }
  std::vector<std::string_view> views(lines.begin(), lines.end());
  LinesResult r = ColumnarDelimited().encode_lines(views, true);
  // A dictionary, derived or byte-plane column would carry another type code and fail here. The
  // cast prints that code as a number.
  for (char t : r.streams.at("coltypes")) EXPECT_TRUE(t == T_TEXT || t == T_INT) << int(t);
}

}  // namespace
}  // namespace qv7::tabular
