/*
 * Runs encode jobs on threads or in forked processes behind one next() call, and turns a job that
 * throws, overruns or dies into a failure record. The thread pool starts its threads when
 * constructed; they share the job states and a queue of finished records with next() under one
 * mutex. The process pool moves only inside next(), which forks workers up to the limit, polls
 * their pipes and reaps the one that ends. Their records cross the pipe through encode_record and
 * decode_record. Both pools take their time limit from deadline_of.
 */
#include "pool.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "qv7/common/cleanup.h"
#include "qv7/common/errors.h"
#include "qv7/migrate/migrate.h"

namespace qv7::migrate {

namespace {

using Clock = std::chrono::steady_clock;

// The moment a job started at `start` overruns; none for a limit too large
// to matter (or not a number).
std::optional<Clock::time_point> deadline_of(Clock::time_point start, double timeout) {
  // The negated comparison also catches NaN, which compares false with everything. The bound keeps
  // the cast below in range: with nanosecond ticks 1e9 s is 1e18, which fits a 64-bit count.
  if (!(timeout < 1e9)) return std::nullopt;
  // A zero or negative limit puts the deadline at the start itself, so a job still running when
  // next() looks is overdue at once.
  if (timeout <= 0) return start;
  return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
}

void check_workers(long long workers) {
  if (workers < 1) throw ValueError("the worker count must be at least 1, not " + std::to_string(workers));
}

// ---------------------------------------------------------------- threads

class ThreadPool : public JobPool {
 public:
  // jobs_ is declared before state_ and so is initialized first; its size is already right when it
  // sets the number of slots.
  ThreadPool(std::vector<Job> jobs, long long workers, double timeout)
      : jobs_(std::move(jobs)), timeout_(timeout), state_(jobs_.size()) {
    check_workers(workers);
    // Three jobs with eight workers give three threads, and an empty job list gives none.
    const size_t n = std::min<size_t>(static_cast<size_t>(std::min<long long>(workers, 1 << 20)), jobs_.size());
    try {
      for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
      // The destructor does not run for a half-built object, and destroying a joinable std::thread
      // ends the program, so the threads made so far are joined here.
      shut_down();
      throw;
    }
  }
  // Waits for running jobs, overrun ones included, because their threads use this object's members
  // until they return.
  ~ThreadPool() override { shut_down(); }

  Json next() override {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // Finished records come before the deadline check, so a job that ended late but before this
      // look is still returned with its own result.
      while (!done_.empty()) {
        auto [i, rec] = std::move(done_.front());
        done_.pop_front();
        if (state_[i].abandoned) continue;  // reported already as overrun
        return rec;
      }
      std::optional<Clock::time_point> soonest;
      size_t which = 0;
      for (size_t i = 0; i < state_.size(); ++i) {
        const Slot& s = state_[i];
        if (!s.running || s.abandoned) continue;
        auto d = deadline_of(s.start, timeout_);
        // The comma puts both assignments under the if. On equal deadlines the lower index stays.
        if (d && (!soonest || *d < *soonest)) soonest = d, which = i;
      }
      if (soonest && Clock::now() >= *soonest) {
        // A thread cannot be stopped: its job runs on and its result is
        // dropped, while a fresh thread takes its place in the pool.
        state_[which].abandoned = true;
        if (!stop_ && next_job_ < jobs_.size()) threads_.emplace_back([this] { work(); });
        return driver_failure(jobs_[which][0], timeout_text(timeout_));
      }
      if (soonest) {
        cv_.wait_until(lock, *soonest);
      } else {
        // No job with a deadline is running. work() notifies when it starts one, which brings the
        // loop round to pick up the new deadline.
        cv_.wait(lock);
      }
    }
  }

 private:
  struct Slot {
    bool running = false;    // started and not yet finished
    bool abandoned = false;  // overran: its result is dropped
    Clock::time_point start;
  };

