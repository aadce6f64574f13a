/*
 * Checks how the head of a file is classified into a family and, for tables, a delimiter. Most
 * cases write bytes to a temporary file and call detect_family on its path; the delimiter scoring
 * and the JSON key search are also tested directly on text. The case tables fix the precedence
 * between families and the exact limits, so a change to a threshold or to the order of checks
 * shows up as a named case.
 */
#include "qv7/container/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"

namespace qv7 {
namespace {

const std::string kData = QV7_TEST_DATA_DIR;

// The file is closed before detection so that buffered bytes reach the disk, and f stays in scope
// until the result has been computed.
Family sniff_bytes(const std::string& bytes) {
  TempFile f(".sniff");
  f.write(bytes);
  f.close();
  return detect_family(f.path());
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// In these cases delim is set for tables and empty for the other families. The name labels a
// failure and takes no part in detection.
struct FamilyCase {
  const char* name;
  std::string bytes;
  std::string family;
  std::optional<std::string> delim;
};

TEST(DetectFamily, RealHeads) {
  const std::vector<std::pair<std::string, Family>> cases = {
      {"logs/OpenSSH_head.log", {"log", std::nullopt}},
      {"logs/Apache_head.log", {"log", std::nullopt}},
      {"sniff/covid_reference_head.csv", {"table", ","}},
      {"sniff/unemployment_head.tsv", {"table", "\t"}},
      {"sniff/gharchive_head.ndjson", {"ndjson", std::nullopt}},
  };
  for (const auto& [file, want] : cases) {
    Family got = detect_family(kData + "/" + file);
    EXPECT_EQ(got.name, want.name) << file;
    EXPECT_EQ(got.delimiter, want.delimiter) << file;
  }
}

TEST(DetectFamily, ByContent) {
  // The marker counts at offset 128 only, so the shortest match is 128 + 4 = 132 bytes. With 127
  // zeros in front, the same four letters are not recognised.
  const std::string dicom = std::string(128, '\0') + "DICM";
  const std::string csv3 = "a,b,c\n1,2,3\n4,5,6\n";
  // Several inputs fit two families and so fix the order: DICM wins over the NPY magic, and an
  // object on each of the first five lines makes NDJSON whatever follows. One object line is too
  // few for NDJSON. When the JSON parse fails, a quoted key of at most 60 characters followed by a
  // colon still gives jsondoc; without one, the text goes on to the delimiter check. A table needs
  // three non-blank lines, and log is the result when nothing else fits.
  const std::vector<FamilyCase> cases = {
      {"empty", "", "log", std::nullopt},
      {"white space only", " \n\t\r\n\f ", "log", std::nullopt},
      {"DICOM preamble, exactly 132 bytes", dicom, "dicom", std::nullopt},
      {"131 bytes never DICOM", std::string(127, '\0') + "DICM", "log", std::nullopt},
      {"DICOM with pixel data", dicom + std::string(400, '\x01'), "dicom", std::nullopt},
      {"NPY magic", std::string("\x93NUMPY\x01\x00v\x00{'descr': '<i8'}", 24), "embed", std::nullopt},
      {"NPY magic and DICM: DICOM first", "\x93NUMPY" + std::string(122, ' ') + "DICM", "dicom", std::nullopt},
      {"VCF header", "##fileformat=VCFv4.2\n##source=test\n#CHROM\tPOS\tID\n", "vcf", std::nullopt},
      {"VCF after blank lines", "\n  \n\t##fileformat=VCFv4.1\n#CHROM\tPOS\n", "vcf", std::nullopt},
      {"VCF header not at the start", "x\n##fileformat=VCFv4.1\n", "log", std::nullopt},
      {"NDJSON", "{\"a\": 1}\n{\"a\": 2}\n{\"a\": 3}\n", "ndjson", std::nullopt},
      {"NDJSON with indented lines", "  {\"a\": 1}\n\n   {\"a\": 2}\n", "ndjson", std::nullopt},
      {"NDJSON decided by five lines", repeat("{\"k\": 1}\n", 5) + "[1]\nnot json\n", "ndjson", std::nullopt},
      {"third line an array", "{\"a\":1}\n{\"a\":2}\n[3]\n{\"a\":4}\n{\"a\":5}\n", "jsondoc", std::nullopt},
      {"one JSON line", "{\"a\": [1, 2, {\"b\": null}]}\n", "jsondoc", std::nullopt},
      {"pretty-printed object", "{\n  \"a\": 1,\n  \"b\": [true, false]\n}\n", "jsondoc", std::nullopt},
      {"array of numbers", "[1, -2.5e3, 0, 1E+2]", "jsondoc", std::nullopt},
      {"NaN and Infinity parse", "[NaN, Infinity, -Infinity]", "jsondoc", std::nullopt},
      {"lower-case nan does not", "[nan, 1]\n", "log", std::nullopt},
      {"brace without keys falls through", "{a,b,c\n1,2,3\n4,5,6\n", "table", ","},
      {"cut document found by its key", "{\"key\" :\n [1, 2", "jsondoc", std::nullopt},
      {"key of 61 characters is no key", "{\"" + std::string(61, 'k') + "\": [", "log", std::nullopt},
      {"key of 60 characters", "{\"" + std::string(60, 'k') + "\"\n\t: [", "jsondoc", std::nullopt},
      {"key across lines is no key", "{\"a\nb\": [", "log", std::nullopt},
      {"deep nesting fails the parse", repeat("[", 70000), "log", std::nullopt},
      {"moderate nesting parses", repeat("[", 50) + repeat("]", 50), "jsondoc", std::nullopt},
      {"trailing comma fails the parse", "[1, 2,]", "log", std::nullopt},
      {"leading zero fails the parse", "[01]", "log", std::nullopt},
      {"raw control character in a string", "[\"a\tb\"]", "log", std::nullopt},
      {"escapes", "[\"\\u00e9\\n\\\"\\/\"]", "jsondoc", std::nullopt},
      {"bad escape", "[\"\\x41\"]", "log", std::nullopt},
      {"CSV", csv3, "table", ","},
      {"CSV in CRLF", "a,b,c\r\n1,2,3\r\n4,5,6\r\n", "table", ","},
      {"CSV with two lines only", "a,b\n1,2\n", "log", std::nullopt},
      {"CSV with blank lines between", "a,b\n\n   \n1,2\n\n3,4\n", "table", ","},
      {"TSV", "a\tb\tc\n1\t2\t3\n4\t5\t6\n", "table", "\t"},
      {"semicolons", "a;b\n1;2\n3;4\n", "table", ";"},
      {"pipes", "a|b|c\n1|2|3\n4|5|6\n", "table", "|"},
      {"comma and semicolon tie: comma", "a,b;c\n1,2;3\n4,5;6\n", "table", ","},
      {"invalid UTF-8 never fails", "\xff\xfe,\x80\n\xc3,\xa9\n\xed\xa0\x80,x\n", "table", ","},
      {"plain log", "Jan 1 host app: started\nJan 1 host app: stopped\nJan 2 host app: up\n", "log", std::nullopt},
  };
  for (const auto& c : cases) {
    Family got = sniff_bytes(c.bytes);
    EXPECT_EQ(got.name, c.family) << c.name;
    EXPECT_EQ(got.delimiter, c.delim) << c.name;
  }
}

TEST(DetectFamily, ReadsOnlyTheFirst64KiB) {
  // A JSON document larger than the head fails the parse and is recognised
  // by its key; what lies beyond the head never counts.
  std::string doc = "{\"rows\": [" + repeat("[1, 2, 3], ", 10000) + "[]]}";
  // The document has 10 + 10,000 * 11 + 4 = 110,014 bytes, so the cut at 65,536 falls among the
  // rows and leaves the brackets open.
  ASSERT_GT(doc.size(), 65536u);
  EXPECT_EQ(sniff_bytes(doc).name, "jsondoc");
  // 16,384 lines of four bytes fill the 65,536-byte head exactly, and the first binary byte comes
  // right after it.
  std::string csv_then_binary = repeat("a,b\n", 16384) + std::string(1 << 20, '\x93');
  Family got = sniff_bytes(csv_then_binary);
  EXPECT_EQ(got.name, "table");
  EXPECT_EQ(got.delimiter, ",");
}

TEST(DetectFamily, UnreadableFilesRaiseIOError) {
  EXPECT_THROW(detect_family("/nonexistent/input.log"), IOError);
  // On POSIX systems a directory can be opened for reading and fail only at the read, so that
  // later failure has to raise IOError too.
  EXPECT_THROW(detect_family(system_temp_dir()), IOError);
}

// A delimiter's score is its most frequent count per line times the share of lines having that
// count. Comma is the choice to beat, and a modal count of 0 rules a candidate out.
TEST(DetectDelim, ScoresByModalCountAndItsShare) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  std::string tsv_with_commas;
  // Six of ten lines hold one comma, which scores 1 * 0.6 = 0.6, while five tabs on every line
  // score 5 * 1.0 = 5.
  for (int i = 0; i < 10; ++i) tsv_with_commas += std::string(i < 6 ? "x, y" : "xy") + "\t1\t2\t3\t4\t5\n";
  std::string commas;  // 2 commas a line, one line with 3: scores 1.8
  for (int i = 0; i < 10; ++i) commas += i == 4 ? "a,b,c,d\n" : "a,b,c\n";
  std::string rare_pipes;  // modal count of "|" is 0
  for (int i = 0; i < 10; ++i) rare_pipes += i < 3 ? "a|b\n" : "ab\n";
  std::string tab_tie;  // tab and comma score the same: comma stays
  // Each line has one comma and one tab, so both score 1 * 1.0.
  for (int i = 0; i < 4; ++i) tab_tie += "a,b\tc\n";
  // The U+2028 text is split into adjacent literals because a hex escape takes in as many hex
  // digits as follow; unsplit, the digit after the separator would become part of it.
  const std::vector<Case> cases = {
      {"tabs beat commas inside text", tsv_with_commas, "\t"},
      {"one odd line", commas, ","},
      {"rare pipes passed over", rare_pipes, std::nullopt},
      {"tab needs a strictly higher score", tab_tie, ","},
      {"fewer than three non-blank lines", "a,b\n\n\n1,2\n", std::nullopt},
      {"U+2028 splits lines", "a,b\xe2\x80\xa8" "1,2\xe2\x80\xa8" "3,4", ","},
      {"no candidate at all", "a\nb\nc\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_detect_delim(c.text), c.want) << c.name;

  // Only the first 200 non-blank lines count: 200 semicolon lines outvote
  // any number of comma lines after them.
  std::string many = repeat("a;b;c\n", 200) + repeat("a,b,c,d,e,f\n", 500);
  // Over all 700 lines the comma would win with 5 * 500/700, about 3.6, and the modal count of
  // semicolons would be 0. Within the first 200 lines semicolons score 2.
  EXPECT_EQ(_detect_delim(many), ";");
}

TEST(LooksLikeJson, KeyPatternCountsCharactersNotBytes) {
  // 60 two-byte characters make a key of 60 characters.
  std::string key60;
  // The key takes 120 bytes, so a limit applied to bytes would reject it.
  for (int i = 0; i < 60; ++i) key60 += "\xc3\xa9";
  EXPECT_TRUE(_looks_like_json("{\"" + key60 + "\": "));
  // One more two-byte character makes 61, just over the limit.
  EXPECT_FALSE(_looks_like_json("{\"" + key60 + "\xc3\xa9\": "));
  // The key must lie within the first 8,192 characters.
  std::string pad(8187, ' ');  // "{" + pad + "\"k\":" is exactly 8,192 characters
  EXPECT_TRUE(_looks_like_json("{" + pad + "\"k\":"));
  // The extra space moves the colon to character 8,193, outside the searched range.
  EXPECT_FALSE(_looks_like_json("{" + pad + " \"k\":"));
  // A closing quote can open the next key.
  EXPECT_TRUE(_looks_like_json("[\"a\" \"b\": 1"));
}

}  // namespace
}  // namespace qv7
