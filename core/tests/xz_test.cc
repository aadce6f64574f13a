#include "qv7/core/xz.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdlib>
#include <random>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"

namespace qv7::core {
namespace {

constexpr uint64_t kBig = uint64_t{1} << 34;

// Some text that compresses well and some noise that does not.
std::string sample(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += "Jan 12 06:55:01 host sshd[" + std::to_string(rng() % 100000) + "]: session opened\n";
    for (int i = 0; i < 8; ++i) s += static_cast<char>(rng());
  }
  s.resize(n);
  return s;
}

// Runs the real xz tool on `input` with `args` and returns its output.
std::string run_xz(const std::string& args, const std::string& input) {
  TempFile in(".in"), out(".out");
  in.write(input);
  in.close();
  out.close();
  std::string cmd = "xz " + args + " -c < '" + in.path() + "' > '" + out.path() + "'";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  return read_file(out.path());
}

TEST(Xz, OutputEqualsXzToolAndDecodesThere) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{5000}, size_t{300000}}) {
    std::string data = sample(n);
    for (uint32_t preset : {0u, 1u, 6u, 9u}) {
      std::string ours = xz_compress(data, preset);
      ASSERT_EQ(ours.substr(0, 6), std::string("\xFD" "7zXZ\0", 6));
      EXPECT_EQ(ours, run_xz("-" + std::to_string(preset), data)) << n << " at " << preset;
      EXPECT_EQ(run_xz("-dc", ours), data);
      EXPECT_EQ(xz_decompress(ours, kBig), data);
    }
  }
  // The empty stream is the fixed 32-byte one.
  EXPECT_EQ(xz_compress("", 9).size(), 32u);
}

// Coders are kept between calls on a thread: nothing of one call (its
// matches, a failure half way) may reach the next. The steps run in this
// order on one thread; a larger input before a smaller one at the same
// preset is the case where left-over match-finder state would show.
TEST(Xz, CallsOnOneThreadForgetEachOther) {
  const std::string big = sample(400000, 3), small = big.substr(1000, 3000), other = sample(3000, 4);
  const std::string big_enc = xz_compress(big, 9);
  EXPECT_EQ(big_enc, run_xz("-9", big));
  struct Step {
    const char* what;
    std::string data;
    uint32_t preset;
  } steps[] = {
      {"part of the previous input", small, 9},
      {"unrelated input", other, 9},
      {"smaller preset", other, 1},
      {"back to the larger one", big, 9},
      {"empty input", "", 9},
  };
  for (const auto& st : steps) {
    EXPECT_THROW(xz_compress(st.data, 10), LZMAError) << st.what;
    std::string enc = xz_compress(st.data, st.preset);
    EXPECT_EQ(enc, run_xz("-" + std::to_string(st.preset), st.data)) << st.what;
    // A failing decode just before must not disturb the next one.
    EXPECT_THROW(xz_decompress(big_enc.substr(0, big_enc.size() / 2), kBig), EOFError) << st.what;
    if (!st.data.empty()) {
      EXPECT_THROW(xz_decompress(enc, st.data.size() - 1), XzOutputLimitError) << st.what;
    }
    EXPECT_EQ(xz_decompress(enc, kBig), st.data) << st.what;
  }
}

// A trial that gives up once its output is too long: the stream when it
// fits (however the output is cut into pieces on the way), nothing when it
// is a single byte too long.
TEST(Xz, CompressWithinALimit) {
  for (size_t n : {size_t{0}, size_t{700}, size_t{200000}}) {
    const std::string data = sample(n, 5);
    const std::string whole = xz_compress(data, 6);
    struct Case {
      uint64_t max_size;
      bool fits;
    } cases[] = {{whole.size(), true}, {whole.size() + 1, true}, {UINT64_MAX, true},
                 {whole.size() - 1, false}, {whole.size() / 2, false}, {0, false}};
    for (const auto& c : cases) {
      std::optional<std::string> got = xz_compress_within(data, 6, c.max_size);
      ASSERT_EQ(got.has_value(), c.fits) << n << " within " << c.max_size;
      if (got) {
        EXPECT_EQ(*got, whole) << n << " within " << c.max_size;
      }
    }
  }
  EXPECT_THROW(xz_compress_within("abc", 10, 100), LZMAError);
}

TEST(Xz, DecodesXzToolOutputInBothFormats) {
  std::string data = sample(100000, 7);
  EXPECT_EQ(xz_decompress(run_xz("-9", data), kBig), data);
  EXPECT_EQ(xz_decompress(run_xz("--format=lzma -6", data), kBig), data);
  EXPECT_EQ(xz_decompress(run_xz("--check=sha256 -1", data), kBig), data);
}

