// The qv7_attest command line: the check lines, the root hash and the
// verdict; optionally the report page and a time-stamp token.
#include <iostream>
#include <string>
#include <vector>

#include "qv7/attest/attest.h"
#include "qv7/cli/argparse.h"
#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/common/program.h"

namespace qv7::attest {

namespace {

void say(const std::string& line) { print_stdout(line + "\n"); }

// Each label is padded to 11 characters, the width of "NOT CHECKED", so that the layer names line
// up.
const char* label(const std::optional<bool>& status) {
  if (!status) return "NOT CHECKED";
  return *status ? "VERIFIED   " : "FAILED     ";
}

}  // namespace

int main_cli(const std::vector<std::string>& args) {
  cli::Parser parser("qv7_attest");
  parser.positional("table_dir")
      .flag("--deep")
      .value("--report", std::monostate{})
      .flag("--timestamp", "get an RFC 3161 token for the root hash from a public TSA");
  return run_program([&]() -> int {
    const cli::ParsedArgs a = parser.parse(args, std::cout, std::cerr);
    // The parser prints to std::cout while the lines below go through print_stdout; flushing here
    // keeps the two in order.
    std::cout.flush();
    const Attestation r = attest(*a.str("table_dir"), a.flag("deep"));
    for (const Check& c : r.checks) say(std::string(label(c.status)) + " " + c.layer + ": " + c.detail);
    say("\nroot hash: " + r.root_hash + "\nverdict: " + (r.verdict ? "ALL CHECKS VERIFIED" : "VERIFICATION FAILED"));
    // An absent --report and an empty one both end up as "", which means no report.
    const std::string report = a.str_or("report", "");
    if (!report.empty()) {
      render(r, report);
      say("report: " + report);
    }
    if (a.flag("timestamp")) {
      // The token is named after the report: "r.html" gives "r.html.tsr". Without a report it is
      // "attestation.tsr" in the working directory.
      const std::string token = (report.empty() ? std::string("attestation") : report) + ".tsr";
      // A token that cannot be had is only printed as a failure; the exit status still follows the
      // verdict. An error from render() above is not caught here and so ends the run before a
      // token is asked for.
      try {
        const auto [ok, length] = rfc3161_timestamp(r.root_hash, token);
        say("RFC 3161 token: " + token + " (" + std::to_string(length) +
            " B, digest embedded + granted: " + (ok ? "True" : "False") + ")");
        say("verify: openssl ts -verify -digest " + r.root_hash + " -in " + token + " -CAfile <TSA chain>");
      } catch (const std::exception& e) {
        say(std::string("timestamp FAILED (") + error_kind(e) + ": " + e.what() + ") -- attestation itself unaffected");
      }
    }
    return r.verdict ? 0 : 1;
  }, "qv7_attest: ");
}

}  // namespace qv7::attest
