// The container's byte layout, its reader's refusals and the certificate.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "qv7/common/errors.h"
#include "qv7/common/hex.h"
#include "qv7/optimize/optimize.h"

namespace qv7::optimize {
namespace {

// Turns the digest into text with no separator and with false as the last argument, which is the
// form hashed again inside the certificate string further down; the default form of to_hex is the
// spaced upper case seen in the header check.
std::string sha_hex(std::string_view s) {
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return to_hex(std::string_view(reinterpret_cast<char*>(md), 32), "", false);
}

// A container of `x` with method `mid` and codec `cid`, as the search would write it.
std::string make(const Column& x, uint8_t mid = 0, uint8_t cid = 0, int64_t step = 0, const Column* signal = nullptr) {
  // With a nonzero step, x holds the quantised integers and signal the values the reader should
  // rebuild from them, so the digest is taken over signal. With step 0 the two are the same
  // column.
  const Encoded e = METHODS[mid].encode(x);
  return _pack(step != 0, mid, cid, e.params, CODECS[cid].compress(_varint(e.resid)), x.size(), step,
               signal ? *signal : x);
}

TEST(OptimizeContainer, LayoutOfALosslessIdentityContainer) {
  const Column x{1, 2, 3};
  const std::string blob = make(x);
  // Read in order: four magic bytes "QV7O", version 2, mode 0, the two id bytes, the count 3 as
  // eight little-endian bytes, then a step of 0 in eight more.
  EXPECT_EQ(to_hex(blob.substr(0, 24)), "51 56 37 4F 02 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  const std::string payload = _xz_c(_varint(x));
  // The fixed 64 bytes are a 32-byte header, the 24 above plus two four-byte lengths, and the
  // 32-byte SHA-256 trailer. The identity method adds no parameter bytes.
  EXPECT_EQ(blob.size(), 64 + payload.size());
  const auto [values, meta] = decompress_column(blob);
  EXPECT_EQ(values, x);
  EXPECT_EQ(repr(meta), "{'mode': 'lossless', 'method': 'identity', 'codec': 'xz', 'max_abs_error': 0}");
  // The trailer covers the values as eight-byte little-endian integers, not the compressed bytes.
  // Shifting an unsigned copy gives that order on any host.
  std::string le;
  for (int64_t v : x)
    for (int i = 0; i < 8; ++i) le += static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  EXPECT_EQ(to_hex(blob.substr(blob.size() - 32), "", false), sha_hex(le));
}

TEST(OptimizeContainer, EveryMethodAndCodecDecodes) {
  Column x;
  // A ramp with a ripple that repeats every 15 values, so the differences are not constant: i = 4
  // gives 1000 + 12 + 4 = 1016 and i = 14 gives 1000 + 42 + 8 = 1050.
  for (int i = 0; i < 300; ++i) x.push_back(1000 + 3 * i + (i % 5) * (i % 3));
  for (uint8_t mid = 0; mid < METHODS.size(); ++mid)
    for (uint8_t cid = 0; cid < CODECS.size(); ++cid) {
      const auto [values, meta] = decompress_column(make(x, mid, cid));
      EXPECT_EQ(values, x) << int(mid) << "/" << int(cid);
      EXPECT_EQ(meta.method, METHODS[mid].name);
      EXPECT_EQ(meta.codec, CODECS[cid].name);
    }
}

TEST(OptimizeContainer, StepGivesTheReportedError) {
  // The reported error is half the step rounded down, not toward zero: 5 gives 2, and -3 gives -2.
  for (auto [step, err] : {std::pair<int64_t, int64_t>{1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {-3, -2}}) {
    const Column q{0, 1, -2};
    Column signal;
    // Multiplies as unsigned because signed overflow is undefined. For step -3 the column {0, 1,
    // -2} becomes {0, -3, 6}.
    for (int64_t v : q) signal.push_back(static_cast<int64_t>(static_cast<uint64_t>(v) * static_cast<uint64_t>(step)));
    const auto [values, meta] = decompress_column(make(q, 0, 3, step, &signal));
    EXPECT_EQ(values, signal);
    EXPECT_EQ(meta.mode, "bounded");
    EXPECT_EQ(meta.max_abs_error, err) << step;
  }
}

TEST(OptimizeContainer, HeaderBytesOutsideTheDigest) {
  const Column x{7, 7, 8};
  const std::string blob = make(x, 1, 2);
  std::string v = blob;
  v[4] = 99;  // the version is not read
  EXPECT_EQ(decompress_column(v).first, x);
  std::string m = blob;
  m[5] = 1;  // the mode byte changes only the text
  const auto [values, meta] = decompress_column(m);
  EXPECT_EQ(values, x);
  EXPECT_EQ(meta.mode, "bounded");
  // The step field is still 0, so the error stays 0 although the mode text has changed.
  EXPECT_EQ(meta.max_abs_error, 0);
  // The reader finds the trailer through the stored lengths and ignores what follows it, but the
  // certificate hashes the whole string, so the two certificates differ.
  const std::string longer = blob + "tail";
  EXPECT_EQ(decompress_column(longer).first, x);
  const Certificate a = bound_certificate(blob), b = bound_certificate(longer);
  EXPECT_NE(a.container_sha256, b.container_sha256);
  EXPECT_NE(a.certificate_sha256, b.certificate_sha256);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.container_sha256, sha_hex(blob));
  EXPECT_EQ(a.certificate_sha256, sha_hex("lossless|0|" + sha_hex(blob)));
}

// Rebuilds a container with its header fields replaced.
std::string with(std::string blob, size_t at, std::string_view bytes) {
  blob.replace(at, bytes.size(), bytes);
  return blob;
}

TEST(OptimizeContainer, CraftedContainersAreCleanErrors) {
  const Column x{10, 20, 30, 40, 50};
  const std::string blob = make(x, 1, 0);
  const std::string mismatch = "integrity check failed (QV7O trailer mismatch)";
  // Matches a part of the message, so added detail does not break a case. An exception not derived
  // from Error escapes and fails the test.
  auto expect_msg = [](const std::string& b, const std::string& msg) {
    try {
      decompress_column(b);
      ADD_FAILURE() << "accepted: " << to_hex(b.substr(0, 32));
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(msg), std::string::npos) << e.what();
    }
  };
  EXPECT_THROW(decompress_column("QV7"), AssertionError);
  EXPECT_THROW(decompress_column("XV7O" + blob.substr(4)), AssertionError);
  // From four bytes on the magic is whole, so a header cut short raises QV7Error instead of the
  // AssertionError above.
  for (size_t len = 4; len < 28; ++len) EXPECT_THROW(decompress_column(blob.substr(0, len)), QV7Error) << len;
  // Each cut stays within the 32-byte trailer and leaves the payload whole, so the digest
  // comparison is what fails.
  for (size_t cut = 1; cut <= 32; ++cut) expect_msg(blob.substr(0, blob.size() - cut), mismatch);
  std::string trailer = blob;
  trailer.back() ^= 1;
  expect_msg(trailer, mismatch);
  EXPECT_THROW(decompress_column(with(blob, 7, "\x05")), KeyError);
  EXPECT_THROW(decompress_column(with(blob, 6, "\x07")), KeyError);
  // A count far beyond what the payload holds is refused before allocating.
  expect_msg(with(blob, 8, std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8)), "exceeds what its payload can hold");
  // The payload still holds five values, but only four are rebuilt, so the digest differs. The
  // explicit length 8 keeps the zero bytes, which a plain literal would lose.
  expect_msg(with(blob, 8, std::string("\x04\0\0\0\0\0\0\0", 8)), mismatch);
  // Lengths that reach past the end take what is there.
  EXPECT_THROW(decompress_column(with(blob, 24, "\xFF\xFF\xFF\x7F")), Error);
  EXPECT_THROW(decompress_column(with(blob, 28, "\xFF\xFF\x00\x00")), Error);
  // A payload byte changed: the backend or the trailer notices.
  for (size_t at = 32; at < blob.size() - 32; ++at) {
    std::string b = blob;
    b[at] ^= 0x20;
    try {
      // Both outcomes pass: an Error, or the exact column when the changed byte had no effect on
      // decoding. Only wrong values returned without an error fail.
      EXPECT_EQ(decompress_column(b).first, x);
    } catch (const Error&) {
    }
  }
  // Step changed: the values the reader rebuilds differ from the digest.
  expect_msg(with(blob, 16, "\x02"), mismatch);
}

TEST(OptimizeContainer, WriterRefusesFieldsOutsideTheirWidth) {
  // Mode, method and codec take one header byte each, so a value outside 0 to 255 must be refused
  // rather than cut to its low byte.
  EXPECT_THROW(_pack(256, 0, 0, "", "", 0, 0, {}), OverflowError);
  EXPECT_THROW(_pack(0, -1, 0, "", "", 0, 0, {}), OverflowError);
  EXPECT_THROW(_pack(0, 0, 300, "", "", 0, 0, {}), OverflowError);
}

TEST(OptimizeContainer, ZstdAndBrotliIdsReadWhateverTheSearchOffers) {
  const Column x{1, 1, 2, 3, 5, 8, 13};
  // Takes the codecs from CODECS by id, without asking AVAIL, so a container stays readable when
  // the search would not choose its codec.
  for (uint8_t cid : {uint8_t{1}, uint8_t{4}}) EXPECT_EQ(decompress_column(make(x, 0, cid)).first, x);
}

}  // namespace
}  // namespace qv7::optimize
