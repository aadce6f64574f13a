/*
 * Installs the temp cleanup, then returns what tier_main makes of the arguments.
 */
#include <string>
#include <vector>

#include "qv7/common/cleanup.h"
#include "qv7/tier/tier.h"

int main(int argc, char** argv) {
  qv7::install_temp_cleanup();
  return qv7::tier::tier_main(std::vector<std::string>(argv + 1, argv + argc));
}
