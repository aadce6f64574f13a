#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "qv7/common/cleanup.h"
#include "qv7/common/errors.h"
#include "qv7/migrate/migrate.h"

int main(int argc, char** argv) {
  qv7::install_temp_cleanup();
  int status = 0;
  try {
    qv7::migrate::main(std::vector<std::string>(argv, argv + argc));
  } catch (const qv7::ExitRequest& e) {
    status = e.status;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::cerr << "qv7_migrate: " << qv7::error_kind(e) << ": " << e.what() << std::endl;
    status = 1;
  }
  std::cout.flush();
  std::fflush(stdout);
  return status;
}
