// The two pools of the migration driver. Both take every job at once, start
// them in order, at most `workers` at a time, and hand back one record per
// job in the order the jobs finish. A job still running `timeout` seconds
// after it started comes back as the driver's failure record
// "timeout >Ns"; in a worker process it is stopped, on a thread its late
// result is dropped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qv7/common/pyfmt.h"

namespace qv7::migrate {

using Job = std::vector<std::string>;

class JobPool {
 public:
  virtual ~JobPool() = default;
  // The next finished job's record. Call once per job.
  virtual Json next() = 0;
};

// `workers` must be at least 1 (ValueError otherwise).
std::unique_ptr<JobPool> make_thread_pool(std::vector<Job> jobs, long long workers, double timeout);
std::unique_ptr<JobPool> make_process_pool(std::vector<Job> jobs, long long workers, double timeout);

// The driver's own failure record: "src", "ok" (false), "err".
Json driver_failure(const std::string& src, const std::string& err);
// "timeout >600s".
std::string timeout_text(double timeout);
// Shortest general form with six significant digits: 600, 0.5, 1.5e+06.
std::string general(double v);

// A result record as bytes and back, unchanged (for the worker processes).
std::string encode_record(const Json& rec);
Json decode_record(const std::string& bytes);

}  // namespace qv7::migrate