TEST(Xz, BadPresetIsLzmaError) {
  EXPECT_THROW(xz_compress("abc", 10), LZMAError);
  EXPECT_THROW(xz_compress("abc", 99), LZMAError);
  // The extreme flag is a valid preset modifier.
  std::string e = xz_compress("abc", 6 | LZMA_PRESET_EXTREME);
  EXPECT_EQ(xz_decompress(e, 3), "abc");
}

TEST(Xz, EveryCutOfAStreamIsAnError) {
  std::string data = sample(2000);
  for (std::string enc : {xz_compress(data, 6), run_xz("--format=lzma -6", data)}) {
    for (size_t cut = 0; cut < enc.size(); ++cut) {
      std::string part = enc.substr(0, cut);
      try {
        xz_decompress(part, kBig);
        ADD_FAILURE() << "cut at " << cut << " of " << enc.size() << " decoded";
      } catch (const EOFError& e) {
        EXPECT_STREQ(e.what(), "Compressed data ended before the end-of-stream marker was reached");
      } catch (const LZMAError&) {
        // A cut inside the header or index can also be reported as corrupt.
      }
    }
  }
  EXPECT_THROW(xz_decompress("", kBig), EOFError);
}

TEST(Xz, CorruptDataIsLzmaError) {
  std::string data = sample(5000);
  std::string enc = xz_compress(data, 6);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"header magic", [&] { std::string b = enc; b[1] ^= 0x40; return b; }()},
      {"payload byte", [&] { std::string b = enc; b[enc.size() / 2] ^= 0x01; return b; }()},
      {"index", [&] { std::string b = enc; b[enc.size() - 20] ^= 0x80; return b; }()},
      {"not xz at all", std::string("\xFD" "7zXY garbage garbage garbage", 28)},
  };
  for (auto& c : cases) EXPECT_THROW(xz_decompress(c.bytes, kBig), LZMAError) << c.what;
}

TEST(Xz, OutputCeiling) {
  std::string data(100000, 'a');
  std::string enc = xz_compress(data, 6);
  EXPECT_EQ(xz_decompress(enc, data.size()), data);
  EXPECT_THROW(xz_decompress(enc, data.size() - 1), XzOutputLimitError);
  EXPECT_THROW(xz_decompress(enc, 0), XzOutputLimitError);
  EXPECT_EQ(xz_decompress(xz_compress("", 6), 0), "");
  // An oversized stream is refused, not reported as corrupt.
  try {
    xz_decompress(enc, 10);
    FAIL();
  } catch (const LZMAError&) {
    FAIL() << "limit reported as LZMAError";
  } catch (const XzOutputLimitError&) {
  }
}

TEST(Xz, MemoryLimit) {
  std::string enc = xz_compress(sample(1000), 9);  // 64 MiB dictionary
  XzDecodeOptions tight;
  tight.memlimit = 1 << 20;
  EXPECT_THROW(xz_decompress(enc, kBig, tight), LZMAError);
  EXPECT_NO_THROW(xz_decompress(enc, kBig));
}

TEST(Xz, TrailingBytesAndConcatenation) {
  std::string a = xz_compress("hello ", 6), b = xz_compress("world", 1);
  std::string alone = run_xz("--format=lzma -1", "!");
  XzDecodeOptions join;
  join.concatenated = true;
  struct Case {
    std::string data;
    const char* single;  // nullptr: error expected
    const char* joined;
  } cases[] = {
      {a, "hello ", "hello "},
      {a + b, "hello ", "hello world"},
      {a + b + alone, "hello ", "hello world!"},
      {a + "garbage", "hello ", "hello "},
      {a + b + "garbage", "hello ", "hello world"},
      // A second stream that starts well but is cut short is not ignored.
      {a + b.substr(0, b.size() - 3), "hello ", nullptr},
  };
  for (auto& c : cases) {
    EXPECT_EQ(xz_decompress(c.data, kBig), c.single);
    if (c.joined) {
      EXPECT_EQ(xz_decompress(c.data, kBig, join), c.joined);
    } else {
      EXPECT_THROW(xz_decompress(c.data, kBig, join), EOFError);
    }
  }
  // The ceiling counts the joined output.
  EXPECT_EQ(xz_decompress(a + b, 11, join), "hello world");
  EXPECT_THROW(xz_decompress(a + b, 10, join), XzOutputLimitError);
  // Garbage first is still an error.
  EXPECT_THROW(xz_decompress("garbage" + a, kBig, join), LZMAError);
}

}  // namespace
}  // namespace qv7::core
