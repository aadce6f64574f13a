// The VCF codec's stream set as the encoder writes it, and round trips of
// edge files and of a multi-sample cohort, whole and chunk by chunk.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/common/pyfmt.h"
#include "qv7/core/varint.h"
#include "qv7/ssh/varint.h"
#include "qv7/vcf/lossless_vcf.h"

namespace qv7::vcf {
namespace {

using std::string;

// Lines are views into `text`, which must outlive them. The line feed itself is dropped and only
// the last one is remembered: "a\nb" gives two lines with `trailing_nl` false, and "\n" gives one
// empty line with it true.
std::vector<std::string_view> split(std::string_view text, bool& trailing_nl) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string_view::npos; pos = nl + 1)
    lines.push_back(text.substr(pos, nl - pos));
  trailing_nl = !text.empty() && text.back() == '\n';
  // The tail after the last line feed counts as a line only when the text does not end in one.
  // Empty text takes this path too, so it yields one empty line rather than none.
  if (!trailing_nl) lines.push_back(text.substr(pos));
  return lines;
}

LinesResult encode_text(std::string_view text) {
  bool nl = false;
  std::vector<std::string_view> lines = split(text, nl);
  return LosslessVCF().encode_lines(lines, nl);
}

// The POS delta flag of a meta record: after the line count, the trailing
// newline byte and nsamp.
int delta_flag(std::string_view meta) {
  // The extra 1 steps over the trailing-newline byte, which sits between the two varints and is
  // not one itself.
  size_t p = ssh::decode_varint(meta, 0).next + 1;
  return static_cast<unsigned char>(meta.at(ssh::decode_varint(meta, p).next));
}

string read_data(const string& name) { return read_file(string(QV7_TEST_DATA_DIR) + "/" + name); }

class TempInput {
 public:
  // The file is written and closed here, so the codec opens a complete file by its path.
  explicit TempInput(const string& bytes) : file_(".vcf") {
    file_.write(bytes);
    file_.close();
  }
  const string& path() const { return file_.path(); }

 private:
  TempFile file_;
};

// Both lines start with '#', so they go to the verbatim stream whatever tabs they hold; the three
// sample names have no bearing on nsamp, which comes from the first row.
const string kHeader =
    "##fileformat=VCFv4.2\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tC\n";

TEST(VcfEncode, WorkedExampleStreams) {
  const string text = kHeader +
                      "1\t100\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|1\t0|0\n"
                      "1\t150\t.\tC\tT\t.\tPASS\t.\tGT\t1|1\t0|0\t0|1\n";
  LinesResult r = encode_text(text);
  std::vector<string> names;
  for (const auto& [name, bytes] : r.streams) names.push_back(name);
  EXPECT_EQ(names, (std::vector<string>{"meta", "flags", "chrom", "pos", "id", "ref", "alt", "qual", "filter",
                                        "info", "format", "gt", "verbatim"}));
  // Read in order: 4 lines, final line feed, 3 samples, POS as deltas, the 3-byte reference "0|0",
  // then 2 tokens, "0|1" (seen twice, id 0) and "1|1" (seen once, id 1).
  EXPECT_EQ(to_hex(r.streams.at("meta")), "04 01 03 01 03 30 7C 30 02 03 30 7C 31 03 31 7C 31");
  EXPECT_EQ(to_hex(r.streams.at("flags")), "00 00 01 01");
  EXPECT_EQ(r.streams.at("chrom"), "1\n1");
  // Zigzag doubles a non-negative delta: 100 becomes 200, the varint C8 01, and 150 - 100 = 50
  // becomes 64 hex.
  EXPECT_EQ(to_hex(r.streams.at("pos")), "C8 01 64");
  EXPECT_EQ(r.streams.at("ref"), "A\nC");
  EXPECT_EQ(r.streams.at("filter"), "PASS\nPASS");
  // Each row is a count of overrides, then a gap and a token id for each. Row one has one
  // override, at sample 1 with id 0. Row two has two: sample 0 with id 1, then a gap of 2 to
  // sample 2 with id 0.
  EXPECT_EQ(to_hex(r.streams.at("gt")), "01 01 00 02 00 01 02 00");
  // Line feeds only separate verbatim entries, so the one after the second header line is not
  // stored.
  EXPECT_EQ(r.streams.at("verbatim"), kHeader.substr(0, kHeader.size() - 1));
  EXPECT_EQ(py_repr(r.stats), "{'lines': 4, 'structured': 2, 'verbatim': 2, 'samples': 3, 'vocab': 2}");
  EXPECT_EQ(LosslessVCF().decode(r.streams), text);
}

