/*
 * Checks the container that packs the twelve named streams into one byte string, and the xz layer
 * below it. serialize writes a varint count, then for each stream a length-prefixed name and
 * length-prefixed xz data; deserialize walks the same layout, so the tests compare the two or feed
 * the reader bytes built by hand. Sample input comes from encoding 300 lines of a log file. The
 * last test cuts one stream out of a blob and compares it with the xz command line program in both
 * directions.
 */
#include "qv7/ssh/blob.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qv7/common/files.h"
#include "qv7/ssh/lossless_ssh.h"
#include "qv7/ssh/streams.h"
#include "qv7/ssh/xz.h"
#include "test_util.h"

namespace qv7::ssh {
namespace {

using namespace std::string_literals;
using testing::ContentFile;
using testing::data_path;
using testing::error_of;

// Sets each name of kStreamNames, because serialize accepts an empty stream but fails with a
// KeyError on an absent one.
StreamMap empty_streams() {
  StreamMap s;
  for (auto name : kStreamNames) s.set(std::string(name), "");
  return s;
}

StreamMap sample_streams() {
  LosslessSSH codec(data_path("OpenSSH_2k.log_templates.csv"));
  return codec.encode(data_path("OpenSSH_2k.log"), 300).streams;
}

TEST(SshBlob, EmptyStreamsLayout) {
  Serialized s = serialize(empty_streams());
  // One count byte, 12 name length bytes, 73 bytes of names and 12 data records of 33 bytes: 1 +
  // 12 + 73 + 396 = 482.
  ASSERT_EQ(s.blob.size(), 482u);
  EXPECT_EQ(s.blob[0], '\x0c');
  const std::string empty_xz = xz_compress("");
  ASSERT_EQ(empty_xz.size(), 32u);
  size_t pos = 1;
  for (auto name : kStreamNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(static_cast<size_t>(s.blob[pos]), name.size());
    EXPECT_EQ(s.blob.substr(pos + 1, name.size()), name);
    pos += 1 + name.size();
    // 0x20 is the data length 32. Lengths below 128 take a single varint byte, which is why the
    // walk can step by fixed amounts here.
    EXPECT_EQ(s.blob[pos], '\x20');
    EXPECT_EQ(s.blob.substr(pos + 1, 32), empty_xz);
    // The literal is in two parts because the hex escape would otherwise take the digit 7 as well.
    // The s suffix keeps the NUL that ends the six-byte xz magic.
    EXPECT_EQ(s.blob.substr(pos + 1, 6), "\xfd" "7zXZ\0"s);
    pos += 33;
    EXPECT_EQ(s.sizes.at(std::string(name)), (StreamSize{0, 32}));
  }
  EXPECT_EQ(pos, s.blob.size());
  ASSERT_EQ(s.sizes.size(), 12u);
  StreamMap back = deserialize(s.blob);
  EXPECT_EQ(back, empty_streams());
}

TEST(SshBlob, WriterTakesTheTwelveStreamsOnly) {
  StreamMap streams = sample_streams();
  Serialized plain = serialize(streams, 6);
  // A name outside the twelve changes neither the bytes nor the sizes, while a missing one of the
  // twelve is an error that names it.
  streams.set("foo", "bar");
  Serialized extra = serialize(streams, 6);
  EXPECT_EQ(extra.blob, plain.blob);
  EXPECT_EQ(extra.sizes, plain.sizes);
  streams.erase("pids");
  EXPECT_EQ(error_of([&] { serialize(streams); }), "KeyError: 'pids'");
  for (int64_t preset : {-1, 10, 1000})
    EXPECT_EQ(error_of([&] { serialize(empty_streams(), preset); }), "LZMAError: Invalid or unsupported options");
}

TEST(SshBlob, RoundTripAtEveryPreset) {
  StreamMap streams = sample_streams();
  streams.set("extra", "dropped");
  StreamMap want = streams;
  want.erase("extra");
  for (int preset = 0; preset <= 9; ++preset) {
    SCOPED_TRACE(preset);
    Serialized s = serialize(streams, preset);
    EXPECT_EQ(deserialize(s.blob), want);
    for (const auto& [name, size] : s.sizes) EXPECT_EQ(size.raw, streams.at(name).size());
  }
}

TEST(SshBlob, Reader) {
  const std::string blob = serialize(sample_streams(), 1).blob;
  const StreamMap want = deserialize(blob);
  const std::string x = xz_compress("data", 1);
  // Writes both lengths as one raw byte, so it is valid only for names and data shorter than 128
  // bytes; longer ones would need a second varint byte.
  auto record = [](const std::string& name, const std::string& data) {
    return std::string(1, static_cast<char>(name.size())) + name + std::string(1, static_cast<char>(data.size())) +
           data;
  };
  // With the count raised to 13 the reader gets through the 12 real records and fails when it
  // looks for the next name length. A name length of 127 with only three bytes left gives the same
  // error text as a cut varint.
  struct Case {
    const char* what;
    std::string blob;
    std::string error;  // empty: decodes
  } cases[] = {
      {"empty blob", "", "ValueError: truncated varint"},
      {"count 0", "\x00"s, ""},
      {"count raised to 13", "\x0d" + blob.substr(1), "ValueError: truncated varint"},
      {"cut inside the last data", blob.substr(0, blob.size() - 5),
       "LZMAError: Compressed data ended before the end-of-stream marker was reached"},
      {"data that is no xz stream", "\x01" + record("a", "this is not an xz stream at all"), "LZMAError: Input format not supported by decoder"},
      {"name past the end", "\x01\x7f" "abc"s, "ValueError: truncated varint"},
      {"long count varint", std::string(10, '\xff'), "ValueError: varint too long"},
      {"name byte above 0x7F", "\x01" + record("\xe9", x),
       "UnicodeDecodeError: 'ascii' codec can't decode byte 0xe9 in position 0: ordinal not in range(128)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error.empty())
      EXPECT_NO_THROW(deserialize(c.blob));
    else
      EXPECT_EQ(error_of([&] { deserialize(c.blob); }), c.error);
  }
  EXPECT_TRUE(deserialize("\x00"s).empty());
  // The count alone decides where reading stops, so bytes after the last record are ignored.
  EXPECT_EQ(deserialize(blob + "trailing bytes"), want);
  // A repeated name keeps its first place and takes the later data.
  StreamMap dup = deserialize("\x03" + record("a", x) + record("b", xz_compress("B")) + record("a", xz_compress("A")));
  ASSERT_EQ(dup.size(), 2u);
  EXPECT_EQ(dup.begin()->first, "a");
  EXPECT_EQ(dup.at("a"), "A");
  EXPECT_EQ(dup.at("b"), "B");
}

TEST(SshXz, CeilingAndStreamEnd) {
  const std::string data(100000, 'z');
  const std::string packed = xz_compress(data, 6);
  EXPECT_EQ(xz_decompress(packed, data.size()), data);
  // The ceiling is inclusive: 100000 bytes of output pass with a ceiling of 100000 and fail with
  // 99999.
  EXPECT_EQ(error_of([&] { xz_decompress(packed, data.size() - 1); }), "LZMAError: xz output exceeds decode ceiling");
  // The missing byte belongs to the stream footer, so an incomplete stream is an error even when
  // its data is all there.
  EXPECT_EQ(error_of([&] { xz_decompress(packed.substr(0, packed.size() - 1), 1 << 20); }),
            "LZMAError: Compressed data ended before the end-of-stream marker was reached");
  EXPECT_EQ(error_of([&] { xz_decompress("", 10); }),
            "LZMAError: Compressed data ended before the end-of-stream marker was reached");
  // Concatenated streams read as the xz tool reads them.
  EXPECT_EQ(xz_decompress(packed + xz_compress("!", 0), 1 << 20), data + "!");
  EXPECT_EQ(error_of([&] { xz_decompress(packed, 1 << 20, 1024); }), "LZMAError: Memory usage limit exceeded");
}

// Sets status only if popen succeeds. Callers that check it must start with a nonzero value, or a
// command that was never started would look like a success.
std::string run_command(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  return out;
}

TEST(SshXz, StreamsAreWhatTheXzToolReadsAndWrites) {
  if (std::system("xz --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xz program";
  // One stream of a blob, cut out and given to the real decoder.
  StreamMap streams = sample_streams();
  Serialized s = serialize(streams, 9);
  size_t pos = 1;
  std::string rawmsgs;
  for (auto name : kStreamNames) {
    pos += 1 + name.size();
    size_t len = static_cast<unsigned char>(s.blob[pos]);
    size_t skip = 1;
    // A set high bit means the length goes on in the next byte, low seven bits first: 0xAC 0x02
    // gives 44 + (2 << 7) = 300.
    if (len & 0x80) {
      len = (len & 0x7f) | (static_cast<size_t>(static_cast<unsigned char>(s.blob[pos + 1])) << 7);
      skip = 2;
      // This walk handles two-byte lengths only, up to 16383. A third byte would put every later
      // position wrong, so the test stops here instead.
      ASSERT_FALSE(s.blob[pos + 1] & 0x80);
    }
    if (name == "rawmsgs") rawmsgs = s.blob.substr(pos + skip, len);
    pos += skip + len;
  }
  ContentFile packed(rawmsgs, ".xz");
  int status = -1;
  EXPECT_EQ(run_command("xz -dc " + packed.path(), status), streams.at("rawmsgs"));
  EXPECT_EQ(status, 0);
  // The encoder writes what the xz tool writes for the same preset.
  ContentFile plain(streams.at("rawmsgs"));
  // One thread is requested because the threaded mode of xz can write different block headers, and
  // then the bytes would not compare equal. The -9 matches the preset given to serialize above.
  EXPECT_EQ(run_command("xz -9 -T1 -c " + plain.path(), status), rawmsgs);
  EXPECT_EQ(run_command("xz -0 -T1 -c " + plain.path(), status), xz_compress(streams.at("rawmsgs"), 0));
}

}  // namespace
}  // namespace qv7::ssh
