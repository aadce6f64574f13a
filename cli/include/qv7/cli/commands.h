// The qv7 command: parses the words of one command line, runs exactly one
// subcommand branch and returns the exit status.
//
// Statuses: 0 done (help and --version too); 1 no integrity trailer, URL not
// opened, engine not installed, or a failure no branch handles; 2 a command
// line that does not parse, a refused reconstruction, an input that is not a
// valid container, a failed integrity check; 3 not queryable; 4 a QV7Error
// while compressing or fetching. A feature engine's own status passes
// through. ExitRequest and unhandled errors leave run() for the program
// entry, which turns them into statuses (see main.cc).
#pragma once

#include <string>
#include <vector>

namespace qv7::cli {

int run(const std::vector<std::string>& words);

// The entry point's handling around run(): ExitRequest becomes its status,
// any other failure one "error: " line and status 1.
int run_main(const std::vector<std::string>& words);

}  // namespace qv7::cli
