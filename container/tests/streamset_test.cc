/*
 * Pins the byte layout of a packed stream set and the errors raised on reading a damaged one.
 * Expected bodies are written out byte by byte, and round trips through pack and unpack confirm
 * that both sides agree on names, order and backends. Malformed input is built by hand or by
 * cutting and flipping valid bodies, and unpack_error turns the resulting exception into text. The
 * last test bounds the total size that decoding may produce.
 */
#include "qv7/container/streamset.h"

#include <gtest/gtest.h>

#include "qv7/container/backends.h"
#include "qv7/ssh/varint.h"
#include "test_util.h"

namespace qv7 {
namespace {

// Narrows each int to one char, so values from 0x80 up need no cast, and appends one at a time, so
// zero bytes are kept.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// The message of the invalid-value error unpack raises, or "<ok>".
std::string unpack_error(std::string_view blob, size_t pos = 0, uint64_t max_total = UNPACK_MAX_TOTAL) {
  // The decoded set is dropped because only the error matters here. An exception that is not a
  // ValueError escapes and fails the calling test.
  try {
    unpack_limited(blob, pos, max_total);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<ok>";
}

TEST(StreamSet, PackLayout) {
  auto empty = pack(StreamMap{});
  EXPECT_EQ(empty.body, bytes({0x00}));
  EXPECT_TRUE(empty.sizes.empty());

  auto one = pack(StreamMap{{"a", "xy"}}, 9, B_XZ, {"a"});
  // Reads as one stream, name length 1, the name a, backend id 2 for stored, payload length 2,
  // then the bytes xy.
  EXPECT_EQ(one.body, bytes({0x01, 0x01, 0x61, 0x02, 0x02, 0x78, 0x79}));
  ASSERT_EQ(one.sizes.size(), 1u);
  EXPECT_EQ(one.sizes.at("a"), (StreamSize{2, 2}));

  // Name length counts UTF-8 bytes; a 128-byte payload takes a two-byte
  // length; an empty stored stream has length 0.
  auto multi = pack(StreamMap{{"\xc3\xa9", std::string(128, 'z')}, {"", ""}}, 9, B_ZSTD, {"\xc3\xa9", ""});
  // Lengths are varints with the low seven bits first, so 128 becomes 0x80 0x01. The second entry
  // has an empty name and an empty payload, leaving just its two zero lengths around the id.
  EXPECT_EQ(multi.body, bytes({0x02, 0x02, 0xc3, 0xa9, 0x02, 0x80, 0x01}) + std::string(128, 'z') +
                            bytes({0x00, 0x02, 0x00}));
}

TEST(StreamSet, PackBackendsPerStream) {
  // The names are deliberately out of alphabetical order, so a sorted map would fail the walk
  // below.
  StreamMap s{{"zeta", testutil::text_sample(3000)}, {"alpha", ""}, {"blocks", "already packed"}};
  // Id 9 is not a named backend; pack still writes it to the header as given, and the set reads
  // back. The stored list may also name a stream that does not exist.
  for (int backend : {B_XZ, B_ZSTD, B_STORED, 9}) {
    auto r = pack(s, 6, backend, {"blocks", "not-a-stream"});
    // Entries keep map order; "blocks" is stored whatever the backend.
    size_t p = 1;
    std::vector<int> ids;
    for (const auto& [name, data] : s) {
      // The walk starts after the one-byte stream count and reads the name length as a single
      // byte, which holds because these names are shorter than 128 bytes.
      ASSERT_EQ(static_cast<unsigned char>(r.body[p]), name.size());
      EXPECT_EQ(r.body.substr(p + 1, name.size()), name);
      p += 1 + name.size();
      ids.push_back(static_cast<unsigned char>(r.body[p]));
      p += 1;
      auto len = ssh::decode_varint64(r.body, p);
      EXPECT_EQ(len.value, r.sizes.at(name).packed);
      EXPECT_EQ(r.sizes.at(name).raw, data.size());
      p = len.next + len.value;
    }
    // The last payload must end exactly at the end of the body, with nothing written after it.
    EXPECT_EQ(p, r.body.size());
    EXPECT_EQ(ids, (std::vector<int>{backend, backend, B_STORED}));
    EXPECT_EQ(unpack(r.body), s);
  }
  // An empty stream through xz still has a non-empty payload.
  EXPECT_GT(pack(StreamMap{{"v", ""}}).sizes.at("v").packed, 0u);
}

TEST(StreamSet, PackRefusals) {
  // The backend id occupies one byte, so 256 and -1 cannot be written and are refused instead of
  // being truncated.
  EXPECT_THROW(pack(StreamMap{{"a", "x"}}, 9, 256), ValueError);
  EXPECT_THROW(pack(StreamMap{{"a", "x"}}, 9, -1), ValueError);
  EXPECT_THROW(pack(StreamMap{{"bad\xff", "x"}}), UnicodeEncodeError);
}

TEST(StreamSet, UnpackReadsWhatPackWrote) {
  StreamMap s{{"meta", "m"}, {"", "empty name"}, {"\xe2\x82\xac", testutil::noise(1000)}};
  std::string body = pack(s, 6).body;
  EXPECT_EQ(unpack(body), s);
  // Bytes after the set are ignored; the offset skips a head.
  EXPECT_EQ(unpack(body + "trailing junk"), s);
  // The prefix is five bytes long, matching the offset.
  EXPECT_EQ(unpack("QV7\x02\x03" + body, 5), s);
  EXPECT_TRUE(unpack(bytes({0x00, 0xff, 0xff})).empty());
}

TEST(StreamSet, UnpackDuplicateAndOddIds) {
  // Duplicate name: first position, last content.
  std::string dup = bytes({0x03, 0x01, 'a', 0x02, 0x01, '1', 0x01, 'b', 0x02, 0x01, '2', 0x01, 'a', 0x02, 0x01, '3'});
  StreamMap m = unpack(dup);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, "a");
  EXPECT_EQ(m.at("a"), "3");
  // A corrupt first occurrence still fails the read.
  std::string bad_first = bytes({0x02, 0x01, 'a', 0x00, 0x03, 'x', 'y', 'z', 0x01, 'a', 0x02, 0x01, '3'});
  // Each entry is decoded as it is reached, so a bad payload fails the read even when a later
  // duplicate would have replaced it.
  EXPECT_EQ(unpack_error(bad_first), "corrupt backend stream (LZMAError)");
  // Id 7 goes through the xz decoder.
  std::string xz = _backend_compress("seven", B_XZ, 6);
  // The payload size goes in as a single byte, which is a complete varint only below 128, so the
  // compressed text has to stay short.
  std::string seven = bytes({0x01, 0x01, 's', 0x07, static_cast<int>(xz.size())}) + xz;
  EXPECT_EQ(unpack(seven).at("s"), "seven");
}

TEST(StreamSet, UnpackRefusesTamperedSets) {
  struct Case {
    const char* what;
    std::string blob;
    size_t pos;
    std::string error;
  };
  // Empty stored streams (an empty xz payload would be a cut one).
  std::string ten = bytes({0x0a, 0x00, 0x02, 0x00, 0x00, 0x02, 0x00, 0x00, 0x02, 0x00});
  // The count is checked against the size of the whole blob, head included: 11 in 10 bytes is
  // refused at once, while 10 in 10 bytes passes and fails later when the entries run out. The
  // absurd lengths are close to the 64-bit limit, where adding them to a position would wrap
  // around; they must be reported as out of range.
  const Case cases[] = {
      {"empty input", "", 0, "truncated varint"},
      {"pos beyond end", bytes({0x00}), 1, "truncated varint"},
      {"count 11 in 10 bytes", bytes({0x0b}) + std::string(9, '\0'), 0, "stream count exceeds input size"},
      // Three empty streams fit in the nine bytes, the fourth runs out.
      {"count 10 in 10 bytes passes the count check", ten, 0, "truncated varint"},
      {"count compared with the whole blob", std::string(4, 'h') + bytes({0x0a, 0x00, 0x02, 0x00, 0x00, 0x02}), 4,
       "truncated varint"},
      {"absurd count", bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), 0,
       "stream count exceeds input size"},
      {"eleven-byte varint", std::string(10, '\x80') + bytes({0x01}), 0, "varint too long"},
      {"name past end", bytes({0x01, 0x05, 'a', 'b'}), 0, "stream name out of range"},
      {"absurd name length", bytes({0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), 0,
       "stream name out of range"},
      {"name ends at the end", bytes({0x01, 0x02, 'a', 'b'}), 0, "truncated stream header"},
      {"blob ends after the id", bytes({0x01, 0x01, 'a', 0x02}), 0, "truncated varint"},
      {"body past end", bytes({0x01, 0x01, 'a', 0x02, 0x05, 'x'}), 0, "stream body out of range"},
      {"absurd body length",
       bytes({0x01, 0x01, 'a', 0x02, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), 0,
       "stream body out of range"},
      {"cut stream header", bytes({0x02, 0x01, 'a', 0x02, 0x00, 0x01}), 0, "stream name out of range"},
      {"garbage xz payload", bytes({0x01, 0x01, 'a', 0x00, 0x03, 'x', 'y', 'z'}), 0,
       "corrupt backend stream (LZMAError)"},
      {"garbage zstd payload", bytes({0x01, 0x01, 'a', 0x01, 0x04, 'x', 'y', 'z', 'w'}), 0, "corrupt zstd stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(unpack_error(c.blob, c.pos), c.error) << c.what;
}

TEST(StreamSet, BadUtf8NameIsAUnicodeErrorNotQV7Error) {
  // In order: a byte UTF-8 never uses, a lead byte without its continuation, an encoded surrogate,
  // and an overlong form of the slash.
  for (std::string name : {std::string("\xff"), std::string("\xc3"), std::string("\xed\xa0\x80"),
                           std::string("\xc0\xaf")}) {
    std::string blob = bytes({0x01, static_cast<int>(name.size())}) + name + bytes({0x02, 0x00});
    // The QV7Error handler comes first so that such an error is reported even if a later handler
    // would match it as well.
    try {
      unpack(blob);
      ADD_FAILURE() << "accepted " << repr_bytes(name);
    } catch (const QV7Error&) {
      ADD_FAILURE() << "QV7Error for " << repr_bytes(name);
    } catch (const UnicodeError&) {
    }
  }
}

TEST(StreamSet, EveryCutAndFlipIsACleanError) {
  StreamMap s{{"meta", "abc"}, {"data", testutil::text_sample(2000)}, {"z", testutil::noise(50)}};
  std::string body = pack(s, 6, B_XZ, {"meta"}).body;
  std::string zbody = pack(s, 3, B_ZSTD).body;
  for (const std::string& b : {body, zbody}) {
    // The loop stops one byte short of the full size, because the complete body is valid. Each
    // shorter prefix lacks bytes that the count or a length has promised.
    for (size_t cut = 0; cut < b.size(); ++cut) {
      std::string e = unpack_error(std::string_view(b).substr(0, cut));
      EXPECT_NE(e, "<ok>") << "cut at " << cut;
    }
    for (size_t i = 0; i < b.size(); i += 3) {
      std::string t = b;
      // Flipping with a nonzero mask changes the byte for certain.
      t[i] ^= 0x5a;
      try {
        unpack(t);  // a flip in stored bytes may still read back
      } catch (const ValueError&) {
      }
    }
  }
}

TEST(StreamSet, TotalDecodedSizeIsBounded) {
  StreamMap s{{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}, {"s", std::string(600, 's')}};
  std::string body = pack(s, 6, B_XZ, {"s"}).body;
  // Streams a and b decode to 600 + 600 = 1,200 bytes, which equals the limit and is accepted; one
  // byte less is refused.
  EXPECT_EQ(unpack_limited(body, 0, 1200), s);  // stored bytes are not counted
  EXPECT_EQ(unpack_error(body, 0, 1199), "stream set exceeds decode ceiling");
  std::string zbody = pack(s, 3, B_ZSTD).body;
  // Here a and b alone already exceed the limit of 1,000, and the zstd path must enforce it just
  // as xz does.
  EXPECT_EQ(unpack_error(zbody, 0, 1000), "stream set exceeds decode ceiling");
}

}  // namespace
}  // namespace qv7
