/*
 * Pins the byte layout of frame files and how reader and writer behave on bad input. Helpers build
 * files by hand from little-endian integers, so the expected bytes do not come from the writer
 * under test. Some tests write components and compare or reread the file, others feed handmade or
 * damaged bytes to the reader. Failures are compared by kind, and where it matters by message,
 * because the reader separates a wrong magic, an early end, bad xz data and a size mismatch.
 */
#include "qv7/core/frame_file.h"

#include <gtest/gtest.h>

#include <random>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/core/xz.h"

namespace qv7::core {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The writer refuses components that were never compressed, so test components are compressed here
// before they reach it.
Component compressed(std::string name, std::string raw, int preset = 6) {
  Component c(std::move(name), std::move(raw));
  c.compress(preset);
  return c;
}

// Emits the lowest byte first by shifting 0, 8, 16 and 24 bits: 258 becomes 02 01 00 00.
std::string u32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// The lengths before name and data count bytes, not characters. raw_len is passed separately
// instead of being derived from the data, which lets a test state a length that is untrue.
std::string record(const std::string& name, const std::string& data, uint32_t raw_len) {
  return u32(name.size()) + name + u32(data.size()) + data + u32(raw_len);
}

std::string header(uint32_t n) { return std::string(MAGIC) + u32(n); }

// Kind and message of what reading `bytes` as a frame file throws.
std::pair<std::string, std::string> read_failure(const std::string& bytes) {
  TempFile f(".frm");
  f.write(bytes);
  f.close();
  try {
    read_qv7_file(f.path());
  } catch (const Error& e) {
    return {e.kind(), e.what()};
  }
  // An empty kind means the read succeeded. The loop over cut files relies on this to notice a cut
  // that was accepted.
  return {"", ""};
}

Pairs read_bytes(const std::string& bytes) {
  TempFile f(".frm");
  f.write(bytes);
  f.close();
  return read_qv7_file(f.path());
}

TEST(FrameFile, EmptyListIsElevenBytes) {
  TempFile f(".frm");
  write_qv7_file(f.path(), {});
  // Seven magic bytes plus a four-byte count of zero make 11. The explicit length is needed
  // because a plain literal would stop at the first zero byte.
  EXPECT_EQ(read_file(f.path()), std::string("QV7FRM1\0\0\0\0", 11));
  EXPECT_TRUE(read_qv7_file(f.path()).empty());
}

TEST(FrameFile, LayoutOfOneRecord) {
  TempFile f(".frm");
  Component c = compressed("\xc3\xa9", "abc");  // U+00E9: L = 2
  write_qv7_file(f.path(), {c});
  EXPECT_EQ(read_file(f.path()), header(1) + record("\xc3\xa9", *c.compressed, 3));
  EXPECT_EQ(read_qv7_file(f.path()), (Pairs{{"\xc3\xa9", "abc"}}));
}

TEST(FrameFile, RoundTripKeepsOrderNamesAndDuplicates) {
  std::string big;
  // The product stays below 2^31 (49999 * 7919 is about 396 million), so the int arithmetic cannot
  // overflow.
  for (int i = 0; i < 50000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
  Pairs want = {{"nodes", big}, {"", "empty name"}, {"dup", "first"}, {"dup", "second"},
                {"no data", ""}, {"bin", std::string("\0\xff\x80\n", 4)}};
  std::vector<Component> comps;
  for (auto& [n, d] : want) comps.push_back(compressed(n, d));
  EXPECT_GT(comps[4].comp_size(), 0u);  // R = 0 but C > 0

  TempFile f(".frm");
  write_qv7_file(f.path(), comps);
  EXPECT_EQ(read_qv7_file(f.path()), want);
  // Bytes after the last record are never read.
  std::string bytes = read_file(f.path());
  EXPECT_EQ(read_bytes(bytes + "trailing junk"), want);
}

TEST(FrameFile, DataMayHoldSeveralStreams) {
  // The raw length covers the joined output of both streams: 6 + 5 = 11.
  std::string two = xz_compress("hello ", 6) + xz_compress("world", 6);
  EXPECT_EQ(read_bytes(header(1) + record("s", two, 11)), (Pairs{{"s", "hello world"}}));
}

TEST(FrameFile, WriterRefusals) {
  TempFile f(".frm");
  // The old contents have to be in place before the refused writes, since the later comparison
  // shows that neither of them touched the file.
  write_file_atomic(f.path(), "previous contents");
  Component never("raw only", "data");
  // The valid component comes first, so the refusal has to hold even when an earlier entry could
  // have been written.
  EXPECT_THROW(write_qv7_file(f.path(), {compressed("ok", "x"), never}), TypeError);
  // Compressing succeeds because the name plays no part in it. The name is refused at writing, as
  // the byte FF never occurs in UTF-8.
  Component bad_name = compressed("\xff", "x");
  EXPECT_THROW(write_qv7_file(f.path(), {bad_name}), ValueError);
  // A failed write leaves the earlier file as it was.
  EXPECT_EQ(read_file(f.path()), "previous contents");
  EXPECT_THROW(write_qv7_file("/nonexistent-dir/x.frm", {}), IOError);
}

// The message quotes at most the first seven bytes, in the style of a Python bytes literal.
// Shorter files are quoted whole, so an empty one is reported as b'' and not as an early end.
// Unprintable bytes become \x escapes, and a single quote inside the text switches the outer
// quotes to double ones.
TEST(FrameFile, BadMagic) {
  struct Case {
    std::string bytes;
    const char* want;
  } cases[] = {
      {"", "Bad magic: b''"},
      {"QV7", "Bad magic: b'QV7'"},
      {std::string("QV7\x02\x07\x00\x01tail", 11), "Bad magic: b'QV7\\x02\\x07\\x00\\x01'"},
      {"it's FRM1", "Bad magic: b\"it's FR\""},
      {"QV7FRM2\0\0\0\0", "Bad magic: b'QV7FRM2'"},
  };
  for (auto& c : cases) {
    auto [kind, msg] = read_failure(c.bytes);
    EXPECT_EQ(kind, "AssertionError");
    EXPECT_EQ(msg, c.want);
  }
}

TEST(FrameFile, SizeMismatchNamesTheComponent) {
  std::string data = xz_compress("abcdef", 6);
  // The data decodes to 6 bytes, so the list holds lengths below and above that, up to the largest
  // the field can store. A length that is too small must give the same message as one that is too
  // large.
  for (uint32_t r : {0u, 5u, 7u, 1000000u, 0xFFFFFFFFu}) {
    // The first record is intact, so the message can only be right if it names the component that
    // failed and not the first one.
    auto [kind, msg] = read_failure(header(2) + record("ok", xz_compress("x", 6), 1) +
                                    record("n\xc3\xa9", data, r));
    EXPECT_EQ(kind, "AssertionError") << r;
    EXPECT_EQ(msg, "n\xc3\xa9: size mismatch") << r;
  }
}

TEST(FrameFile, DamagedAndTruncatedFiles) {
  std::string good_data = xz_compress("some component data", 6);
  std::string good = header(1) + record("name", good_data, 19);
  std::string damaged_data = good_data;
  // Flipping one bit keeps all lengths valid, which leaves the xz decoder as the part that has to
  // notice the damage.
  damaged_data[good_data.size() / 2] ^= 0x10;

  // An end inside the count, a length or a name gives EOFError. Compressed data that is shorter
  // than its stated length gives LZMAError instead, even when that length is far larger than the
  // file.
  struct Case {
    const char* what;
    std::string bytes;
    const char* kind;
  } cases[] = {
      {"count cut short", header(1).substr(0, 9), "EOFError"},
      {"more records than held", header(2) + record("name", good_data, 19), "EOFError"},
      {"name length cut short", header(1) + "\x04\x00", "EOFError"},
      {"name cut short", header(1) + u32(4) + "na", "EOFError"},
      {"data length cut short", header(1) + u32(1) + "n" + "\x20", "EOFError"},
      {"data cut short", header(1) + u32(1) + "n" + u32(good_data.size()) + good_data.substr(0, 20),
       "LZMAError"},
      {"raw length cut short", header(1) + u32(1) + "n" + u32(good_data.size()) + good_data + "\x13",
       "EOFError"},
      {"damaged data", header(1) + record("name", damaged_data, 19), "LZMAError"},
      {"data that is no xz", header(1) + record("name", "not xz at all", 13), "LZMAError"},
      {"cut stream", header(1) + record("name", good_data.substr(0, good_data.size() - 1), 19),
       "LZMAError"},
      {"name not UTF-8", header(1) + record("\xc3(", good_data, 19), "UnicodeDecodeError"},
      // Forged lengths are checked against the file before anything is allocated.
      {"huge count", header(0xFFFFFFFF) + record("name", good_data, 19), "EOFError"},
      {"huge name length", header(1) + u32(0xFFFFFFFF) + "x", "EOFError"},
      {"huge data length", header(1) + u32(1) + "n" + u32(0xFFFFFFFF) + good_data, "LZMAError"},
  };
  for (auto& c : cases) EXPECT_EQ(read_failure(c.bytes).first, c.kind) << c.what;

  // Every cut of a good file fails cleanly.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_NE(read_failure(good.substr(0, cut)).first, "") << "cut at " << cut;
  }
  EXPECT_EQ(read_bytes(good), (Pairs{{"name", "some component data"}}));

  EXPECT_THROW(read_qv7_file("/nonexistent-dir/x.frm"), IOError);
}

TEST(FrameFile, RandomDamageFailsCleanly) {
  std::vector<Component> comps = {compressed("a", std::string(3000, 'a')), compressed("b", "0123456789")};
  TempFile f(".frm");
  write_qv7_file(f.path(), comps);
  const std::string good = read_file(f.path());
  // A fixed seed makes the 400 rounds damage the same bytes on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    std::string bytes = good;
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
      // Offsets start at 7, just past the magic, because a damaged magic would end the read before
      // the count and records were looked at.
      bytes[7 + rng() % (bytes.size() - 7)] = static_cast<char>(rng());
    }
    try {
      auto got = read_bytes(bytes);
      // What still reads must be what was written: a name or a smaller count
      // may change unseen, the checked data may not.
      ASSERT_LE(got.size(), 2u);
      // Names are left out of the comparison because no check in the format covers them. The raw
      // bytes are covered by the xz check and the stored length.
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].second, comps[i].raw);
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace qv7::core
