// The qv7_video program. An error that escapes the command is reported as
// "<kind>: <message>" on standard error with exit status 1.
#include "qv7/common/program.h"
#include "qv7/video/cli.h"

int main() {
  return qv7::run_program([] { return qv7::video::main(); });
}
