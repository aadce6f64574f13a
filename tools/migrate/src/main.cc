/*
 * Passes the whole argument vector, program name included, to the migration and yields 0 once it
 * returns.
 */
#include <string>
#include <vector>

#include "qv7/common/cleanup.h"
#include "qv7/common/program.h"
#include "qv7/migrate/migrate.h"

int main(int argc, char** argv) {
  qv7::install_temp_cleanup();
  return qv7::run_program(
      [&] {
        qv7::migrate::main(std::vector<std::string>(argv, argv + argc));
        return 0;
      },
      "qv7_migrate: ");
}
