// The entry the qv7 program calls when it opens this library for
// "qv7 optimize": the words after the subcommand, NULL-terminated.
#include <string>
#include <vector>

#include "qv7/optimize/optimize.h"

extern "C" __attribute__((visibility("default"))) int qv7_engine_main(int argc, const char* const* argv) {
  std::vector<std::string> words(argv, argv + argc);
  return qv7::optimize::main(std::move(words));
}
