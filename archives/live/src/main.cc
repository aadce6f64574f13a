/*
 * Installs temporary-file cleanup, then passes main_cli the arguments without the program name.
 */
#include <string>
#include <vector>

#include "qv7/common/cleanup.h"
#include "qv7/live/live.h"

int main(int argc, char** argv) {
  qv7::install_temp_cleanup();
  return qv7::live::main_cli(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
