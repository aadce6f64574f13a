// The delta-qv7 command line: tier, rehydrate, list.
#include <cstdio>
#include <iostream>
#include <sys/stat.h>

#include "qv7/cli/argparse.h"
#include "qv7/common/errors.h"
#include "qv7/delta_qv7/delta.h"

namespace qv7::delta {

namespace {

bool is_regular(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Parses the arguments, runs one subcommand and turns the outcome into an exit status: 0 after the
// work, the parser's own status on ExitRequest, 1 for another exception.
int delta_main(const std::vector<std::string>& args) {
  cli::Parser parser("delta-qv7", "Delta-Lake-aware QV-7 cold tiering");
  parser.require_subcommand("cmd");
  parser.subcommand("tier")
      .positional("table")
      .flag("--delete-original")
      .flag("--dry-run")
      .value("--row-group", std::monostate{}, "", true);
  parser.subcommand("rehydrate").positional("table");
  parser.subcommand("list").positional("table");
  try {
    cli::ParsedArgs a = parser.parse(args, std::cout, std::cerr);
    std::cout.flush();
    const std::string table = *a.str("table");
    if (a.cmd == "list") {
      // A file is marked [qv7] only when its container exists and the Parquet file does not; with
      // both present, or neither, it is marked [pq ].
      for (const auto& p : active_data_files(table))
        print_line((is_regular(p + QV7_SUFFIX) && !is_regular(p) ? "[qv7] " : "[pq ] ") + p);
    } else if (a.cmd == "tier") {
      TierOptions o;
      o.delete_original = a.flag("delete_original");
      o.dry_run = a.flag("dry_run");
      o.row_group = a.integer("row_group");
      tier_table(table, o);
    } else {
      rehydrate(table);
    }
    return 0;
  } catch (const ExitRequest& e) {
    std::cout.flush();
    std::fflush(stdout);
    return e.status;
  } catch (const std::exception& e) {
    // Standard output is flushed first, so lines already printed come out ahead of the error
    // message when both streams share a destination.
    std::fflush(stdout);
    std::cerr << "delta-qv7: " << error_kind(e) << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace qv7::delta
