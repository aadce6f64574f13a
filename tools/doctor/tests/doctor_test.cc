// The savings scan: candidate walk and samples, gated measurement (measured,
// refused, failed and RAW records, temporary files), the text report and the
// page, and the qv7_doctor program end to end on a tree of real sample files,
// its page opened in a headless browser.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"
#include "qv7/container/constants.h"
#include "qv7/container/pipeline.h"
#include "qv7/container/registry.h"
#include "qv7/doctor/doctor.h"
#include "qv7/log/log_codec.h"
#include "test_util.h"

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using qv7::test::exists;
using qv7::test::lines_of;
using qv7::test::slurp;
using qv7::test::spit;
using qv7::test::TempDir;
using namespace qv7::doctor;

namespace {

const std::string kSrc = QV7_SOURCE_DIR;
std::string doctor_exe() { return std::string(QV7_BIN_DIR) + "/qv7_doctor"; }

// The first `n` lines of a file of the source tree (0: all of it).
std::string head_lines(const std::string& rel, size_t n) {
  // Sample data is read from the source tree at run time, so the tree has to be present where the
  // tests run.
  std::string data = slurp(kSrc + "/" + rel);
  if (n == 0) return data;
  size_t pos = 0;
  // After each pass pos is the offset just past another line feed. If the file has fewer than n
  // lines, pos becomes npos and the data is returned whole.
  for (size_t i = 0; i < n && pos != std::string::npos; ++i) {
    pos = data.find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos != std::string::npos) data.resize(pos);
  return data;
}

// Creates the parent directories first, so a test can name a deep path in one call.
void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  spit(path, data);
}

// Bytes no codec finds structure in.
std::string noise(size_t n) {
  std::string s(n, '\0');
  // A fixed start value makes the bytes the same on every run. It must not be zero, because the
  // shifts and xors below would then produce zeros forever.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return s;
}

