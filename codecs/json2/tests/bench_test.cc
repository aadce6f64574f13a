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
#include "qv7/json2/bench.h"
#include "qv7/json2/shred_json.h"

namespace qv7::json2 {
namespace {

struct Command {
  int status;
  std::string out, err;
};

// Runs the command inside the test process and captures both output streams. The argv pointers
// lead into the strings of args, so args must not change after they are collected. The program
// name takes index 0, which puts the first given argument at argv[1].
Command command(std::vector<std::string> args, Codec* decoder = nullptr) {
  args.insert(args.begin(), "codec_json2");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::ostringstream out, err;
  int status = command_main(static_cast<int>(argv.size()), argv.data(), out, err, decoder);
  return {status, out.str(), err.str()};
}

// getline adds no entry for a final line feed, but the line feed that opens the report does give
// an empty first entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> got;
  for (std::string l; std::getline(in, l);) got.push_back(l);
  return got;
}

// Builds one blob record by hand: name length, name, data length, xz data. Each length is written
// as a single byte, so the name and the packed data must both be short. Runs of one letter pack
// small enough, even 5000 of them.
std::string record(const std::string& name, const std::string& data) {
  std::string x = core::xz_compress(data, 0);
  std::string r(1, static_cast<char>(name.size()));
  r += name;
  r += static_cast<char>(x.size());
  return r + x;
}

TEST(Json2Blob, SerializeWritesEveryEntryWithUtf8Names) {
  StreamMap m;
  m.set("meta", "abc");
  m.set("caf\xc3\xa9", "");
  m.set("z", std::string(500, 'q'));
  Serialized s = serialize(m, 6);
  // The blob opens with the number of streams.
  EXPECT_EQ(s.blob[0], 3);
  ASSERT_EQ(s.sizes.size(), 3u);
  EXPECT_EQ(s.sizes.begin()->first, "meta");
  // find leads straight to the pair of sizes, whose first member is the raw length: 0 for the
  // empty stream.
  EXPECT_EQ(s.sizes.find("caf\xc3\xa9")->first, 0u);
  EXPECT_NE(s.blob.find("caf\xc3\xa9"), std::string::npos);
  // Extra bytes after the last record do not disturb the reading.
  EXPECT_TRUE(deserialize(s.blob + "trailing bytes") == m);
  EXPECT_EQ(deserialize(serialize(StreamMap{}).blob).size(), 0u);

  EXPECT_THROW(deserialize(""), ValueError);
  EXPECT_THROW(deserialize(s.blob.substr(0, 3)), ValueError);              // cut in a name
  EXPECT_THROW(deserialize(s.blob.substr(0, s.blob.size() - 5)), Error);  // cut in a data field
  EXPECT_THROW(serialize(m, 10), LZMAError);
  // The leading byte is the record count. The name 0xff can never occur in UTF-8, and ed a0 80 in
  // the next check spells a surrogate, which strict UTF-8 refuses.
  EXPECT_THROW(deserialize("\x01" + record("\xff", "x")), UnicodeError);
  EXPECT_THROW(deserialize("\x01" + record("\xed\xa0\x80", "x")), UnicodeError);
  // Each stream would fit into 8000 bytes alone, but the first leaves only 3000 for the second.
  EXPECT_THROW(deserialize("\x02" + record("a", std::string(5000, 'a')) + record("b", std::string(5000, 'b')), 8000),
               Error);  // the streams together stay under the ceiling
}

// Three records give two entries: the second "a" replaces the data but keeps the place of the
// first.
TEST(Json2Blob, RepeatedNameKeepsFirstPlaceAndLastData) {
  StreamMap m = deserialize("\x03" + record("a", "1") + record("b", "2") + record("a", "3"));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, "a");
  EXPECT_EQ(m.at("a"), "3");
}

