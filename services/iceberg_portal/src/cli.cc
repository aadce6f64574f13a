// The iceberg_portal program: `serve ROOT` and `tier ROOT`.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <memory>

#include "qv7/cli/argparse.h"
#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/common/program.h"
#include "qv7/iceberg_portal/gateway.h"
#include "qv7/iceberg_portal/tier.h"

namespace qv7::iceberg {

namespace {

// Dereferencing root, host, port and max_cache_mb relies on portal_main declaring root as a
// positional and giving the other three defaults. The cache option has no default and is passed on
// as an optional, so leaving it out selects the gateway's per-user directory.
int serve(const cli::ParsedArgs& a) {
  const std::string root = *a.str("root");
  GatewayOptions o;
  o.host = *a.str("host");
  const int64_t port = *a.integer("port");
  // Tested while still 64 bits wide, since the cast to int below could turn a huge value into one
  // that looks valid.
  if (port < 0 || port > 65535) throw ValueError("port must be 0-65535: " + std::to_string(port));
  o.port = int(port);
  o.cache_dir = a.str("cache");
  o.max_cache_mb = *a.integer("max_cache_mb");

  // The interrupt is taken by the main thread's wait alone: every thread
  // the service starts inherits the blocked mask.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

  auto gateway = std::make_unique<ColdTierGateway>(root, o);
  const std::string url = gateway->start();
  print_stdout("QV-7 cold-tier gateway serving " + root + " at " + url + "\n");
  print_stdout("  e.g.  DuckDB:  SELECT * FROM '" + url + "/<name>.parquet';   (cache: " + gateway->cache_dir() +
               ")\n");
  for (;;) {
    const struct timespec step = {3600, 0};
    // With SIGINT blocked, an interrupt that arrives during start-up stays pending and is
    // collected here. A timeout after 3600 seconds or an interrupted wait returns -1, which just
    // starts another wait.
    const int sig = ::sigtimedwait(&stop_set, nullptr, &step);
    if (sig == SIGINT) break;
  }
  // The server's handler holds a plain pointer to the gateway, so the server is shut down before
  // the unique_ptr destroys the object.
  gateway->stop();
  print_stdout("\nstopped\n");
  return 0;
}

// An exception from the run skips the summary. A table that fails its comparison does not throw:
// it appears as a reported line and the status is still 0.
int tier(const cli::ParsedArgs& a) {
  const TierSummary s = tier_dir_to_qv7(*a.str("root"), a.integer("row_group"),
                                        [](const std::string& line) { print_stdout(line + "\n"); });
  print_stdout(summary_line(s) + "\n");
  return 0;
}

}  // namespace

int portal_main(const std::vector<std::string>& args) {
  return run_program(
      [&] {
        cli::Parser parser("iceberg_portal",
                           "QV-7 cold-tier gateway: store Parquet 2-7x smaller as QV-7, serve it on read.");
        parser.require_subcommand("cmd");
        parser.subcommand("serve", "run the HTTP gateway over a directory of *.parquet.qv7 files")
            .positional("root")
            .value("--host", std::string("127.0.0.1"))
            .value("--port", int64_t{8088}, "", true)
            .value("--cache", std::monostate{})
            .value("--max-cache-mb", int64_t{2048}, "", true);
        parser.subcommand("tier", "cold-tier every *.parquet under a directory to *.parquet.qv7")
            .positional("root")
            .value("--row-group", std::monostate{}, "", true);
        const cli::ParsedArgs a = parser.parse(args, std::cout, std::cerr);
        std::cout.flush();
        // A subcommand is required and two are declared, so whatever is not serve is tier.
        return a.cmd == "serve" ? serve(a) : tier(a);
      },
      "iceberg_portal: ");
}

}  // namespace qv7::iceberg
