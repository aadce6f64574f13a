#include "../src/ordered_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv7 {
namespace {

struct Outcome {
  std::vector<int> sunk;       // results in the order the sink saw them
  std::string error;           // what the run threw, "" when nothing
  int most_in_flight = 0;      // most jobs between next and sink at once
};

// Runs jobs 0..n-1 (job i sleeps a little, later ones less, so that they
// finish out of order) on `workers` threads. fail_work / fail_next: the job
// whose work throws / the call of next that throws (-1: none).
Outcome run(int workers, int n, size_t max_jobs, uint64_t max_weight, int fail_work = -1, int fail_next = -1) {
  Outcome o;
  std::atomic<int> in_flight{0};
  int issued = 0;
  try {
    run_in_order<int, int>(
        workers, max_jobs, max_weight,
        [&](int& job, uint64_t& weight) {
          if (issued == fail_next) throw std::runtime_error("next " + std::to_string(issued));
          if (issued == n) return false;
          job = issued++;
          weight = 10;
          o.most_in_flight = std::max(o.most_in_flight, ++in_flight);
          return true;
        },
        [&](int& job, size_t slot) {
          EXPECT_LT(slot, static_cast<size_t>(std::max(workers, 1)));
          std::this_thread::sleep_for(std::chrono::microseconds(200 * ((n - job) % 5)));
          if (job == fail_work) throw std::runtime_error("work " + std::to_string(job));
          return job * 2;
        },
        [&](int& r) {
          --in_flight;
          o.sunk.push_back(r / 2);
        });
  } catch (const std::runtime_error& e) {
    o.error = e.what();
  }
  return o;
}

std::vector<int> upto(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST(OrderedPool, ResultsAndErrorsComeInJobOrder) {
  struct Case {
    const char* what;
    int workers, n, fail_work, fail_next;
    std::vector<int> sunk;
    const char* error;
  } cases[] = {
      {"no jobs", 8, 0, -1, -1, {}, ""},
      {"one job, no thread", 8, 1, -1, -1, {0}, ""},
      {"on the calling thread", 1, 20, -1, -1, upto(20), ""},
      {"no workers", 0, 5, -1, -1, upto(5), ""},
      {"many jobs", 4, 40, -1, -1, upto(40), ""},
      {"work fails", 4, 40, 17, -1, upto(17), "work 17"},
      {"first work fails", 4, 40, 0, -1, {}, "work 0"},
      {"next fails", 4, 40, -1, 23, upto(23), "next 23"},
      {"next fails on the second job", 4, 40, -1, 1, {0}, "next 1"},
      // The earlier of the two errors is the one a plain loop would meet.
      {"work fails before next does", 4, 40, 9, 30, upto(9), "work 9"},
      {"work fails on the calling thread", 1, 10, 3, -1, upto(3), "work 3"},
  };
  for (const auto& c : cases) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      Outcome o = run(c.workers, c.n, 6, UINT64_MAX, c.fail_work, c.fail_next);
      EXPECT_EQ(o.sunk, c.sunk) << c.what;
      EXPECT_EQ(o.error, c.error) << c.what;
    }
  }
}

TEST(OrderedPool, BoundsWhatIsInFlight) {
  EXPECT_LE(run(8, 60, 3, UINT64_MAX).most_in_flight, 3);
  // Weight 10 per job: two fit under 25 (a third waits, read), and one
  // always goes, however heavy.
  EXPECT_LE(run(8, 60, 100, 25).most_in_flight, 3);
  Outcome heavy = run(8, 10, 100, 5);
  EXPECT_EQ(heavy.sunk, upto(10));
  EXPECT_LE(heavy.most_in_flight, 2);
}

// A sink that fails (a write error) ends the run at once: jobs still
// waiting are dropped, not worked through.
TEST(OrderedPool, FailingSinkStopsTheRun) {
  std::atomic<int> worked{0};
  int issued = 0;
  try {
    run_in_order<int, int>(
        4, 8, UINT64_MAX,
        [&](int& job, uint64_t& weight) {
          if (issued == 500) return false;
          job = issued++;
          weight = 1;
          return true;
        },
        [&](int& job, size_t) {
          ++worked;
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          return job;
        },
        [&](int& r) {
          if (r == 3) throw std::runtime_error("sink 3");
        });
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "sink 3");
  }
  EXPECT_LE(issued, 3 + 8 + 1);
  EXPECT_LE(worked.load(), issued);
}

// Runs started from several threads at once share the pool's threads and
// still each get their own results in order.
TEST(OrderedPool, ConcurrentRunsStayApart) {
  std::vector<std::thread> callers;
  std::vector<Outcome> outcomes(4);
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { outcomes[i] = run(4, 30 + i, 8, UINT64_MAX); });
  for (auto& t : callers) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(outcomes[i].sunk, upto(30 + i));
}

}  // namespace
}  // namespace qv7
