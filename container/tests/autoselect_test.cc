/*
 * Tests how a codec is chosen for a file, from cutting a trial slice and sizing one codec on it to
 * picking among the results and the whole selection. The file-based tests share a fixture that
 * redirects temporary files to a directory of their own, so that each can check that nothing is
 * left behind. Expectations on whole selections depend on which codecs the build contains, so
 * several accept more than one answer or work out the expected one at run time.
 */
#include "qv7/container/autoselect.h"
#include "qv7/container/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/container/backends.h"

namespace qv7 {
namespace {

const std::string kData = QV7_TEST_DATA_DIR;
const std::string kSshLog = kData + "/logs/OpenSSH_head.log";
const std::string kApacheLog = kData + "/logs/Apache_head.log";

// Points TMPDIR at a private directory for the test's lifetime, so that
// the slice files auto-selection makes can be seen and counted.
class PrivateTmp : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/qv7-autosel-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a
    // NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(::mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    const char* old = std::getenv("TMPDIR");
    // An unset variable stays distinct from one set to an empty value, so TearDown can restore
    // either state exactly.
    if (old) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  size_t temp_files() const {
    size_t n = 0;
    // The -A option includes names that start with a dot, and grep counts one line per name, so
    // hidden temporary files are noticed too.
    std::string cmd = "ls -A '" + dir_ + "' | grep -c . ";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p && std::fscanf(p, "%zu", &n) != 1) n = 0;
    if (p) ::pclose(p);
    return n;
  }

  std::string input(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    write_file_atomic(path, bytes);
    // Counts calls and not files, so a test must use each name once. Reusing one would make
    // inputs_ exceed the real number of files and wrap the unsigned difference in stray_files.
    inputs_++;
    return path;
  }

  // Temporary files beyond the inputs the test wrote.
  size_t stray_files() const { return temp_files() - inputs_; }

  std::string dir_;
  std::optional<std::string> old_;
  size_t inputs_ = 0;
};

using NewlineSlice = PrivateTmp;

TEST_F(NewlineSlice, CutsBeforeTheLastLineFeedWithinTheCap) {
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t cap;
    std::string slice;
  };
  // A file that fits the cap is copied whole, with its final line feed. A longer one is cut at the
  // last line feed in its first cap bytes, and that line feed is dropped: of "ab\ncd\nef" the
  // slice keeps "ab\ncd". A line feed at offset 0 does not count, since cutting there would leave
  // nothing, so all 8 bytes are kept.
  const std::vector<Case> cases = {
      {"empty file", "", 8, ""},
      {"shorter than the cap", "ab\ncd\n", 8, "ab\ncd\n"},
      {"exactly the cap", "abc\nefg\n", 8, "abc\nefg\n"},
      {"longer, cut before the last LF", "ab\ncd\nef\ngh\n", 8, "ab\ncd"},
      {"no LF within the cap", "abcdefghij\n", 8, "abcdefgh"},
      {"only LF at offset 0", "\nabcdefghij", 8, "\nabcdefg"},
      {"cap + 1 with the LF last", "abcdefgh\n", 8, "abcdefgh"},
      {"LF exactly at cap - 1", "abcdefg\nxyz", 8, "abcdefg"},
  };
  for (const auto& c : cases) {
    // The index in the table gives each case its own file name; it relies on c being a reference
    // into the vector.
    std::string in = input(std::string("in-") + std::to_string(&c - cases.data()), c.bytes);
    std::string slice = _newline_slice_to_tmp(in, c.cap);
    EXPECT_EQ(read_file(slice), c.slice) << c.name;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // slice lies in the private directory.
    EXPECT_EQ(slice.rfind(dir_ + "/", 0), 0u) << slice;
    EXPECT_EQ(slice.substr(slice.size() - 11), ".qv7autosel");
    struct stat st;
    ASSERT_EQ(::stat(slice.c_str(), &st), 0);
    // The slice holds a copy of the user's data, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The slice belongs to the caller, and the count after the loop would include it if it stayed.
    remove_quiet(slice);
  }
  EXPECT_EQ(stray_files(), 0u);
}

