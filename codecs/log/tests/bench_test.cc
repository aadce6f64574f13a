/*
 * Tests the log codec's blob format, its size report and its command. The blob tests pack a fixed
 * set of streams, then read it back whole, altered or damaged. The report tests run the benchmark
 * on temporary files and compare the text column by column with sizes computed separately. The
 * command tests capture both output streams and check the exit status, using a decoder that
 * returns wrong bytes to reach the failing round trip.
 */
#include "qv7/log/bench.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/core/varint.h"
#include "qv7/core/xz.h"
#include "qv7/log/log_codec.h"

namespace qv7::log {
namespace {

using std::string;

// The blob code doesn't interpret stream contents, so these need not decode as a log. They cover
// an empty stream, one of zero bytes and a name wider than the report's name column. With seven
// streams and short names, the count and each name length take one byte, which the tests below
// rely on when they edit bytes by position.
const StreamMap kStreams{{"meta", "\x02\x01"},
                         {"templates", string(3000, 't')},
                         {"flags", "\x01\x01"},
                         {"tids", string(2, '\0')},
                         {"vars", "1\n2"},
                         {"verbatim", ""},
                         {"a name longer than ten", "x"}};

std::vector<string> lines_of(const string& s) {
  // getline yields no extra entry after a final line feed, so the result counts terminated lines.
  std::vector<string> out;
  std::istringstream in(s);
  for (string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(LogBlob, RoundTripForEveryPreset) {
  // The last preset is 9 with the extreme flag, which lies above the level digits.
  for (int64_t preset : std::vector<int64_t>{0, 1, 5, 6, 9, int64_t{9} | 0x80000000}) {
    SCOPED_TRACE(preset);
    Serialized s = serialize(kStreams, preset);
    EXPECT_EQ(deserialize(s.blob), kStreams);
    ASSERT_EQ(s.sizes.size(), kStreams.size());
    for (const auto& [name, data] : kStreams) EXPECT_EQ(s.sizes.at(name).first, data.size());
  }
}

TEST(LogBlob, Layout) {
  StreamMap one{{"vars", "1\n2"}, {"verbatim", ""}};
  Serialized s = serialize(one, 9);
  string a = core::xz_compress("1\n2", 9), b = core::xz_compress("", 9);
  // Compares the whole blob byte for byte: stream count 2, then for each stream the name length,
  // name, data length and xz data. "vars" has length 4 and "verbatim" length 8.
  EXPECT_EQ(s.blob, "\x02\x04vars" + core::encode_varint(a.size()) + a + "\x08verbatim" +
                        core::encode_varint(b.size()) + b);
  EXPECT_EQ(s.sizes.at("verbatim"), (std::pair<uint64_t, uint64_t>{0, b.size()}));
  EXPECT_GT(b.size(), 0u);  // an empty stream still costs an xz stream
}

TEST(LogBlob, ReadingIsLenientWhereTheFormatAllows) {
  Serialized s = serialize(kStreams, 6);
  EXPECT_EQ(deserialize(s.blob + "trailing junk"), kStreams);

  // A smaller count reads the first streams only.
  string first_two = s.blob;
  // The count is the single byte 7 here. Overwriting it with 2 turns the other five streams into
  // trailing bytes, which are ignored.
  first_two[0] = '\x02';
  StreamMap got = deserialize(first_two);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("templates"), kStreams.at("templates"));

  // Stream data may also be the older lzma-alone format ("hello", written by
  // `xz --format=lzma`), or several xz streams one after another.
  const string legacy("\x5d\x00\x00\x80\x00\xff\xff\xff\xff\xff\xff\xff\xff\x00\x34\x19"
                      "\x49\xee\x8e\x68\x21\xff\xff\xff\xb9\xe0\x00\x00",
                      28);
  // Two xz streams made with different presets; their contents must be concatenated to "world".
  const string two = core::xz_compress("wor", 9) + core::xz_compress("ld", 0);
  // The literals are split because a and b are hex digits: "\x01a" would be read as the single
  // byte 0x1a.
  const string mixed = "\x02\x01" "a" + core::encode_varint(legacy.size()) + legacy + "\x01" "b" +
                       core::encode_varint(two.size()) + two;
  EXPECT_EQ(deserialize(mixed), (StreamMap{{"a", "hello"}, {"b", "world"}}));

  // A repeated name keeps its place and takes the later data.
  StreamMap a{{"x", "first"}}, b{{"y", "mid"}}, c{{"x", "last"}};
  // substr(1) removes each blob's own one-byte count, and a single count of 3 goes in front of the
  // three bare entries.
  string blob = "\x03" + serialize(a).blob.substr(1) + serialize(b).blob.substr(1) + serialize(c).blob.substr(1);
  EXPECT_EQ(deserialize(blob), (StreamMap{{"x", "last"}, {"y", "mid"}}));
}

TEST(LogBlob, DamagedBlobsFailCleanly) {
  Serialized s = serialize(kStreams, 6);
  string bad_name = s.blob;
  // Byte 0 is the stream count and byte 1 the name length, so the first name starts at byte 2.
  // 0xff never occurs in UTF-8.
  bad_name[2] = '\xff';  // first byte of "meta"
  string corrupt = s.blob;
  // The 3000-byte stream compresses well, but the middle of the blob still belongs to its streams,
  // so the change has to be noticed while reading.
  corrupt[corrupt.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    string blob;
    const char* kind;
  };
  // The expected kind depends on where reading stops. Running out of bytes at a varint is a
  // ValueError, while cutting seven bytes off the end leaves the last xz stream incomplete and
  // gives EOFError. The count of 2^60 has no entries behind it, and the name length of 2^62 has
  // one byte.
  const std::vector<Case> cases = {
      {"empty", "", "ValueError"},
      {"count without streams", "\x05", "ValueError"},
      {"huge count", core::encode_varint(uint64_t{1} << 60), "ValueError"},
      {"overlong count", string(11, '\x80'), "ValueError"},
      {"cut inside a stream", s.blob.substr(0, s.blob.size() - 7), "EOFError"},
      {"huge lengths", "\x01" + core::encode_varint(uint64_t{1} << 62) + "x", "ValueError"},
      {"name not UTF-8", bad_name, "UnicodeDecodeError"},
      {"data not xz", string("\x01\x01n\x04junk", 8), "LZMAError"},
      {"corrupt data", corrupt, "LZMAError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      deserialize(c.blob);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // Compares the reported kind rather than the C++ type, since that name is what the caller
      // gets to see.
      EXPECT_STREQ(e.kind(), c.kind) << e.what();
    }
  }
  // Levels run from 0 to 9, so these are the nearest values outside on either side.
  EXPECT_THROW(serialize(kStreams, 10), LZMAError);
  EXPECT_THROW(serialize(kStreams, -1), LZMAError);
}

string write_temp(const TempFile& f, const string& data) {
  // The cast is valid only because the callers' TempFile objects are not themselves const. Closing
  // the file makes the data available before the codec opens it by path.
  TempFile& w = const_cast<TempFile&>(f);
  w.write(data);
  w.close();
  return f.path();
}

TEST(LogBench, Report) {
  string data;
  // The connection number and the address both contain digits, so all 1500 lines share one
  // template with two markers.
  for (int i = 0; i < 1500; ++i) data += "conn " + std::to_string(i * 7919 % 100000) + " from 10.0.0." + std::to_string(i % 256) + " ok\n";
  // The explicit length of 8 keeps the 0x00 byte, which a plain literal would end at. That byte
  // makes this the one verbatim line.
  data += string("bin\0ary\n", 8);
  TempFile f(".log");
  string path = write_temp(f, data);
  std::ostringstream out;
  RunResult r = run(path, 9, std::nullopt, out);
  EXPECT_TRUE(r.lossless);
  EncodeResult enc = LosslessLog().encode(path);
  Serialized ser = serialize(enc.streams, 9);
  EXPECT_EQ(r.blob_size, ser.blob.size());
  EXPECT_EQ(r.lzma_size, core::xz_compress(data, 9).size());

  std::vector<string> lines = lines_of(out.str());
  // A blank line, the heading, the totals, six stream rows and three closing lines: 12 in all.
  ASSERT_EQ(lines.size(), 1u + 1 + 1 + 6 + 3);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "=== Generic log: " + base_name(path) + " ===");
  EXPECT_EQ(lines[2], "Original: 44,175  | {'lines': 1501, 'templated': 1500, 'verbatim': 1, 'templates': 1}");
  // Starts at the maximum so that the first row passes; from then on the packed sizes may not
  // grow.
  uint64_t prev = UINT64_MAX;
  for (int i = 3; i < 9; ++i) {
    const string& l = lines[i];
    // Two spaces, name in 10, a space, raw size in 12, the arrow in 4 and packed size in 10
    // columns make 39.
    ASSERT_EQ(l.size(), 2u + 10 + 1 + 12 + 4 + 10) << l;
    string name = l.substr(2, 10);
    name.erase(name.find_last_not_of(' ') + 1);
    auto [raw, packed] = ser.sizes.at(name);
    EXPECT_EQ(l.substr(2 + 10 + 1 + 12, 4), " -> ");
    EXPECT_LE(packed, prev);
    prev = packed;
    (void)raw;
  }
  EXPECT_NE(out.str().find("\n  vars       "), string::npos);
  EXPECT_NE(out.str().find("\n  templates  "), string::npos);
  EXPECT_EQ(lines[9].substr(0, 18), "QV-7 generic-log: ");
  EXPECT_EQ(lines[10].substr(0, 18), "plain LZMA:       ");
  EXPECT_EQ(lines[11], "LOSSLESS: True");
}

TEST(LogBench, ReportFormatsGroupsAndPercentages) {
  // 1,000 bytes of one digit-free line: the stream sizes are all below 1,000
  // except the input, and the verbatim stream is empty.
  string data(999, 'z');
  // The line feed completes 1,000 bytes, the smallest size that shows a thousands separator.
  data += "\n";
  TempFile f(".log");
  string path = write_temp(f, data);
  std::ostringstream out;
  RunResult r = run(path, 9, std::nullopt, out);
  std::vector<string> lines = lines_of(out.str());
  EXPECT_EQ(lines[2], "Original: 1,000  | {'lines': 1, 'templated': 1, 'verbatim': 0, 'templates': 1}");
  char pct[32];
  std::snprintf(pct, sizeof pct, "%.2f", static_cast<double>(r.blob_size) / 1000 * 100);
  EXPECT_EQ(lines[9], "QV-7 generic-log: " + std::to_string(r.blob_size) + "  (" + pct + "%)");
  // "flags" (01) and "tids" (00) compress to the same size: equal sizes keep
  // the stream order.
  size_t at_flags = out.str().find("\n  flags "), at_tids = out.str().find("\n  tids ");
  ASSERT_NE(at_flags, string::npos);
  ASSERT_NE(at_tids, string::npos);
  // Offset 30 from the line feed is where the packed size starts: 1 for the line feed, then 2 + 10
  // + 1 + 12 + 4 columns.
  EXPECT_EQ(out.str().substr(at_flags + 30, 10), out.str().substr(at_tids + 30, 10));
  EXPECT_LT(at_flags, at_tids);
  string empty = core::xz_compress("", 9);
  EXPECT_NE(out.str().find("  verbatim              0 -> " + string(10 - std::to_string(empty.size()).size(), ' ') +
                           std::to_string(empty.size())),
            string::npos);
}

// Returns the right bytes with the last one changed.
class OffByOne : public Codec {
 public:
  // Only used as the decoder, so encoding is a stub.
  EncodeResult encode(const string&, std::optional<int64_t>) override { return {}; }
  string decode(const StreamMap& s) override {
    string d = LosslessLog().decode(s);
    // Flipping one bit keeps the length, so only a comparison of the contents can reveal the
    // difference.
    if (!d.empty()) d.back() ^= 1;
    return d;
  }
};

int command(std::vector<string> args, string& out, string& err, Codec* decoder = nullptr) {
  // The program name takes slot 0, so the first test argument arrives as argv[1].
  args.insert(args.begin(), "codec_log");
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must not be changed before the command
  // returns.
  for (string& a : args) argv.push_back(a.data());
  std::ostringstream o, e;
  int rc = command_main(static_cast<int>(argv.size()), argv.data(), o, e, decoder);
  out = o.str();
  err = e.str();
  return rc;
}

TEST(LogBench, CommandStatuses) {
  TempFile f(".log");
  string path = write_temp(f, "a 1\nb 2\nc 3\n");
  string out, err;

  EXPECT_EQ(command({path}, out, err), 0);
  EXPECT_NE(out.find("Original: 12  |"), string::npos);
  string whole = out;
  EXPECT_EQ(command({path, "9", "0"}, out, err), 0);
  EXPECT_EQ(out, whole);  // a limit of 0 is no limit
  // Blanks around the preset are accepted. Two of the three four-byte lines are kept, hence 8
  // bytes; the limit of -1 below drops the last line and also leaves 8.
  EXPECT_EQ(command({path, " 6 ", "2"}, out, err), 0);
  EXPECT_NE(out.find("Original: 8  |"), string::npos);
  EXPECT_EQ(command({path, "9", "-1"}, out, err), 0);
  EXPECT_NE(out.find("Original: 8  |"), string::npos);

  // A round trip that is not lossless is reported and is not a success.
  OffByOne bad;
  EXPECT_EQ(command({path}, out, err, &bad), 2);
  EXPECT_NE(out.find("LOSSLESS: False"), string::npos);

  // No input, a preset that isn't a number, a fractional line limit, a preset out of range and a
  // file that doesn't exist.
  const std::vector<std::vector<string>> failing = {
      {}, {path, "nine"}, {path, "9", "1.5"}, {path, "10"}, {path + ".missing"}};
  for (const auto& args : failing) {
    EXPECT_EQ(command(args, out, err), 1) << (args.empty() ? "" : args.back());
    // Holds even for preset 10, which is rejected only when the streams are compressed, because
    // the report is written last.
    EXPECT_EQ(out, "");
    EXPECT_NE(err, "");
  }
}

TEST(LogBench, EmptyInput) {
  TempFile f(".log");
  string path = write_temp(f, "");
  string out, err;
  EXPECT_EQ(command({path}, out, err), 0);
  EXPECT_NE(out.find("Original: 0  |"), string::npos);
  // With no input bytes there is no ratio to print, although the blob itself is not empty.
  EXPECT_NE(out.find("(n/a)\nplain LZMA:"), string::npos);
  EXPECT_NE(out.find("LOSSLESS: True"), string::npos);
}

}  // namespace
}  // namespace qv7::log

namespace qv7::log {
namespace {

TEST(LogBlob, MutatedBlobsFailCleanly) {
  const std::string blob = serialize(kStreams, 1).blob;
  // A fixed seed repeats the same mutations on each run, so a failure can be reproduced.
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    std::string b = blob;
    for (int k = 0, edits = 1 + rng() % 3; k < edits; ++k) {
      if (rng() % 2) {
        b[rng() % b.size()] = static_cast<char>(rng());
      } else {
        b.resize(rng() % b.size());
      }
    }
    try {
      // A mutated blob may still decode, so success is accepted too. Errors of the library's own
      // type are swallowed, and an exception of another type fails the test. The cap of 1 MiB per
      // stream bounds what a damaged blob can expand to.
      deserialize(b, 1 << 20);
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace qv7::log
