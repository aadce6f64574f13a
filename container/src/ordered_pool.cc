/*
 * Keeps one lazily filled thread pool per size and reads the worker counts from the environment.
 * post queues a task and starts a thread if too few are idle; each thread takes tasks from the
 * front of the queue in loop.
 */
#include "ordered_pool.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"
#include "qv7/common/pyfmt.h"

namespace qv7 {

namespace {

int workers_from(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    // Used only when the variable is unset. A set value is clamped instead: -3 gives 0, 5000 gives
    // 1024.
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 2 : static_cast<int>(std::min(n, 8u));
  }
  std::optional<int64_t> n = parse_py_int(value);
  if (!n) throw ValueError(std::string(name) + " must be an integer, not " + repr_str(value));
  return static_cast<int>(std::clamp<int64_t>(*n, 0, 1024));
}

thread_local bool t_pool_thread = false;

}  // namespace

WorkerPool& WorkerPool::shared(int threads) {
  static std::mutex m;
  static std::map<int, std::unique_ptr<WorkerPool>> pools;
  std::lock_guard lock(m);
  std::unique_ptr<WorkerPool>& p = pools[threads];
  if (!p) p.reset(new WorkerPool(threads));
  return *p;
}

bool WorkerPool::on_worker_thread() { return t_pool_thread; }

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(m_);
    closing_ = true;
  }
  cv_.notify_all();
  // Joining waits for queued tasks too, because loop returns only once the queue is empty.
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void(size_t)> task) {
  {
    std::lock_guard lock(m_);
    tasks_.push_back(std::move(task));
    // A woken thread counts as idle until it holds the lock again, so idle threads are compared
    // with the whole queue: one idle and two queued starts another.
    if (static_cast<size_t>(idle_) < tasks_.size() && threads_.size() < static_cast<size_t>(limit_)) {
      size_t slot = threads_.size();
      threads_.emplace_back([this, slot] { loop(slot); });
    }
  }
  cv_.notify_one();
}

void WorkerPool::loop(size_t slot) {
  t_pool_thread = true;
  for (;;) {
    std::function<void(size_t)> task;
    {
      std::unique_lock lock(m_);
      ++idle_;
      cv_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task(slot);  // catches what its job throws
  }
}

int encode_workers() {
  static const int n = workers_from("QV7_ENCODE_WORKERS");
  return n;
}

int decode_workers() {
  static const int n = workers_from("QV7_DECODE_WORKERS");
  return n;
}

}  // namespace qv7
