// Temporary files that must not outlive the process.
//
// Every temporary file qv7 creates (partial outputs, spooled inputs, decoded
// copies) is registered here while it exists. Destructors remove them on
// ordinary paths; install_temp_cleanup() makes the fatal signals (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT) remove them too before the process dies with the
// same signal, and makes a closed reader of a pipe an ordinary write error
// (EPIPE) instead of a silent death by SIGPIPE.
#pragma once

#include <string>

namespace qv7 {

// Keeps one path in the registry while it lives. Does not remove the file:
// the owner does that; the registry only serves the signal handler. A path
// that does not fit (too long, too many at once) is simply not registered.
class TempRegistration {
 public:
  TempRegistration() = default;
  explicit TempRegistration(const std::string& path);
  ~TempRegistration() { reset(); }
  TempRegistration(const TempRegistration&) = delete;
  TempRegistration& operator=(const TempRegistration&) = delete;
  TempRegistration(TempRegistration&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  TempRegistration& operator=(TempRegistration&& other) noexcept;

  void reset() noexcept;  // forgets the path

 private:
  int slot_ = -1;
};

// Removes every registered file. Only async-signal-safe calls.
void remove_registered_temps() noexcept;

// For a program's main: the fatal signals remove the registered files and
// then end the process as the signal would have; SIGPIPE is ignored, so
// writes to a closed pipe fail with EPIPE.
void install_temp_cleanup();

}  // namespace qv7