TEST_F(NewlineSlice, AnUnreadableInputFailsBeforeAnyFileExists) {
  EXPECT_THROW(_newline_slice_to_tmp(dir_ + "/missing", 100), IOError);
  EXPECT_EQ(stray_files(), 0u);
}

using TrialSize = PrivateTmp;

TEST_F(TrialSize, IsTheSmallerOfStructuredAndRaw) {
  std::string log = read_file(kSshLog);
  // The RAW size is the xz payload at preset 6 plus 6 more bytes, the same sum as in the noise
  // check below.
  uint64_t raw = 6 + _backend_compress(log, B_XZ, 6).size();
  std::optional<uint64_t> ssh = _trial_size("ssh", kSshLog, std::nullopt);
  ASSERT_TRUE(ssh.has_value());
  // Only an upper bound is checked, because the structured size may change with the codec while
  // the smaller of the two can never exceed RAW.
  EXPECT_LE(*ssh, raw);
  EXPECT_EQ(_trial_size("ssh", kSshLog, std::string("")), ssh);

  // Random bytes gain nothing from the codec: the RAW size wins.
  std::string noise;
  // A fixed seed gives the same noise on every run. The top byte is taken because the low bits of
  // such a generator repeat after short periods.
  uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245 + 12345;
    noise.push_back(static_cast<char>(x >> 24));
  }
  std::string path = input("noise.bin", noise);
  EXPECT_EQ(_trial_size("ssh", path, std::nullopt), 6 + _backend_compress(noise, B_XZ, 6).size());
}

