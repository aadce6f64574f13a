// Entry of the migration library for the qv7 command's migrate subcommand.
#include <string>
#include <vector>

#include "qv7/migrate/migrate.h"

extern "C" {

// argv: the whole migration command line, program name first. Exit requests
// and errors propagate to the caller; a completed run returns 0.
__attribute__((visibility("default"))) int qv7_migrate_main(int argc, const char* const* argv) {
  qv7::migrate::main(std::vector<std::string>(argv, argv + argc));
  return 0;
}

}  // extern "C"
