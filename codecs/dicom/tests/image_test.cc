// The image candidates, checked against outside decoders when they are
// installed (scripts/setup.sh installs them).
#include "qv7/dicom/image.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "qv7/dicom/lossless_dicom.h"
#include "qv7/dicom/parser.h"
#include "test_util.h"

namespace qv7::dicom {
namespace {

using namespace testing;

// The DataSet holds offsets into raw, not copies, so both travel together. value() returns a view
// into raw and must not outlive the Pixels object it came from.
struct Pixels {
  std::string raw;
  DataSet ds;
  std::string_view value() const { return std::string_view(raw).substr(ds.pixel_data.value_offset, ds.pixel_data.value_length); }
};

// The bytes are moved into their final owner first and parsed there, so the offsets in ds refer to
// the string that value() cuts.
Pixels pixels_from(std::string raw) {
  Pixels p{std::move(raw), {}};
  p.ds = parse(p.raw);
  return p;
}
Pixels pixels(const std::string& file) { return pixels_from(data(file)); }

// One 64 x 64 frame with one 16-bit sample per pixel: 64 x 64 x 2 = 8192 bytes, the size the tests
// below pass to decode_image.
const Geometry kMR{64, 64, 1, 16};

// "command -v" is a shell builtin that exits with 0 when the name is found, so the tool itself is
// not started.
bool have_tool(const char* name) { return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0; }

// Returns the raw status of std::system, which is not a plain exit code; callers compare it with 0
// only.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Samples of a binary PGM (P5), little endian when two bytes wide.
std::string pgm_samples(const std::string& pgm) {
  size_t pos = 0;
  int fields = 0, maxval = 0;
  // The header has four fields: magic, width, height and maxval. For "P5 64 64 65535" the loop
  // ends with pos on the whitespace right after 65535.
  while (fields < 4) {
    while (std::isspace(static_cast<unsigned char>(pgm[pos]))) ++pos;
    if (pgm[pos] == '#') {  // a comment line
      // pos stays on the line feed, which the whitespace skip of the next round passes over.
      pos = pgm.find('\n', pos);
      continue;
    }
    const size_t start = pos;
    while (!std::isspace(static_cast<unsigned char>(pgm[pos]))) ++pos;
    if (fields == 3) maxval = std::stoi(pgm.substr(start, pos - start));
    ++fields;
  }
  // Exactly one whitespace byte ends the header. Skipping more would swallow leading samples that
  // happen to look like whitespace, such as 0x0A or 0x20.
  std::string s = pgm.substr(pos + 1);
  // PGM stores two-byte samples with the high byte first, while the DICOM regions compared here
  // are little endian.
  if (maxval > 255)
    for (size_t i = 0; i + 1 < s.size(); i += 2) std::swap(s[i], s[i + 1]);
  return s;
}

TEST(Image, CandidatesRebuildTheRegion) {
  if (!have_j2k() && !have_jls()) GTEST_SKIP() << "no image codec in this build";
  const Pixels mr = pixels("MR_small.dcm"), rgb = pixels("gen_rgb8.dcm"), multi = pixels("emri_small.dcm");
  struct Case {
    const char* what;
    std::string region;
    Geometry g;
    bool admitted;
  };
  // The ten-frame region is 10 x 8192 bytes under a geometry of 64 rows, so more whole frames than
  // the geometry names are admitted. The colour image needs 10 x 20 x 3 = 600 bytes, and 597
  // leaves its last pixel out. The refused cases must give an empty result, not an exception.
  const Case cases[] = {
      {"16-bit grey", std::string(mr.value()), kMR, true},
      {"8-bit colour, samples interleaved", std::string(rgb.value()), {10, 20, 3, 8}, true},
      {"ten frames as one tall image", std::string(multi.value()), kMR, true},
      {"odd length with 16 bits", std::string(mr.value().substr(0, 8191)), kMR, false},
      {"three samples that do not fill the image", std::string(rgb.value().substr(0, 597)), {10, 20, 3, 8}, false},
      {"no columns", std::string(mr.value()), {64, 0, 1, 16}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto img = image_candidate(c.region, c.g);
    ASSERT_EQ(img.has_value(), c.admitted);
    if (!img) continue;
    EXPECT_TRUE(img->tid == T_IMG_J2K || img->tid == T_IMG_JLS);
    EXPECT_EQ(decode_image(img->tid, img->payload, c.region.size()), c.region);
    // Each codec alone also rebuilds it, and the smaller one won (JPEG 2000 on a tie).
    size_t j2k = SIZE_MAX, jls = SIZE_MAX;
    // A codec missing from the build keeps SIZE_MAX and so loses the comparison below. The skip at
    // the top guarantees that at least one size is real.
    if (have_j2k()) j2k = encode_j2k(c.region, c.g).size();
    if (have_jls()) jls = encode_jls(c.region, c.g).size();
    EXPECT_EQ(img->tid, j2k <= jls ? T_IMG_J2K : T_IMG_JLS);
    // The size passed in is checked, not just used as a hint: two bytes more than the region holds
    // must throw instead of giving a short result.
    EXPECT_THROW(decode_image(img->tid, img->payload, c.region.size() + 2), ImageCodecError);
  }
}

TEST(Image, CutCodestreamsAreRefused) {
  const Pixels mr = pixels("MR_small.dcm");
  const struct {
    uint8_t tid;
    bool present;
    std::string (*encode)(std::string_view, const Geometry&);
  } codecs[] = {{T_IMG_J2K, have_j2k(), encode_j2k}, {T_IMG_JLS, have_jls(), encode_jls}};
  for (const auto& c : codecs) {
    if (!c.present) continue;
    const std::string blob = c.encode(mr.value(), kMR);
    // Each cut is a number of bytes taken off the end; the last one leaves only the first two
    // bytes of the codestream.
    for (size_t cut : {size_t{1}, size_t{2}, size_t{100}, blob.size() / 2, blob.size() - 2}) {
      SCOPED_TRACE(std::to_string(c.tid) + " cut by " + std::to_string(cut));
      EXPECT_THROW(decode_image(c.tid, std::string_view(blob).substr(0, blob.size() - cut), 8192), ImageCodecError);
    }
  }
}

TEST(Image, ImageCodedFileDecodesWithoutTheSwitch) {
  if (!have_j2k() && !have_jls()) GTEST_SKIP() << "no image codec in this build";
  // CT noise defeats the byte transforms; an image codec wins here.
  LosslessDICOM enc;
  enc.image_codecs = true;
  const std::string raw = data("CT_small.dcm");
  LinesResult r = enc.encode_bytes(raw);
  // Without this check the round trip could pass with a byte transform in the stream, and no image
  // decoding would be tested.
  ASSERT_EQ(r.stats["decode_class"], DC_IMAGE) << py_repr(r.stats);
  EXPECT_EQ(enc.stored_streams(), std::vector<std::string>{"pix"});
  // A second object with default settings has only the streams to go by, so they must name the
  // codec themselves.
  LosslessDICOM dec;
  EXPECT_FALSE(dec.image_codecs);
  EXPECT_EQ(dec.decode(r.streams), raw);
}

TEST(Image, OutsideDecoderReadsOurJpeg2000) {
  if (!have_j2k() || !have_tool("opj_decompress")) GTEST_SKIP() << "needs OpenJPEG and opj_decompress";
  const Pixels mr = pixels("MR_small.dcm");
  TempFile j2k(".j2k");
  j2k.write(encode_j2k(mr.value(), kMR));
  j2k.close();
  TempFile pgm(".pgm");
  pgm.close();
  // The tool picks the output format from the file extension. A failed run stops the test here,
  // before the output is read.
  ASSERT_EQ(run("opj_decompress -i " + j2k.path() + " -o " + pgm.path()), 0);
  EXPECT_TRUE(pgm_samples(read_file(pgm.path())) == mr.value());
}

TEST(Image, DecoderAcceptsJp2FilesAndRawCodestreamsFromOutside) {
  if (!have_j2k() || !have_tool("opj_compress")) GTEST_SKIP() << "needs OpenJPEG and opj_compress";
  const Pixels mr = pixels("MR_small.dcm");
  std::string be(mr.value());
  // The PGM written below declares a maxval of 65535, so its samples are two bytes wide and need
  // the high byte first.
  for (size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
  TempFile pgm(".pgm");
  pgm.write("P5\n64 64\n65535\n" + be);
  pgm.close();
  // A .jp2 file wraps the codestream in boxes and a .j2k file is the bare codestream; both must
  // decode under the same id.
  for (const char* ext : {".jp2", ".j2k"}) {
    SCOPED_TRACE(ext);
    TempFile out(ext);
    out.close();
    ASSERT_EQ(run("opj_compress -i " + pgm.path() + " -o " + out.path()), 0);
    EXPECT_EQ(decode_image(T_IMG_J2K, read_file(out.path()), 8192), mr.value());
  }
}

TEST(Image, OutsideDecoderReadsOurJpegLs) {
  if (!have_jls() || !have_tool("dcmdjpls")) GTEST_SKIP() << "needs CharLS and dcmdjpls";
  // Our codestream in place of the fragment of a JPEG-LS file made by dcmtk.
  const Pixels enc = pixels("gen_mr_jpegls.dcm");
  const Pixels mr = pixels("MR_small.dcm");
  std::string cs = encode_jls(mr.value(), kMR);
  // DICOM fragments have an even length, so an odd codestream gets one zero byte after its end.
  if (cs.size() % 2) cs += '\0';
  const std::string_view v = enc.value();
  // The value opens with the offset table item: a 4-byte tag, a 4-byte length, then the table. An
  // empty table gives 8, one with a single 4-byte entry gives 12. Only the low two length bytes
  // are read, which suits tables below 65536 bytes.
  const size_t bot = 8 + (static_cast<uint8_t>(v[4]) | static_cast<uint8_t>(v[5]) << 8);  // offset table item
  std::string file = enc.raw.substr(0, enc.ds.pixel_data.value_offset + bot);
  // The tag of a new item, followed by its length as four little endian bytes. The explicit size 4
  // keeps the zero byte inside the literal.
  file += std::string("\xFE\xFF\x00\xE0", 4);
  for (int i = 0; i < 4; ++i) file += static_cast<char>((cs.size() >> (8 * i)) & 0xFF);
  file += cs;
  // The parsed value stops before the sequence delimiter, so this tail brings the delimiter and
  // whatever follows it.
  file += enc.raw.substr(enc.ds.pixel_data.value_offset + enc.ds.pixel_data.value_length);
  TempFile in(".dcm"), out(".dcm");
  in.write(file);
  in.close();
  out.close();
  ASSERT_EQ(run("dcmdjpls " + in.path() + " " + out.path()), 0);
  const Pixels back = pixels_from(read_file(out.path()));
  EXPECT_TRUE(back.value() == mr.value());
}

}  // namespace
}  // namespace qv7::dicom