// What one stream set holds for inputs at the edges of the model.
TEST(VcfEncode, EdgeStreamSets) {
  // Everything between POS and the first sample field; with CHROM and POS in front it completes
  // the nine fixed columns.
  const string row = "\t.\tA\tG\t.\tPASS\t.\tGT\t";
  struct Case {
    const char* what;
    string text;
    string meta_hex;  // "" when not checked
    string flags_hex;
    string pos_hex;   // "pos" stream in hex
    string gt_hex;
  };
  // With no structured row the meta record falls back to nsamp 0, the reference "0|0" and a delta
  // flag of 1, since no POS has cleared it. For the falling POS, 900 is stored as 1800 (88 0E) and
  // 7 - 900 = -893 as 2 * 893 - 1 = 1785 (F9 0D).
  const std::vector<Case> cases = {
      {"empty input: one empty verbatim line", "", "01 00 00 01 03 30 7C 30 00", "00", "", ""},
      {"only a line feed", "\n", "01 01 00 01 03 30 7C 30 00", "00", "", ""},
      {"header only", kHeader, "02 01 00 01 03 30 7C 30 00", "00 00", "", ""},
      {"nine fields: verbatim, nsamp stays unset", "1\t5\t.\tA\tG\t.\tPASS\t.\tGT\n1\t6" + row + "0|0\n",
       "02 01 01 01 03 30 7C 30 00", "00 01", "0C", "00"},
      {"first row fixes nsamp; later wider rows are verbatim",
       "1\t5" + row + "0|1\t1|1\t0|1\n1\t6" + row + "0|0\t0|0\t0|0\t0|0\n", "", "01 00", "0A", "01 01 00"},
      {"every field the reference: empty vocabulary", "1\t5" + row + "0/0\t0/0\n1\t9" + row + "0/0\t0/0\n",
       "02 01 02 01 03 30 2F 30 00", "01 01", "0A 08", "00 00"},
      {"first and last field differ", "1\t5" + row + "1|1\t0|0\t0|0\t0|0\t1|0\n", "", "01", "0A",
       "02 00 00 04 01"},
      {"equal counts: the first counted is the reference", "1\t5" + row + "1|1\t0|0\n", "", "01", "0A", "01 01 00"},
      {"decreasing POS gives a negative delta", "1\t900" + row + "0|0\n2\t7" + row + "0|0\n", "", "01 01",
       "88 0E F9 0D", "00 00"},
      {"POS 0 is canonical", "1\t0" + row + "0|0\n", "", "01", "00", "00"},
      {"largest delta-coded POS", "1\t9223372036854775807" + row + "0|0\n", "", "01",
       to_hex(core::encode_signed_varint(INT64_MAX)), "00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinesResult r = encode_text(c.text);
    // An empty `meta_hex` skips only this check; the other streams and the round trip are compared
    // for every case.
    if (!c.meta_hex.empty()) {
      EXPECT_EQ(to_hex(r.streams.at("meta")), c.meta_hex);
    }
    EXPECT_EQ(to_hex(r.streams.at("flags")), c.flags_hex);
    EXPECT_EQ(to_hex(r.streams.at("pos")), c.pos_hex);
    EXPECT_EQ(to_hex(r.streams.at("gt")), c.gt_hex);
    EXPECT_EQ(LosslessVCF().decode(r.streams), c.text);
  }
}

// One POS text that is not plain decimal, or too large for a signed 64-bit
// delta, stores the whole column as text; the rows stay structured.
TEST(VcfEncode, PosKeptAsTextUnlessEveryValueIsPlainAndInRange) {
  const string row = "\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\n";
  struct Case {
    const char* what;
    std::vector<string> positions;
  };
  // The two cases around 2^63 are refused by different tests: 9223372036854775808 has 19 digits,
  // passes the length limit and fails the value comparison, while twenty digits fail on length
  // alone, before the sum could overflow.
  const std::vector<Case> cases = {
      {"leading zero", {"5", "05"}},
      {"only zeros", {"007"}},
      {"empty", {"10", ""}},
      {"sign", {"+5"}},
      {"minus", {"-5"}},
      {"space", {" 5"}},
      {"letter", {"5a"}},
      {"2^63", {"1", "9223372036854775808"}},
      {"twenty digits", {"12345678901234567890"}},
      {"far beyond 64 bits", {"100", "340282366920938463463374607431768211456"}},
      {"carriage return", {"5\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    string text, want_pos;
    for (const string& p : c.positions) {
      text += "1\t" + p + row;
      // An empty `want_pos` marks the first entry, which holds only while no case with several
      // positions starts with an empty one.
      want_pos += (want_pos.empty() ? "" : "\n") + p;
    }
    LinesResult r = encode_text(text);
    // The flag covers the whole column: the first pass settles it before the second writes
    // anything, so the "5" ahead of "05" is kept as text as well.
    EXPECT_EQ(delta_flag(r.streams.at("meta")), 0);
    EXPECT_EQ(r.streams.at("pos"), want_pos);
    EXPECT_EQ(r.streams.at("flags"), string(c.positions.size(), '\x01'));
    EXPECT_EQ(LosslessVCF().decode(r.streams), text);
  }
}

// Ids leave out the reference and run by falling count, with ties in order of first sight; the
// stable sort is what keeps 1|1 ahead of 0|1.
TEST(VcfEncode, TokenIdsFollowCountsThenFirstSight) {
  // Counts: 0|0 x3, 1|1 x2, 0|1 x2 (seen after 1|1), ./. x1; the last row
  // has three samples, not four, and counts nothing.
  const string text = "1\t1\t.\tA\tG\t.\t.\t.\tGT\t0|0\t1|1\t0|0\t./.\n"
                      "1\t2\t.\tA\tG\t.\t.\t.\tGT\t0|1\t0|0\t1|1\t0|1\n"
                      "1\t3\t.\tA\tG\t.\t.\t.\tGT\t0|0\t0|0\t0|0\n";
  LinesResult r = encode_text(text);
  const string meta = r.streams.at("meta");
  // 3 lines, LF, nsamp 4, deltas, "0|0", three tokens: 1|1, 0|1, ./.
  EXPECT_EQ(to_hex(meta), "03 01 04 01 03 30 7C 30 03 03 31 7C 31 03 30 7C 31 03 2E 2F 2E");
  // A gap runs from the previous override, not from the sample after it. Row one has samples 1 and
  // 3, so gaps 1 and 2; row two has samples 0, 2 and 3, so gaps 0, 2 and 1. The third row is
  // verbatim and adds nothing here.
  EXPECT_EQ(to_hex(r.streams.at("gt")), "02 01 00 02 02 03 00 01 02 00 01 01");
  EXPECT_EQ(r.stats["vocab"], 3);
  EXPECT_EQ(r.stats["structured"], 2);
  EXPECT_EQ(LosslessVCF().decode(r.streams), text);
}

// Lines are cut at the line feed only, so the carriage return stays as the last byte of each line
// and, in a row, of its last sample field.
TEST(VcfEncode, CarriageReturnsStayInTheLastField) {
  const string text = "##fileformat=VCFv4.2\r\n#CHROM\tPOS\r\n1\t5\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0\r\n"
                      "1\t6\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|1\r\n";
  LinesResult r = encode_text(text);
  EXPECT_EQ(r.streams.at("verbatim"), "##fileformat=VCFv4.2\r\n#CHROM\tPOS\r");
  // "0|0\r" and "0|1\r" are texts of their own; "0|0" is the reference.
  EXPECT_EQ(to_hex(r.streams.at("meta")), "04 01 02 01 03 30 7C 30 02 04 30 7C 30 0D 04 30 7C 31 0D");
  EXPECT_EQ(LosslessVCF().decode(r.streams), text);
}

TEST(VcfEncode, EncodeReadsTheFileAndHonoursMaxLines) {
  const string text = kHeader + "1\t5\t.\tA\tG\t.\tPASS\t.\tGT\t0|0\t0|0\t1|0\n";
  TempInput in(text);
  EncodeResult whole = LosslessVCF().encode(in.path());
  EXPECT_EQ(whole.original, text);
  EXPECT_EQ(LosslessVCF().decode(whole.streams), text);

  struct Case {
    int64_t max_lines;
    string want;
  };
  // A negative limit counts back from the end: of the three lines here, -1 keeps two. Limits past
  // either end are clamped, and one that leaves no line still gives the file's final line feed.
  const std::vector<Case> cases = {
      {0, "\n"},
      {1, "##fileformat=VCFv4.2\n"},
      {2, kHeader},
      {99, text},
      {-1, kHeader},
      {-3, "\n"},
      {-99, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_lines);
    EncodeResult r = LosslessVCF().encode(in.path(), c.max_lines);
    EXPECT_EQ(r.original, c.want);
    EXPECT_EQ(LosslessVCF().decode(r.streams), c.want);
  }

  // The final line feed follows the whole file, not the cut: line two has one after it in the
  // file, but the result ends without it because the file does.
  TempInput no_nl("#a\n#b\n#c");
  EncodeResult r = LosslessVCF().encode(no_nl.path(), 2);
  EXPECT_EQ(r.original, "#a\n#b");
  EXPECT_EQ(LosslessVCF().decode(r.streams), "#a\n#b");

  EXPECT_THROW(LosslessVCF().encode(in.path() + ".missing"), IOError);
}

TEST(VcfEncode, LineWithALineFeedIsRefused) {
  // The vector is built by hand because `split` cannot produce such a line. Joined streams use the
  // line feed as separator, so one inside an entry would read back as two entries.
  std::vector<std::string_view> lines{"a\nb"};
  EXPECT_THROW(LosslessVCF().encode_lines(lines, false), ValueError);
}

// Files of every shape the codec meets, rebuilt byte for byte whole and cut
// into chunks of lines that are encoded and decoded alone.
TEST(VcfRoundTrip, EdgeFilesWholeAndInChunks) {
  const string cohort = read_data("cohort.vcf");
  const string head = "##fileformat=VCFv4.3\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\n";
  const string f = "\t.\tA\tC,T\t50\tPASS\tDP=9\tGT:DP\t";
  struct Case {
    const char* what;
    string text;
  };
  // In the ragged case the first row sets two samples although the header names three, so the
  // three-sample and one-sample rows go verbatim. In the last case the line of tabs alone has more
  // than nine fields and is coded as a row of empty values.
  const std::vector<Case> cases = {
      {"cohort sample", cohort},
      {"header only", head},
      {"no samples", "##fileformat=VCFv4.3\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n1\t10\t.\tA\tG\t.\t.\t.\n"},
      {"ragged sample counts",
       head + "1\t5" + f + "0/1:3\t0/0:4\n1\t6" + f + "0/1:3\t0/0:4\t1/1:2\n1\t7" + f + "0/0:1\n1\t8" + f +
           "0/0:1\t0/0:1\n"},
      {"phased and unphased, missing genotypes",
       head + "1\t5" + f + "0|1:3\t./.:.\t1/1:2\n1\t6" + f + ".:.\t0/0:4\t.|.:0\n"},
      {"multi-allelic sites", head + "2\t5" + f + "1/2:3\t0/2:4\t2|2:2\n2\t9" + f + "0/3:1\t3/3:9\t0/0:7\n"},
      {"huge POS beyond 64 bits", head + "1\t5" + f + "0|0:1\t0|0:1\t0|1:1\n1\t99999999999999999999999" + f +
                                     "0|0:1\t0|0:1\t0|1:1\n"},
      {"POS at the top of the signed range",
       head + "1\t9223372036854775807" + f + "0|0:1\t0|0:1\t0|1:1\n1\t0" + f + "0|0:1\t0|0:1\t0|1:1\n"},
      {"CRLF", "##fileformat=VCFv4.3\r\n#CHROM\tPOS\r\n1\t5" + f + "0/1:3\t0/0:4\t1/1:2\r\n1\t6" + f +
                   "0/1:3\t0/0:4\t1/1:2\r\n"},
      {"no final line feed", head + "1\t5" + f + "0/1:3\t0/0:4\t1/1:2"},
      {"latin-1 bytes and a NUL", head + "1\t5" + f + "0/1:\xe9\t\xff\t" + string(1, '\0') + "\n"},
      {"empty fields and blank lines", head + "\n\n1\t\t\t\t\t\t\t\t\t\t\t\n\n"},
      {"thousands of distinct sample fields",
       [&] {
         string t = head;
         for (int r = 0; r < 60; ++r) {
           t += "1\t" + std::to_string(10 + r) + f;
           for (int c = 0; c < 3; ++c) t += (c ? "\t" : "") + string("0/1:") + std::to_string(r * 3000 + c * 1000 + r);
           t += "\n";
         }
         // The 60 rows above hold 180 distinct texts and these add 6000, two of them shared
         // ("0/1:0" and "0/1:1000"). Less the reference, that leaves 6177 vocabulary entries, past
         // the 4096 the decoder indexes directly, so its lookup through every 16th offset runs
         // too.
         for (int r = 0; r < 2000; ++r) t += "1\t" + std::to_string(100 + r) + f + "0/1:" + std::to_string(r) + "\t0/0:" +
                                            std::to_string(r) + "\t./.:" + std::to_string(r) + "\n";
         return t;
       }()},
      {"not VCF at all", "hello\tworld\nplain text\n\t\t\t\t\t\t\t\t\t\t\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool nl = false;
    std::vector<std::string_view> lines = split(c.text, nl);
    LinesResult whole = LosslessVCF().encode_lines(lines, nl);
    // A failure here ends the whole test, so the chunked pass runs only for a text that already
    // survives in one piece.
    ASSERT_EQ(LosslessVCF().decode(whole.streams), c.text);
    // A chunk carries nothing over from its neighbours: nsamp, the reference, the ids and the POS
    // base start afresh. At size 1 a row that is verbatim in the whole file for its sample count
    // becomes structured on its own.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{97}}) {
      SCOPED_TRACE(chunk);
      string rebuilt;
      for (size_t i = 0; i < lines.size(); i += chunk) {
        size_t end = std::min(lines.size(), i + chunk);
        std::vector<std::string_view> part(lines.begin() + static_cast<ptrdiff_t>(i),
                                           lines.begin() + static_cast<ptrdiff_t>(end));
        bool last = end == lines.size();
        // Inner chunks end with their line feed; the last one as the file does.
        LinesResult r = LosslessVCF().encode_lines(part, last ? nl : true);
        rebuilt += LosslessVCF().decode(r.streams);
      }
      // Compared as a bool, so a mismatch does not print both texts, which can run to thousands of
      // lines.
      EXPECT_TRUE(rebuilt == c.text);
    }
  }
}

// The limit is 200 * 169 / 2 = 16900 bytes. A row takes at least one byte and an override at least
// two, so passing means at most 8349 of the 33800 sample fields differ from the reference.
TEST(VcfRoundTrip, CohortIsSparse) {
  // The file text is a temporary that lasts until the end of this statement; the result stays
  // valid because its streams are strings of their own, not views.
  LinesResult r = encode_text(read_data("cohort.vcf"));
  EXPECT_EQ(r.stats["samples"], 169);
  EXPECT_EQ(r.stats["structured"], 200);
  EXPECT_EQ(delta_flag(r.streams.at("meta")), 1);
  // The genotype matrix is mostly the reference token: far fewer gt bytes
  // than sample fields.
  EXPECT_LT(r.streams.at("gt").size(), 200u * 169u / 2);
}

}  // namespace
}  // namespace qv7::vcf