  void work() {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_ || next_job_ >= jobs_.size()) return;
        // Taking the index and marking the slot under one lock gives a job to a single thread and
        // keeps the start order of the list.
        i = next_job_++;
        state_[i].running = true;
        state_[i].start = Clock::now();
      }
      cv_.notify_all();  // a new deadline to watch
      Json rec;
      // An exception leaving the thread function would end the program. bad_alloc is caught first
      // because it is a std::exception too and would otherwise miss its own text.
      try {
        rec = _encode_one(jobs_[i]);
      } catch (const std::bad_alloc&) {
        rec = driver_failure(jobs_[i][0], "MemoryError: ");
      } catch (const std::exception& e) {
        rec = driver_failure(jobs_[i][0], std::string(error_kind(e)) + ": " + e.what());
      }
      bool replaced;
      {
        std::lock_guard<std::mutex> lock(mu_);
        state_[i].running = false;
        // Read under the same lock that clears running: next() passes over slots that are not
        // running, so the flag cannot change afterwards.
        replaced = state_[i].abandoned;
        done_.emplace_back(i, std::move(rec));
      }
      cv_.notify_all();
      if (replaced) return;  // a fresh thread took this one's place
    }
  }

  // Jobs not yet started are not started any more; running ones finish.
  void shut_down() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    // The lock is released by now. A worker needs it to store its record, so joining while holding
    // it would deadlock.
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  std::vector<Job> jobs_;
  double timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> state_;                      // per job, under mu_
  std::deque<std::pair<size_t, Json>> done_;     // finished, under mu_
  size_t next_job_ = 0;                          // under mu_
  bool stop_ = false;                            // under mu_
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------- processes

// One worker process per job, forked from the driver: it runs the job, sends
// the record through a pipe and ends. A worker that overruns is sent SIGTERM
// (its temporary files are removed by the cleanup handler) and, if it is
// still there a moment later, SIGKILL.
class ProcessPool : public JobPool {
 public:
  ProcessPool(std::vector<Job> jobs, long long workers, double timeout)
      : jobs_(std::move(jobs)), workers_(workers), timeout_(timeout) {
    check_workers(workers);
  }
  ~ProcessPool() override {
    for (Child& c : running_) stop(c);
  }

  Json next() override {
    // A broken pool starts nothing more and only hands out failures. Otherwise free places are
    // filled first, including the one the previous call emptied.
    if (broken_) return take_broken();
    while (static_cast<long long>(running_.size()) < workers_ && next_job_ < jobs_.size()) start(next_job_++);
    for (;;) {
      std::optional<Clock::time_point> soonest;
      size_t which = 0;
      for (size_t k = 0; k < running_.size(); ++k) {
        auto d = deadline_of(running_[k].start, timeout_);
        if (d && (!soonest || *d < *soonest)) soonest = d, which = k;
      }
      if (soonest && Clock::now() >= *soonest) {
        // Taken off the list before it is stopped, so the destructor will not signal the same
        // worker again.
        Child c = take(which);
        stop(c);
        return driver_failure(jobs_[c.job][0], timeout_text(timeout_));
      }
      int wait_ms = -1;
      if (soonest) {
        // The cast drops fractions: with 4.7 ms left it gives 4 and poll would wake too early,
        // hence the 1. The clamp keeps the value within int; a longer wait just goes round the
        // loop again.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*soonest - Clock::now()).count() + 1;
        wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
      }
      std::vector<pollfd> fds;
      // Rebuilt each round in the order of running_, so fds[k] and running_[k] belong to the same
      // worker.
      for (const Child& c : running_) fds.push_back(pollfd{c.fd, POLLIN, 0});
      int r = ::poll(fds.data(), fds.size(), wait_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw IOError(std::string("poll: ") + std::strerror(errno));
      }
      for (size_t k = 0; k < fds.size(); ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        // Output is gathered while the worker runs. A pipe holds a limited amount, so a worker
        // with a long record would block in write if the driver waited for its exit first.
        ssize_t got = ::read(running_[k].fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got > 0) {
          running_[k].out.append(buf, static_cast<size_t>(got));
          continue;
        }
        // End of file or a read error. Removing the worker shifts running_ against fds, so the
        // loop must be left here; other ready pipes show up again in the next poll.
        return finish(take(k));
      }
    }
  }

