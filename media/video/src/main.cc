// The qv7_video program. An error that escapes the command is reported as
// "<kind>: <message>" on standard error with exit status 1.
#include <cstdio>
#include <exception>
#include <string>

#include "qv7/common/errors.h"
#include "qv7/video/cli.h"

int main() {
  int status;
  try {
    status = qv7::video::main();
  } catch (const qv7::ExitRequest& e) {
    status = e.status;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    const std::string line = std::string(qv7::error_kind(e)) + ": " + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
