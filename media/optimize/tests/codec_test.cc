// Residual varints, the five transforms and the backends.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "qv7/common/errors.h"
#include "qv7/common/hex.h"
#include "qv7/optimize/optimize.h"

namespace qv7::optimize {
namespace {

std::string bytes(std::string_view hex) { return from_hex(hex); }
constexpr int64_t kMin = INT64_MIN;
constexpr int64_t kMax = INT64_MAX;

TEST(OptimizeVarint, RoundTripsTheWholeRange) {
  // The values sit on length boundaries. Zig-zag maps 63 to 126 and -64 to 127, which fit one
  // byte, and 64 to 128, which needs two. kMin maps to 2^64 - 1 and takes ten.
  const Column vals{0, 1, -1, 63, -64, 64, kMin, kMax, int64_t{1} << 62, -(int64_t{1} << 62) - 1, 300, -301};
  const std::string enc = _varint(vals);
  auto [back, used] = _unvarint(enc, vals.size());
  EXPECT_EQ(back, vals);
  EXPECT_EQ(used, enc.size());
  EXPECT_EQ(_varint({}), "");
  EXPECT_EQ(_unvarint("", 0).first, Column{});
  // A count of zero consumes nothing, even when bytes are present.
  EXPECT_EQ(_unvarint("\x05", 0).second, 0u);
}

TEST(OptimizeVarint, ReadsTheDocumentedForms) {
  // used tells the caller where the next block starts, so in the second row the byte 05 stays
  // unread. 7F is 127, which unzigs to -64. Nine FF bytes and 01 make 2^64 - 1, which is kMin. The
  // last row runs past 64 bits of shift but adds zero bits alone, so it is accepted.
  struct Case {
    const char* hex;
    uint64_t n;
    Column values;
    size_t used;
  } cases[] = {
      {"80 80 00", 1, {0}, 3},  // redundant continuation bytes
      {"02 7F 05", 2, {1, -64}, 2},
      {"FF FF FF FF FF FF FF FF FF 01", 1, {kMin}, 10},
      {"FE FF FF FF FF FF FF FF FF 01", 1, {kMax}, 10},
      {"80 80 80 80 80 80 80 80 80 80 80 00", 1, {0}, 12},
  };
  for (const Case& c : cases) {
    auto [v, used] = _unvarint(bytes(c.hex), c.n);
    EXPECT_EQ(v, c.values) << c.hex;
    EXPECT_EQ(used, c.used) << c.hex;
  }
}

TEST(OptimizeVarint, RefusesCutAndOverlongValues) {
  // The continuation bit promises another byte, and none follows.
  EXPECT_THROW(_unvarint(bytes("80"), 1), IndexError);
  EXPECT_THROW(_unvarint(bytes("02 03"), 3), IndexError);  // refused before allocating
  // The first value is complete; the second, 83, is cut after its continuation bit.
  EXPECT_THROW(_unvarint(bytes("02 83"), 2), IndexError);
  // The tenth byte lands at shift 63, where one bit is left; its value 2 would set bit 64.
  EXPECT_THROW(_unvarint(bytes("FF FF FF FF FF FF FF FF FF 02"), 1), OverflowError);
  // Ten bytes of zero bits are acceptable, but the eleventh adds a one beyond bit 63.
  EXPECT_THROW(_unvarint(bytes("80 80 80 80 80 80 80 80 80 80 01"), 1), OverflowError);
  EXPECT_THROW(_unvarint("abc", UINT64_MAX), IndexError);
}

TEST(OptimizeDifference, DocumentedResidualsAndWrap) {
  // In the last row kMin - kMax wraps to 1, and the second pass then gives 1 - kMax. Decoding
  // wraps back the same way.
  struct Case {
    Column x, delta, ddelta;
  } cases[] = {
      {{5, 7, 12}, {5, 2, 5}, {5, -3, 3}},
      {{100, 101}, {100, 1}, {100, -99}},
      {{42}, {42}, {42}},
      {{kMax, kMin}, {kMax, 1}, {kMax, static_cast<int64_t>(uint64_t{1} - static_cast<uint64_t>(kMax))}},
  };
  for (const Case& c : cases) {
    const Encoded d = m_delta_e(c.x);
    EXPECT_EQ(d.params, "");
    EXPECT_EQ(d.resid, c.delta);
    EXPECT_EQ(m_delta_d("", d.resid, c.x.size()), c.x);
    EXPECT_EQ(_ddelta_pack(c.x), c.ddelta);
    EXPECT_EQ(_ddelta_unpack(c.ddelta), c.x);
  }
  // The differencing encoders refuse an empty column because they need a first value; identity and
  // the decoders below accept one.
  EXPECT_THROW(m_delta_e({}), ValueError);
  EXPECT_THROW(_ddelta_pack({}), ValueError);
  EXPECT_EQ(m_identity_e({}).resid, Column{});
  // Index 3 is ar_lpc, whose decoder needs at least the order byte, here 0. The loop stops before
  // fft_sparse, which refuses to rebuild zero values.
  for (size_t mid = 0; mid < 4; ++mid)
    EXPECT_EQ(METHODS[mid].decode(std::string(mid == 3 ? 1 : 0, '\0'), {}, 0), Column{}) << METHODS[mid].name;
}

TEST(OptimizeLpc, FitsADoublingRecurrence) {
  Column x;
  for (int rep = 0; rep < 3; ++rep)
    for (int64_t v : {1, 2, 4, 8}) x.push_back(v);
  const Encoded e = m_arlpc_e(x);
  // Order 4, then four zig-zag varints: 0, 0, 0 and 80 40, which is 8192 and unzigs to 4096.
  // Coefficients are in units of 1/4096, so this predicts exactly the value four places back, and
  // the residual is zero after the first four values.
  EXPECT_EQ(to_hex(e.params), "04 00 00 00 80 40");
  Column want{1, 2, 4, 8};
  want.resize(12, 0);
  EXPECT_EQ(e.resid, want);
  EXPECT_EQ(m_arlpc_d(e.params, e.resid, 12), x);

  const Encoded zeros = m_arlpc_e(Column(9, 0));
  EXPECT_EQ(to_hex(zeros.params), "04 00 00 00 00");
  EXPECT_EQ(zeros.resid, Column(9, 0));
  // Short columns are the identity's result.
  const Encoded shortcol = m_arlpc_e({3, 1, 4, 1, 5, 9});
  EXPECT_EQ(shortcol.params, "");
  EXPECT_EQ(shortcol.resid, (Column{3, 1, 4, 1, 5, 9}));
  // Orders 0 and 256 are refused; the block stores the order in one byte, which could not hold
  // 256.
  EXPECT_THROW(m_arlpc_e(Column(20, 1), 0), ValueError);
  EXPECT_THROW(m_arlpc_e(Column(300, 1), 256), ValueError);
}

TEST(OptimizeLpc, DecoderFollowsThePredictionRule) {
  // In the first row the coefficients decode to 8192 and -4096, that is 2 and -1, so the
  // prediction continues a straight line: 2 * 40 - 30 = 50, then 2 * 50 - 40 + 1 = 61, then 2 * 61
  // - 50 - 3 = 69. Halves round to the even neighbour.
  struct Case {
    const char* params;
    Column r, want;
  } cases[] = {
      {"04 80 80 01 FF 3F 00 00", {10, 20, 30, 40, 0, 1, -3}, {10, 20, 30, 40, 50, 61, 69}},
      {"04 80 20 00 00 00", {0, 0, 0, 5, 0}, {0, 0, 0, 5, 2}},  // 2.5 rounds to 2
      {"04 80 20 00 00 00", {0, 0, 0, 7, 0}, {0, 0, 0, 7, 4}},  // 3.5 rounds to 4
      {"04 80 20 00 00 00", {9, 8}, {9, 8}},                    // n below the order
      {"00", {4, 5, 6}, {4, 5, 6}},                             // order 0 predicts 0
  };
  for (const Case& c : cases) EXPECT_EQ(m_arlpc_d(bytes(c.params), c.r, c.r.size()), c.want) << c.params;
  EXPECT_THROW(m_arlpc_d("", {1, 2}, 2), QV7Error);
  // The order promises four coefficients and one is present, so the varint reader raises the
  // error.
  EXPECT_THROW(m_arlpc_d(bytes("04 80 20"), {1, 2, 3, 4, 5}, 5), IndexError);
  // A prediction beyond the 64-bit range is refused, never converted.
  EXPECT_THROW(m_arlpc_d(bytes("01 80 C0 01"), {kMax, 0}, 2), QV7Error);
}

TEST(OptimizeLpc, RoundTripsWrappingResiduals) {
  Column x{kMax, kMin, kMax, kMin, kMax, kMin, kMax, kMin, 0, 5, kMax - 3, -7};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) x.push_back(static_cast<int64_t>(rng()));
  try {
    const Encoded e = m_arlpc_e(x);
    EXPECT_EQ(m_arlpc_d(e.params, e.resid, x.size()), x);
  } catch (const ValueError&) {
    // refusing a column whose predictions leave the range is sound too
  }
  Column walk{0};
  // The 9/10 decay and steps within 1000 keep the walk within 10000 of zero, far from the 64-bit
  // limits, so here the encoder has to succeed.
  for (int i = 1; i < 500; ++i) walk.push_back(walk.back() * 9 / 10 + static_cast<int64_t>(rng() % 2001) - 1000);
  const Encoded e = m_arlpc_e(walk);
  EXPECT_EQ(m_arlpc_d(e.params, e.resid, walk.size()), walk);
}

TEST(OptimizeSpectral, DocumentedParameterBlocks) {
  const Encoded one = m_fft_e({5});
  // Two little-endian 32-bit counts, the bins available and the bins kept, followed by varints for
  // index 0, real part 5 (zig-zag 0A) and imaginary part 0.
  EXPECT_EQ(to_hex(one.params), "01 00 00 00 01 00 00 00 00 0A 00");
  EXPECT_EQ(one.resid, Column{0});
  const Encoded two = m_fft_e({3, 1});
  // The bins are the sum 4 and the difference 2; (4 + 2) / 2 = 3 and (4 - 2) / 2 = 1 rebuild the
  // column, so the residual is zero.
  EXPECT_EQ(to_hex(two.params), "02 00 00 00 02 00 00 00 00 02 08 04 00 00");
  EXPECT_EQ(two.resid, (Column{0, 0}));
  // With no bins kept the reconstruction is zero and the residual is the column itself.
  const Encoded none = m_fft_e({1, 2, 3}, 0);
  EXPECT_EQ(to_hex(none.params), "02 00 00 00 00 00 00 00");
  EXPECT_EQ(none.resid, (Column{1, 2, 3}));
  EXPECT_THROW(m_fft_e({}), ValueError);
  // Up to 23 values every bin is kept, from 24 on twelve.
  for (auto [n, kk] : {std::pair<int, int>{23, 12}, {22, 12}, {10, 6}, {24, 12}, {100, 12}}) {
    Column x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x[i] = i * i % 17;
    const Encoded e = m_fft_e(x);
    // Byte 4 is the low byte of the kept count, the smaller of 12 and n / 2 + 1: ten values give
    // 6.
    EXPECT_EQ(static_cast<unsigned char>(e.params[4]), kk) << n;
    EXPECT_EQ(m_fft_d(e.params, e.resid, x.size()), x) << n;
  }
}

TEST(OptimizeSpectral, RoundTripsSeasonalLargeAndWrappingColumns) {
  std::mt19937_64 rng(3);
  std::vector<Column> columns;
  // The first column has 1000 values and takes the chirp path, the second has 1024 and takes the
  // radix-2 FFT. Their periods divide the lengths, so the waves fall on whole bins: 1000 / 50 =
  // 20, 1000 / 8 = 125 and 1024 / 64 = 16.
  Column seasonal, seasonal2;
  for (int i = 0; i < 1000; ++i)
    seasonal.push_back(static_cast<int64_t>(std::llround(5000 * std::sin(2 * M_PI * i / 50.0) +
                                                         800 * std::cos(2 * M_PI * i / 8.0))) +
                       static_cast<int64_t>(rng() % 5));
  for (int i = 0; i < 1024; ++i)
    seasonal2.push_back(static_cast<int64_t>(std::llround(3e12 * std::cos(2 * M_PI * i / 64.0 + 0.3))));
  columns.push_back(seasonal);
  columns.push_back(seasonal2);
  columns.push_back({kMax, kMin, kMax, kMin, 0, kMax, 1, kMin, 9007199254740993});
  Column big;
  // 777 values near 2^60 sum to more than 2^69, so bin 0 cannot fit 64 bits and the encoder
  // throws.
  for (int i = 0; i < 777; ++i) big.push_back((int64_t{1} << 60) + static_cast<int64_t>(rng() % 1000) * 1000003);
  columns.push_back(big);
  for (const Column& x : columns) {
    Encoded e;
    try {
      e = m_fft_e(x);
    } catch (const ValueError&) {
      continue;  // a bin beyond 64 bits: the search skips the transform
    }
    EXPECT_EQ(m_fft_d(e.params, e.resid, x.size()), x) << x.size();
  }
  // Columns of whole periods need little more than their few bins, whether
  // the length is a power of two or not.
  for (const Column* x : {&seasonal, &seasonal2}) {
    const Encoded e = m_fft_e(*x);
    int64_t worst = 0;
    for (int64_t r : e.resid) worst = std::max<int64_t>(worst, std::llabs(r));
    // The added noise of 0 to 4 averages about 2, which bin 0 absorbs, so small residuals remain.
    EXPECT_LT(worst, 10) << x->size();
  }
}

TEST(OptimizeSpectral, RefusesMalformedBlocks) {
  const Column r{0, 0, 0};
  // Six bytes are fewer than the eight that hold the two counts.
  EXPECT_THROW(m_fft_d(bytes("02 00 00 00 01 00"), r, 3), QV7Error);
  EXPECT_THROW(m_fft_d(bytes("02 00 00 00 01 00 00 00 04 02 00"), r, 3), QV7Error);  // index 2 of nf 2
  EXPECT_THROW(m_fft_d(bytes("02 00 00 00 01 00 00 00 01 02 00"), r, 3), QV7Error);  // index -1
  // Both indices can be read, but nothing is left for the real parts.
  EXPECT_THROW(m_fft_d(bytes("02 00 00 00 02 00 00 00 00 02"), r, 3), IndexError);
  EXPECT_THROW(m_fft_d(bytes("02 00 00 00 FF FF FF FF 00"), r, 3), IndexError);  // count above the bytes
  // Zero values are refused even though the block itself is well formed.
  EXPECT_THROW(m_fft_d(bytes("01 00 00 00 00 00 00 00"), {}, 0), QV7Error);
  // Bins beyond n/2 are ignored; a block for another length still decodes.
  EXPECT_EQ(m_fft_d(bytes("09 00 00 00 01 00 00 00 0E 0A 00"), r, 3), r);
}

TEST(OptimizeBackends, EveryCodecRoundTrips) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += static_cast<char>((i * 7) % 13 + (i / 100));
  // Covers the empty input, a single byte and a longer, repetitive text.
  for (const std::string& b : {std::string(), std::string(1, 'x'), text}) {
    for (size_t id = 0; id < CODECS.size(); ++id) {
      const std::string c = CODECS[id].compress(b);
      EXPECT_EQ(CODECS[id].decompress(c), b) << CODECS[id].name;
    }
  }
  // Raw LZMA2: no .xz header, the empty input is the end marker alone.
  EXPECT_EQ(_xz_c(""), std::string(1, '\0'));
  EXPECT_NE(_xz_c(text).substr(0, 6), std::string("\xFD" "7zXZ\0", 6));
  // 78 is the usual first byte of a zlib header, so the stream is not bare deflate.
  EXPECT_EQ(to_hex(_zl_c("").substr(0, 1)), "78");
}

