// The qv7-tier command line and its loop.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "qv7/cli/argparse.h"
#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"
#include "qv7/tier/tier.h"

namespace qv7::tier {

// Turns the command line into Options, builds one S3 client and runs scan passes with it, either
// once or for as long as the process lives. Usage errors return 2 before a client exists. With
// --once, a failed pass ends the program with status 1; in loop mode the failure is printed and
// the next pass follows after the interval.
int tier_main(const std::vector<std::string>& argv) {
  cli::Parser parser("qv7-tier", "Transparent S3 cold-tiering to QV-7");
  parser.value("--bucket", std::monostate{})
      .value("--endpoint", std::monostate{})
      .value("--region", std::monostate{})
      .value("--access-key", std::monostate{})
      .value("--secret-key", std::monostate{})
      .value("--prefix", std::string())
      .value("--older-than", std::string("7d"), "age threshold, e.g. 7d / 12h / 30m / 0")
      .value("--include", std::string("*.csv,*.tsv,*.log,*.json,*.ndjson,*.jsonl"))
      .flag("--delete-original")
      .value("--interval", int64_t{300}, "seconds between scans (loop mode)", true)
      .flag("--once")
      .flag("--dry-run");
  cli::ArgSpec now;  // the current time of every pass, for tests and replays
  now.kind = cli::ArgKind::kValue;
  now.name = "--now";
  now.hidden = true;
  parser.add(now);
  Options o;
  try {
    cli::ParsedArgs a = parser.parse(argv, std::cout, std::cerr);
    // Returns the status instead of exiting, so callers must return its result.
    auto usage_error = [&](const std::string& msg) {
      std::cerr << parser.usage() << parser.prog() << ": error: " << msg << "\n";
      std::cerr.flush();
      return 2;
    };
    if (!a.str("bucket")) return usage_error("the following arguments are required: --bucket");
    o.bucket = *a.str("bucket");
    o.endpoint = a.str_or("endpoint", "");
    o.region = a.str_or("region", "");
    o.access_key = a.str_or("access_key", "");
    o.secret_key = a.str_or("secret_key", "");
    o.prefix = a.str_or("prefix", "");
    o.older_than = a.str_or("older_than", "7d");
    o.include = a.str_or("include", "");
    o.delete_original = a.flag("delete_original");
    // Dereferenced without a check because the option has a default of 300.
    o.interval = *a.integer("interval");
    o.once = a.flag("once");
    o.dry_run = a.flag("dry_run");
    if (auto now = a.str("now")) {
      std::optional<double> v = parse_py_float(*now);
      if (!v) return usage_error("argument --now: invalid float value: " + repr_str(*now));
      o.now = v;
    }
  } catch (const ExitRequest& e) {
    std::cout.flush();
    return e.status;
  }
  try {
    std::unique_ptr<s3::Client> client = make_client(o);
    if (o.once) {
      run_once(*client, o);
      std::fflush(stdout);
      return 0;
    }
    for (;;) {
      try {
        run_once(*client, o);
      } catch (const ExitRequest&) {
        // Keeps an exit request from being logged as a scan error, so that its status ends the
        // loop.
        throw;
      } catch (const std::exception& e) {
        // Flushes the pass's log lines first, so they precede the error when both streams share a
        // terminal.
        std::fflush(stdout);
        std::cerr << "scan error: " << e.what() << std::endl;
      }
      // Checked after the pass: with -1, one scan runs before the program ends with status 1.
      if (o.interval < 0) throw ValueError("sleep length must be non-negative");
      std::this_thread::sleep_for(std::chrono::seconds(o.interval));
    }
  } catch (const ExitRequest& e) {
    std::fflush(stdout);
    return e.status;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::cerr << "qv7-tier: " << error_kind(e) << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace qv7::tier
