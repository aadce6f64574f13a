/*
 * Checks the DICOM parser on fixture files and on small hand-built inputs. The file tests parse a
 * whole file and then use the returned offsets on the same bytes, both to read attributes through
 * single_integer and to look at the tags around the pixel value. The refusal tests compare the
 * kind string of the exception, which makes those strings part of the parser's contract.
 * single_integer is also tested alone, on elements filled in by hand, and is_native_syntax on
 * lists of UIDs.
 */
#include "qv7/dicom/parser.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace qv7::dicom {
namespace {

using namespace testing;

struct FileCase {
  const char* file;
  const char* syntax;
  bool big_endian;
  bool explicit_vr;
  int64_t rows, cols, bits;
  // Counts the bytes stored, padding included: 17 x 33 single-byte samples are 561 bytes, held as
  // 562. It also covers all frames, so the ten-frame file has 81920.
  size_t pixel_length;
};

class ParseFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ParseFile, FindsTheAttributesAndThePixelValueInPlace) {
  const FileCase& c = GetParam();
  const std::string raw = data(c.file);
  const DataSet ds = parse(raw);
  // The optionals are asserted before they are dereferenced; an EXPECT would let the test run on
  // into an empty one.
  ASSERT_TRUE(ds.transfer_syntax);
  EXPECT_EQ(*ds.transfer_syntax, c.syntax);
  EXPECT_EQ(ds.big_endian, c.big_endian);
  EXPECT_EQ(ds.explicit_vr, c.explicit_vr);
  ASSERT_TRUE(ds.rows && ds.columns && ds.bits_allocated);
  EXPECT_EQ(single_integer(raw, *ds.rows, ds.big_endian), c.rows);
  EXPECT_EQ(single_integer(raw, *ds.columns, ds.big_endian), c.cols);
  EXPECT_EQ(single_integer(raw, *ds.bits_allocated, ds.big_endian), c.bits);
  EXPECT_EQ(ds.pixel_data.value_length, c.pixel_length);
  // The value ends where the file's trailing bytes begin: the header of the
  // pixel element sits right before it.
  const size_t off = ds.pixel_data.value_offset;
  // The tag (7FE0,0010) is two 16-bit numbers, each in the byte order of the data set, so the
  // bytes swap in pairs.
  const std::string tag = c.big_endian ? std::string("\x7F\xE0\x00\x10", 4) : std::string("\xE0\x7F\x10\x00", 4);
  // The explicit header is 12 bytes here: tag, VR, two reserved bytes and a 4-byte length. The
  // implicit one is 8: tag and length.
  EXPECT_EQ(raw.substr(off - (c.explicit_vr ? 12 : 8), 4), tag);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ParseFile,
    ::testing::Values(FileCase{"MR_small.dcm", "1.2.840.10008.1.2.1", false, true, 64, 64, 16, 8192},
                      FileCase{"CT_small.dcm", "1.2.840.10008.1.2.1", false, true, 128, 128, 16, 32768},
                      FileCase{"emri_small.dcm", "1.2.840.10008.1.2.1", false, true, 64, 64, 16, 81920},
                      FileCase{"gen_mr_big_endian.dcm", "1.2.840.10008.1.2.2", true, true, 64, 64, 16, 8192},
                      FileCase{"gen_mr_implicit.dcm", "1.2.840.10008.1.2", false, false, 64, 64, 16, 8192},
                      FileCase{"gen_mr_undefined_lengths.dcm", "1.2.840.10008.1.2.1", false, true, 64, 64, 16, 8192},
                      FileCase{"gen_mr_implicit_undefined_lengths.dcm", "1.2.840.10008.1.2", false, false, 64, 64,
                               16, 8192},
                      FileCase{"gen_grey8_odd.dcm", "1.2.840.10008.1.2.1", false, true, 17, 33, 8, 562}));

TEST(Parse, EncapsulatedValueRunsToTheSequenceDelimiter) {
  const std::string raw = data("gen_mr_jpegls.dcm");
  const DataSet ds = parse(raw);
  EXPECT_EQ(*ds.transfer_syntax, "1.2.840.10008.1.2.4.80");
  // The value starts at the first item tag and its length leaves out the 8-byte delimiter, so the
  // delimiter is found exactly at this end.
  const size_t end = ds.pixel_data.value_offset + ds.pixel_data.value_length;
  EXPECT_EQ(raw.substr(end, 8), std::string("\xFE\xFF\xDD\xE0\0\0\0\0", 8));
  EXPECT_EQ(raw.substr(ds.pixel_data.value_offset, 4), std::string("\xFE\xFF\x00\xE0", 4));
}

