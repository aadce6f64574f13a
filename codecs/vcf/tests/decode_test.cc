// Decoding of VCF stream sets that no encoder wrote: what is tolerated, and
// what must fail cleanly, with the right kind and without building anything
// large.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qv7/common/errors.h"
#include "qv7/core/varint.h"
#include "qv7/vcf/lossless_vcf.h"

namespace qv7::vcf {
namespace {

using std::string;
using namespace std::string_literals;

string bytes(std::initializer_list<int> b) {
  string s;
  // push_back keeps zero bytes, and the cast lets a byte be written as 0 to 255, such as 0xC8,
  // whatever the sign of char.
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

string varint(uint64_t v) { return core::encode_varint(v); }

// A meta record: line count, trailing newline byte, nsamp, POS delta byte,
// reference token, vocabulary.
string meta(uint64_t lines, int nl, uint64_t nsamp, int delta, const string& ref,
            const std::vector<string>& vocab = {}) {
  // For example, meta(1, 0, 2, 1, "R", {"x"}) gives the bytes 01 00 02 01, then 01 'R' for the
  // token, 01 for the vocabulary size and 01 'x' for its one entry.
  string m = varint(lines);
  m.push_back(static_cast<char>(nl));
  m += varint(nsamp);
  m.push_back(static_cast<char>(delta));
  m += varint(ref.size()) + ref + varint(vocab.size());
  for (const string& t : vocab) m += varint(t.size()) + t;
  return m;
}

// A stream set with every fixed column holding `col` (pos: `pos`).
StreamMap make(string meta_bytes, string flags, string pos, string gt, string verbatim, string col = "c") {
  StreamMap s;
  s.set("meta", std::move(meta_bytes));
  s.set("flags", std::move(flags));
  // Column entries are joined with line feeds, so the default "c" is one entry, enough for a
  // single structured row. A case with more such rows passes its own `col`, such as "c\nc" for
  // two.
  for (const char* name : kColumnNames) s.set(name, string(name) == "pos" ? pos : col);
  s.set("gt", std::move(gt));
  s.set("verbatim", std::move(verbatim));
  return s;
}

// substr(2) drops the first "c" and its tab, leaving the seven columns after POS. An expected row
// is therefore "c\t", the position, a tab and that rest.
const string kFixed = "c\tc\tc\tc\tc\tc\tc\tc";  // the eight text columns around POS

TEST(VcfDecode, ToleratedInconsistencies) {
  struct Case {
    const char* what;
    StreamMap streams;
    string want;
  };
  // Positions are zigzag varints added to a running sum: C8 01 is 200, so +100; 64 is 100, so +50;
  // EF 01 is 239, so -120, which gives 100, 150 and 30. A gt row is an override count, then pairs
  // of gap and token id. In 2, 3, 0, 0, 1 the first pair puts "x" on sample 3, and the gap of 0
  // stays there, so "y" replaces it. Strings holding \x00 carry the s suffix because a plain
  // literal would end at the zero byte.
  const std::vector<Case> cases = {
      {"no lines", make(meta(0, 0, 0, 1, "0|0"), "", "", "", ""), ""},
      {"no lines, trailing newline", make(meta(0, 1, 0, 1, "0|0"), "", "", "", ""), "\n"},
      {"trailing newline byte 2 means none", make(meta(1, 2, 0, 1, "0|0"), "\x00"s, "", "", "v"), "v"},
      {"empty verbatim stream is one empty line", make(meta(1, 1, 0, 1, "0|0"), "\x00"s, "", "", ""), "\n"},
      {"a lone line feed is two verbatim lines", make(meta(2, 0, 0, 1, "0|0"), "\x00\x00"s, "", "", "\n"), "\n"},
      {"flag byte 2 is a structured row", make(meta(1, 0, 2, 1, "R"), "\x02", "\x0A", bytes({0}), ""),
       "c\t5\t" + kFixed.substr(2) + "\tR\tR"},
      {"deltas 100, 50, -120", make(meta(3, 0, 0, 1, "R"), "\x01\x01\x01", bytes({0xC8, 0x01, 0x64, 0xEF, 0x01}),
                                    bytes({0, 0, 0}), "", "c\nc\nc"),
       "c\t100\t" + kFixed.substr(2) + "\nc\t150\t" + kFixed.substr(2) + "\nc\t30\t" + kFixed.substr(2)},
      {"a running sum below zero", make(meta(1, 0, 0, 1, "R"), "\x01", bytes({0x05}), bytes({0}), ""),
       "c\t-3\t" + kFixed.substr(2)},
      {"pos as text", make(meta(2, 0, 0, 0, "R"), "\x01\x01", "007\n", bytes({0, 0}), "", "c\nc"),
       "c\t007\t" + kFixed.substr(2) + "\nc\t\t" + kFixed.substr(2)},
      {"gaps 3 and 0: the later token wins",
       make(meta(1, 0, 5, 1, "R", {"x", "y"}), "\x01", bytes({0}), bytes({2, 3, 0, 0, 1}), ""),
       "c\t0\t" + kFixed.substr(2) + "\tR\tR\tR\ty\tR"},
      {"first gap 0 sets sample 0", make(meta(1, 0, 2, 1, "R", {"x"}), "\x01", bytes({0}), bytes({1, 0, 0}), ""),
       "c\t0\t" + kFixed.substr(2) + "\tx\tR"},
      {"nsamp 0 with a row: the fixed values only", make(meta(1, 0, 0, 1, "R"), "\x01", bytes({2}), bytes({0}), ""),
       "c\t1\t" + kFixed.substr(2)},
      {"last vocabulary entry cut at the end of the record",
       make(varint(1) + "\x00"s + varint(1) + "\x01"s + varint(1) +
                "R" + varint(1) + varint(9) + "ab",
            "\x01", bytes({0}), bytes({1, 0, 0}), ""),
       "c\t0\t" + kFixed.substr(2) + "\tab"},
      {"surplus flags, values, pieces and gt bytes are ignored",
       make(meta(2, 0, 1, 1, "R") + "junk", "\x00\x01\x01\x00"s, bytes({2, 2, 2}), bytes({0, 7, 7}), "v\nw\nx",
            "c\nd\ne"),
       "v\nc\t1\t" + kFixed.substr(2) + "\tR"},
      {"high bytes and carriage returns pass unchanged",
       make(meta(2, 1, 1, 1, "\xe9\r", {"\xff"}), "\x00\x01"s, bytes({0}), bytes({1, 0, 0}), "#\x80\r", "\xfe"),
       "#\x80\r\n\xfe\t0\t\xfe\t\xfe\t\xfe\t\xfe\t\xfe\t\xfe\t\xfe\t\xff\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LosslessVCF().decode(c.streams), c.want);
  }
}

// Ids across a vocabulary larger than the part indexed directly.
TEST(VcfDecode, LargeVocabulary) {
  std::vector<string> vocab;
  for (int i = 0; i < 5000; ++i) vocab.push_back("t" + std::to_string(i));
  vocab.back() = "";  // an empty entry at the end
  // The ids take both ends of the vocabulary and values around 4096 and 4112, then drop back to
  // 17. Id 4999 is the empty entry, which must leave two tabs side by side.
  const std::vector<uint64_t> ids{0, 4095, 4096, 4097, 4111, 4112, 4998, 4999, 17};
  string gt = varint(ids.size());
  string want = "c\t0\t" + kFixed.substr(2);
  for (size_t i = 0; i < ids.size(); ++i) {
    // The first gap is counted from sample 0 and later gaps from the sample set before, so 0, 1, 1
    // and so on fill samples 0 to 8 in turn. Sample 9 keeps the reference token.
    gt += varint(i == 0 ? 0 : 1) + varint(ids[i]);
    want += "\t" + vocab[ids[i]];
  }
  want += "\tR";
  EXPECT_EQ(LosslessVCF().decode(make(meta(1, 0, ids.size() + 1, 1, "R", vocab), "\x01", bytes({0}), gt, "")), want);
  EXPECT_THROW(LosslessVCF().decode(make(meta(1, 0, 1, 1, "R", vocab), "\x01", bytes({0}), bytes({1, 0}) + varint(5000), "")),
               IndexError);
}

TEST(VcfDecode, MissingStreamsAreReportedInLookupOrder) {
  const StreamMap good = make(meta(0, 0, 0, 1, "0|0"), "", "", "", "");
  // This is the decoder's lookup order, not the order in which make() adds the streams: there gt
  // comes before verbatim.
  const std::vector<string> order{"meta", "flags", "chrom",  "pos",      "id", "ref", "alt",
                                  "qual", "filter", "info", "format", "verbatim", "gt"};
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    StreamMap s = good;
    // Dropping this stream and those after it proves the order: a decoder that looked for a later
    // one first would report that key instead.
    for (size_t j = i; j < order.size(); ++j) s.erase(order[j]);
    try {
      LosslessVCF().decode(s);
      FAIL();
    } catch (const KeyError& e) {
      EXPECT_EQ(e.key(), order[i]);
    }
  }
  // The meta record is read whole before any other lookup.
  StreamMap s = good;
  // The single byte gives a line count of 0 and then the record ends, so IndexError must win over
  // the KeyError for the erased flags.
  s.set("meta", bytes({0}));
  s.erase("flags");
  EXPECT_THROW(LosslessVCF().decode(s), IndexError);
}

// EXPECT_THROW also accepts classes derived from E, so a ValueError check passes for QV7Error.
// IndexError derives from Error directly, so the two kinds used here cannot stand in for each
// other.
template <typename E>
void expect_error(const StreamMap& s, const char* what, uint64_t cap = kMaxDecodedBytes) {
  SCOPED_TRACE(what);
  EXPECT_THROW(LosslessVCF().decode(s, cap), E);
}

// The kind follows the way the input fails: a varint or a length-prefixed text cut short is a
// ValueError, while a missing single byte, entry or delta, or an id or sample outside its range,
// is an IndexError.
TEST(VcfDecode, DamagedStreamSetsFailWithTheirKind) {
  const string row_meta = meta(1, 0, 2, 1, "R", {"x"});
  expect_error<ValueError>(make("", "", "", "", ""), "empty meta");
  expect_error<IndexError>(make(bytes({1}), "", "", "", ""), "meta ends before the newline byte");
  expect_error<IndexError>(make(bytes({1, 0, 0}), "", "", "", ""), "meta ends before the delta flag");
  expect_error<ValueError>(make(varint(1) + "\x00"s + varint(1) + "\x01"s + varint(5) + "ab", "", "", "", ""),
                           "meta ends inside the reference token");
  // Six bytes keep the record up to the reference token and drop its vocabulary size. The new size
  // is 2, so the cut entry is not the last; a cut last entry is tolerated, as the first test
  // shows.
  expect_error<ValueError>(make(meta(1, 0, 1, 1, "R").substr(0, 6) + varint(2) + varint(5) + "ab", "", "", "", ""),
                           "meta ends inside an earlier vocabulary entry");
  expect_error<ValueError>(make(bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0}), "", "", "", ""),
                           "overlong varint");
  expect_error<IndexError>(make(meta(3, 0, 0, 1, "R"), "\x00\x00"s, "", "", "a\nb\nc"), "flags too short");
  expect_error<IndexError>(make(meta(3, 0, 0, 1, "R"), "\x00\x00\x00"s, "", "", "a\nb"), "verbatim too short");
  expect_error<IndexError>(make(meta(2, 0, 0, 0, "R"), "\x01\x01", "1\n2", bytes({0, 0}), "", "c"),
                           "a column too short");
  expect_error<IndexError>(make(meta(2, 0, 0, 1, "R"), "\x01\x01", bytes({2}), bytes({0, 0}), "", "c\nc"),
                           "pos deltas too short");
  // Here 2 is a whole delta and 80 asks for another byte that is not there. The line count is 0,
  // so the error shows that the deltas are decoded whether or not a row uses them.
  expect_error<ValueError>(make(meta(0, 0, 0, 1, "R"), "", bytes({2, 0x80}), "", ""),
                           "pos stream ends inside a delta, even with no row");
  expect_error<ValueError>(make(row_meta, "\x01", bytes({0}), bytes({1, 0}), ""), "gt ends inside a pair");
  expect_error<ValueError>(make(row_meta, "\x01", bytes({0}), "", ""), "gt empty");
  expect_error<IndexError>(make(row_meta, "\x01", bytes({0}), bytes({1, 0, 1}), ""), "token id out of range");
  expect_error<IndexError>(make(row_meta, "\x01", bytes({0}), bytes({1, 2, 0}), ""), "sample out of range");
  // The first pair sets sample 1, and the second gap of 1 leads to sample 2, past the end.
  expect_error<IndexError>(make(row_meta, "\x01", bytes({0}), bytes({2, 1, 0, 1, 0}), ""),
                           "sample out of range after a second gap");
  expect_error<IndexError>(make(meta(1, 0, 0, 1, "R", {"x"}), "\x01", bytes({0}), bytes({1, 0, 0}), ""),
                           "any override with nsamp 0");
}

// Sums that leave the signed 64-bit range, and deltas beyond 64 bits, are
// refused; a wrapped value never reaches the output.
TEST(VcfDecode, PosSumsNeverWrap) {
  const string top = core::encode_signed_varint(INT64_MAX);
  expect_error<ValueError>(make(meta(0, 0, 0, 1, "R"), "", top + core::encode_signed_varint(1), "", ""),
                           "sum above 2^63 - 1");
  // INT64_MIN zigzags to 2^64 - 1, the largest unsigned 64-bit value, so both limits fit in one
  // delta and it is the following step that leaves the range.
  const string bottom = core::encode_signed_varint(INT64_MIN);
  expect_error<ValueError>(make(meta(0, 0, 0, 1, "R"), "", bottom + core::encode_signed_varint(-1), "", ""),
                           "sum below -2^63");
  // The tenth byte carries the bits from 63 upwards, so 02 there stands for 2^64.
  expect_error<ValueError>(
      make(meta(0, 0, 0, 1, "R"), "", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}), "", ""),
      "a delta of 2^64 after zigzag");
  EXPECT_EQ(LosslessVCF().decode(make(meta(1, 0, 0, 1, "R"), "\x01", top, bytes({0}), "")),
            "c\t9223372036854775807\t" + kFixed.substr(2));
  EXPECT_EQ(LosslessVCF().decode(make(meta(1, 0, 0, 1, "R"), "\x01", bottom, bytes({0}), "")),
            "c\t-9223372036854775808\t" + kFixed.substr(2));
}

