/*
 * Checks how text is cut into chunks of whole lines and how a chunk is split back into lines. A
 * LineChunks sequence hands out one chunk for each call of next until it returns false, and the
 * tests build it both from a path and from a borrowed ByteSource. They cover the cut points,
 * errors raised in the middle of a sequence, and who holds the file or source when a sequence is
 * dropped early. The ChunkToLines tests then check that lines plus the trailing flag are enough to
 * rebuild a chunk.
 */
#include "qv7/container/chunking.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"

namespace qv7 {
namespace {

std::vector<std::string> drain(LineChunks seq) {
  std::vector<std::string> out;
  std::string c;
  while (seq.next(c)) out.push_back(c);
  return out;
}

// The count includes ".", ".." and the descriptor opendir itself uses, so only the difference
// between two calls means anything.
size_t open_fds() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

struct ChunkCase {
  const char* name;
  std::string input;
  int64_t chunk_lines;
  std::vector<std::string> chunks;
};

// Joined, the chunks give back the input, and only the last may hold fewer lines or lack a final
// line feed. A chunk_lines of 0 or below acts as 1, and a lone CR doesn't end a line.
TEST(LineChunks, CutsWholeLinesFromMemoryAndFromPath) {
  const std::string five = "l1\nl2\nl3\nl4\nl5\n";
  const std::vector<ChunkCase> cases = {
      {"empty input", "", 3, {}},
      {"five by two", five, 2, {"l1\nl2\n", "l3\nl4\n", "l5\n"}},
      {"five by five", five, 5, {five}},
      {"five by nine", five, 9, {five}},
      {"no final newline", "a\nb\nc", 2, {"a\nb\n", "c"}},
      {"one line without newline", "abc", 4, {"abc"}},
      {"chunk_lines 1", "a\nb\n\nc", 1, {"a\n", "b\n", "\n", "c"}},
      {"chunk_lines 0", "a\nb\n", 0, {"a\n", "b\n"}},
      {"negative chunk_lines", "a\nb\n", -5, {"a\n", "b\n"}},
      {"CR stays in its line", "a\r\nb\rc\r\n", 1, {"a\r\n", "b\rc\r\n"}},
      {"only newlines", "\n\n\n", 2, {"\n\n", "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource src(c.input);
    EXPECT_EQ(drain(_line_chunks(src, c.chunk_lines)), c.chunks);

    TempFile f(".txt");
    f.write(c.input);
    f.close();
    EXPECT_EQ(drain(_line_chunks(f.path(), c.chunk_lines)), c.chunks);
  }
}

TEST(LineChunks, LinesLongerThanTheReadBufferStayWhole) {
  std::mt19937 rng(7);
  std::string input;
  // Three lengths sit just below, at and just above 262144, to catch off-by-one cuts; the largest
  // spans several times that.
  std::vector<size_t> lens = {0, 1, 700000, 3, 262143, 262144, 262145, 5, 1000000};
  for (size_t len : lens) {
    for (size_t i = 0; i < len; ++i) input.push_back(static_cast<char>('a' + rng() % 26));
    input.push_back('\n');
  }
  input += "tail without newline";
  TempFile f(".txt");
  f.write(input);
  f.close();
  std::vector<std::string> chunks = drain(_line_chunks(f.path(), 2));
  // Nine terminated lines and the unterminated tail make ten, so chunks of two lines give five,
  // the last with a single line feed.
  ASSERT_EQ(chunks.size(), 5u);
  std::string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    size_t nl = 0;
    for (char ch : chunks[i]) nl += ch == '\n';
    EXPECT_EQ(nl, i + 1 < chunks.size() ? 2u : 1u) << "chunk " << i;
    joined += chunks[i];
  }
  EXPECT_EQ(joined, input);
}

TEST(LineChunks, PathFailuresSurfaceAtTheFirstChunk) {
  LineChunks missing = _line_chunks("/nonexistent/dir/file.log", 10);  // nothing opened yet
  std::string c;
  EXPECT_THROW(missing.next(c), IOError);
  // The error ends the sequence: a further call reports the end and doesn't throw again.
  EXPECT_FALSE(missing.next(c));

  LineChunks dir = _line_chunks(system_temp_dir(), 10);
  EXPECT_THROW(dir.next(c), IOError);
}

TEST(LineChunks, AbandoningAPathSequenceClosesTheFile) {
  TempFile f(".txt");
  f.write("a\nb\nc\n");
  f.close();
  size_t before = open_fds();
  {
    LineChunks seq = _line_chunks(f.path(), 1);
    std::string c;
    ASSERT_TRUE(seq.next(c));
    EXPECT_EQ(c, "a\n");
    // Two lines are still undelivered, so the sequence holds its descriptor until the block
    // destroys it.
    EXPECT_EQ(open_fds(), before + 1);
  }
  EXPECT_EQ(open_fds(), before);
}

// A borrowed source that fails after handing out some bytes.
class FailingSource : public ByteSource {
 public:
  size_t read(char* buf, size_t n) override {
    if (calls_++ == 0) {
      std::string d = "x\ny\npartial";
      size_t k = std::min(n, d.size());
      d.copy(buf, k);
      return k;
    }
    throw IOError("connection reset");
  }
  int calls_ = 0;
};

TEST(LineChunks, BorrowedSourceErrorsReachTheConsumer) {
  FailingSource src;
  LineChunks seq = _line_chunks(src, 1);
  std::string c;
  ASSERT_TRUE(seq.next(c));
  EXPECT_EQ(c, "x\n");
  ASSERT_TRUE(seq.next(c));
  EXPECT_EQ(c, "y\n");
  // "partial" has no line feed, so the sequence must read again and meets the error. The fragment
  // isn't delivered as a last line, which would pass a broken input off as complete.
  EXPECT_THROW(seq.next(c), IOError);
  EXPECT_FALSE(seq.next(c));
}

TEST(LineChunks, BorrowedSourceIsLeftWhereTheSequenceStopped) {
  // The long third line keeps the source larger than what is read ahead for the first chunk, so
  // bytes remain for the last check.
  std::string data = "a\nb\n" + std::string(300000, 'z') + "\n";
  MemorySource src(data);
  {
    LineChunks seq = _line_chunks(src, 1);
    std::string c;
    ASSERT_TRUE(seq.next(c));
  }
  // The source is still usable; what the sequence buffered is gone with it.
  char buf[16];
  EXPECT_GT(src.read(buf, sizeof buf), 0u);
}

struct LinesCase {
  std::string chunk;
  std::vector<std::string> lines;
  // Tells "a\nb" from "a\nb\n", which split into the same two lines.
  bool trailing;
};

TEST(ChunkToLines, SplitsAtLineFeedsOnly) {
  const std::vector<LinesCase> cases = {
      {"a\r\nb\r\n", {"a\r", "b\r"}, true},
      {"a\nb", {"a", "b"}, false},
      {"a\nb\n", {"a", "b"}, true},
      {"\n", {""}, true},
      {"", {""}, false},
      {"\n\n", {"", ""}, true},
      {"x\n\ny", {"x", "", "y"}, false},
  };
  for (const auto& c : cases) {
    ChunkLines got = _chunk_to_lines(c.chunk);
    std::vector<std::string> lines(got.lines.begin(), got.lines.end());
    EXPECT_EQ(lines, c.lines) << c.chunk;
    EXPECT_EQ(got.trailing, c.trailing) << c.chunk;
  }
}

TEST(ChunkToLines, EveryByteValueSurvivesTheRoundTrip) {
  std::string chunk;
  for (int b = 0; b < 256; ++b) chunk.push_back(static_cast<char>(b));
  chunk += "\n\x80\xff\n";
  ChunkLines got = _chunk_to_lines(chunk);
  std::string back;
  for (size_t i = 0; i < got.lines.size(); ++i) {
    if (i) back.push_back('\n');
    back.append(got.lines[i]);
  }
  if (got.trailing) back.push_back('\n');
  EXPECT_EQ(back, chunk);
  // Byte 10 within the 256 values ends the first line and the appended line feed ends the second,
  // which leaves the last two bytes as the third.
  EXPECT_EQ(got.lines.size(), 3u);
  EXPECT_EQ(got.lines[2], "\x80\xff");
}

}  // namespace
}  // namespace qv7
