// The entry the qv7 program calls when `qv7 video` runs: the words after
// the subcommand word. Errors propagate to the caller.
#include <string>
#include <vector>

#include "qv7/video/cli.h"

extern "C" __attribute__((visibility("default"))) int qv7_engine_main(int argc, const char* const* argv) {
  return qv7::video::main(std::vector<std::string>(argv, argv + argc));
}
