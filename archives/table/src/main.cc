// The qv7_table program. Errors are not caught by the operations: one that
// escapes is reported as "<kind>: <message>" with exit status 1.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "qv7/common/cleanup.h"
#include "qv7/table/table.h"

int main(int argc, char** argv) {
  qv7::install_temp_cleanup();
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status;
  try {
    status = qv7::table::main_cli(words);
  } catch (const qv7::ExitRequest& e) {
    status = e.status;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::string line = std::string(qv7::error_kind(e)) + ": " + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
