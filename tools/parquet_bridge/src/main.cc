/*
 * Calls install_temp_cleanup before the command line runs, then returns its exit status.
 */
#include <string>
#include <vector>

#include "qv7/common/cleanup.h"
#include "qv7/parquet_bridge/bridge.h"

int main(int argc, char** argv) {
  qv7::install_temp_cleanup();
  return qv7::parquet_bridge::main(std::vector<std::string>(argv, argv + argc));
}