TEST(Json2Command, ReportOnASmallFile) {
  TempFile f(".ndjson");
  f.write("{\"id\":7,\"tags\":[\"x\",\"y\"],\"m\":{}}\nplain text\n{\"id\":8,\"tags\":[]}\n");
  f.close();
  Command c = command({f.path(), "6"});
  EXPECT_EQ(c.status, 0) << c.err;
  const std::vector<std::string> got = lines_of(c.out);
  // One blank line, three of summary, a blank, a heading, seven streams, a blank, three of
  // results, a blank and the verdict make 19.
  ASSERT_EQ(got.size(), 19u) << c.out;
  EXPECT_EQ(got[0], "");
  EXPECT_EQ(got[1], "=== Lossless JSON v2 (shredded): " + base_name(f.path()) + " (full file) ===");
  EXPECT_EQ(got[2], "Original (scope):                63 bytes");
  // The columns are the "id" values and the elements of "tags". The empty object and the empty
  // array have no leaves and so add no column, but "m" still counts as a key.
  EXPECT_EQ(got[3], "Lines: 3 | structured: 2 | verbatim: 1 | columns: 2 | keys: 3");
  EXPECT_EQ(got[4], "");
  EXPECT_EQ(got[5], "Streams (raw -> lzma):");
  // Sorted by xz length, largest first; equal lengths keep stream order.
  uint64_t last = UINT64_MAX;
  std::vector<std::string> names;
  for (size_t i = 6; i < 13; ++i) {
    // The fields add up to 47 characters, and the last one, 12 wide, starts at 35. stoull skips
    // the padding in front of the number.
    ASSERT_EQ(got[i].size(), 2u + 14 + 1 + 14 + 4 + 12) << got[i];
    const uint64_t packed = std::stoull(got[i].substr(35));
    EXPECT_LE(packed, last);
    last = packed;
    names.push_back(got[i].substr(2, got[i].find(' ', 2) - 2));
  }
  // The order of the rows depends on the packed sizes, so the names are compared sorted.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"flags", "keyvocab", "meta", "tape", "value_index", "values",
                                             "verbatim"}));
  EXPECT_EQ(got[13], "");
  EXPECT_EQ(got[14].substr(0, 21), "QV-7 v2 lossless:    ");
  EXPECT_TRUE(got[14].ends_with("% of original)")) << got[14];
  EXPECT_EQ(got[15].substr(0, 22), "plain LZMA (preset6): ");
  // Seven separate xz streams each carry their own framing, which outweighs any gain on 63 bytes.
  EXPECT_EQ(got[16].substr(0, 21), "Winner: LZMA WINS by ");
  EXPECT_EQ(got[17], "");
  EXPECT_EQ(got[18], "LOSSLESS (byte-for-byte): True");
}

TEST(Json2Command, ScopeLabels) {
  TempFile f(".ndjson");
  f.write("{}\n{}\n{}\n");
  f.close();
  struct Case {
    const char* limit;
    std::string scope, original;
  };
  // Three lines of "{}" make 9 bytes. The label shows the limit as given, not the number of lines
  // kept, so 1234 is printed although the file has three, and -1 is printed although it keeps the
  // first two, 6 bytes.
  for (const Case& c : {Case{"0", "(full file)", "9"}, Case{"2", "(first 2 lines)", "6"},
                        Case{"1234", "(first 1,234 lines)", "9"}, Case{"-1", "(first -1 lines)", "6"}}) {
    Command r = command({f.path(), "0", c.limit});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> got = lines_of(r.out);
    ASSERT_GE(got.size(), 3u);
    EXPECT_TRUE(got[1].ends_with(c.scope + " ===")) << got[1];
    // Thirteen spaces and one digit fill the field of 14.
    EXPECT_EQ(got[2], "Original (scope):    " + std::string(13, ' ') + c.original + " bytes");
  }
}

