/*
 * Encodes tables from files and demands that decoding gives back the same bytes. Each edge table
 * goes through a temporary file, encode and its streams to a decoder built with default arguments,
 * so the delimiter and quoting must be recovered from the streams alone. encode also returns the
 * text it took in as `original`, which is the reference when a line limit shortens the input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv7/common/files.h"
#include "qv7/tabular/columnar_delimited.h"

namespace qv7::tabular {
namespace {

using std::string;

// A temporary file holding `text`, removed when it goes out of scope.
struct Table {
  // The file is closed here so that buffered bytes are on disk before encode opens the path.
  explicit Table(const string& text) : file(".csv") {
    file.write(text);
    file.close();
  }
  const string& path() const { return file.path(); }
  TempFile file;
};

string repeat_rows(const string& row, int n) {
  string s;
  for (int i = 0; i < n; ++i) s += row;
  return s;
}

// Tables that exercise parsing, typing and reassembly together.
std::vector<std::pair<string, string>> edge_tables() {
  // The "bytes" table passes its length of 9 because it holds a zero byte, where a plain C string
  // would end.
  std::vector<std::pair<string, string>> t = {
      {"empty file", ""},
      {"one line feed", "\n"},
      {"header only", "id,name,value\n"},
      {"no final newline", "id,v\n1,2.5\n2,3.5"},
      {"crlf", "id,v\r\n1,2\r\n2,3\r\n3,4\r\n"},
      {"quoted fields", "a,b\n\"x,y\",\"he said \"\"hi\"\"\"\n\"cr\rinside\",2\n\"lf\ninside\",3\n\"\",\"\"\n"},
      {"ragged rows", "a,b,c\n1\n1,2,3,4,5\n\n,,\n7,8\n"},
      {"22-digit ids", "id\n1234567890123456789012\n1234567890123456789013\n9999999999999999999999\n"},
      {"negative zero", "t,u\n-0.0,-0\n1.5,1\n-0.0,-0\n2.5,2\n-0.00,3\n"},
      {"exponents", "x\n1e5\n2e5\n1E-3\n"},
      {"leading zeros", "zip\n007\n08\n0\n00\n-00\n"},
      {"mixed", "v\n1\nx\n2.5\n\n3\n-4\nNA\n1.25\n"},
      {"bytes", string("a\x80,\xff\n\x00,b\n", 9)},
      {"wide and narrow values", "v\n-590295810358705651712\n590295810358705651711\n0\n"},
  };
  // Sixteen-plus integers (byte-plane trial), dictionary and derived columns.
  string ints = "n,code,label,zero\n";
  // label follows from code, since both depend on i % 3, which makes it a derived column. The last
  // column has -0.0 in four of five rows, so most of its values are exceptions to the decimal
  // form.
  for (int i = 0; i < 200; ++i) {
    const char* code = i % 3 == 0 ? "AA" : i % 3 == 1 ? "BB" : "CC";
    const char* label = i % 3 == 0 ? "alpha" : i % 3 == 1 ? "beta" : "gamma";
    ints += std::to_string(1000000007LL * (i % 17) - 5) + "," + code + "," + label + "," +
            (i % 5 ? "-0.0" : "0.0") + "\n";
  }
  t.emplace_back("typed columns", ints);
  string wide;
  for (int r = 0; r < 6; ++r) {
    for (int k = 0; k < 300; ++k) wide += (k ? "," : "") + std::to_string(r * k);
    wide += "\n";
  }
  t.emplace_back("300 columns", wide);
  t.emplace_back("one column", repeat_rows("x\n", 5) + "y");
  t.emplace_back("1 MB cell", "a,b\n1," + string(1 << 20, 'c') + "\n2,d\n");
  string d256 = "v\n";
  for (int i = 0; i < 4; ++i) d256 += std::to_string(i) + "." + string(256, '1') + "\n";
  t.emplace_back("256 fraction digits", d256);
  // 10^700 needs 2326 bits, or 291 bytes, more than the 255 bytes that enc_shuf accepts, so the
  // column has to take another form.
  string bigrange = "v\n";
  for (int i = 0; i < 20; ++i) bigrange += (i % 2 ? "1" + string(700, '0') : std::to_string(i)) + "\n";
  t.emplace_back("range beyond 255 bytes", bigrange);
  // A 7 followed by sixty 3s needs 203 bits, so offsets from the minimum 0 take 26 bytes, well
  // beyond int128.
  string widerange = "v\n";
  for (int i = 0; i < 20; ++i) widerange += (i % 2 ? "7" + string(60, '3') : std::to_string(i)) + "\n";
  t.emplace_back("range of 26 bytes", widerange);
  return t;
}

TEST(TabularRoundTrip, EdgeTablesInBothModes) {
  for (const auto& [name, text] : edge_tables()) {
    Table t(text);
    for (bool quoted : {false, true}) {
      SCOPED_TRACE(name + (quoted ? " (quote-aware)" : " (plain)"));
      EncodeResult r = ColumnarDelimited(",", quoted).encode(t.path());
      // Without this check a misread file could still pass, because the streams would match the
      // wrong text.
      EXPECT_EQ(r.original, text);
      EXPECT_EQ(ColumnarDelimited().decode(r.streams), text);
      const auto& st = r.stats;
      EXPECT_EQ(st.at("structured").get<uint64_t>() + st.at("verbatim").get<uint64_t>(),
                st.at("rows").get<uint64_t>());
    }
  }
}

TEST(TabularRoundTrip, OtherDelimitersAndLineLimits) {
  Table t("a\tb\n1\t2\n3\t4\n");
  const string& path = t.path();
  EncodeResult r = ColumnarDelimited("\t").encode(path, 2);
  EXPECT_EQ(r.original, "a\tb\n1\t2\n");
  EXPECT_EQ(ColumnarDelimited().decode(r.streams), r.original);
  r = ColumnarDelimited("\t").encode(path, -1);
  EXPECT_EQ(r.original, "a\tb\n1\t2\n");
  // No lines are kept, but the file ended with a line feed, so that one byte remains.
  r = ColumnarDelimited("\t").encode(path, 0);
  EXPECT_EQ(r.original, "\n");
  EXPECT_EQ(ColumnarDelimited().decode(r.streams), "\n");
  // Several characters, and a delimiter equal to the quote character.
  for (const string& d : {string("::"), string("\""), string(";")}) {
    SCOPED_TRACE(d);
    // With the quote character as delimiter the last line is "q""3, where a quote could open,
    // close, escape or separate. Either reading must rebuild it.
    Table td("a" + d + "b\n1" + d + "2\n\"q\"" + d + "3\n");
    for (bool quoted : {false, true}) {
      r = ColumnarDelimited(d, quoted).encode(td.path());
      EXPECT_EQ(ColumnarDelimited().decode(r.streams), r.original);
    }
  }
}

TEST(TabularRoundTrip, SampleTables) {
  for (const auto& [file, delim] : std::vector<std::pair<string, string>>{
           {"covid_reference_300.csv", ","}, {"unemployment_300.tsv", "\t"}}) {
    SCOPED_TRACE(file);
    const string path = string(QV7_TEST_DATA_DIR) + "/" + file;
    for (bool quoted : {false, true}) {
      EncodeResult r = ColumnarDelimited(delim, quoted).encode(path);
      EXPECT_EQ(ColumnarDelimited().decode(r.streams), read_file(path));
      // A table kept wholly as text would also round-trip, so this makes sure that numeric columns
      // were found.
      EXPECT_GT(r.stats.at("int_cols").get<uint64_t>() + r.stats.at("numexc_cols").get<uint64_t>(), 0u);
    }
  }
}

}  // namespace
}  // namespace qv7::tabular
