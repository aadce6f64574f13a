// The qv7-optimize program. An error that escapes a command is reported as
// "<kind>: <message>" on standard error with exit status 1.
#include "qv7/common/program.h"
#include "qv7/optimize/optimize.h"

int main() {
  return qv7::run_program([] { return qv7::optimize::main(); });
}