 private:
  struct Child {
    pid_t pid = -1;
    int fd = -1;  // read end of the record pipe
    size_t job = 0;
    Clock::time_point start;
    std::string out;  // record bytes so far
  };

  void start(size_t job) {
    int p[2];
    if (::pipe(p) != 0) throw IOError(std::string("pipe: ") + std::strerror(errno));
    // Text still buffered would be copied into the child by fork and printed a second time when
    // the child flushes.
    std::fflush(stdout);
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid < 0) {
      // The close calls may change errno, so the reason for the failure is saved first.
      const int err = errno;
      ::close(p[0]);
      ::close(p[1]);
      throw IOError(std::string("fork: ") + std::strerror(err));
    }
    if (pid == 0) run_child(job, p);
    ::close(p[1]);
    // Had the driver kept its write end open, the read end would not reach end of file when the
    // worker ends.
    running_.push_back(Child{pid, p[0], job, Clock::now(), {}});
  }

  [[noreturn]] void run_child(size_t job, int p[2]) {
    ::close(p[0]);
    for (const Child& c : running_) ::close(c.fd);
    install_temp_cleanup();
    std::string bytes;
    // Nothing may be thrown out of here, or the child would carry on as a second driver. The
    // nonzero status makes finish() break the pool.
    try {
      bytes = encode_record(_encode_one(jobs_[job]));
    } catch (...) {
      ::_exit(3);
    }
    // _exit does not flush stream buffers as exit does, so what the job printed is pushed out by
    // hand.
    std::cout.flush();
    std::fflush(stdout);
    const char* at = bytes.data();
    size_t left = bytes.size();
    // write may accept part of the bytes; the loop offers the rest again.
    while (left) {
      ssize_t w = ::write(p[1], at, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ::_exit(4);
      at += w;
      left -= static_cast<size_t>(w);
    }
    ::_exit(0);
  }

  Child take(size_t k) {
    Child c = std::move(running_[k]);
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(k));
    return c;
  }

  static int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  // Ends an unfinished worker and reaps it.
  static void stop(Child& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    ::kill(c.pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {  // up to 2 s for its cleanup handler
      pid_t r = ::waitpid(c.pid, &status, WNOHANG);
      // Either the worker is reaped or waitpid failed for good. The pid must not be signalled
      // after that, since the system may give it to another process.
      if (r == c.pid || (r < 0 && errno != EINTR)) return;
      ::usleep(10000);
    }
    ::kill(c.pid, SIGKILL);
    reap(c.pid);
  }

  Json finish(Child c) {
    ::close(c.fd);
    const int status = reap(c.pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      // A record that does not decode counts as an abnormal end as well, even with exit status 0.
      try {
        return decode_record(c.out);
      } catch (const std::exception&) {
      }
    }
    std::string how = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                          : "exit status " + std::to_string(WEXITSTATUS(status));
    // The pool is broken: this job and every unfinished one fail with its error.
    broken_err_ = "PoolError: a worker process ended abnormally (" + how + "); the pool is broken";
    broken_ = true;
    // running_ is in start order and the jobs not yet started follow, so take_broken() reports the
    // rest in list order.
    for (Child& other : running_) {
      stop(other);
      unfinished_.push_back(other.job);
    }
    running_.clear();
    for (; next_job_ < jobs_.size(); ++next_job_) unfinished_.push_back(next_job_);
    return driver_failure(jobs_[c.job][0], broken_err_);
  }

  Json take_broken() {
    if (unfinished_.empty()) throw ValueError("no job is left in the pool");
    const size_t job = unfinished_.front();
    unfinished_.pop_front();
    return driver_failure(jobs_[job][0], broken_err_);
  }

  std::vector<Job> jobs_;
  long long workers_;
  double timeout_;
  size_t next_job_ = 0;
  std::vector<Child> running_;
  bool broken_ = false;
  std::string broken_err_;
  std::deque<size_t> unfinished_;
};

