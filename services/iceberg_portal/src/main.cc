/*
 * Installs the temporary-file cleanup before portal_main receives the arguments after the program
 * name.
 */
#include <string>
#include <vector>

#include "qv7/common/cleanup.h"
#include "qv7/iceberg_portal/tier.h"

int main(int argc, char** argv) {
  qv7::install_temp_cleanup();
  return qv7::iceberg::portal_main(std::vector<std::string>(argv + 1, argv + argc));
}
