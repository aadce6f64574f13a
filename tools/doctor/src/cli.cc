// The qv7_doctor command line: one subcommand, "scan".
#include <cstdio>
#include <iostream>

#include "qv7/cli/argparse.h"
#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"
#include "qv7/common/program.h"
#include "qv7/common/pyfmt.h"
#include "qv7/doctor/doctor.h"

namespace qv7::doctor {

// Everything from parsing onward runs inside run_program, so a failure such as a report path that
// cannot be written ends with status 1 and a message prefixed "qv7_doctor: ".
int doctor_main(const std::vector<std::string>& args) {
  cli::Parser parser("qv7_doctor");
  parser.require_subcommand("cmd");
  cli::Parser& sc = parser.subcommand("scan");
  sc.positional("path")
      .value("--sample-mb", int64_t{8}, "", true)
      .value("--max-files", int64_t{200}, "", true)
      .value("--rate-storage", std::string("0.023"), "$/GB-month (default 0.023 = S3 standard, docs/PRICING.md)", false,
             {}, "RATE_STORAGE")
      .value("--report", std::monostate{}, "write a self-contained HTML report here");
  return run_program([&]() -> int {
    cli::ParsedArgs a = parser.parse(args, std::cout, std::cerr);
    std::cout.flush();
    // Checks the parser has no kind for, reported in its words.
    auto usage_error = [&](const std::string& msg) {
      // Usage goes to stderr ahead of the message, and the returned 2 matches the status of the
      // parser's own errors.
      std::cerr << sc.usage() << sc.prog() << ": error: " << msg << "\n";
      std::cerr.flush();
      return 2;
    };
    int64_t sample_mb = *a.integer("sample_mb");
    // Checked here so that a negative size is refused even when the tree has no candidates and no
    // file would ever be sampled.
    if (sample_mb < 0)
      return usage_error("argument --sample-mb: must not be negative: " + std::to_string(sample_mb));
    std::string rate_text = *a.str("rate_storage");
    // The rate is declared as text so that the error can quote it as typed, for example 'cheap'.
    std::optional<double> rate = parse_py_float(rate_text);
    if (!rate) return usage_error("argument --rate-storage: invalid float value: " + repr_str(rate_text));
    scan(*a.str("path"), sample_mb, *a.integer("max_files"), *rate, a.str("report"));
    std::fflush(stdout);
    return 0;
  }, "qv7_doctor: ");
}

}  // namespace qv7::doctor
