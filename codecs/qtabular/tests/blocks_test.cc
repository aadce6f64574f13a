/*
 * Checks block compression and the worker pools that run it in parallel. Blocks are built through
 * the library or by hand as a codec byte followed by an xz or zstd payload, then decoded whole,
 * damaged or under a budget. The pool tests compare parallel with sequential results and look at
 * thread use, result order and which error is reported. Worker counts come from environment
 * variables set before main runs; tests of other settings do their work in child processes, so the
 * parent keeps its four workers.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "qv7/core/xz.h"
#include "qv7/qtabular/queryable_columnar.h"

using namespace qv7::qtabular;

namespace {

// The pools of this test program have four workers whatever the machine.
const bool kWorkersSet = [] {
  setenv("QV7_ENCODE_WORKERS", "4", 1);
  setenv("QV7_DECODE_WORKERS", "4", 1);
  return true;
}();

// Gives the same bytes for the same n: "0,row 0", "919,row 1" and so on, cut to exactly n bytes,
// so the last line may be partial.
std::string sample(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += std::to_string(i * 7919 % 1000) + ",row " + std::to_string(i) + "\n";
  s.resize(n);
  return s;
}

// Only ValueError is turned into text; an exception of another type leaves the helper and fails
// the test.
std::string message_of(std::string_view blk) {
  try {
    _block_decompress(blk);
  } catch (const qv7::ValueError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(Blocks, BothBackendsRoundTripAndPickTheShorter) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{70000}}) {
    std::string raw = sample(n);
    std::string a = _block_compress(raw, 6, "auto"), z = _block_compress(raw, 6, "zstd");
    EXPECT_EQ(static_cast<uint8_t>(z[0]), B_BLK_ZSTD);
    EXPECT_EQ(_block_decompress(a), raw);
    EXPECT_EQ(_block_decompress(z), raw);
    // Builds the xz block by hand, codec byte 0 and then the stream, as an independent reference
    // for what "auto" should pick.
    std::string x = std::string(1, '\0') + qv7::core::xz_compress(raw, 6);
    EXPECT_EQ(a.size(), std::min(x.size(), z.size()));
    if (x.size() <= z.size()) {
      EXPECT_EQ(a, x);  // a tie goes to xz
    }
  }
  // Empty content: the zstd frame is smaller than an xz stream.
  EXPECT_EQ(static_cast<uint8_t>(_block_compress("", 6)[0]), B_BLK_ZSTD);
  // Only the exact text "zstd" selects zstd-only blocks.
  std::string big = sample(70000);
  for (const char* mode : {"xz", "ZSTD", ""}) EXPECT_EQ(_block_compress(big, 6, mode), _block_compress(big, 6, "auto"));
}

TEST(Blocks, DamagedBlocksFailCleanly) {
  std::string raw = sample(20000);
  std::string x = std::string(1, '\0') + qv7::core::xz_compress(raw, 6);
  std::string z = _block_compress(raw, 6, "zstd");
  struct Case {
    std::string blk, message;
  };
  // The literal "\xff" "abc" is in two parts because a hex escape would otherwise take a, b and c
  // as further digits. Blocks with a zero byte are built by count, since a plain literal would end
  // there.
  const Case cases[] = {
      {"", "empty qcolumnar block"},
      {"\x02", "unknown qcolumnar block codec 2"},
      {"\xff" "abc", "unknown qcolumnar block codec 255"},
      // A block that ends early is damage, never a shorter content.
      {x.substr(0, x.size() / 2), "corrupt qcolumnar block (LZMAError)"},
      {x.substr(0, x.size() - 1), "corrupt qcolumnar block (LZMAError)"},
      {std::string(1, '\0'), "corrupt qcolumnar block (LZMAError)"},
      {std::string(1, '\0') + "garbage", "corrupt qcolumnar block (LZMAError)"},
      {z.substr(0, z.size() / 2), "corrupt zstd block"},
      {z.substr(0, z.size() - 1), "corrupt zstd block"},
      {std::string(1, '\x01'), "corrupt zstd block"},
      {std::string(1, '\x01') + "garbage", "corrupt zstd block"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.blk), c.message) << c.blk.size();
  // Bytes after a complete stream or frame are ignored.
  EXPECT_EQ(_block_decompress(x + "tail"), raw);
  EXPECT_EQ(_block_decompress(z + "tail"), raw);
}

TEST(Blocks, StreamedZstdFrameWithoutContentSizeDecodes) {
  std::string raw = sample(5000);
  ZSTD_CCtx* cc = ZSTD_createCCtx();
  // Leaves the content size out of the frame header, so the decoder has to find the output length
  // while decoding.
  ZSTD_CCtx_setParameter(cc, ZSTD_c_contentSizeFlag, 0);
  std::string frame(ZSTD_compressBound(raw.size()), '\0');
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  // A return of 0 means the frame is complete and flushed; the compressBound buffer lets one call
  // finish it.
  ASSERT_EQ(ZSTD_compressStream2(cc, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cc);
  frame.resize(out.pos);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(_block_decompress("\x01" + frame), raw);
}

TEST(Blocks, DecodeBudgetBoundsWhatACallMayProduce) {
  // 64 MiB of zeros compress to a few KiB: the budget, not the payload size,
  // decides how much is decoded.
  std::string zeros(64u << 20, '\0');
  for (const char* mode : {"auto", "zstd"}) {
    std::string blk = _block_compress(zeros, 6, mode);
    ASSERT_LT(blk.size(), 100000u);
    DecodeBudget small(1u << 20);
    EXPECT_THROW(_block_decompress(blk, &small), qv7::ValueError) << mode;
    DecodeBudget enough(100u << 20);
    EXPECT_EQ(_block_decompress(blk, &enough).size(), zeros.size());
    // The budget is drawn down across calls: 100 MiB less 64 MiB leaves 36 MiB, too little for the
    // same block again.
    EXPECT_EQ(enough.remaining(), (100u << 20) - zeros.size());
    EXPECT_THROW(_block_decompress(blk, &enough), qv7::ValueError);  // the second one no longer fits
  }
}

TEST(Pools, ResultsKeepPayloadOrderAndMatchTheSequentialWay) {
  ASSERT_TRUE(kWorkersSet);
  EXPECT_EQ(encode_workers(), 4);
  // The threshold lies between these two calls: 31 payloads get no pool, 32 do.
  EXPECT_EQ(_make_pool(31), nullptr);
  Pool pool = _make_pool(32);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool_threads(*pool), 4u);
  std::vector<std::string> payloads;
  // Sizes fall from 39980 to 1097 bytes, so later payloads tend to finish first and results stored
  // in order of completion would show up as a mismatch.
  for (size_t i = 0; i < 40; ++i) payloads.push_back(sample(100 + 997 * (40 - i)));
  auto seq = _compress_many(payloads, 6, nullptr);
  auto par = _compress_many(payloads, 6, pool.get());
  EXPECT_EQ(seq, par);
  for (size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(_block_decompress(par[i]), payloads[i]);
  EXPECT_TRUE(_compress_many({}, 6, pool.get()).empty());
  // The earliest failing payload's error wins (preset 42 does not exist).
  EXPECT_THROW(_compress_many(payloads, 42, pool.get()), qv7::LZMAError);
}

TEST(Pools, DecodeTasksRunOnSeveralThreadsInIndexOrder) {
  ASSERT_TRUE(kWorkersSet);
  std::mutex mu;
  std::set<std::thread::id> ids;
  auto out = run_indexed(16, [&](size_t i) {
    {
      std::lock_guard lock(mu);
      ids.insert(std::this_thread::get_id());
    }
    // Keeps each worker busy long enough for others to take tasks; with instant tasks one thread
    // might run all sixteen.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::to_string(i);
  });
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], std::to_string(i));
  EXPECT_GT(ids.size(), 1u);
  // With several tasks the calling thread runs none of them itself.
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
  // One task runs on the calling thread.
  std::thread::id one;
  run_indexed(1, [&](size_t) {
    one = std::this_thread::get_id();
    return std::string();
  });
  EXPECT_EQ(one, std::this_thread::get_id());
  // The earliest failure in index order is the one reported.
  try {
    run_indexed(8, [](size_t i) -> std::string {
      // Tasks 3 to 7 all fail, and any of them may do so first in time; index 3 must still be the
      // one reported.
      if (i >= 3) throw qv7::ValueError("task " + std::to_string(i));
      return {};
    });
    ADD_FAILURE();
  } catch (const qv7::ValueError& e) {
    EXPECT_STREQ(e.what(), "task 3");
  }
}

TEST(Pools, BadWorkerCountIsAnErrorOfTheOperationNotOfLoading) {
  // In this style the child starts the test binary anew instead of going on from a fork, which
  // matters once pool threads exist in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* bad : {"", "two", "1.5"}) {
    EXPECT_EXIT(
        {
          setenv("QV7_DECODE_WORKERS", bad, 1);
          int code = 0;
          try {
            // Exit code 3 stands for the expected ValueError, 0 for no error, and 4 for a block
            // round trip that failed afterwards.
            decode_workers();
          } catch (const qv7::ValueError&) {
            code = 3;
          }
          // The library stays usable for what does not need the setting.
          if (_block_decompress(_block_compress("x", 6)) != "x") code = 4;
          std::_Exit(code);
        },
        ::testing::ExitedWithCode(3), "")
        << bad;
  }
}

TEST(Pools, WorkerCountsAcceptSignsAndWhiteSpace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The text " -3 " is read as a valid count of -3, and a count like that yields no pool even for
  // 1000 payloads.
  EXPECT_EXIT(
      {
        setenv("QV7_ENCODE_WORKERS", " -3 ", 1);
        std::_Exit(encode_workers() == -3 && _make_pool(1000) == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setenv("QV7_ENCODE_WORKERS", "16", 1);
        Pool p = _make_pool(1000);
        std::_Exit(p && pool_threads(*p) == 16 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
