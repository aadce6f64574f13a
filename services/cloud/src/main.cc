/*
 * Installs temporary-file cleanup before anything else runs, then hands the arguments, without the
 * program name, to cloud_main.
 */
#include <string>
#include <vector>

#include "qv7/cloud/service.h"
#include "qv7/common/cleanup.h"
#include "qv7/common/program.h"

int main(int argc, char** argv) {
  qv7::install_temp_cleanup();
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv7::run_program([&] { return qv7::cloud::cloud_main(args); });
}
