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

int64_t int_arg(std::string_view word) {
  std::optional<int64_t> v = parse_py_int(word);
  if (!v) throw ValueError("invalid literal for int() with base 10: " + repr_str(word));
  return *v;
}

}  // namespace qv7
