// The qv7_media program: `qv7 media` run on its own. An error that escapes
// the command is reported as "<kind>: <message>" with exit status 1.
#include <string>
#include <vector>

#include "qv7/common/cleanup.h"
#include "qv7/common/program.h"
#include "qv7/media/media.h"

int main(int argc, char** argv) {
  qv7::install_temp_cleanup();
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qv7::run_program([&] { return qv7::media::cli(words); });
}
