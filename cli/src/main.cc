// The qv7 program.
#include <string>
#include <vector>

#include "qv7/cli/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qv7::cli::run_main(words);
}