// Points the system temporary directory at a fresh directory while alive.
class ScopedTmp {
 public:
  ScopedTmp() {
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (old) old_ = old;
    had_ = old != nullptr;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // Restores the old value or removes the variable if there was none; had_ tells an unset variable
  // from an empty one. The directory itself goes afterwards, with dir_.
  ~ScopedTmp() {
    if (had_)
      ::setenv("TMPDIR", old_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  const std::string& path() const { return dir_.path(); }
  // What is still in the directory. The tests expect nothing after a measurement, which shows that
  // the temporary files were removed.
  Lines left() const { return dir_.list(); }

 private:
  TempDir dir_;
  std::string old_;
  bool had_ = false;
};

// Whether `line` is `head`, a decimal number of seconds, then `tail`.
bool timed_line(const std::string& line, const std::string& head, const std::string& tail) {
  // The strict comparison leaves room for at least one character between head and tail, so a line
  // with no seconds at all does not pass.
  if (line.size() <= head.size() + tail.size() || line.rfind(head, 0) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  std::string secs = line.substr(head.size(), line.size() - head.size() - tail.size());
  // Only digits are accepted, since the report prints whole seconds and the exact count depends on
  // the machine.
  return secs.find_first_not_of("0123456789") == std::string::npos;
}

// Runs f and returns what it wrote to standard output. Capture has to be ended on an exception as
// well, because the test library allows only one capture at a time.
template <class F>
std::string stdout_of(F f) {
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// The log codec, except that an input holding "@@MISMATCH@@" decodes one
// byte wrong and one holding "@@BROKEN@@" fails to encode.
class MarkedLog : public qv7::Codec {
 public:
  qv7::EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines) override {
    // Thrown before the real codec sees the input, so measure must record the kind "QV7Error" and
    // not this message.
    if (slurp(path).find("@@BROKEN@@") != std::string::npos) throw qv7::QV7Error("unparseable on purpose");
    return real_.encode(path, max_lines);
  }
  std::string decode(const qv7::StreamMap& streams) override {
    std::string d = real_.decode(streams);
    // One extra byte makes the decoded text differ from the input, which is enough for the
    // pipeline's byte-exact check to refuse the container.
    if (d.find("@@MISMATCH@@") != std::string::npos) d += "!";
    return d;
  }

 private:
  qv7::log::LosslessLog real_;
};

// Gives each caller a new MarkedLog and ignores the codec options.
qv7::CodecFactory marked_log() {
  return [](const qv7::CodecOptions&) { return std::make_unique<MarkedLog>(); };
}

// ---- candidates and samples

TEST(DoctorCandidates, WalkOrderSkipsAndLinks) {
  // One tree holds the cases together: skipped extensions in either letter case, an empty file,
  // links to a file, to an empty file, to nothing and to a directory, and a FIFO.
  TempDir t;
  const std::string r = t.path();
  put(r + "/a.txt", "0123456789");
  put(r + "/Z.txt", "upper");
  put(r + "/zz.txt", "last of the root");
  put(r + "/empty.log", "");
  put(r + "/PHOTO.JPG", "jpeg");
  put(r + "/x.tar.gz", "gz");
  put(r + "/b.PDF", "pdf");
  // Stays a candidate although it looks like a skipped type, because a name made of a leading dot
  // and "gz" has no extension.
  put(r + "/.gz", std::string(20, 'g'));
  put(r + "/a_dir/f.txt", "f");
  put(r + "/a_dir/deeper/g.txt", "g");
  // A link to a regular file is listed under its own name, next to its target, so the same bytes
  // appear twice in the result.
  fs::create_symlink(r + "/a.txt", r + "/link_ok");
  fs::create_symlink(r + "/empty.log", r + "/link_empty");
  fs::create_symlink(r + "/nowhere", r + "/dangling");
  fs::create_directory_symlink(r + "/a_dir", r + "/dirlink");
  // Would hang a later open if it were listed, so the walk has to leave it out.
  ASSERT_EQ(::mkfifo((r + "/fifo").c_str(), 0600), 0);

  // Byte order puts "." before "Z" before "a". The files of a directory come before anything in
  // its subdirectories. Each directory has at most one real subdirectory, so the expected order
  // does not depend on how the system lists them.
  const Lines all = {r + "/.gz",       r + "/Z.txt",       r + "/a.txt", r + "/link_ok", r + "/zz.txt",
                     r + "/a_dir/f.txt", r + "/a_dir/deeper/g.txt"};
  EXPECT_EQ(_candidates(r, 200), all);
  // The limit is tested after each append: 0 and below still give one.
  for (int64_t limit : {1, 0, -5}) EXPECT_EQ(_candidates(r, limit), Lines{r + "/.gz"}) << limit;
  // The sixth entry lies in a_dir, so this limit stops the walk below the root.
  EXPECT_EQ(_candidates(r, 6), Lines(all.begin(), all.begin() + 6));
  // Paths begin with the root exactly as written.
  EXPECT_EQ(_candidates(r + "/./", 1), Lines{r + "/./.gz"});
  // A root ending in a slash must not produce a double slash.
  EXPECT_EQ(_candidates(r + "/a_dir/", 5), (Lines{r + "/a_dir/f.txt", r + "/a_dir/deeper/g.txt"}));
  // A root that is a file or does not exist gives nothing, silently.
  EXPECT_TRUE(_candidates(r + "/a.txt", 200).empty());
  EXPECT_TRUE(_candidates(r + "/missing", 200).empty());
}

// The table settles where an extension starts: the last dot counts, but not if it is among the
// leading dots. Letter case is kept, as lowering is left to the caller.
TEST(DoctorCandidates, Extension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt", ".txt"}, {"x.tar.gz", ".gz"}, {".gz", ""},   {"..gz", ""},   {".a.gz", ".gz"},
      {"a.", "."},       {"noext", ""},        {"...", ""},   {"a..b", ".b"}, {"PHOTO.JPG", ".JPG"},
  };
  for (auto [name, ext] : cases) EXPECT_EQ(extension_of(name), ext) << name;
}

// The same path is rewritten for each case. The sample is compared with the expected head, and the
// size with the full content, whatever the limit was.
TEST(DoctorSample, HeadCutBackToWholeLines) {
  TempDir t;
  struct Case {
    std::string content;
    int64_t cap;
    std::string want;
  };
  const Case cases[] = {
      {"0123456789", 4096, "0123456789"},                   // short file: whole, no newline needed
      {"l1\nl2\nl3-incomplete", 10, "l1\nl2\n"},            // cut after the last whole line
      {"abcdefghij-no-newline", 8, "abcdefgh"},             // no newline: the head as read
      {"\nabcdefghij", 6, "\nabcde"},                       // only newline at offset 0: as read
      {"abc\n", 4, "abc\n"},                                // exactly the file: never cut
      {"ab\ncd", 5, "ab\ncd"},                              // whole file without final newline
      {"ab\ncd\nef", 0, ""},                                // nothing asked, nothing read
  };
  for (const Case& c : cases) {
    std::string p = t / "s";
    spit(p, c.content);
    auto [sample, size] = _sample(p, c.cap);
    EXPECT_EQ(sample, c.want) << c.content << " cap " << c.cap;
    EXPECT_EQ(size, static_cast<int64_t>(c.content.size()));
  }
  // The file exists here, so the exception can only come from the negative size.
  EXPECT_THROW(_sample(t / "s", -1), qv7::ValueError);
  EXPECT_THROW(_sample(t / "missing", 10), qv7::IOError);
  // On Linux a directory opens for reading but read fails on it, so this reaches the error path
  // after open.
  EXPECT_THROW(_sample(t.path(), 10), qv7::IOError);  // a directory cannot be read
}

// ---- measurement through the gate

TEST(DoctorMeasure, MeasuredRawRefusedAndFailedRecords) {
  TempDir t;  // before the scoped temporary directory, so not inside it
  ScopedTmp tmp;
  const std::string hdfs = t / "hdfs.log", tiny = t / "tiny.txt", bad = t / "bad.log", broken = t / "broken.log";
  // Whole lines from a real log, enough of them for structure to pay for the container's overhead.
  put(hdfs, head_lines("codecs/log/tests/data/HDFS_2k.log", 400));
  put(tiny, "hi\n");
  put(bad, head_lines("codecs/log/tests/data/HDFS_2k.log", 30) + "@@MISMATCH@@\n");
  put(broken, "one line\n@@BROKEN@@\n");

  // A structured win: the log codec beats the whole-file fallback.
  Record m = measure(hdfs, 8);
  EXPECT_EQ(m.file, hdfs);
  EXPECT_EQ(m.size, static_cast<int64_t>(fs::file_size(hdfs)));
  // The file is far below 8 MiB, so the sample is the complete file.
  EXPECT_EQ(m.sample, m.size);
  EXPECT_EQ(m.codec, "log");
  EXPECT_FALSE(m.raw_fallback);
  EXPECT_GT(m.ratio, 4.0);
  EXPECT_DOUBLE_EQ(m.ratio, static_cast<double>(m.sample) / static_cast<double>(m.out));
  Lines keys;
  // Kept in a variable because begin and end have to come from the same object.
  const qv7::Json mj = m.to_json();
  for (auto it = mj.begin(); it != mj.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Lines{"file", "size", "sample", "out", "ratio", "codec", "raw_fallback"}));

  // A 3-byte sample: the RAW container wins and is still bigger than the
  // input (header and the 36-byte trailer count), so the ratio is below 1.
  Record r = measure(tiny, 8);
  EXPECT_TRUE(r.raw_fallback);
  EXPECT_EQ(r.codec, "log");
  EXPECT_GT(r.out, 36);
  EXPECT_LT(r.ratio, 1.0);

  // Installed after the first two measurements, which need the real codec. It stays in force until
  // the end of the test.
  qv7::ScopedCodecOverride ov("log", marked_log());
  Record refused;
  // Captured because the pipeline prints its refusal line even though measure asks for quiet.
  std::string out = stdout_of([&] { refused = measure(bad, 8); });
  EXPECT_EQ(out, std::string(qv7::REFUSAL_LINE) + "\n");
  // Comparing the dumped text checks the values and also that no measurement keys are present in a
  // failed record.
  EXPECT_EQ(refused.to_json().dump(), qv7::Json({{"file", bad},
                                                 {"size", static_cast<int64_t>(fs::file_size(bad))},
                                                 {"error", "did not verify (gate refused)"}})
                                          .dump());
  Record failed = measure(broken, 8);
  // The 20 bytes are 9 for "one line" and 11 for the marker, each with its line feed.
  EXPECT_EQ(failed.to_json().dump(),
            qv7::Json({{"file", broken}, {"size", 20}, {"error", "QV7Error"}}).dump());
  EXPECT_TRUE(failed.failed());
  EXPECT_FALSE(failed.has_ratio());

  // Files that cannot be sampled fail the call without a record.
  EXPECT_THROW(measure(t / "missing.log", 8), qv7::IOError);
  // A directory passes stat and open and fails only on reading, before any temporary file has been
  // made.
  EXPECT_THROW(measure(t.path(), 8), qv7::IOError);
  // Covers all the outcomes above, the thrown ones included. The text after the check is evaluated
  // only on failure, so the index is not used on an empty list.
  EXPECT_TRUE(tmp.left().empty()) << tmp.left()[0];
}

TEST(DoctorMeasure, SampleSizeIsInMebibytes) {
  TempDir t;  // before the scoped temporary directory, so not inside it
  ScopedTmp tmp;
  // 1.3 MB of whole lines; a 1 MiB sample ends at the last line feed
  // within the first 1,048,576 bytes.
  std::string one = head_lines("codecs/log/tests/data/Linux_2k.log", 0), big;
  while (big.size() < 1300000) big += one;
  put(t / "big.log", big);
  Record m = measure(t / "big.log", 1);
  // The search starts at index 1048575, the last byte inside the sample, and adding 1 turns the
  // offset of the line feed into a length.
  size_t cut = big.rfind('\n', 1048575) + 1;
  EXPECT_EQ(m.sample, static_cast<int64_t>(cut));
  // The record keeps the full size even though only the first part was read.
  EXPECT_EQ(m.size, static_cast<int64_t>(big.size()));
  EXPECT_FALSE(m.failed());
  EXPECT_TRUE(tmp.left().empty());
}

// ---- text report

std::vector<Record> report_rows() {
  // The values are set by hand and need not agree: out is 1 throughout, because the text report
  // and the totals use only size and ratio.
  auto measured = [](std::string f, int64_t size, double ratio, std::string codec, bool raw) {
    Record r;
    r.file = "/data/scan/" + f;
    r.size = size;
    r.sample = size;
    r.out = 1;
    r.ratio = ratio;
    r.codec = codec;
    r.raw_fallback = raw;
    return r;
  };
  auto failed = [](std::string f, int64_t size, std::string err) {
    Record r;
    r.file = "/data/scan/" + f;
    r.size = size;
    r.error = err;
    return r;
  };
  // Besides ordinary rows, these cover a name longer than 50 characters, a size and a codec name
  // wider than their columns, a ratio of 0.0 and a name with multi-byte characters.
  return {
      measured("app.log", 1234567, 4.0, "log", false),
      failed("sub/refused.log", 10, GATE_REFUSED),
      failed("broken.csv", 300, "QV7Error"),
      measured("raw.bin", 7000, 3.5, "log", true),
      measured("zero.txt", 100, 0.0, "columnar", false),
      measured("huge.log", 1234567890, 2.0, "qcolumnar", false),
      measured("deep/" + std::string(60, 'n') + ".log", 42, 1.25, "log", false),
      measured("wide.txt", 5, 2.0 / 3.0, "longcodecname", false),
      measured("r\xC3\xA9sum\xC3\xA9-\xC3\xBC.txt", 999, 10.005, "log", false),
  };
}

TEST(DoctorReport, EveryLineOfTheTextReport) {
  std::vector<Record> rows = report_rows();
  Totals t = totals(rows, 0.5);
  // Failed files are part of the total.
  EXPECT_EQ(t.total, 1235810913);
  // Files with a ratio add size / ratio, for example 1234567 / 4.0 = 308641.75. The two failed
  // files and the one with ratio 0.0 add their full size.
  EXPECT_NEAR(t.est_after, 617595137.700075, 1e-3);
  // 12.5 seconds is an exact tie and prints as 12, since ties round to the even digit. The saving
  // of about 0.618 GB at 0.5 a month for twelve months gives 3.7, shown as $4.
  std::string text = text_report("/data/scan/", rows, t, 12.5, 3, 0.5);
  // Padding only sets a minimum, so the ten-digit size and the long codec name push the rest of
  // their lines to the right. The long name keeps "deep/" and 45 of its 60 letters.
  const Lines want = {
      "file                                                     size     codec sample ratio  note",
      "app.log                                             1,234,567       log        4.00x  measured",
      "sub/refused.log                                            10         -            -  did not verify (gate "
      "refused)",
      "broken.csv                                                300         -            -  QV7Error",
      "raw.bin                                                 7,000       log        3.50x  ties xz -- no "
      "structural win",
      "zero.txt                                                  100  columnar        0.00x  measured",
      "huge.log                                           1,234,567,890 qcolumnar        2.00x  measured",
      "deep/nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn         42       log        1.25x  measured",
      "wide.txt                                                    5 longcodecname        0.67x  measured",
      "r\xC3\xA9sum\xC3\xA9-\xC3\xBC.txt                                              999       log       10.01x  "
      "measured",
      "",
      "scanned 9 file(s), 1.236 GB in 12s (sample=3 MB/file -- ratios measured, totals extrapolated)",
      "projected after QV-7: 0.618 GB  -> ~$4/yr storage at $0.5/GB-mo (assumption)",
  };
  EXPECT_EQ(lines_of(text), want);
  // The columns and the blanks between them take 84 characters, and the two blanks and "note" take
  // 6.
  EXPECT_EQ(want[0].size(), 90u);
  EXPECT_EQ(text.back(), '\n');
}

TEST(DoctorReport, TotalsAndSummaryLines) {
  // A failed record leaves its ratio unset, so the totals have to treat it as having none.
  auto rec = [](int64_t size, double ratio, bool failed = false) {
    Record r;
    r.file = "/r/f";
    r.size = size;
    if (failed)
      r.error = "QV7Error";
    else
      r.ratio = ratio;
    return r;
  };
  struct Case {
    std::vector<Record> rows;
    double rate;
    std::string projected;
  };
  // In the fourth case 4e9 / 0.5 + 1e9 / 4.0 is 8.25e9, more than the 5e9 scanned. In the last,
  // 2e15 bytes saved are 2,000,000 GB, and times 0.023 times 12 that is 552,000.
  const Case cases[] = {
      {{}, 0.023, "projected after QV-7: 0.000 GB  -> ~$0/yr storage at $0.023/GB-mo (assumption)"},
      // 10^12 bytes saved at the default rate.
      {{rec(2000000000000, 2.0)}, 0.023,
       "projected after QV-7: 1000.000 GB  -> ~$276/yr storage at $0.023/GB-mo (assumption)"},
      // Failed files are stored unchanged: nothing saved.
      {{rec(5000000000, 0, true), rec(1000000000, 0, true)}, 1.0,
       "projected after QV-7: 6.000 GB  -> ~$0/yr storage at $1.0/GB-mo (assumption)"},
      // A sample that grew: the projection exceeds the input, saved stays 0.
      {{rec(4000000000, 0.5), rec(1000000000, 4.0)}, 1e-5,
       "projected after QV-7: 8.250 GB  -> ~$0/yr storage at $1e-05/GB-mo (assumption)"},
      // Ratio 0.0 counts as stored unchanged; thousands separators.
      {{rec(3000000000000000, 3.0), rec(7000000000, 0.0)}, 0.023,
       "projected after QV-7: 1000007.000 GB  -> ~$552,000/yr storage at $0.023/GB-mo (assumption)"},
  };
  for (const Case& c : cases) {
    Totals t = totals(c.rows, c.rate);
    EXPECT_GE(t.saved, 0.0);
    Lines l = lines_of(text_report("/r", c.rows, t, 0.0, 8, c.rate));
    // Besides one line for each record there are the header, a blank line and the two summary
    // lines.
    ASSERT_EQ(l.size(), c.rows.size() + 4);
    EXPECT_EQ(l.back(), c.projected);
  }
  // Without records the scanned line is the third, after the header and the blank line. 0.4
  // seconds rounds to 0.
  EXPECT_EQ(lines_of(text_report("/r", {}, totals({}, 0.023), 0.4, 8, 0.023))[2],
            "scanned 0 file(s), 0.000 GB in 0s (sample=8 MB/file -- ratios measured, totals extrapolated)");

  // Covers the points where grouping could go wrong: three digits with no comma, rounding before
  // grouping, a minus sign that must not count as a digit, and a value too large for a 64-bit
  // integer.
  const std::pair<double, const char*> grouped[] = {{0.0, "0"},           {999.4, "999"},
                                                    {1234567.5, "1,234,568"}, {-86400.0, "-86,400"},
                                                    {1e21, "1,000,000,000,000,000,000,000"}};
  for (auto [v, s] : grouped) EXPECT_EQ(grouped_fixed0(v), s) << v;
}

TEST(DoctorReport, PathsRelativeToTheRoot) {
  std::string cwd = fs::current_path().string();
  // None of these paths has to exist, since they are resolved as text. The relative ones depend on
  // the working directory, which is why cwd is taken from the running test.
  const std::tuple<std::string, std::string, std::string> rel[] = {
      {"/a/b/c.txt", "/a/b", "c.txt"},
      {"/a/b/c.txt", "/a/b/", "c.txt"},
      {"/a/b/./x/../c.txt", "/a/./b", "c.txt"},
      {"./x/y", ".", "x/y"},
      {"x/y", cwd, "x/y"},
      {"/a/c", "/a/b", "../c"},
  };
  for (auto& [file, root, want] : rel) EXPECT_EQ(relative_to(file, root), want) << file << " " << root;
  EXPECT_EQ(dir_label("/"), "");
  EXPECT_EQ(dir_label("/a/b/"), "b");
  // The ".." removes "b" before the last component is taken, so the label is not "..".
  EXPECT_EQ(dir_label("/a/b/.."), "a");
  EXPECT_EQ(dir_label("."), fs::path(cwd).filename().string());
}

// ---- the page

Lines split_page(const std::string& page) {
  Lines out;
  size_t i = 0;
  while (true) {
    size_t e = page.find('\n', i);
    // Text after the last line feed is kept as a piece even when empty, so a page ending in a line
    // feed would show up as one extra line.
    out.push_back(page.substr(i, e == std::string::npos ? std::string::npos : e - i));
    if (e == std::string::npos) break;
    i = e + 1;
  }
  return out;
}

TEST(DoctorPage, TwelveLinesWithEveryValueEscaped) {
  // The rows put markup into each field that carries free text: the name, the error and the codec.
  // The page must show it as text.
  std::vector<Record> rows(4);
  rows[0].file = "/srv/data/app.log";
  rows[0].size = 1234567;
  rows[0].sample = 5000;
  rows[0].out = 1250;
  rows[0].ratio = 4.0;
  rows[0].codec = "log";
  rows[1].file = "/srv/data/<b>&'\".txt";
  // Holds the five characters that HTML escaping has to replace.
  rows[1].size = 12;
  // An error is printed in its own cell, so it needs escaping as much as a file name does.
  rows[1].error = "<img src=x onerror=alert(1)>";
  rows[2].file = "/srv/data/raw.bin";
  rows[2].size = 100;
  rows[2].sample = 100;
  rows[2].out = 150;
  rows[2].ratio = 100.0 / 150.0;
  rows[2].codec = "<i>";
  rows[2].raw_fallback = true;
  // The byte is not valid UTF-8 and must come out as the replacement character, or the page would
  // not match its declared charset.
  rows[3].file = "/srv/data/odd\xFF.log";  // not UTF-8
  rows[3].size = 7;
  rows[3].sample = 9;  // never more than the file shows
  rows[3].out = 3;
  rows[3].ratio = 3.0;
  rows[3].codec = "log";
  // The totals are passed in by hand, since html_page prints them as given and does not add up the
  // rows.
  std::string page = html_page("/srv/data/", rows, 1234686, 308721.5, 1234.4, 0.023, 8);
  Lines l = split_page(page);
  ASSERT_EQ(l.size(), 12u);
  // Line feeds stand only between the lines, with none at the end.
  EXPECT_NE(page.back(), '\n');
  EXPECT_EQ(l[0], "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QV-7 savings scan</title>");
  EXPECT_EQ(l[4], "<h1>QV-7 savings scan \xE2\x80\x94 data</h1>");
  EXPECT_EQ(l[5], "<p>Every ratio below was <b>measured</b>: the first 8 MB of each file was compressed");
  EXPECT_EQ(l[8],
            "<div class=\"tot\"><b>0.001 GB scanned</b> \xE2\x86\x92 projected <b>0.000 GB</b> after QV-7");
  EXPECT_EQ(l[9],
            "\xE2\x86\x92 <b>~$1,234/yr</b> storage saved at $0.023/GB-month (<i>rate is an assumption \xE2\x80\x94 "
            "your bill may differ</i>)</div>");
  EXPECT_EQ(l[10],
            "<table><tr><th>file</th><th>bytes</th><th>codec</th><th>sample ratio</th><th>provenance</th></tr>"
            "<tr><td>app.log</td><td>1,234,567</td><td>log</td><td>4.00x</td><td>measured on first 5000 "
            "bytes</td></tr>"
            "<tr><td>&lt;b&gt;&amp;&#x27;&quot;.txt</td><td>12</td><td>-</td><td>-</td><td>&lt;img src=x "
            "onerror=alert(1)&gt;</td></tr>"
            "<tr><td>raw.bin</td><td>100</td><td>&lt;i&gt;</td><td>0.67x</td><td>ties xz \xE2\x80\x94 no "
            "structural win</td></tr>"
            "<tr><td>odd\xEF\xBF\xBD.log</td><td>7</td><td>log</td><td>3.00x</td><td>measured on first 7 "
            "bytes</td></tr>"
            "</table>");
  EXPECT_EQ(l[11], "</body></html>");

  // With no rows the table still has its header. The root directory has an empty label, so the
  // heading ends after the dash and a blank.
  Lines empty = split_page(html_page("/", {}, 0, 0.0, 0.0, 0.023, 8));
  EXPECT_EQ(empty[4], "<h1>QV-7 savings scan \xE2\x80\x94 </h1>");
  EXPECT_EQ(empty[8], "<div class=\"tot\"><b>0.000 GB scanned</b> \xE2\x86\x92 projected <b>0.000 GB</b> after QV-7");
  EXPECT_EQ(empty[9].rfind("\xE2\x86\x92 <b>~$0/yr</b> storage saved", 0), 0u) << empty[9];
  EXPECT_EQ(empty[10],
            "<table><tr><th>file</th><th>bytes</th><th>codec</th><th>sample ratio</th><th>provenance</th></tr>"
            "</table>");
  // A directory name is escaped too.
  EXPECT_EQ(split_page(html_page("/x/a&b", {}, 0, 0, 0, 0.023, 8))[4], "<h1>QV-7 savings scan \xE2\x80\x94 a&amp;b</h1>");

  TempDir t;
  // An existing file much longer than the page; if the new content were written over it without
  // replacing it, the old tail would remain.
  spit(t / "r.html", std::string(100000, 'x'));
  _write_html(t / "r.html", "/", {}, 0, 0, 0, 0.023, 8);
  EXPECT_EQ(slurp(t / "r.html"), html_page("/", {}, 0, 0, 0, 0.023, 8));
  // The output is not expected to create missing directories; it has to fail with an IOError.
  EXPECT_THROW(_write_html(t / "no/such/dir/r.html", "/", {}, 0, 0, 0, 0.023, 8), qv7::IOError);
}

// ---- the scan, in-process and as a program

TEST(DoctorScan, RefusedAndFailedFilesAreReportedAndCountedUnchanged) {
  TempDir t;  // before the scoped temporary directory, so not inside it
  ScopedTmp tmp;
  const std::string hdfs = head_lines("codecs/log/tests/data/HDFS_2k.log", 400);
  put(t / "a_bad.log", "x\n@@MISMATCH@@\n");
  put(t / "b_broken.log", "@@BROKEN@@\n");
  put(t / "c_hdfs.log", hdfs);
  qv7::ScopedCodecOverride ov("log", marked_log());
  std::vector<Record> rows;
  // The report path lies in the scanned directory, but the candidates are listed before the page
  // is written, so it does not appear among the rows.
  std::string out = stdout_of([&] { rows = scan(t.path(), 8, 200, 0.023, std::string(t / "r.html")); });
  ASSERT_EQ(rows.size(), 3u);
  Lines l = lines_of(out);
  // The refusal line, the header, three rows, a blank line, two summary lines and the line about
  // the report.
  ASSERT_EQ(l.size(), 9u) << out;
  // The pipeline's refusal line comes while measuring, before the report.
  EXPECT_EQ(l[0], qv7::REFUSAL_LINE);
  EXPECT_EQ(l[2], "a_bad.log                                                  15         -            -  did not "
                  "verify (gate refused)");
  EXPECT_EQ(l[3], "b_broken.log                                               11         -            -  QV7Error");
  // 84 characters of columns and 10 for the note. The ratio sits between offsets 72 and 83 and is
  // left unchecked, as it depends on the compressor.
  ASSERT_EQ(l[4].size(), 94u) << l[4];
  EXPECT_EQ(l[4].substr(0, 72), "c_hdfs.log                                             55,462       log ");
  EXPECT_EQ(l[4].substr(83), "x  measured");
  EXPECT_TRUE(timed_line(l[6], "scanned 3 file(s), 0.000 GB in ",
                         "s (sample=8 MB/file -- ratios measured, totals extrapolated)"))
      << l[6];
  EXPECT_EQ(l[8], "report written: " + (t / "r.html"));
  // The failed files count at full size.
  Totals tt = totals(rows, 0.023);
  // The sample of the third file is the whole file, so size / ratio comes back to the size of its
  // container. The other two add their 15 and 11 bytes.
  EXPECT_DOUBLE_EQ(tt.est_after, 15 + 11 + static_cast<double>(rows[2].out));
  std::string page = slurp(t / "r.html");
  EXPECT_NE(page.find("<tr><td>a_bad.log</td><td>15</td><td>-</td><td>-</td><td>did not verify (gate "
                      "refused)</td></tr><tr><td>b_broken.log</td><td>11</td><td>-</td><td>-</td><td>QV7Error</td>"),
            std::string::npos);
  EXPECT_TRUE(tmp.left().empty());
}

// The hostile name: a file "script>.log" in the directory "<script>alert(1)<".
const std::string kHostile = "<script>alert(1)</script>.log";

// Owns the directory, so the files last as long as the Tree does.
struct Tree {
  TempDir dir;
  Lines rel;  // candidates in walk order, relative to the root
};

void build_tree(Tree& t) {
  const std::string r = t.dir.path();
  put(r + "/covid.csv", slurp(kSrc + "/codecs/tabular/tests/data/covid_reference_300.csv"));
  put(r + "/hdfs.log", head_lines("codecs/log/tests/data/HDFS_2k.log", 400));
  put(r + "/noise.bin", noise(3000));
  put(r + "/tiny.txt", "hi\n");
  // This file and the empty one below are missing from rel, so listing either would change the
  // expected line count.
  put(r + "/archive.gz", "not sampled");
  put(r + "/empty.log", "");
  put(r + "/" + kHostile, head_lines("codecs/log/tests/data/Apache_2k.log", 200));
  // The slash in "</a_rather" is a path separator, so this file lies below the same
  // "<script>alert(1)<" directory as the hostile name. Its relative path is longer than 50
  // characters, which makes the text report cut it.
  const std::string deep = "<script>alert(1)</a_rather_long_directory_name/for_the_fifty_character_cut.ndjson";
  put(r + "/" + deep, head_lines("codecs/json3/tests/data/zeek_smtp_150.ndjson", 20));
  // Root files come first in byte order. In the shared directory the file "script>.log" comes
  // before the subdirectory. No directory has more than one subdirectory, so the order is fixed.
  t.rel = {"covid.csv", "hdfs.log", "noise.bin", "tiny.txt", kHostile, deep};
}

TEST(DoctorProgram, ScanOfARealTreeMatchesThePipeline) {
  Tree tree;
  build_tree(tree);
  // The program's temporary files go to tmp and the outputs of this test to outdir, so tmp can be
  // checked for leftovers on its own.
  TempDir tmp, outdir;
  const std::string root = tree.dir.path();
  const std::string report = outdir / "r.html";
  qv7::test::RunResult res = qv7::test::run(doctor_exe(), {"scan", root, "--report", report}, {"TMPDIR=" + tmp.path()});
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.err, "");
  Lines l = lines_of(res.out);
  // One line for each candidate, plus the header, a blank line, two summary lines and the line
  // about the report.
  ASSERT_EQ(l.size(), tree.rel.size() + 5) << res.out;
  EXPECT_EQ(l[0], "file                                                     size     codec sample ratio  note");

  // Each line against what `qv7 compress auto` makes of the same bytes (the
  // files are far below the sample size, so the sample is the file).
  double est = 0;
  // Without these flags the loop could pass with every file taking the same branch of the note.
  bool saw_raw = false, saw_structured = false;
  for (size_t i = 0; i < tree.rel.size(); ++i) {
    const std::string f = root + "/" + tree.rel[i];
    const std::string c = outdir / ("c" + std::to_string(i) + ".qv7");
    qv7::test::RunResult q = qv7::test::run_qv7({"compress", "auto", f, c});
    ASSERT_EQ(q.status, 0) << q.err;
    const std::string tag = "[auto] selected codec: ";
    // The codec name is the word after this tag, ending at a blank or a line feed.
    size_t at = q.out.find(tag);
    ASSERT_NE(at, std::string::npos) << q.out;
    at += tag.size();
    const std::string codec = q.out.substr(at, q.out.find_first_of(" \n", at) - at);
    const std::string blob = slurp(c);
    // Reads the same byte of the container that measure looks at.
    const bool raw = static_cast<unsigned char>(blob[4]) == qv7::RAW_ID;
    (raw ? saw_raw : saw_structured) = true;
    const int64_t size = static_cast<int64_t>(fs::file_size(f));
    const double ratio = static_cast<double>(size) / static_cast<double>(blob.size());
    // Worked out as in totals, by dividing through the ratio, rather than by adding container
    // sizes, so both sides round alike.
    est += size / ratio;
    // Cutting by bytes matches the report's cut by characters because these names are plain ASCII.
    std::string name = tree.rel[i].substr(0, 50);
    std::string want = qv7::pad_right(name, 50) + " " + qv7::pad_left(qv7::grouped(size), 10) + " " +
                       qv7::pad_left(codec, 9) + " " + qv7::pad_left(qv7::fixed(ratio, 2), 11) + "x  " +
                       (raw ? "ties xz -- no structural win" : "measured");
    EXPECT_EQ(l[1 + i], want);
  }
  EXPECT_TRUE(saw_raw);
  EXPECT_TRUE(saw_structured);
  const size_t n = tree.rel.size();
  EXPECT_EQ(l[n + 1], "");
  EXPECT_TRUE(timed_line(l[n + 2], "scanned 6 file(s), 0.000 GB in ",
                         "s (sample=8 MB/file -- ratios measured, totals extrapolated)"))
      << l[n + 2];
  // The tree holds far too little for a yearly saving to round to even one dollar.
  EXPECT_EQ(l[n + 3], "projected after QV-7: " + qv7::fixed(est / 1e9, 3) +
                          " GB  -> ~$0/yr storage at $0.023/GB-mo (assumption)");
  EXPECT_EQ(l[n + 4], "report written: " + report);

  const std::string page = slurp(report);
  EXPECT_EQ(split_page(page).size(), 12u);
  EXPECT_NE(page.find("<tr><td>&lt;script&gt;alert(1)&lt;/script&gt;.log</td><td>"), std::string::npos);
  // The page has no script of its own, so any such tag would have come from a file name.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_TRUE(tmp.list().empty()) << tmp.list()[0];
}

// Status 2 marks a command line that is refused before any scanning; status 1 marks a failure
// while running.
TEST(DoctorProgram, CommandLineErrorsAndReportPaths) {
  TempDir root, out;
  struct Case {
    Lines args;
    int status;
    std::string err_has;
  };
  // The rejected values come from two places: integers are checked by the parser, the sign of the
  // sample size and the rate by doctor_main. They must look the same to the user.
  const Case cases[] = {
      {{"scan", root.path(), "--sample-mb", "-1"}, 2, "argument --sample-mb: must not be negative"},
      {{"scan", root.path(), "--sample-mb", "1.5"}, 2, "invalid int value"},
      {{"scan", root.path(), "--max-files", "x"}, 2, "invalid int value"},
      {{"scan", root.path(), "--rate-storage", "cheap"}, 2, "argument --rate-storage: invalid float value: 'cheap'"},
      {{"scan", root.path(), "--bogus"}, 2, "unrecognized arguments"},
      {{"scan"}, 2, "required"},
      {{}, 2, "required"},
      {{"scan", root.path(), "--report", out / "missing/r.html"}, 1, "qv7_doctor: OSError: "},
  };
  for (const Case& c : cases) {
    qv7::test::RunResult r = qv7::test::run(doctor_exe(), c.args);
    EXPECT_EQ(r.status, c.status) << c.err_has << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    if (c.status == 2) {
      EXPECT_EQ(r.out, "");
      // The usage text has to come first, as it does in the parser's own errors; searching
      // backwards from position 0 tests for a prefix.
      EXPECT_EQ(r.err.rfind("usage: qv7_doctor", 0), 0u) << r.err;
    }
  }
  // No candidates; the page cannot be written: the report is out, the
  // "report written" line is not.
  qv7::test::RunResult bad = qv7::test::run(doctor_exe(), {"scan", root.path(), "--report", out / "missing/r.html"});
  const Lines empty_report = {
      "file                                                     size     codec sample ratio  note",
      "",
      "scanned 0 file(s), 0.000 GB in 0s (sample=8 MB/file -- ratios measured, totals extrapolated)",
      "projected after QV-7: 0.000 GB  -> ~$0/yr storage at $0.023/GB-mo (assumption)",
  };
  // Status and message of this run are checked in the table above; here it is the text report that
  // has to be complete.
  EXPECT_EQ(lines_of(bad.out), empty_report);
  // An empty report path writes nothing and says nothing about it.
  qv7::test::RunResult none = qv7::test::run(doctor_exe(), {"scan", root.path(), "--report="});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(lines_of(none.out), empty_report);
  // Help is not an error: it goes to standard output and ends with status 0.
  qv7::test::RunResult help = qv7::test::run(doctor_exe(), {"scan", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("$/GB-month (default 0.023 = S3 standard"), std::string::npos);
}

TEST(DoctorProgram, PageInAHeadlessBrowser) {
  const std::string chromium = "/usr/bin/chromium";
  if (::access(chromium.c_str(), X_OK) != 0) {
    // A missing browser only skips the test on a developer's machine, but under CI it fails, so
    // the check cannot drop out there unnoticed.
    if (std::getenv("CI")) FAIL() << chromium << " is missing; scripts/setup.sh installs it";
    GTEST_SKIP() << chromium << " is not installed (scripts/setup.sh installs it); page not checked in a browser";
  }
  // The browser gets a fresh profile directory, so neither a user's settings nor an earlier run
  // can affect the result.
  TempDir root, tmp, profile;
  put(root / kHostile, "hi\n");
  put(root / "tiny.txt", "hello\n");
  const std::string report = tmp / "report.html";
  qv7::test::RunResult res = qv7::test::run(doctor_exe(), {"scan", root.path(), "--report", report});
  ASSERT_EQ(res.status, 0) << res.err;
  const Lines common = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--user-data-dir=" + profile.path()};
  Lines args = common;
  // The browser prints the document as it stands after parsing, so the checks below see what the
  // markup turned into and not just the bytes of the file.
  args.push_back("--dump-dom");
  args.push_back("file://" + report);
  qv7::test::RunResult dom = qv7::test::run(chromium, args, {}, 30);
  ASSERT_EQ(dom.status, 0) << dom.err;
  // The name is text in its cell; no script element came out of it.
  EXPECT_NE(dom.out.find("<td>&lt;script&gt;alert(1)&lt;/script&gt;.log</td><td>3</td><td>log</td>"),
            std::string::npos)
      << dom.out;
  EXPECT_EQ(dom.out.find("<script"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find("<h1>QV-7 savings scan \xE2\x80\x94 " + fs::path(root.path()).filename().string() + "</h1>"),
            std::string::npos);
  // The 6 is the size of "hello" with its line feed.
  EXPECT_NE(dom.out.find("<td>tiny.txt</td><td>6</td><td>log</td>"), std::string::npos);
  EXPECT_NE(dom.out.find("storage saved at $0.023/GB-month"), std::string::npos);

  // A screenshot for a person to look at, kept in the test's directory.
  const std::string shot = fs::absolute("doctor_report.png").string();
  // Removes the picture of an earlier run, so that the existence check proves this run made one.
  std::remove(shot.c_str());
  args = common;
  args.push_back("--window-size=1000,600");
  args.push_back("--screenshot=" + shot);
  args.push_back("file://" + report);
  qv7::test::RunResult png = qv7::test::run(chromium, args, {}, 30);
  ASSERT_EQ(png.status, 0) << png.err;
  ASSERT_TRUE(exists(shot));
  // The first eight bytes are the PNG signature, which shows that an image was written.
  EXPECT_EQ(slurp(shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