// A sample count or a row count that would build more than the cap is
// refused before the row is built, whatever the meta record claims.
TEST(VcfDecode, OutputBeyondTheCapIsRefusedBeforeBuilding) {
  struct Case {
    const char* what;
    StreamMap streams;
    uint64_t cap;
  };
  const string one_row_gt = bytes({0});
  // 2^63 samples at two bytes each make 2^64, which a 64-bit product would wrap to 0. In the
  // many-rows case a row is 39 bytes: nine for "0" and eight tabs around empty columns, and 30 for
  // ten samples. No single row passes 1000, but 100 of them with line feeds between make 3999. The
  // verbatim lines come to 15 bytes with their line feeds, one above the cap of 14.
  const std::vector<Case> cases = {
      {"nsamp 2^40", make(meta(1, 0, uint64_t{1} << 40, 1, "0|0"), "\x01", bytes({0}), one_row_gt, ""),
       kMaxDecodedBytes},
      {"nsamp 2^63 with a one-byte token", make(meta(1, 0, uint64_t{1} << 63, 1, "R"), "\x01", bytes({0}),
                                                one_row_gt, ""),
       kMaxDecodedBytes},
      {"nsamp beyond 64 bits", make(varint(1) + "\x00"s + bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                 0x7F}) +
                                        "\x01"s + varint(1) + "R" + varint(0),
                                    "\x01", bytes({0}), one_row_gt, ""),
       kMaxDecodedBytes},
      {"one row just past a small cap", make(meta(1, 0, 100, 1, "R"), "\x01", bytes({0}), one_row_gt, ""), 216},
      {"many rows past a small cap",
       make(meta(100, 0, 10, 1, "RR"), string(100, '\x01'), string(100, '\x00'), string(100, '\x00'), "",
            string(99, '\n')),
       1000},
      {"verbatim lines past a small cap", make(meta(3, 1, 0, 1, "R"), "\x00\x00\x00"s, "", "", "aaaa\nbbbb\ncccc"),
       14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(LosslessVCF().decode(c.streams, c.cap), QV7Error);
  }
  // Exactly at the cap is accepted: 17 bytes of fixed values and tabs, 100
  // samples of two bytes each.
  EXPECT_EQ(LosslessVCF().decode(make(meta(1, 0, 100, 1, "R"), "\x01", bytes({0}), one_row_gt, ""), 217).size(),
            217u);
  EXPECT_EQ(LosslessVCF().decode(make(meta(3, 1, 0, 1, "R"), "\x00\x00\x00"s, "", "", "aaaa\nbbbb\ncccc"), 15),
            "aaaa\nbbbb\ncccc\n");
}

}  // namespace
}  // namespace qv7::vcf
