// Tagged blocks, the worker counts and the thread pools.
#include <zstd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <thread>

#include "qv7/common/numparse.h"
#include "qv7/core/xz.h"
#include "qv7/qtabular/queryable_columnar.h"

namespace qv7::qtabular {

namespace {

// Turns cells into tagged compressed blocks and back, on one thread or several. Worker counts come
// from the environment once per process; a count below two keeps the work on the calling thread.
// Otherwise tasks go through a mutex-guarded queue, and their futures are gathered in submission
// order, so results do not depend on which thread finishes first. A block is one tag byte naming
// its codec, then the compressed payload. Decoding caps its output by a fixed ceiling and by a
// budget that concurrent calls may share.
struct WorkerSetting {
  bool ok;
  int64_t value;
  std::string error;
};

WorkerSetting read_workers(const char* name) {
  // Unset means one worker per hardware thread, at most 8, or 2 when the count is unknown: 16
  // threads give 8, 4 give 4.
  const char* v = std::getenv(name);
  if (!v) {
    unsigned n = std::thread::hardware_concurrency();
    int64_t d = n == 0 ? 2 : static_cast<int64_t>(n);
    return {true, d < 8 ? d : 8, ""};
  }
  auto parsed = parse_py_int(v);
  // The failure is stored rather than thrown, so the static that holds it is still initialised and
  // each later call reports the same error.
  if (!parsed)
    return {false, 0, std::string("invalid literal for int() with base 10: ") + repr_str(v) + " (" + name + ")"};
  return {true, *parsed, ""};
}

int64_t checked(const WorkerSetting& s) {
  if (!s.ok) throw ValueError(s.error);
  return s.value;
}

}  // namespace

int64_t encode_workers() {
  // Initialised on the first call only; later changes to the variable have no effect in this
  // process.
  static const WorkerSetting s = read_workers("QV7_ENCODE_WORKERS");
  return checked(s);
}

int64_t decode_workers() {
  static const WorkerSetting s = read_workers("QV7_DECODE_WORKERS");
  return checked(s);
}

// ---- pool -----------------------------------------------------------------

class ThreadPool {
 public:
  explicit ThreadPool(size_t n) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  // Queued tasks are still run: workers leave only once the queue is empty, and the joins wait for
  // that.
  ~ThreadPool() {
    {
      // Set under the lock, so a worker cannot test the predicate, miss the change and then sleep
      // through the notification.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  size_t size() const { return threads_.size(); }

  template <typename F>
  auto submit(F f) -> std::future<decltype(f())> {
    // A packaged_task is move-only while std::function needs a copyable callable, hence the shared
    // pointer. The task also catches what f throws and hands it to the future.
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto fut = task->get_future();
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return fut;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        // The predicate covers spurious wake-ups and jobs queued before this worker began to wait.
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and every queued task has run
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the lock released; otherwise the jobs would go one at a time.
      job();
    }
  }

  // Guards queue_ and stop_. The threads start in the constructor body, after every member is
  // initialised, so they may use stop_ although it is declared last.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// Deleting needs the complete ThreadPool type, so the definition stands after the class. It blocks
// until the workers have finished.
void PoolDeleter::operator()(ThreadPool* p) const { delete p; }
size_t pool_threads(const ThreadPool& p) { return p.size(); }

// Returns null when threads would not pay, which callers take as "compress inline". With 8
// workers, 31 blocks give no pool and 40 give 8 threads; with 64 workers, 40 blocks give 40.
Pool _make_pool(uint64_t nblocks) {
  int64_t w = encode_workers();
  if (w < 2 || nblocks < 32) return nullptr;
  uint64_t n = static_cast<uint64_t>(w) < nblocks ? static_cast<uint64_t>(w) : nblocks;
  return Pool(new ThreadPool(static_cast<size_t>(n)));
}

namespace {

// Waits for every future, then rethrows the earliest failure.
std::vector<std::string> collect(std::vector<std::future<std::string>>& futs) {
  std::vector<std::string> out(futs.size());
  std::exception_ptr first;
  for (size_t i = 0; i < futs.size(); ++i) {
    try {
      // Waiting goes on after a failure because the tasks hold references to the caller's data,
      // which must outlive them.
      out[i] = futs[i].get();
    } catch (...) {
      // Earliest means lowest index, not first in time.
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  return out;
}

}  // namespace

// Results keep the order of `payloads`, with or without a pool.
std::vector<std::string> _compress_many(const std::vector<std::string>& payloads, uint32_t preset, ThreadPool* pool,
                                       const std::string& block_backend) {
  std::vector<std::string> out;
  if (!pool) {
    out.reserve(payloads.size());
    for (const auto& p : payloads) out.push_back(_block_compress(p, preset, block_backend));
    return out;
  }
  std::vector<std::future<std::string>> futs;
  futs.reserve(payloads.size());
  // Payloads and backend name are captured by reference; that holds because collect returns only
  // after every task has ended.
  for (const auto& p : payloads)
    futs.push_back(pool->submit([&p, preset, &block_backend] { return _block_compress(p, preset, block_backend); }));
  return collect(futs);
}

// Results are in index order. With several workers `fn` is called from different threads at once,
// so it must allow that; the inline path stops at the first failure, the pooled one runs every
// index first.
std::vector<std::string> run_indexed(size_t n, const std::function<std::string(size_t)>& fn) {
  int64_t w = decode_workers();
  if (w < 2 || n < 2) {
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(fn(i));
    return out;
  }
  // Never more threads than items: 8 workers and 3 items start 3.
  ThreadPool pool(static_cast<uint64_t>(w) < n ? static_cast<size_t>(w) : n);
  std::vector<std::future<std::string>> futs;
  futs.reserve(n);
  for (size_t i = 0; i < n; ++i) futs.push_back(pool.submit([&fn, i] { return fn(i); }));
  return collect(futs);
}

// ---- blocks ----------------------------------------------------------------

std::string _block_compress(std::string_view raw, uint32_t xz_preset, const std::string& block_backend) {
  auto zstd_block = [&]() {
    // Sized for the worst case plus the tag byte, then cut to the real length.
    std::string out(1 + ZSTD_compressBound(raw.size()), '\0');
    out[0] = static_cast<char>(B_BLK_ZSTD);
    size_t n = ZSTD_compress(out.data() + 1, out.size() - 1, raw.data(), raw.size(), 19);
    if (ZSTD_isError(n)) throw ValueError(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
    out.resize(1 + n);
    return out;
  };
  // Here a zstd failure reaches the caller, as there is no other block to fall back on.
  if (block_backend == "zstd") return zstd_block();
  std::string xz(1, static_cast<char>(B_BLK_XZ));
  xz += core::xz_compress(raw, xz_preset);
  try {
    std::string z = zstd_block();
    // Strictly smaller wins, so equal sizes keep the xz block.
    if (z.size() < xz.size()) return z;
  } catch (const std::exception&) {
    // Best-of mode: a failed zstd attempt leaves the xz block.
  }
  return xz;
}

uint64_t DecodeBudget::remaining() const {
  // An overrunning charge stays counted, so the total can pass the limit; clamping to 0 keeps the
  // subtraction from wrapping.
  uint64_t u = used_.load();
  return u >= limit_ ? 0 : limit_ - u;
}

void DecodeBudget::charge(uint64_t n) {
  // The atomic add gives each concurrent caller its own starting total. The test avoids computing
  // before + n, which could overflow: with limit 100 and 70 used, 30 more passes (70 > 70 is
  // false) and 31 throws (70 > 69).
  uint64_t before = used_.fetch_add(n);
  if (n > limit_ || before > limit_ - n)
    throw ValueError("qcolumnar: decoded blocks exceed the budget of " + std::to_string(limit_) + " bytes");
}

namespace {

std::string zstd_decode(std::string_view payload, uint64_t cap, bool cap_is_ceiling) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (!ds) throw std::bad_alloc();
  // Frees the stream on every exit, the throws included.
  struct Free {
    ZSTD_DStream* d;
    ~Free() { ZSTD_freeDStream(d); }
  } guard{ds};
  std::string out;
  // The declared size is only a hint for reserving, ignored above the cap or 64 MiB; a false value
  // cannot force a huge allocation here.
  unsigned long long declared = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared <= cap &&
      declared <= (uint64_t{64} << 20))
    out.reserve(static_cast<size_t>(declared));
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  size_t ret = 1;
  for (;;) {
    ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
    ret = ZSTD_decompressStream(ds, &ob, &in);
    if (ZSTD_isError(ret)) throw ValueError("corrupt zstd block");
    // Checked before appending, so `out` never grows past the cap. The flag only picks which limit
    // the message names.
    if (out.size() + ob.pos > cap) {
      if (cap_is_ceiling) throw ValueError("zstd block exceeds decode ceiling");
      throw ValueError("qcolumnar: decoded blocks exceed the budget of one call");
    }
    out.append(chunk.data(), ob.pos);
    if (ret == 0) break;                                    // frame complete
    // A completely filled output buffer may mean the decoder holds more, so used-up input alone
    // does not end the loop.
    if (in.pos == in.size && ob.pos < ob.size) break;       // input exhausted
  }
  // A frame that ends before its end is damage, never a shorter content.
  if (ret != 0) throw ValueError("corrupt zstd block");
  return out;
}

}  // namespace

std::string _block_decompress(std::string_view blk, DecodeBudget* budget) {
  if (blk.empty()) throw ValueError("empty qcolumnar block");
  const unsigned tag = static_cast<unsigned char>(blk[0]);
  std::string_view payload = blk.substr(1);
  uint64_t cap = MAX_BLOCK_OUT;
  bool cap_is_ceiling = true;
  // Only a snapshot when blocks are decoded in parallel: two workers can see the same remainder.
  // The charge at the end settles the real total.
  if (budget && budget->remaining() < cap) {
    cap = budget->remaining();
    cap_is_ceiling = false;
  }
  std::string out;
  try {
    if (tag == B_BLK_XZ) {
      core::XzDecodeOptions opt;
      opt.memlimit = BLOCK_XZ_MEMLIMIT;
      try {
        out = core::xz_decompress(payload, cap, opt);
      } catch (const core::XzOutputLimitError&) {
        if (cap_is_ceiling) throw ValueError("xz block exceeds decode ceiling");
        throw ValueError("qcolumnar: decoded blocks exceed the budget of one call");
      } catch (const LZMAError&) {
        throw ValueError("corrupt qcolumnar block (LZMAError)");
      } catch (const EOFError&) {
        throw ValueError("corrupt qcolumnar block (LZMAError)");
      }
    } else if (tag == B_BLK_ZSTD) {
      out = zstd_decode(payload, cap, cap_is_ceiling);
    } else {
      throw ValueError("unknown qcolumnar block codec " + std::to_string(tag));
    }
  } catch (const std::bad_alloc&) {
    throw ValueError("corrupt qcolumnar block (MemoryError)");
  }
  if (budget) budget->charge(out.size());
  return out;
}

}  // namespace qv7::qtabular
