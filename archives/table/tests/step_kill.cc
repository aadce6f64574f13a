// Runs one change of a table and dies by SIGKILL when the change reaches a
// named step for the n-th time, as a crash at that point would.
//   table_step_kill STEP N append DIR CSV
//   table_step_kill STEP N compact DIR [UPTO]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qv7/table/table.h"

namespace {
const char* g_step = nullptr;
long g_left = 0;

void on_step(const char* step) {
  if (std::strcmp(step, g_step) == 0 && --g_left == 0) {
    std::fflush(stdout);
    std::raise(SIGKILL);
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 64;
  g_step = argv[1];
  g_left = std::strtol(argv[2], nullptr, 10);
  qv7::table::set_step_hook(&on_step);
  const std::string op = argv[3];
  try {
    qv7::table::AppendableTable t(argv[4]);
    if (op == "append" && argc >= 6) {
      t.append_csv(argv[5]);
    } else if (op == "compact") {
      std::optional<int64_t> upto;
      if (argc >= 6) upto = std::strtoll(argv[5], nullptr, 10);
      t.compact(upto);
    } else {
      return 64;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", qv7::error_kind(e), e.what());
    return 1;
  }
  return 0;  // the step was never reached
}
