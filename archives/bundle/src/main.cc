// The qv7_bundle program. Errors are not caught by the subcommands: one
// that escapes is reported as "<kind>: <message>" with exit status 1.
#include <string>
#include <vector>

#include "qv7/bundle/bundle.h"
#include "qv7/common/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qv7::run_program([&] { return qv7::bundle::main_cli(words); });
}