// Record transport: per member the key, a type letter and the value, each
// text with its length in front.
void put_text(std::string& out, const std::string& s) {
  // The text src becomes 3:src. The length tells where it ends, so colons and NUL bytes inside
  // need no escape.
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

std::string get_text(const std::string& in, size_t& pos) {
  const size_t colon = in.find(':', pos);
  // At most 18 digits keep the sum below 10^18, which a 64-bit size_t holds without overflow.
  if (colon == std::string::npos || colon == pos || colon - pos > 18) throw ValueError("bad record");
  size_t n = 0;
  for (size_t i = pos; i < colon; ++i) {
    if (in[i] < '0' || in[i] > '9') throw ValueError("bad record");
    n = n * 10 + static_cast<size_t>(in[i] - '0');
  }
  // The colon lies inside the input, so the subtraction cannot go below zero.
  if (n > in.size() - colon - 1) throw ValueError("bad record");
  pos = colon + 1 + n;
  return in.substr(colon + 1, n);
}

}  // namespace

std::unique_ptr<JobPool> make_thread_pool(std::vector<Job> jobs, long long workers, double timeout) {
  return std::make_unique<ThreadPool>(std::move(jobs), workers, timeout);
}

std::unique_ptr<JobPool> make_process_pool(std::vector<Job> jobs, long long workers, double timeout) {
  return std::make_unique<ProcessPool>(std::move(jobs), workers, timeout);
}

Json driver_failure(const std::string& src, const std::string& err) {
  Json rec = Json::object();
  rec["src"] = src;
  rec["ok"] = false;
  rec["err"] = err;
  return rec;
}

std::string general(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string timeout_text(double timeout) { return "timeout >" + general(timeout) + "s"; }

std::string encode_record(const Json& rec) {
  // A record with src "ab" and ok true becomes 3:srcs2:ab2:okT.
  std::string out;
  for (auto it = rec.begin(); it != rec.end(); ++it) {
    put_text(out, it.key());
    const Json& v = it.value();
    if (v.is_string()) {
      out += 's';
      put_text(out, v.get<std::string>());
    } else if (v.is_boolean()) {
      out += v.get<bool>() ? 'T' : 'F';
    } else if (v.is_number_unsigned()) {
      // Unsigned is tested before integer because is_number_integer() is true for unsigned values
      // too, and the type would be lost.
      out += 'u';
      put_text(out, std::to_string(v.get<uint64_t>()));
    } else if (v.is_number_integer()) {
      out += 'i';
      put_text(out, std::to_string(v.get<int64_t>()));
    } else if (v.is_number_float()) {
      char buf[64];
      // The hexadecimal form is exact, so strtod gives back the same double.
      std::snprintf(buf, sizeof buf, "%a", v.get<double>());
      out += 'd';
      put_text(out, buf);
    } else {
      throw ValueError("a result record holds only texts, numbers and truth values");
    }
  }
  return out;
}

Json decode_record(const std::string& in) {
  Json rec = Json::object();
  size_t pos = 0;
  // Traced on 3:srcs2:ab, the key leaves pos at 5, the letter s moves it to 6, and the value
  // leaves it at 10, the end of the input.
  while (pos < in.size()) {
    std::string key = get_text(in, pos);
    if (pos >= in.size()) throw ValueError("bad record");
    const char type = in[pos++];
    switch (type) {
      case 'T': rec[key] = true; break;
      case 'F': rec[key] = false; break;
      case 's': rec[key] = get_text(in, pos); break;
      case 'u': rec[key] = static_cast<uint64_t>(std::stoull(get_text(in, pos))); break;
      case 'i': rec[key] = static_cast<int64_t>(std::stoll(get_text(in, pos))); break;
      case 'd': rec[key] = std::strtod(get_text(in, pos).c_str(), nullptr); break;
      default: throw ValueError("bad record");
    }
  }
  return rec;
}

}  // namespace qv7::migrate
