// The qv7_watch command line: ledger check, one-shot pass or watch loop.
#include <cstdio>
#include <iostream>

#include "qv7/cli/argparse.h"
#include "qv7/common/errors.h"
#include "qv7/common/program.h"
#include "qv7/watch/watch.h"

namespace qv7::watch {

// Parsing and everything after it run inside the callable given to run_program, so an exception
// from the parser, parse_age or the watcher passes through there.
int watch_main(const std::vector<std::string>& args) {
  cli::Parser parser("qv7_watch");
  parser.positional("dir")
      .value("--older-than", std::string("7d"), "age threshold: 30m, 12h, 7d, 2w")
      .value("--interval", int64_t{60}, "", true)
      .value("--include", std::monostate{}, "comma-separated glob patterns (default: all)")
      .flag("--delete-original")
      .flag("--dry-run")
      .flag("--once", "single scan, then exit")
      .flag("--verify-ledger");
  return run_program([&]() -> int {
    cli::ParsedArgs a = parser.parse(args, std::cout, std::cerr);
    // Parser text goes out before the lines printed later through C stdio.
    std::cout.flush();
    double seconds = parse_age(*a.str("older_than"));
    Watcher w(*a.str("dir"), seconds, a.str("include"), a.flag("delete_original"), a.flag("dry_run"));
    if (a.flag("verify_ledger")) {
      bool ok = w.verify_ledger();
      std::printf("ledger: %s\n", ok ? "VERIFIED (chain intact)" : "TAMPERED (chain broken)");
      std::fflush(stdout);
      return ok ? 0 : 1;
    }
    if (a.flag("once")) {
      // Sizes are kept only in the Watcher, so the first pass records them and the second tiers
      // the files whose size is unchanged; one pass alone would tier nothing.
      w.scan_once();
      w.scan_once();
      return 0;
    }
    w.run(*a.integer("interval"));
    // Not reached, since run never returns.
    return 0;
  }, "qv7_watch: ");
}

}  // namespace qv7::watch