TEST(Parse, RefusesWithAStableKind) {
  const std::string mr = data("MR_small.dcm");
  const DataSet ds = parse(mr);
  struct Case {
    const char* what;
    std::string raw;
    const char* kind;
  };
  // The cuts are placed by the offsets of the intact file. Taking 3 bytes off before the value
  // leaves one byte of the 4-byte length field, so the header itself is incomplete.
  const Case cases[] = {
      {"empty", "", "NotDicom"},
      {"text", std::string(200, 'x'), "NotDicom"},
      {"cut inside the pixel value", mr.substr(0, ds.pixel_data.value_offset + 100), "Truncated"},
      {"cut inside a header", mr.substr(0, ds.pixel_data.value_offset - 3), "Truncated"},
      {"no pixel data", data("gen_mr_no_pixeldata.dcm"), "NoPixelData"},
      {"deflated", tiny_file("1.2.840.10008.1.2.1.99", "xyz"), "DeflatedDataSet"},
      {"bad VR", tiny_file(kExplicitLE, std::string("\x28\x00\x10\x00\x01\x02\x02\x00\x40\x00", 10)), "Malformed"},
      {"item outside a sequence", tiny_file(kExplicitLE, std::string("\xFE\xFF\x00\xE0\x00\x00\x00\x00", 8)),
       "Malformed"},
      {"undefined length never closed",
       tiny_file(kExplicitLE, std::string("\x08\x00\x40\x11SQ\0\0\xFF\xFF\xFF\xFF\xFE\xFF\x00\xE0\xFF\xFF\xFF\xFF", 20)),
       "Truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      parse(c.raw);
      // Records the failure without leaving the function, so the remaining cases still run. An
      // exception of another type is not caught here and fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const DicomParseError& e) {
      EXPECT_STREQ(e.kind(), c.kind) << e.what();
    }
  }
}

TEST(Parse, DeepNestingIsRefusedNotRecursedInto) {
  std::string body;
  // Each round opens a sequence and an item inside it, both of undefined length, in 12 + 8 = 20
  // bytes, and closes neither.
  for (int i = 0; i < 5000; ++i)
    body += std::string("\x08\x00\x40\x11SQ\0\0\xFF\xFF\xFF\xFF\xFE\xFF\x00\xE0\xFF\xFF\xFF\xFF", 20);
  try {
    parse(tiny_file(kExplicitLE, body));
    FAIL() << "accepted";
  } catch (const DicomParseError& e) {
    // A single unclosed level is "Truncated" in the test above. "Malformed" here shows that the
    // depth was refused before the parser ran out of input.
    EXPECT_STREQ(e.kind(), "Malformed");
  }
}

TEST(SingleInteger, ReadsOneValueOrRefuses) {
  struct Case {
    const char* vr;
    std::string value;
    bool big;
    std::optional<int64_t> want;  // nothing: empty
    bool error;
  };
  // The bytes 00 02 are 512 in little endian, and 02 00 are 512 in big endian. An empty or blank
  // value gives no number, while two values, a one-byte US, the type SS and an IS beyond 32 bits
  // are errors. In the error rows the wanted number is not looked at.
  const Case cases[] = {
      {"US", us(512), false, 512, false},
      {"US", std::string("\x02\x00", 2), true, 512, false},
      {"US", "", false, std::nullopt, false},
      {"US", us(64) + us(64), false, 0, true},
      {"US", "\x01", false, 0, true},
      {"UL", std::string("\x00\x01\x00\x00", 4), false, 256, false},
      {"SS", std::string("\xFF\xFF", 2), false, 0, true},
      {"IS", "64 ", false, 64, false},
      {"IS", "64\\64", false, 0, true},
      {"IS", "  ", false, std::nullopt, false},
      {"IS", "99999999999", false, 0, true},
      {"UN", us(7), false, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vr) + " '" + c.value + "'");
    // Two filler bytes put the value at offset 2, so a reader that ignored value_offset would give
    // a wrong result.
    const std::string raw = "xx" + c.value;
    Element e;
    e.value_offset = 2;
    e.value_length = c.value.size();
    e.vr[0] = c.vr[0];
    e.vr[1] = c.vr[1];
    if (c.error) {
      EXPECT_THROW(single_integer(raw, e, c.big), AttributeError);
    } else {
      EXPECT_EQ(single_integer(raw, e, c.big), c.want);
    }
  }
}

// The deflated syntax counts as native here although parse refuses such a file. The compressed
// UIDs in the second list begin with a native UID, so matching by prefix would be wrong.
TEST(Syntax, NativeSyntaxesAreTheUncompressedOnes) {
  for (const char* uid : {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1.99"})
    EXPECT_TRUE(is_native_syntax(uid)) << uid;
  for (const char* uid : {"1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.5", "1.2.840.10008.1.2.4.90", "1.2.3", ""})
    EXPECT_FALSE(is_native_syntax(uid)) << uid;
}

}  // namespace
}  // namespace qv7::dicom
