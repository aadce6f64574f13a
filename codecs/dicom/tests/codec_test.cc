/*
 * Checks that encoding and then decoding returns the exact file, and that bad input ends in the
 * expected result or error. encode_raw writes bytes to a temporary file and encodes it, and
 * decode_fresh decodes with a separate object, so no state can carry over from the encoder. The
 * Encode tests cover fixtures, small built files and cut files; the Decode tests feed hand-written
 * and randomly damaged stream sets straight to decode.
 */
#include "qv7/dicom/lossless_dicom.h"

#include <gtest/gtest.h>

#include <random>

#include "qv7/common/hex.h"
#include "qv7/dicom/parser.h"
#include "test_util.h"

namespace qv7::dicom {
namespace {

using namespace testing;

// Keeps the stored stream names next to the result, because they live in the codec object, which
// is gone once encode_raw returns.
struct Encoded {
  LinesResult r;
  std::vector<std::string> stored;
};

Encoded encode_raw(const std::string& raw, bool image) {
  LosslessDICOM c;
  // Overrides what the constructor took from the environment, so the tests don't depend on the
  // shell they run in.
  c.image_codecs = image;
  TempFile f(".dcm");
  f.write(raw);
  // Closed before encoding, so the codec reads the complete file by its path.
  f.close();
  EncodeResult e = c.encode(f.path());
  EXPECT_EQ(e.original, raw);
  return Encoded{LinesResult{std::move(e.streams), std::move(e.stats)}, c.stored_streams()};
}

std::string decode_fresh(const StreamMap& s) {
  LosslessDICOM fresh;  // made without the image switch: the stream set alone decides
  return fresh.decode(s);
}

// Names come in the order the map iterates. The lists expected below put pre and suf before pix,
// which is the order split_streams sets them in and not the alphabetical one.
std::vector<std::string> names(const StreamMap& s) {
  std::vector<std::string> n;
  for (const auto& [k, v] : s) n.push_back(k);
  return n;
}

struct FileCase {
  const char* file;
  const char* mode;   // stats "mode"
  // Not compared in the other two modes, where the fixture list gives 0.
  int64_t pad;        // stats "pad" for native files
};

class RoundTrip : public ::testing::TestWithParam<FileCase> {};

TEST_P(RoundTrip, EveryFixtureComesBackExactlyWithTheImageStepOffAndOn) {
  const FileCase& c = GetParam();
  const std::string raw = data(c.file);
  for (bool image : {false, true}) {
    SCOPED_TRACE(image ? "image step on" : "image step off");
    const Encoded e = encode_raw(raw, image);
    EXPECT_EQ(decode_fresh(e.r.streams), raw);
    // On a mismatch the whole stats object is printed, including the reason when a file
    // unexpectedly fell back to verbatim.
    EXPECT_EQ(e.r.stats["mode"], c.mode) << py_repr(e.r.stats);
    const std::string mode = c.mode;
    if (mode == "verbatim") {
      EXPECT_EQ(names(e.r.streams), (std::vector<std::string>{"meta", "raw"}));
      EXPECT_TRUE(e.stored.empty());
    } else if (mode == "encapsulated-verbatim") {
      EXPECT_EQ(e.r.stats.size(), 1u);
      EXPECT_EQ(e.stored, std::vector<std::string>{"pix"});
      const std::string& meta = e.r.streams.at("meta");
      // The length is given because the text holds NUL bytes: mode 1, then T_RAW and DC_BYTELEVEL,
      // both 0.
      EXPECT_EQ(meta.substr(0, 3), std::string("\x01\x00\x00", 3));
      // With no pad bytes after it, the pad length is the last byte of meta.
      EXPECT_EQ(meta.back(), '\0');  // no pad
      const DataSet ds = parse(raw);
      // The parser's offsets are an independent check that the framing inside the value was kept.
      EXPECT_EQ(e.r.streams.at("pix"), raw.substr(ds.pixel_data.value_offset, ds.pixel_data.value_length));
    } else {
      EXPECT_EQ(names(e.r.streams), (std::vector<std::string>{"meta", "pre", "suf", "pix"}));
      EXPECT_EQ(e.r.stats["pad"], c.pad);
      const int dc = e.r.stats["decode_class"];
      const int tid = e.r.stats["transform"];
      EXPECT_EQ(static_cast<uint8_t>(e.r.streams.at("meta")[1]), tid);
      EXPECT_EQ(static_cast<uint8_t>(e.r.streams.at("meta")[2]), dc);
      // Whether the image step wins depends on sizes, so with it on either class is accepted, and
      // the stored list must agree with the one chosen.
      EXPECT_EQ(e.stored, dc == DC_IMAGE ? std::vector<std::string>{"pix"} : std::vector<std::string>{});
      // With the step off, the image class must not appear at all.
      if (!image) {
        EXPECT_EQ(dc, DC_BYTELEVEL);
      }
    }
  }
}

// A pad of 81920 - 8192 is the part of the value after its first frame, 73728 bytes; in the
// odd-length greyscale file it is a single byte. Without Rows the frame size is 0, so nothing is
// split off and the pad is 0, though the mode is still native.
INSTANTIATE_TEST_SUITE_P(Fixtures, RoundTrip,
                         ::testing::Values(FileCase{"MR_small.dcm", "native", 0}, FileCase{"CT_small.dcm", "native", 0},
                                           FileCase{"emri_small.dcm", "native", 81920 - 8192},
                                           FileCase{"gen_mr_big_endian.dcm", "native", 0},
                                           FileCase{"gen_mr_implicit.dcm", "native", 0},
                                           FileCase{"gen_mr_undefined_lengths.dcm", "native", 0},
                                           FileCase{"gen_mr_implicit_undefined_lengths.dcm", "native", 0},
                                           FileCase{"gen_grey8_odd.dcm", "native", 1},
                                           FileCase{"gen_rgb8.dcm", "native", 0},
                                           FileCase{"gen_mr_no_rows.dcm", "native", 0},
                                           FileCase{"gen_mr_jpegls.dcm", "encapsulated-verbatim", 0},
                                           FileCase{"gen_grey8_rle.dcm", "encapsulated-verbatim", 0},
                                           FileCase{"gen_mr_rows_two_values.dcm", "verbatim", 0},
                                           FileCase{"gen_mr_no_pixeldata.dcm", "verbatim", 0},
                                           FileCase{"gen_mr_deflated.dcm", "verbatim", 0}));

TEST(Encode, VerbatimReasons) {
  const std::string rows = short_element(0x0028, 0x0010, "US", us(2));
  const std::string cols = short_element(0x0028, 0x0011, "US", us(2));
  struct Case {
    const char* what;
    std::string raw;
    std::string reason;
  };
  std::string dup = tiny_file(kExplicitLE, rows + cols + pixel_element("WXYZ"));
  // parse ignores the preamble's content, so the file stays valid. The first occurrence is now at
  // offset 10 and the real value is the second, which makes the location ambiguous.
  std::memcpy(dup.data() + 10, "WXYZ", 4);  // the value's bytes once more, in the preamble
  // The reasons follow the order of the checks in encode_bytes: parsing, empty value, location,
  // then attributes. The file cut at 5000 bytes breaks inside an element, and "2a" fails at its
  // second character.
  const Case cases[] = {
      {"empty file", "", "not-dicom-or-no-pixeldata:NotDicom"},
      {"text", "hello\n", "not-dicom-or-no-pixeldata:NotDicom"},
      {"no pixel data", data("gen_mr_no_pixeldata.dcm"), "not-dicom-or-no-pixeldata:NoPixelData"},
      {"cut file", data("MR_small.dcm").substr(0, 5000), "not-dicom-or-no-pixeldata:Truncated"},
      {"empty pixel data", tiny_file(kExplicitLE, rows + cols + pixel_element("")), "empty-pixeldata"},
      {"value found twice", dup, "pixeldata-not-uniquely-locatable"},
      {"Rows with two values", data("gen_mr_rows_two_values.dcm"), "image-attribute-not-one-integer:Rows"},
      {"Columns not a number",
       tiny_file(kExplicitLE, rows + short_element(0x0028, 0x0011, "IS", "2a") + pixel_element("abcd")),
       "image-attribute-not-one-integer:Columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Encoded e = encode_raw(c.raw, false);
    EXPECT_EQ(e.r.stats["mode"], "verbatim");
    EXPECT_EQ(e.r.stats["reason"], c.reason);
    EXPECT_EQ(e.r.streams.at("meta"), std::string(1, '\0'));
    // Whatever the reason, raw must hold the input itself, the empty file included.
    EXPECT_EQ(e.r.streams.at("raw"), c.raw);
    EXPECT_EQ(decode_fresh(e.r.streams), c.raw);
  }
}

// A native 8-bit file of the given dimensions whose pixel value is `pixels`.
std::string native8(uint16_t rows, uint16_t cols, const std::string& pixels, const std::string& extra = "") {
  std::string body;
  // Zero leaves the element out; attribute then falls back to 0 and the frame size becomes 0.
  if (rows) body += short_element(0x0028, 0x0010, "US", us(rows));
  if (cols) body += short_element(0x0028, 0x0011, "US", us(cols));
  body += short_element(0x0028, 0x0100, "US", us(8));
  // The parser stops at PixelData, so the extra bytes are not read as elements and go to the
  // suffix.
  return tiny_file(kExplicitLE, body + pixel_element(pixels)) + extra;
}

TEST(Encode, SplitsRegionAndPadAndOnlyRawCompetesWithoutAFullFrame) {
  std::string ramp;
  // In rows of 64 the horizontal delta is one 0 and then 1s, and the vertical delta is 0 after the
  // first row, so either should beat the raw bytes.
  for (int i = 0; i < 4096; ++i) ramp += static_cast<char>(i % 64);  // 64 x 64, deltas compress far better
  struct Case {
    const char* what;
    std::string raw;
    bool only_raw;
    int64_t pad;
  };
  // Every ramp value has 4096 bytes. 32 x 64 uses 2048 and leaves 2048 as pad; 65 x 64 needs 4160,
  // so there is no whole frame and nothing is split off. In the last case the 1 x 1 frame takes
  // one "A", the pad the second and the suffix the third.
  const Case cases[] = {
      {"whole frame", native8(64, 64, ramp), false, 0},
      {"frame and more", native8(32, 64, ramp), false, 2048},
      {"value shorter than a frame", native8(65, 64, ramp), true, 0},
      {"no Rows", native8(0, 64, ramp), true, 0},
      {"no Columns", native8(64, 0, ramp), true, 0},
      // The value "AA" and the byte after it: one occurrence, split at the first.
      {"overlapping occurrences", native8(1, 1, "AA", "A"), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Encoded e = encode_raw(c.raw, false);
    ASSERT_EQ(e.r.stats["mode"], "native") << py_repr(e.r.stats);
    EXPECT_EQ(e.r.stats["pad"], c.pad);
    if (c.only_raw) {
      EXPECT_EQ(e.r.stats["transform"], T_RAW);
    } else if (c.raw.size() > 1000) {
      EXPECT_NE(e.r.stats["transform"], T_RAW);
    }
    EXPECT_EQ(decode_fresh(e.r.streams), c.raw);
  }
}

TEST(Encode, MetaRecordLayout) {
  // 512 x 512, 16 bits: every dimension of 128 or more takes two varint bytes.
  std::string px(512 * 512 * 2, '\0');
  // Only the low byte of each element is set, and all rows are the same. The multiplication wraps
  // within the byte, which does no harm here.
  for (size_t i = 0; i < px.size() / 2; ++i) px[2 * i] = static_cast<char>((i % 512) * 3);
  std::string body = short_element(0x0028, 0x0002, "US", us(1)) + short_element(0x0028, 0x0010, "US", us(512)) +
                     short_element(0x0028, 0x0011, "US", us(512)) + short_element(0x0028, 0x0100, "US", us(16));
  // The extra byte 07 lies past the 524288-byte frame and so becomes the pad.
  const std::string raw = tiny_file(kExplicitLE, body + pixel_element(px + "\x07"));
  const Encoded e = encode_raw(raw, false);
  const std::string& meta = e.r.streams.at("meta");
  // 512 is 4 x 128, so its low seven bits are 0 and it is written as 80 04. Then come 1 sample, 16
  // bits as 10, a pad length of 1 and the pad byte itself.
  EXPECT_EQ(to_hex(meta.substr(3)), "80 04 80 04 01 10 01 07");
  EXPECT_EQ(meta[0], '\x01');
  // The pixel element ends the file, so the prefix is everything before its value and the suffix
  // is empty.
  EXPECT_EQ(e.r.streams.at("pre"), raw.substr(0, raw.size() - px.size() - 1));
  EXPECT_EQ(e.r.streams.at("suf"), "");
}

// One object encodes two files in turn. The second takes the verbatim path, which does not set the
// list, so the test fails if encode stops clearing it.
TEST(Encode, StoredStreamsDescribeTheLastFile) {
  LosslessDICOM c;
  EXPECT_TRUE(c.stored_streams().empty());
  TempFile a(".dcm"), b(".txt");
  a.write(data("gen_mr_jpegls.dcm"));
  a.close();
  b.write("not dicom");
  b.close();
  c.encode(a.path());
  EXPECT_EQ(c.stored_streams(), std::vector<std::string>{"pix"});
  // The line limit has no effect; it is passed to show that encode accepts it.
  c.encode(b.path(), 3);
  EXPECT_TRUE(c.stored_streams().empty());
}

TEST(Encode, UnknownTransferSyntaxKeepsThePixelsUnchanged) {
  // The parser reads an unknown syntax as explicit little endian, and Columns is missing on
  // purpose: dimensions don't matter when the value isn't native.
  const std::string raw = tiny_file("1.2.3.4", short_element(0x0028, 0x0010, "US", us(2)) + pixel_element("abcd"));
  // The image step is on, but a non-native value returns before reaching it.
  const Encoded e = encode_raw(raw, true);
  EXPECT_EQ(e.r.stats["mode"], "encapsulated-verbatim");
  EXPECT_EQ(e.r.streams.at("pix"), "abcd");
  EXPECT_EQ(decode_fresh(e.r.streams), raw);
}

TEST(Encode, TheSwitchComesFromTheEnvironmentWhenTheObjectIsMade) {
  for (const char* v : {"", "0", "false", "1"}) {
    setenv("QV7_DICOM_IMAGE_CODECS", v, 1);
    // A new object is made for each value, because the variable is read in the constructor only.
    EXPECT_EQ(LosslessDICOM().image_codecs, *v != '\0') << "'" << v << "'";
  }
  unsetenv("QV7_DICOM_IMAGE_CODECS");
  LosslessDICOM c;
  // Set after the object was made, so it must not change that object.
  setenv("QV7_DICOM_IMAGE_CODECS", "1", 1);
  EXPECT_FALSE(c.image_codecs);
  // Leaves the environment clean for tests that run later in the same process.
  unsetenv("QV7_DICOM_IMAGE_CODECS");
}

TEST(Encode, EveryCutOfAFileStillRoundTrips) {
  const std::string mr = data("gen_mr_undefined_lengths.dcm");
  // 131 bytes is one short of the preamble and magic, and 132 holds both with no element after
  // them. Each cut may end up verbatim or split; only the exact round trip is required.
  for (size_t cut : {size_t{0}, size_t{100}, size_t{131}, size_t{132}, size_t{200}, size_t{700}, size_t{1500},
                     mr.size() - 8193, mr.size() - 8192, mr.size() - 1}) {
    SCOPED_TRACE(cut);
    const std::string raw = mr.substr(0, cut);
    const Encoded e = encode_raw(raw, false);
    EXPECT_EQ(decode_fresh(e.r.streams), raw);
  }
}

// The markers < and > show where pre and suf land, so an expected output such as <PIXpq> also
// proves the order of the parts.
StreamMap mode1(const std::string& meta, const std::string& pix = "PIX") {
  StreamMap s;
  s.set("meta", meta);
  s.set("pre", "<");
  s.set("suf", ">");
  s.set("pix", pix);
  return s;
}

TEST(Decode, CraftedStreamSets) {
  // The kind says which exception is expected; kImage stands for an error raised by the image
  // codec itself.
  enum Kind { kOk, kKey, kValue, kIndex, kImage };
  struct Case {
    const char* what;
    StreamMap streams;
    Kind kind;
    std::string text;  // the output, or the error message
  };
  StreamMap no_meta;
  no_meta.set("raw", "x");
  StreamMap mode0;
  // The explicit length keeps the leading NUL and the four bytes after it, which mode 0 must
  // ignore.
  mode0.set("meta", std::string("\x00junk", 5));
  mode0.set("raw", "the file");
  StreamMap mode0_no_raw;
  mode0_no_raw.set("meta", std::string(1, '\0'));
  StreamMap no_pix = mode1(from_hex("01 00 00 00 00 00 00 00"));
  no_pix.erase("pix");
  StreamMap no_suf = mode1(from_hex("01 00 00 00 00 00 00 00"));
  no_suf.erase("suf");
  // Nine groups of seven zero bits put the 2 at bit 63, giving 2^64, one more than a 64-bit value
  // holds.
  const std::string big = "80 80 80 80 80 80 80 80 80 02";  // 2^64
  // After mode, transform id and class come rows, columns, samples, bits and pad length as
  // varints. The size cases differ from the three bytes of PIX: 3 x 1 x 1 at 16 bits wants 6, and
  // at 32 bits wants 12. 80 80 80 80 20 is 2^33, so two of them multiply to 2^66, beyond 64 bits.
  // 80 80 04 is 65536, and 65536 x 65536 at two bytes is 2^33 bytes, which the image limit
  // refuses.
  const Case cases[] = {
      {"no meta", no_meta, kKey, "'meta'"},
      {"mode 0 ignores the rest of meta", mode0, kOk, "the file"},
      {"mode 0 without raw", mode0_no_raw, kKey, "'raw'"},
      {"empty meta", mode1(""), kValue, "dicom: bad meta mode"},
      {"mode 2", mode1("\x02"), kValue, "dicom: bad meta mode"},
      {"meta of one byte", mode1("\x01"), kIndex, ""},
      {"varint cut", mode1(from_hex("01 00 00 05 80")), kValue, "truncated varint"},
      {"varint too long", mode1(from_hex("01 00 00 80 80 80 80 80 80 80 80 80 80 01")), kValue, "varint too long"},
      {"no pix", no_pix, kKey, "'pix'"},
      {"no suf", no_suf, kKey, "'suf'"},
      {"raw with no dimensions", mode1(from_hex("01 00 00 00 00 00 00 00")), kOk, "<PIX>"},
      {"pad after the pixels", mode1(from_hex("01 00 00 00 00 00 00 02 70 71")), kOk, "<PIXpq>"},
      {"pad length beyond meta", mode1(from_hex("01 00 00 00 00 00 00 " + big + " 70")), kOk, "<PIXp>"},
      {"hdelta, 1 x 3 x 1 x 8", mode1(from_hex("01 01 00 01 03 01 08 00"), "\x01\x01\x01"), kOk, "<\x01\x02\x03>"},
      {"hdelta, no rows", mode1(from_hex("01 01 00 00 03 01 08 00")), kValue, "dicom: pixel size mismatch"},
      {"vdelta, size of 8 bits with 16", mode1(from_hex("01 02 00 03 01 01 10 00")), kValue,
       "dicom: pixel size mismatch"},
      {"byteplane, 32 bits", mode1(from_hex("01 03 00 03 01 01 20 00")), kValue, "dicom: pixel size mismatch"},
      {"product beyond 64 bits", mode1(from_hex("01 01 00 80 80 80 80 20 80 80 80 80 20 01 08 00")), kValue,
       "dicom: pixel size mismatch"},
      {"empty pix", mode1(from_hex("01 01 00 01 01 01 08 00"), ""), kValue, "dicom: pixel size mismatch"},
      {"unknown transform", mode1(from_hex("01 05 00 03 01 01 08 00")), kValue, "dicom: unknown transform id 5"},
      {"image id on the byte level", mode1(from_hex("01 0A 00 03 01 01 08 00")), kValue,
       "dicom: unknown transform id 10"},
      {"unknown decode class", mode1(from_hex("01 00 02 03 01 01 08 00")), kValue, "dicom: unknown decode class 2"},
      {"image class, byte-level id", mode1(from_hex("01 01 01 03 01 01 08 00")), kValue,
       "dicom: unknown image transform id 1"},
      {"image class, no dimensions", mode1(from_hex("01 0B 01 00 00 00 00 00")), kValue, "dicom: pixel size mismatch"},
      {"image larger than a DICOM value can hold", mode1(from_hex("01 0B 01 80 80 04 80 80 04 01 10 00")), kValue,
       "dicom: image too large"},
      {"not a JPEG 2000 codestream", mode1(from_hex("01 0A 01 03 01 01 08 00")), kImage, ""},
      {"not a JPEG-LS codestream", mode1(from_hex("01 0B 01 03 01 01 08 00")), kImage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LosslessDICOM d;
    try {
      const std::string out = d.decode(c.streams);
      // Fails when decode returns although an error was expected.
      EXPECT_EQ(c.kind, kOk);
      EXPECT_EQ(out, c.text);
    } catch (const KeyError& e) {
      EXPECT_EQ(c.kind, kKey) << e.what();
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const IndexError& e) {
      // The message is left unchecked here and for image errors; the type is enough.
      EXPECT_EQ(c.kind, kIndex) << e.what();
    } catch (const ValueError& e) {
      EXPECT_EQ(c.kind, kValue) << e.what();
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const Error& e) {
      EXPECT_EQ(c.kind, kImage) << e.what();
      EXPECT_STREQ(e.kind(), "ImageCodecError");
    }
  }
}

TEST(Decode, DamagedStreamSetsFailCleanly) {
  // The fixed seed repeats the same damage in every run, so a failure can be reproduced.
  std::mt19937 rng(18);
  for (bool image : {false, true}) {
    const Encoded e = encode_raw(data("gen_rgb8.dcm"), image);
    for (int round = 0; round < 150; ++round) {
      // Each round damages a new copy, so changes don't pile up between rounds.
      StreamMap s = e.r.streams;
      // Odd rounds damage the record and even rounds the pixels.
      std::string& victim = s.at(round % 2 ? "meta" : "pix");
      // The bound is drawn again on each pass, which gives one to three changes per round.
      for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) {
        // About two times in three a byte is overwritten; otherwise the stream is cut to a random
        // shorter length, possibly to nothing. An empty stream gets one byte, so later changes
        // have something to work on.
        if (!victim.empty() && rng() % 3) victim[rng() % victim.size()] = static_cast<char>(rng());
        else if (!victim.empty()) victim.resize(rng() % victim.size());
        else victim += static_cast<char>(rng());
      }
      // Damage may still decode to something, so the output is not compared. The rule is that a
      // failure is an Error; any other exception type escapes and fails the test.
      try {
        LosslessDICOM().decode(s);
      } catch (const Error&) {
      }
    }
  }
}

}  // namespace
}  // namespace qv7::dicom
