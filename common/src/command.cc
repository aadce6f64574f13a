/*
 * Turns command words into numbers and a benchmark's outcome into an exit status. Each way out of
 * run_bench_command flushes the report first, so an error line follows the output it belongs to.
 */
#include "qv7/common/command.h"

#include <exception>

#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"
#include "qv7/common/pyfmt.h"

namespace qv7 {

int run_bench_command(const std::function<bool()>& body, std::ostream& out, std::ostream& err) {
  try {
    bool lossless = body();
    out.flush();
    return lossless ? kStatusLossless : kStatusMismatch;
  } catch (const ExitRequest& e) {
    out.flush();
    return e.status;
  } catch (const std::exception& e) {
    out.flush();
    err << "error: " << e.what() << std::endl;
    return kStatusError;
  }
}

// "99999999999999999999" does not fit, but its shrunk form "1" parses, so it is an OverflowError.
// "12x" shrinks to "1x", which still fails, so it is a ValueError.
int64_t int_arg(std::string_view word) {
  std::optional<int64_t> v = parse_py_int(word);
  if (v) return *v;
  // A well-formed integer too large for 64 bits is an overflow, not an
  // invalid literal: its digit run (digits and single '_' between them)
  // replaced by "1" parses.
  size_t first = word.find_first_of("0123456789"), last = word.find_last_of("0123456789");
  if (first != std::string_view::npos) {
    std::string_view run = word.substr(first, last - first + 1);
    bool digits_only = run.find_first_not_of("0123456789_") == std::string_view::npos &&
                       run.find("__") == std::string_view::npos;
    std::string shrunk(word);
    shrunk.replace(first, run.size(), "1");
    if (digits_only && parse_py_int(shrunk)) throw OverflowError("Python int too large to convert to C long");
  }
  throw ValueError("invalid literal for int() with base 10: " + repr_str(word));
}

PresetAndLines preset_and_lines_args(int argc, char** argv) {
  PresetAndLines a;
  if (argc > 2) a.preset = int_arg(argv[2]);
  if (argc > 3) {
    int64_t l = int_arg(argv[3]);
    // A limit of 0 leaves max_lines as it was, like a missing argument; a negative one is passed
    // on.
    if (l != 0) a.max_lines = l;
  }
  return a;
}

}  // namespace qv7
