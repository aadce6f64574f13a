#include "qv7/container/backends.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "qv7/common/files.h"
#include "test_util.h"

namespace qv7 {
namespace {

using testutil::ScratchDir;

std::string decode_error(std::string_view payload, int backend, uint64_t max_out = MAX_BACKEND_OUT) {
  try {
    _backend_decompress_limited(payload, backend, max_out);
  } catch (const QV7Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Backend, RoundTripsEveryIdIncludingEmpty) {
  const std::string inputs[] = {std::string(), std::string("x"), testutil::text_sample(200000),
                                testutil::noise(70000)};
  for (int id : {0, 1, 2, 3, 7, 200, 255}) {
    for (const auto& in : inputs) {
      std::string payload = _backend_compress(in, id, 6);
      EXPECT_EQ(_backend_decompress(payload, id), in) << "id " << id << " size " << in.size();
      if (id == B_STORED) {
        EXPECT_EQ(payload, in);
      }
    }
  }
  // An empty input still gives a complete, non-empty xz stream.
  EXPECT_FALSE(_backend_compress("", B_XZ, 9).empty());
}

TEST(Backend, UnknownIdsAreXz) {
  std::string in = testutil::text_sample(5000);
  EXPECT_EQ(_backend_compress(in, 7, 9), _backend_compress(in, B_XZ, 9));
  EXPECT_EQ(_backend_decompress(_backend_compress(in, B_XZ, 9), 7), in);
}

TEST(Backend, ZstdLevelFromPreset) {
  std::string in = testutil::text_sample(100000);
  std::string p3 = _backend_compress(in, B_ZSTD, 3);
  for (int preset = 0; preset <= 9; ++preset) EXPECT_EQ(_backend_compress(in, B_ZSTD, preset), p3);
  std::string p19 = _backend_compress(in, B_ZSTD, 19);
  EXPECT_NE(p19, p3);
  EXPECT_EQ(ZSTD_getFrameContentSize(p19.data(), p19.size()), in.size());
  EXPECT_EQ(_backend_decompress(p19, B_ZSTD), in);
}

TEST(Backend, BadPresetFailsWithTheLibraryError) {
  EXPECT_THROW(_backend_compress("abc", B_XZ, 10), LZMAError);
  EXPECT_THROW(_backend_compress("abc", B_XZ, -1), LZMAError);
}

// Our payloads go through the real programs and theirs through ours.
TEST(Backend, InteroperatesWithXzProgram) {
  if (!testutil::have_program("xz")) GTEST_SKIP() << "xz not installed";
  ScratchDir dir;
  std::string in = testutil::text_sample(300000) + testutil::noise(3000);
  std::string src = dir.put("in", in);
  for (int preset : {0, 6, 9}) {
    std::string ours = _backend_compress(in, B_XZ, preset);
    // Same bytes as the xz program at the same preset.
    ASSERT_EQ(testutil::run("xz -" + std::to_string(preset) + " -c " + src + " > " + dir.file("theirs.xz")), 0);
    EXPECT_EQ(read_file(dir.file("theirs.xz")), ours) << "preset " << preset;
    dir.put("ours.xz", ours);
    ASSERT_EQ(testutil::run("xz -dc " + dir.file("ours.xz") + " > " + dir.file("back")), 0);
    EXPECT_EQ(read_file(dir.file("back")), in);
  }
  ASSERT_EQ(testutil::run("xz --format=lzma -c " + src + " > " + dir.file("theirs.lzma")), 0);
  EXPECT_EQ(_backend_decompress(read_file(dir.file("theirs.lzma")), B_XZ), in);
  ASSERT_EQ(testutil::run("xz -3e --check=sha256 -c " + src + " > " + dir.file("sha.xz")), 0);
  EXPECT_EQ(_backend_decompress(read_file(dir.file("sha.xz")), B_XZ), in);
}

TEST(Backend, InteroperatesWithZstdProgram) {
  if (!testutil::have_program("zstd")) GTEST_SKIP() << "zstd not installed";
  ScratchDir dir;
  std::string in = testutil::text_sample(300000) + testutil::noise(3000);
  std::string src = dir.put("in", in);
  dir.put("ours.zst", _backend_compress(in, B_ZSTD, 9));
  ASSERT_EQ(testutil::run("zstd -q -dc " + dir.file("ours.zst") + " > " + dir.file("back")), 0);
  EXPECT_EQ(read_file(dir.file("back")), in);
  // With and without a recorded content size (the latter only decodes by
  // streaming), and two frames back to back as the program concatenates them.
  ASSERT_EQ(testutil::run("zstd -q -19 -c " + src + " > " + dir.file("a.zst")), 0);
  ASSERT_EQ(testutil::run("zstd -q --no-content-size -c < " + src + " > " + dir.file("b.zst")), 0);
  std::string b = read_file(dir.file("b.zst"));
  ASSERT_EQ(ZSTD_getFrameContentSize(b.data(), b.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(_backend_decompress(read_file(dir.file("a.zst")), B_ZSTD), in);
  EXPECT_EQ(_backend_decompress(b, B_ZSTD), in);
  EXPECT_EQ(_backend_decompress(read_file(dir.file("a.zst")) + b, B_ZSTD), in + in);
}

TEST(Backend, XzPayloadEdges) {
  std::string in = testutil::text_sample(50000);
  std::string xz = _backend_compress(in, B_XZ, 6);
  // Trailing bytes after the stream are ignored.
  EXPECT_EQ(_backend_decompress(xz + "trailing garbage", B_XZ), in);
  // No writer makes an empty xz payload (empty content is a whole stream),
  // so an empty one was cut, under id 0 and the ids read as xz alike.
  EXPECT_EQ(decode_error("", B_XZ), "corrupt backend stream (EOFError)");
  EXPECT_EQ(decode_error("", 7), "corrupt backend stream (EOFError)");
  EXPECT_EQ(_backend_decompress(_backend_compress("", B_XZ, 9), B_XZ), "");
  // A damaged stream header.
  std::string bad = xz;
  bad[1] ^= 0x40;
  EXPECT_EQ(decode_error(bad, B_XZ), "corrupt backend stream (LZMAError)");
  EXPECT_EQ(decode_error("not xz at all", B_XZ), "corrupt backend stream (LZMAError)");
  // A flipped byte inside the compressed data.
  bad = xz;
  bad[xz.size() / 2] ^= 0x01;
  EXPECT_EQ(decode_error(bad, B_XZ).rfind("corrupt backend stream (", 0), 0u);
}

TEST(Backend, CutXzPayloadIsAnErrorNotAPrefix) {
  std::string in = testutil::text_sample(20000);
  std::string xz = _backend_compress(in, B_XZ, 6);
  for (size_t cut : {size_t{1}, size_t{12}, size_t{13}, xz.size() / 2, xz.size() - 12, xz.size() - 1})
    EXPECT_EQ(decode_error(std::string_view(xz).substr(0, cut), B_XZ), "corrupt backend stream (EOFError)")
        << "cut at " << cut << " of " << xz.size();
  std::string lzma_alone = std::string("\x5d\x00\x00\x10\x00", 5) + std::string(8, '\xff');
  EXPECT_EQ(decode_error(lzma_alone, B_XZ), "corrupt backend stream (EOFError)");
}

TEST(Backend, XzHeaderAskingForHugeMemoryIsRefused) {
  // An lzma-alone header declaring a 3 GiB dictionary.
  std::string forged = std::string("\x5d\x00\x00\x00\xc0", 5) + std::string(8, '\xff') + std::string(32, '\0');
  EXPECT_EQ(decode_error(forged, B_XZ), "corrupt backend stream (LZMAError)");
}

TEST(Backend, ZstdDamage) {
  std::string in = testutil::text_sample(50000);
  std::string z = _backend_compress(in, B_ZSTD, 3);
  EXPECT_EQ(decode_error("abcdefgh", B_ZSTD), "corrupt zstd stream");
  EXPECT_EQ(decode_error("", B_ZSTD), "corrupt zstd stream");
  EXPECT_EQ(decode_error(std::string_view(z).substr(0, z.size() / 2), B_ZSTD), "corrupt zstd stream");
  EXPECT_EQ(decode_error(std::string_view(z).substr(0, z.size() - 1), B_ZSTD), "corrupt zstd stream");
  EXPECT_EQ(decode_error(z + "junk", B_ZSTD), "corrupt zstd stream");
}

// Builds a zstd frame header that declares `size` bytes of content, followed
// by one raw block of `body` bytes: what a forged payload looks like.
std::string forged_zstd(uint64_t size, std::string_view body) {
  std::string f("\x28\xb5\x2f\xfd", 4);
  f += static_cast<char>(0xC0 | 0x20);  // 8-byte content size, single segment
  for (int i = 0; i < 8; ++i) f += static_cast<char>((size >> (8 * i)) & 0xFF);
  uint32_t bh = 1u | (0u << 1) | (static_cast<uint32_t>(body.size()) << 3);  // last, raw
  f += static_cast<char>(bh & 0xFF);
  f += static_cast<char>((bh >> 8) & 0xFF);
  f += static_cast<char>((bh >> 16) & 0xFF);
  f += body;
  return f;
}

TEST(Backend, DecodeCeiling) {
  // Exactly the ceiling passes, one byte more is refused: xz, zstd with a
  // recorded size, and zstd without one (streaming path).
  std::string in(1000, 'a');
  std::string more(1001, 'a');
  EXPECT_EQ(_backend_decompress_limited(_backend_compress(in, B_XZ, 6), B_XZ, 1000), in);
  EXPECT_EQ(decode_error(_backend_compress(more, B_XZ, 6), B_XZ, 1000), "xz output exceeds decode ceiling");
  EXPECT_EQ(_backend_decompress_limited(_backend_compress(in, B_ZSTD, 3), B_ZSTD, 1000), in);
  EXPECT_EQ(decode_error(_backend_compress(more, B_ZSTD, 3), B_ZSTD, 1000), "zstd output exceeds decode ceiling");

  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0);
  std::string nosize(ZSTD_compressBound(more.size()), '\0');
  nosize.resize(ZSTD_compress2(cctx.get(), nosize.data(), nosize.size(), more.data(), more.size()));
  ASSERT_EQ(ZSTD_getFrameContentSize(nosize.data(), nosize.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(_backend_decompress_limited(nosize, B_ZSTD, 1001), more);
  EXPECT_EQ(decode_error(nosize, B_ZSTD, 1000), "zstd output exceeds decode ceiling");

  // A payload of a few megabytes of zeros against a 64 KiB ceiling stops
  // at the ceiling.
  std::string zeros(8 << 20, '\0');
  EXPECT_EQ(decode_error(_backend_compress(zeros, B_XZ, 1), B_XZ, 65536), "xz output exceeds decode ceiling");
  EXPECT_EQ(decode_error(_backend_compress(zeros, B_ZSTD, 3), B_ZSTD, 65536), "zstd output exceeds decode ceiling");
  // The stored backend is not measured.
  EXPECT_EQ(_backend_decompress_limited(more, B_STORED, 10), more);
}

TEST(Backend, ForgedZstdSizeIsRefusedBeforeDecoding) {
  // Declares 2^40 bytes under the real 16 GiB ceiling.
  EXPECT_EQ(decode_error(forged_zstd(uint64_t{1} << 40, "abc"), B_ZSTD), "zstd output exceeds decode ceiling");
  // Declares exactly the ceiling but holds three bytes: the frame is
  // refused as corrupt without the declared size ever being allocated.
  EXPECT_EQ(decode_error(forged_zstd(MAX_BACKEND_OUT, "abc"), B_ZSTD), "corrupt zstd stream");
  // A well-formed frame built the same way decodes.
  EXPECT_EQ(_backend_decompress(forged_zstd(3, "abc"), B_ZSTD), "abc");
}

}  // namespace
}  // namespace qv7
