/*
 * Writes text and flushes it at once, so that a failed write is noticed here, noted on standard
 * error and turned into an exit request with status 1.
 */
#include "qv7/common/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qv7/common/errors.h"

namespace qv7 {

void print_stdout(std::string_view text) {
  errno = 0;
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
  int e = errno ? errno : EIO;
  std::clearerr(stdout);
  std::string note = std::string("error: cannot write to standard output (") + std::strerror(e) + ")\n";
  std::fwrite(note.data(), 1, note.size(), stderr);
  std::fflush(stderr);
  throw ExitRequest{1};
}

}  // namespace qv7