TEST(OptimizeBackends, TableAndAvailability) {
  const char* names[] = {"xz", "zstd", "bz2", "zlib", "brotli"};
  for (size_t i = 0; i < CODECS.size(); ++i) EXPECT_STREQ(CODECS[i].name, names[i]);
  // The result lists positions in CODECS: xz, bz2 and zlib first, then zstd and brotli if present.
  // The order is not numeric, so sorting it would break this check.
  EXPECT_EQ(avail_list(true, true), (std::vector<uint8_t>{0, 2, 3, 1, 4}));
  EXPECT_EQ(avail_list(true, false), (std::vector<uint8_t>{0, 2, 3, 1}));
  EXPECT_EQ(avail_list(false, true), (std::vector<uint8_t>{0, 2, 3, 4}));
  EXPECT_EQ(avail_list(false, false), (std::vector<uint8_t>{0, 2, 3}));
  EXPECT_EQ(AVAIL, avail_list(ZSTD_PRESENT, BROTLI_PRESENT));
}

TEST(OptimizeBackends, DamagedStreamsAreCleanErrors) {
  std::string text(3000, 'a');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  for (size_t id = 0; id < CODECS.size(); ++id) {
    const std::string c = CODECS[id].compress(text);
    // A stream cut in half, one with trailing bytes, and three bytes that come from no encoder.
    std::vector<std::string> bad{c.substr(0, c.size() / 2), c + "junk", std::string("\x01\x02\x03", 3)};
    std::string flipped = c;
    flipped[flipped.size() / 2] ^= 0x55;
    bad.push_back(flipped);
    for (const std::string& b : bad) {
      // Either a library error or different output passes; returning the original text from a
      // damaged stream fails.
      try {
        const std::string out = CODECS[id].decompress(b);
        EXPECT_NE(out, text) << CODECS[id].name;  // a flip a format cannot see still changes the data
      } catch (const Error&) {
      }
    }
  }
  // Another format's stream is refused by the xz decoder.
  EXPECT_THROW(_xz_d(_zl_c(text)), LZMAError);
}

}  // namespace
}  // namespace qv7::optimize
