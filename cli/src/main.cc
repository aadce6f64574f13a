// The qv7 program.
#include <string>
#include <vector>

#include "qv7/cli/commands.h"
#include "qv7/common/cleanup.h"

int main(int argc, char** argv) {
  // Interrupted or cut off from its reader, the program still removes its
  // temporary files.
  qv7::install_temp_cleanup();
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qv7::cli::run_main(words);
}