TEST(Json2Command, EmptyInputPrintsNoPercentages) {
  TempFile f(".ndjson");
  f.close();
  Command c = command({f.path(), "0"});
  EXPECT_EQ(c.status, 0) << c.err;
  // An empty file counts as one empty line, which is not an object and so is kept verbatim.
  EXPECT_NE(c.out.find("Lines: 1 | structured: 0 | verbatim: 1 | columns: 0 | keys: 0\n"), std::string::npos);
  EXPECT_NE(c.out.find("\nQV-7 v2 lossless:    "), std::string::npos);
  // A share of an original of 0 bytes has no value, so the report leaves it out.
  EXPECT_EQ(c.out.find("% of original"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("Winner: LZMA WINS by "), std::string::npos);
  EXPECT_TRUE(c.out.ends_with("\nLOSSLESS (byte-for-byte): True\n")) << c.out;
}

// Decodes correctly, then damages one byte (or appends some).
class DamagingDecoder : public ShredJSON {
 public:
  explicit DamagingDecoder(int mode) : mode_(mode) {}
  std::string decode(const StreamMap& streams) override {
    // The qualified call runs the real decoder. The fixed positions written below need at least 41
    // bytes of text; the test's line has 87.
    std::string s = ShredJSON::decode(streams);
    if (mode_ == 0) s[40] ^= 1;
    else if (mode_ == 1) s += "extra";
    else s[2] = '\'';
    return s;
  }

 private:
  int mode_;
};

TEST(Json2Command, MismatchExitsNonZeroWithTheDiff) {
  TempFile f(".ndjson");
  // The 36 letters of the first name fill bytes 2 to 37, so byte 40 is the value 1, and flipping
  // its lowest bit makes it 0.
  f.write("{\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\":1,\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\":2}\n");
  f.close();
  DamagingDecoder flip(0);
  Command c = command({f.path(), "0"}, &flip);
  // Status 2 marks a failed round trip, as distinct from 1 for an error.
  EXPECT_EQ(c.status, 2);
  EXPECT_NE(c.out.find("LOSSLESS (byte-for-byte): False"), std::string::npos);
  // The window runs from 30 bytes before the difference to 30 after its start, here bytes 10 to
  // 69.
  EXPECT_NE(c.out.find("  first diff @ 40: b'aaaaaaaaaaaaaaaaaaaaaaaaaaaa\":1,\"bbbbbbbbbbbbbbbbbbbbbbbbbbb' vs "
                       "b'aaaaaaaaaaaaaaaaaaaaaaaaaaaa\":0,\"bbbbbbbbbbbbbbbbbbbbbbbbbbb'"),
            std::string::npos)
      << c.out;
  EXPECT_TRUE(c.out.ends_with("  len original=87 decoded=87\n")) << c.out;

  DamagingDecoder longer(1);
  Command l = command({f.path(), "0"}, &longer);
  EXPECT_EQ(l.status, 2);
  // The original is a prefix of the longer text, so no byte differs within the shared length and
  // only the lengths, 87 and 92, tell them apart.
  EXPECT_EQ(l.out.find("first diff"), std::string::npos);
  EXPECT_NE(l.out.find("  len original=87 decoded=92"), std::string::npos);

  // Near the start both windows begin at 0; they hold double quotes, so
  // single quotes frame them and the single quote inside is escaped.
  DamagingDecoder quote(2);
  Command q = command({f.path(), "0"}, &quote);
  EXPECT_NE(q.out.find("  first diff @ 2: b'{\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' vs b'{\"\\'aaaaaaaaaaaaaaaaaaaaaaaaaaaaa'"),
            std::string::npos)
      << q.out;
}

TEST(Json2Command, BadArgumentsAndInputsAreErrors) {
  TempFile f(".ndjson");
  f.write("{}\n");
  f.close();
  TempFile bad(".ndjson");
  bad.write("{\"a\":\"\xff\"}\n");
  bad.close();
  // In turn: a preset that is no number, a limit that is no number, a preset out of range, a
  // missing file and invalid UTF-8.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {f.path(), "nine"}, {f.path(), "9", "x"}, {f.path(), "10"}, {"/nonexistent/input.ndjson"}, {bad.path()}}) {
    Command c = command(args);
    EXPECT_EQ(c.status, 1) << args.back();
    EXPECT_EQ(c.err.rfind("error: ", 0), 0u) << c.err;
    // The report is written in one piece after all the work is done, so a failure leaves nothing
    // on the output.
    EXPECT_EQ(c.out, "") << args.back();
  }
}

// The program itself, run from a directory that holds the default input.
TEST(Json2Command, RunsAsAProgramWithTheDefaultInput) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/qv7-json2-bench-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  auto run = [&] {
    // The default input is a relative path, hence the cd. popen reads standard output only, so the
    // error text is merged into it.
    std::string cmd = "cd '" + dir.string() + "' && '" QV7_BIN_DIR "/codec_json2' 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int status = p ? pclose(p) : -1;
    // A popen that failed and a program that was killed both come out as -1, which no expected
    // status equals.
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  };
  auto [missing_status, missing_out] = run();
  EXPECT_EQ(missing_status, 1) << missing_out;
  EXPECT_EQ(missing_out.rfind("error: ", 0), 0u) << missing_out;

  // The default input is a file inside a directory of the same name.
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
  EXPECT_EQ(out.substr(0, 68), "\n=== Lossless JSON v2 (shredded): 2024-01-01-12.json (full file) ===");
  // Without arguments the preset is 9.
  EXPECT_NE(out.find("\nplain LZMA (preset9): "), std::string::npos);
  EXPECT_TRUE(out.ends_with("\nLOSSLESS (byte-for-byte): True\n")) << out;
}

}  // namespace
}  // namespace qv7::json2