// A codec that cannot run or an input that cannot be read gives no size instead of an exception,
// and nothing may be printed on either output stream.
TEST_F(TrialSize, FailuresAreAbsentAndSilent) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(_trial_size("qlog", kSshLog, std::nullopt), std::nullopt);
  EXPECT_EQ(_trial_size("", kSshLog, std::nullopt), std::nullopt);
  EXPECT_EQ(_trial_size("ssh", dir_ + "/missing.log", std::nullopt), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(PickTrial, SmallestWinsUnlessAQueryableOneIsWithinTenPercent) {
  struct Case {
    const char* name;
    std::vector<TrialRecord> trials;
    AutoChoice want;
  };
  // The tolerance is inclusive: against a smallest size of 1000, a queryable trial of 1100 still
  // wins and one of 1101 loses. Equal sizes are settled by name and not by position in the list,
  // which is why both tie cases put the expected winner second.
  const std::vector<Case> cases = {
      {"within tolerance", {{1000, "columnar", ","}, {1100, "qcolumnar", ","}}, {"qcolumnar", ","}},
      {"just outside", {{1000, "columnar", ","}, {1101, "qcolumnar", ","}}, {"columnar", ","}},
      {"queryable smallest", {{1200, "columnar", ";"}, {900, "qcolumnar", ";"}}, {"qcolumnar", ";"}},
      {"tie goes to the name first in order", {{500, "jsondoc", std::nullopt}, {500, "json", std::nullopt}},
       {"json", std::nullopt}},
      {"smaller wins", {{501, "log", std::nullopt}, {500, "ssh", std::nullopt}}, {"ssh", std::nullopt}},
      {"log wins a tie with ssh", {{500, "ssh", std::nullopt}, {500, "log", std::nullopt}}, {"log", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(_pick_trial(c.trials), c.want) << c.name;
}

using AutoSelect = PrivateTmp;

TEST_F(AutoSelect, SingleCandidateFamiliesAnswerWithoutATrial) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string optimize;
    AutoChoice want;
  };
  // The inputs are close to the least each format needs. The DICOM marker sits at offset 128 and
  // ends the file, and the table has three lines, the fewest detect_delim accepts. The npy literal
  // converts from a C string and so stops before its \x00, leaving seven bytes, one more than the
  // magic.
  const std::vector<Case> cases = {
      {"empty", "", "size", {"log", std::nullopt}},
      {"log without sshd", read_file(kApacheLog), "size", {"log", std::nullopt}},
      {"vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\n", "query", {"vcf", std::nullopt}},
      {"json document", "{\"a\": [1, 2]}", "size", {"jsondoc", std::nullopt}},
      {"dicom", std::string(128, '\0') + "DICM", "size", {"dicom", std::nullopt}},
      {"npy", "\x93NUMPY\x01\x00", "query", {"embed", std::nullopt}},
      {"table under query", "a;b\n1;2\n3;4\n", "query", {"qcolumnar", ";"}},
  };
  for (const auto& c : cases) {
    std::string in = input(std::string("in-") + std::to_string(&c - cases.data()), c.bytes);
    // A family whose codec this build lacks falls back to the log codec.
    AutoChoice want = codec_available(c.want.codec) ? c.want : AutoChoice{"log", std::nullopt};
    // A table goes to the plain columnar codec when the queryable one is missing.
    if (c.want.codec == "qcolumnar" && !codec_available("qcolumnar") && codec_available("columnar"))
      want = {"columnar", c.want.delimiter};
    // The expected answer was adjusted above to the codecs present, so the same table serves every
    // build.
    EXPECT_EQ(auto_select(in, c.optimize), want) << c.name;
  }
  EXPECT_EQ(stray_files(), 0u);
}

TEST_F(AutoSelect, CodecsMissingFromTheBuildAreNeverChosen) {
  std::string table = input("t.csv", "a,b,c\n1,2,3\n4,5,6\n7,8,9\n");
  for (const char* optimize : {"size", "query"}) {
    AutoChoice c = auto_select(table, optimize);
    EXPECT_TRUE(codec_available(c.codec)) << c.codec;
    // With neither columnar codec the answer is log, and the delimiter has to go with the table
    // choice. When both are present only availability is checked, as the winner under "size"
    // depends on the trial sizes.
    if (!codec_available("columnar") && !codec_available("qcolumnar")) {
      EXPECT_EQ(c, (AutoChoice{"log", std::nullopt}));
    }
    if (codec_available("columnar") && !codec_available("qcolumnar")) {
      EXPECT_EQ(c, (AutoChoice{"columnar", ","}));
    }
  }
  EXPECT_EQ(stray_files(), 0u);
}

TEST_F(AutoSelect, TrialsRunOnASliceThatIsRemovedAfterwards) {
  // A log with "sshd[" in its head is tried as "log" and as "ssh"; either
  // may win (or be missing from the build), the slice never stays.
  AutoChoice c = auto_select(kSshLog);
  EXPECT_TRUE(c.codec == "log" || c.codec == "ssh") << c.codec;
  EXPECT_EQ(c.delimiter, std::nullopt);
  // "QUERY" is not "query": the table is sized, and the first candidate is
  // the answer when no trial succeeds.
  std::string table = input("t.csv", "a,b,c\n1,2,3\n4,5,6\n7,8,9\n");
  AutoChoice t = auto_select(table, "QUERY");
  if (codec_available("columnar")) {
    EXPECT_TRUE(t.codec == "columnar" || t.codec == "qcolumnar") << t.codec;
    EXPECT_EQ(t.delimiter, ",");
  }
  // For detect_family this is ndjson: the three objects are not one JSON value, but the quoted key
  // passes has_json_key and each line opens with a brace.
  std::string nd = input("n.ndjson", "{\"a\": 1}\n{\"a\": 2}\n{\"a\": 3}\n");
  AutoChoice n = auto_select(nd, "query");
  EXPECT_TRUE(n.codec == "json" || n.codec == "jsondoc") << n.codec;
  EXPECT_EQ(stray_files(), 0u);
}

// A missing file has to surface as an error and must not be mistaken for an empty input, which is
// answered with log.
TEST_F(AutoSelect, MissingInputIsAnIOError) {
  EXPECT_THROW(auto_select(dir_ + "/missing.csv"), IOError);
  EXPECT_EQ(stray_files(), 0u);
}

// The calls share one TMPDIR, so slices with clashing names or state shared between calls could
// show up as differing answers or leftover files.
TEST_F(AutoSelect, ConcurrentCallsAgree) {
  AutoChoice first = auto_select(kSshLog);
  std::vector<AutoChoice> got(6);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it. Each thread writes its
  // own element of a vector that is already at full size, so no lock is needed, and the results
  // are read only after the joins.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = auto_select(kSshLog); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, first);
  EXPECT_EQ(stray_files(), 0u);
}

}  // namespace
}  // namespace qv7
