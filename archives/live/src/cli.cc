// The qv7_live command line.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "qv7/cli/argparse.h"
#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"
#include "qv7/common/program.h"
#include "qv7/common/pyfmt.h"
#include "qv7/live/live.h"

namespace qv7::live {

// Parses the words, copies the results into Settings and starts the run. Parsing sits inside the
// lambda so that a parse failure also passes through run_program with the "qv7_live: " prefix.
int main_cli(const std::vector<std::string>& args) {
  cli::Parser parser("qv7_live");
  parser.positional("table_dir")
      .value("--batch-lines", int64_t{50000}, "", true)
      .value("--batch-secs", std::monostate{})
      .value("--row-group", std::monostate{}, "", true);
  return run_program([&]() -> int {
    const cli::ParsedArgs a = parser.parse(args, std::cout, std::cerr);
    std::cout.flush();
    Settings s;
    s.table_dir = *a.str("table_dir");
    s.batch_lines = *a.integer("batch_lines");
    // Fetched as text and converted here, so a bad value such as `soon` needs its own usage
    // message and exit status 2. Without the option, Settings keeps its own default.
    if (auto text = a.str("batch_secs")) {
      auto v = parse_py_float(*text);
      if (!v) {
        std::cerr << parser.usage() << parser.prog() << ": error: argument --batch-secs: invalid float value: "
                  << repr_str(*text) << "\n";
        std::cerr.flush();
        throw ExitRequest{2};
      }
      s.batch_secs = *v;
    }
    s.row_group = a.integer("row_group");
    run(s);
    return 0;
  }, "qv7_live: ");
}

}  // namespace qv7::live
