// Report lines on standard output.
#pragma once

#include <string_view>

namespace qv7 {

// Writes `text` to standard output and flushes it. When standard output
// can no longer be written (its reader went away: EPIPE, or any other write
// error), the command cannot report and ends: a one-line note goes to
// standard error and ExitRequest{1} unwinds, so destructors remove what
// the command had half made.
void print_stdout(std::string_view text);

}  // namespace qv7
