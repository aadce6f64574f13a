/*
 * Checks the SHA-256 trailer of a container: the digest itself, how a trailer is put on and split
 * off again, and how a decoded result is judged by it. The split gives a core and an optional
 * digest. That digest then decides whether the verifier reports a missing hash, confirms a match,
 * or throws and removes the output.
 */
#include "qv7/container/integrity.h"

#include <gtest/gtest.h>

#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "test_util.h"

namespace qv7 {
namespace {

std::string hex(std::string_view b) { return to_hex(b, "", false); }

TEST(Integrity, Sha256KnownValues) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string big = testutil::noise(100000);
  Sha256 h;
  // 777 is no multiple of SHA-256's 64-byte block, so the hasher has to carry a partial block from
  // call to call. The last piece has 544 bytes (100000 - 128 * 777).
  for (size_t i = 0; i < big.size(); i += 777) h.update(std::string_view(big).substr(i, 777));
  EXPECT_EQ(h.digest(), sha256(big));
}

TEST(Integrity, TrailerLayoutAndSplit) {
  std::string t = _append_integrity("body", "abc");
  ASSERT_EQ(t.size(), 4 + 36u);
  EXPECT_EQ(t.substr(0, 4), "body");
  // The digest is that of the second argument, the original, not of the body it follows.
  EXPECT_EQ(t.substr(4, 32), sha256("abc"));
  EXPECT_EQ(t.substr(36), std::string("\xA1\x53\x36\x01", 4));

  for (auto [b, x] : {std::pair<std::string, std::string>{"", ""}, {"", "x"}, {"blob", ""}}) {
    std::string blob = _append_integrity(b, x);
    auto sp = _split_integrity(blob);
    EXPECT_EQ(sp.core, b);
    EXPECT_EQ(sp.expected, sha256(x));
  }
  // 36 bytes ending with the magic: empty core, the first 32 bytes as digest.
  std::string exact = std::string(32, 'd') + std::string(INTEG_MAGIC);
  auto sp = _split_integrity(exact);
  EXPECT_EQ(sp.core, "");
  EXPECT_EQ(sp.expected, std::string(32, 'd'));
  // 35 bytes, or another final byte: no trailer.
  for (std::string s : {exact.substr(1), std::string(32, 'd') + std::string("\xA1\x53\x36\x02", 4)}) {
    auto n = _split_integrity(s);
    EXPECT_EQ(n.core, s);
    EXPECT_FALSE(n.expected);
  }
}

TEST(Integrity, VerifyPrintsOrDiscards) {
  testutil::ScratchDir dir;
  std::string out = dir.put("out", "data");

  testing::internal::CaptureStdout();
  _verify_integrity("data", std::nullopt, out);
  _verify_integrity("data", sha256("data"), out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  (no integrity hash in file)\n  integrity: SHA-256 verified (decode == original)\n");
  EXPECT_TRUE(path_exists(out));

  for (int round = 0; round < 2; ++round) {  // the second time the file is already gone
    try {
      _verify_integrity("data", sha256("other"), out);
      ADD_FAILURE() << "mismatch accepted";
    } catch (const QV7Error& e) {
      EXPECT_EQ(std::string(e.what()), INTEGRITY_FAILED);
    }
    EXPECT_FALSE(path_exists(out));
  }
  // A digest of the wrong length is a plain mismatch, not an error.
  EXPECT_FALSE(integrity_matches("data", std::string(31, 'x')));
}

}  // namespace
}  // namespace qv7
