// Wall-clock timing for the benchmark tools: the best of several runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"

namespace qv7 {

using TimingClock = std::chrono::steady_clock;

inline double seconds_since(TimingClock::time_point t0) {
  return std::chrono::duration<double>(TimingClock::now() - t0).count();
}

// The shortest of the times offered, in seconds.
class BestTime {
 public:
  void offer(double seconds) { best_ = std::min(best_, seconds); }
  double seconds() const { return best_; }

 private:
  double best_ = 1e300;
};

// "<tool> <input> [repeats=5] [preset=9]" of the codec timing tools.
// ValueError with the usage line when the input is missing, and for a
// repeat count that is not a positive integer; a preset that is no integer
// becomes -1, which the xz presets refuse.
struct TimingArgs {
  std::string input;
  int64_t repeats = 5;
  int64_t preset = 9;
};

inline TimingArgs timing_args(int argc, char** argv, const std::string& tool) {
  if (argc < 2) throw ValueError("usage: " + tool + " <input> [repeats] [preset]");
  TimingArgs a;
  a.input = argv[1];
  if (argc > 2) a.repeats = parse_py_int(argv[2]).value_or(0);
  if (argc > 3) a.preset = parse_py_int(argv[3]).value_or(-1);
  if (a.repeats < 1) throw ValueError("repeats must be a positive integer");
  return a;
}

}  // namespace qv7
