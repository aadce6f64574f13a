// The benchmark blob and the benchmark command's report and exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/core/xz.h"
#include "qv7/json3/bench.h"
#include "qv7/json3/shred_derive_json.h"

namespace qv7::json3 {
namespace {

struct Command {
  int status;
  std::string out, err;
};

Command command(std::vector<std::string> args, Codec* decoder = nullptr) {
  args.insert(args.begin(), "codec_json3");
  // The pointers are taken only after the program name is inserted, because the insertion can move
  // the strings. args must outlive the call.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::ostringstream out, err;
  int status = command_main(static_cast<int>(argv.size()), argv.data(), out, err, decoder);
  return {status, out.str(), err.str()};
}

TEST(Blob, SerializeAndDeserialize) {
  Serialized empty = serialize(StreamMap{});
  // No streams still means a zero count byte, which is why the empty text below is an error and
  // not an empty map.
  EXPECT_EQ(empty.blob, std::string(1, '\0'));
  EXPECT_EQ(empty.sizes.size(), 0u);
  EXPECT_EQ(deserialize(empty.blob).size(), 0u);
  EXPECT_THROW(deserialize(""), ValueError);

  StreamMap m;
  m.set("meta", "abc");
  // The name has a byte outside ASCII and the data is empty, so both must survive the round trip.
  m.set("caf\xe9", "");
  m.set("z", std::string(500, 'q'));
  Serialized s = serialize(m, 6);
  const auto& e = *s.sizes.find("caf\xe9");
  EXPECT_EQ(e.first, 0u);
  // Even empty data has a compressed size, because the container has its own header and footer.
  EXPECT_GT(e.second, 0u);
  // Reading stops after the counted records, so bytes behind them are ignored.
  StreamMap back = deserialize(s.blob + "trailing bytes");
  EXPECT_TRUE(back == m);
  // Three bytes cover the stream count, the length of the first name and one character of that
  // name.
  EXPECT_THROW(deserialize(s.blob.substr(0, 3)), ValueError);              // cut in a name
  EXPECT_THROW(deserialize(s.blob.substr(0, s.blob.size() - 5)), Error);  // cut in a data field
  EXPECT_THROW(serialize(m, 10), LZMAError);
}

TEST(Blob, RepeatedNameKeepsFirstPlaceAndLastData) {
  // The blob is built by hand because a StreamMap holds each name once. The count is of records,
  // so it is 3 for two distinct names.
  std::string blob = "\x03";
  auto rec = [&](const std::string& name, const std::string& data) {
    std::string x = core::xz_compress(data, 0);
    blob += static_cast<char>(name.size());
    blob += name;
    // Each length is written as a single byte, which suits only short names and small compressed
    // data.
    blob += static_cast<char>(x.size());
    blob += x;
  };
  rec("a", "1");
  rec("b", "2");
  rec("a", "3");
  StreamMap m = deserialize(blob);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, "a");
  EXPECT_EQ(m.at("a"), "3");
}

TEST(Command, ReportOnASmallFile) {
  TempFile f(".ndjson");
  // The three lines take 23, 3 and 8 bytes with their line feeds, 34 in all. The second is not an
  // object and stays verbatim, and both elements of b share one column, which makes two columns
  // with a.
  f.write("{\"a\":1,\"b\":[true,\"x\"]}\nok\n{\"a\":2}\n");
  f.close();
  Command c = command({f.path(), "6"});
  EXPECT_EQ(c.status, 0) << c.err;
  const std::string name = base_name(f.path());
  std::istringstream lines(c.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_GE(got.size(), 18u) << c.out;
  EXPECT_EQ(got[0], "");
  EXPECT_EQ(got[1], "=== codec_json3 (shred+derive): " + name + " (full file) ===");
  EXPECT_EQ(got[2], "Original (scope):                34 bytes");
  EXPECT_EQ(got[3], "Lines: 3 | structured: 2 | verbatim: 1 | columns: 2 | derived leaves: 0");
  EXPECT_EQ(got[4], "");
  EXPECT_EQ(got[5], "Streams (raw -> lzma):");
  // The rules stream carries the whole rule table even though no rule applies here, so changing a
  // rule's literals or sources can alter this 623.
  EXPECT_EQ(got[6].substr(0, 34), "  rules" + std::string(10, ' ') + std::string(11, ' ') + "623 ->");  // the largest stream first
  EXPECT_EQ(got[14], "");
  EXPECT_EQ(got[15].substr(0, 21), "QV-7 v3 lossless:    ");
  EXPECT_NE(got[15].find(" bytes  ("), std::string::npos);
  EXPECT_EQ(got[16].substr(0, 22), "plain LZMA (preset6): ");
  EXPECT_EQ(got[17].substr(0, 21), "Winner: LZMA WINS by ");
  EXPECT_EQ(got.back(), "LOSSLESS (byte-for-byte): True");

  Command limited = command({f.path(), "6", "2"});
  EXPECT_NE(limited.out.find("(first 2 lines)"), std::string::npos);
  // The first two lines are 23 + 3 = 26 bytes.
  EXPECT_NE(limited.out.find("Original (scope):                26 bytes"), std::string::npos);
  // A limit of 0 is reported as the full file, not as zero lines.
  Command zero = command({f.path(), "6", "0"});
  EXPECT_NE(zero.out.find("(full file)"), std::string::npos);
}

TEST(Command, EmptyInputPrintsNoPercentages) {
  TempFile f(".ndjson");
  f.close();
  Command c = command({f.path(), "0"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("QV-7 v3 lossless:    "), std::string::npos);
  // An original size of zero leaves nothing to divide by, so the percentage must be absent from
  // the report.
  EXPECT_EQ(c.out.find("% of original"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("LOSSLESS (byte-for-byte): True"), std::string::npos);
}

// Decodes correctly, then damages one byte (or appends some).
class DamagingDecoder : public ShredDeriveJSON {
 public:
  // Mode 0 flips the lowest bit of byte 40, so the decoded text must be longer than that; any
  // other mode appends five bytes.
  explicit DamagingDecoder(int mode) : mode_(mode) {}
  std::string decode(const StreamMap& streams) override {
    std::string s = ShredDeriveJSON::decode(streams);
    if (mode_ == 0) s[40] ^= 1;
    else s += "extra";
    return s;
  }

 private:
  int mode_;
};

TEST(Command, MismatchExitsNonZeroWithTheDiff) {
  TempFile f(".ndjson");
  // The value 1 sits at index 40: a brace, a quote, 36 letters, a quote and a colon come before
  // it. Flipping its lowest bit turns it into 0, so the text stays valid JSON and differs in one
  // byte.
  f.write("{\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\":1,\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\":2}\n");
  f.close();
  DamagingDecoder flip(0);
  Command c = command({f.path(), "0"}, &flip);
  // A failed round trip exits with 2, apart from the 1 used for bad arguments and unreadable
  // input.
  EXPECT_EQ(c.status, 2);
  EXPECT_NE(c.out.find("LOSSLESS (byte-for-byte): False"), std::string::npos);
  EXPECT_NE(c.out.find("  first diff @ 40: b'aaaaaaaaaaaaaaaaaaaaaaaaaaaa\":1,\"bbbbbbbbbbbbbbbbbbbbbbbbbbb' vs "
                       "b'aaaaaaaaaaaaaaaaaaaaaaaaaaaa\":0,\"bbbbbbbbbbbbbbbbbbbbbbbbbbb'"),
            std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("  len original=87 decoded=87"), std::string::npos);

  DamagingDecoder longer(1);
  Command l = command({f.path(), "0"}, &longer);
  EXPECT_EQ(l.status, 2);
  // The original is a prefix of the longer output, so there is no differing byte to show and only
  // the lengths, 87 and 87 + 5 = 92, tell them apart.
  EXPECT_EQ(l.out.find("first diff"), std::string::npos);
  EXPECT_NE(l.out.find("  len original=87 decoded=92"), std::string::npos);
}

TEST(Command, BadArgumentsAndInputsAreErrors) {
  TempFile f(".ndjson");
  f.write("{}\n");
  f.close();
  // In turn: a preset that is not a number, a line limit that is not a number, a preset above 9,
  // and a missing input file.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {f.path(), "nine"}, {f.path(), "9", "x"}, {f.path(), "10"}, {"/nonexistent/input.ndjson"}}) {
    Command c = command(args);
    EXPECT_EQ(c.status, 1) << args.back();
    EXPECT_EQ(c.err.rfind("error: ", 0), 0u) << c.err;
  }
}

// The program itself, run from a directory that holds the default input.
TEST(Command, RunsAsAProgramWithTheDefaultInput) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the X characters in place, so this has to be a writable array, and dir can be
  // set only after the call.
  char tmpl[] = "/tmp/qv7-json3-bench-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  auto run = [&] {
    // The program gets no arguments and looks for its input relative to the working directory,
    // hence the cd. Error output is merged in so that one pipe captures both.
    std::string cmd = "cd '" + dir.string() + "' && '" QV7_BIN_DIR "/codec_json3' 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int status = p ? pclose(p) : -1;
    // pclose returns a wait status, not an exit code. A failed popen or a death by signal is
    // reported as -1.
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  };
  // The first run happens before the input exists and must fail cleanly; the second follows once
  // it is in place.
  auto [missing_status, missing_out] = run();
  EXPECT_EQ(missing_status, 1) << missing_out;
  EXPECT_EQ(missing_out.rfind("error: ", 0), 0u) << missing_out;

  // The default input is a file inside a directory of the same name, so both levels must be
  // created.
  fs::create_directory(dir / "2024-01-01-12.json");
  {
    TempFile f("", (dir / "2024-01-01-12.json").string());
    f.write("{\"a\":1}\n{\"a\":2}\n");
    f.close();
    fs::rename(f.release(), dir / "2024-01-01-12.json" / "2024-01-01-12.json");
  }
  auto [status, out] = run();
  fs::remove_all(dir);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.substr(0, 63), "\n=== codec_json3 (shred+derive): 2024-01-01-12.json (full file)");
  // With no preset argument the command uses 9.
  EXPECT_NE(out.find("\nplain LZMA (preset9): "), std::string::npos);
  EXPECT_TRUE(out.ends_with("\nLOSSLESS (byte-for-byte): True\n")) << out;
}

}  // namespace
}  // namespace qv7::json3
