// Runs independent jobs on a few threads and hands their results back in
// the order the jobs came, as if they had run one after another.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qv7 {

// The worker count for a pool: the environment variable `name` when it is
// set (a base-10 integer, sign and surrounding white space allowed; another
// value is a ValueError), otherwise the smaller of the processor count (2
// when the system does not report one) and 8. Read once per process.
int encode_workers();
int decode_workers();

// A process-wide set of worker threads, started as work comes and kept for
// later runs (so that what a thread keeps between calls, such as its xz
// coders, is kept too). Tasks run in the order they were posted.
class WorkerPool {
 public:
  // The pool of `threads` threads (at most; started when needed). One pool
  // per size, created on first use, stopped when the process exits.
  static WorkerPool& shared(int threads);
  // True on a thread of any pool: a job must not wait for pool work.
  static bool on_worker_thread();
  ~WorkerPool();
  // Runs task(slot) on one of the threads; slot (below size()) names the
  // thread, so two tasks with the same slot never run at the same time.
  void post(std::function<void(size_t)> task);
  size_t size() const { return static_cast<size_t>(limit_); }

 private:
  explicit WorkerPool(int threads) : limit_(threads) {}
  void loop(size_t slot);

  int limit_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void(size_t)>> tasks_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool closing_ = false;
};

// The result of fn() run beside the caller on the shared pool of `workers`
// threads, or on the calling thread at get() when workers < 2 or when
// called from a pool thread. Destroying it waits for fn to finish, so fn
// may refer to the caller's locals.
template <class R>
class Beside {
 public:
  template <class F>
  Beside(int workers, F fn) {
    if (workers < 2 || WorkerPool::on_worker_thread()) {
      future_ = std::async(std::launch::deferred, std::move(fn));
      return;
    }
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    future_ = task->get_future();
    WorkerPool::shared(workers).post([task](size_t) { (*task)(); });
  }
  ~Beside() {
    if (future_.valid()) future_.wait();
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  R get() { return future_.get(); }

 private:
  std::future<R> future_;
};

// Takes jobs from next(job, weight) until it returns false, runs
// work(job, slot) for each, slot in [0, max(workers, 1)), each slot on one
// thread at a time, and gives every result to sink(result) on the calling
// thread in job order. With fewer than 2 workers everything runs on the
// calling thread. At most `max_jobs` jobs (at least two) are between next
// and sink at any time, and the jobs handed to work weigh at most
// `max_weight` together (at least one job is, whatever its weight; the one
// read after them waits): this bounds the memory they hold.
//
// Errors are those of the same calls made one after another: the first job
// (in order) whose work fails, or next failing, ends the run with that
// error once every earlier result has gone to the sink; later results are
// dropped. No job of the run is left running when run_in_order returns or
// throws. Called on a pool thread, it runs everything on that thread.
template <class Job, class Result, class Next, class Work, class Sink>
void run_in_order(int workers, size_t max_jobs, uint64_t max_weight, Next next, Work work, Sink sink) {
  auto run_here = [&](Job& job, uint64_t weight) {
    do {
      Result r = work(job, size_t{0});
      sink(r);
    } while (next(job, weight));
  };
  Job first;
  uint64_t first_weight = 0;
  if (!next(first, first_weight)) return;
  if (workers < 2 || WorkerPool::on_worker_thread()) return run_here(first, first_weight);
  // A single job needs no thread; the second is read before the first runs.
  Job second;
  uint64_t second_weight = 0;
  bool have_second;
  try {
    have_second = next(second, second_weight);
  } catch (...) {
    Result r = work(first, size_t{0});  // its error comes first
    sink(r);
    throw;
  }
  if (!have_second) {
    Result r = work(first, size_t{0});
    sink(r);
    return;
  }
  int pending_first = 2;  // jobs read before the loop below

  struct Done {
    std::optional<Result> result;
    std::exception_ptr error;
  };
  WorkerPool& pool = WorkerPool::shared(workers);
  std::mutex m;
  std::condition_variable done_cv;
  std::map<uint64_t, Done> done;
  std::map<uint64_t, uint64_t> weights;
  uint64_t submitted = 0, sunk = 0, in_flight_weight = 0, finished = 0;
  uint64_t first_error = UINT64_MAX;  // the earliest job known to have failed

  // Every posted task refers to this frame: wait for all of them, whatever
  // way the run ends. Tasks that have not started by then (only when the
  // run ends early) are skipped.
  auto wait_all = [&] {
    std::unique_lock lock(m);
    first_error = 0;
    done_cv.wait(lock, [&] { return finished == submitted; });
  };
  struct Waiter {
    decltype(wait_all)& f;
    ~Waiter() { f(); }
  } waiter{wait_all};

  // Posts a job; the caller holds the lock.
  auto enqueue = [&](Job&& job, uint64_t weight) {
    uint64_t seq = submitted++;
    weights[seq] = weight;
    in_flight_weight += weight;
    auto shared_job = std::make_shared<Job>(std::move(job));
    pool.post([&, seq, shared_job](size_t slot) {
      bool skip;
      {
        std::lock_guard lock(m);
        skip = seq > first_error || first_error == 0;  // its result would be dropped
      }
      Done d;
      if (!skip) {
        try {
          d.result.emplace(work(*shared_job, slot));
        } catch (...) {
          d.error = std::current_exception();
        }
      }
      std::lock_guard lock(m);
      if (d.error && seq < first_error) first_error = seq;
      done.emplace(seq, std::move(d));
      ++finished;
      done_cv.notify_all();
    });
  };

  // Hands the next result to the sink when it is ready (waiting for it when
  // `wait`); returns false when it is not ready.
  auto sink_next = [&](bool wait) -> bool {
    std::unique_lock lock(m);
    if (wait) done_cv.wait(lock, [&] { return done.count(sunk) != 0; });
    auto it = done.find(sunk);
    if (it == done.end()) return false;
    Done d = std::move(it->second);
    done.erase(it);
    in_flight_weight -= weights[sunk];
    weights.erase(sunk);
    ++sunk;
    lock.unlock();
    if (d.error) std::rethrow_exception(d.error);
    if (d.result) sink(*d.result);
    return true;
  };

  max_jobs = std::max<size_t>(max_jobs, 2);
  for (;;) {
    Job job;
    uint64_t weight = 0;
    bool more = true;
    if (pending_first == 0) {
      // Room first, so that no more than max_jobs are read and not sunk.
      for (;;) {
        {
          std::lock_guard lock(m);
          if (submitted - sunk < max_jobs) break;
        }
        sink_next(true);
      }
    }
    try {
      if (pending_first == 2) {
        job = std::move(first);
        weight = first_weight;
      } else if (pending_first == 1) {
        job = std::move(second);
        weight = second_weight;
      } else {
        more = next(job, weight);
      }
      if (pending_first > 0) --pending_first;
    } catch (...) {
      // Earlier jobs come first, with their own errors.
      while (sunk < submitted) sink_next(true);
      throw;
    }
    if (!more) break;
    while (sink_next(false)) {
    }
    for (;;) {
      uint64_t in_flight;
      {
        std::lock_guard lock(m);
        in_flight = submitted - sunk;
        if (in_flight == 0 || (in_flight < max_jobs && in_flight_weight + weight <= max_weight)) {
          enqueue(std::move(job), weight);
          break;
        }
      }
      sink_next(true);
    }
  }
  while (sunk < submitted) sink_next(true);
}

}  // namespace qv7
