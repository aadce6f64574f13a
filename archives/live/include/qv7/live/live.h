// Live ingestion: lines of a stream sealed into an appendable table as
// queryable segments, a batch at a time.
//
// Lines are bytes: the stream is split after every line feed and each line
// is stored exactly as read (its line feed included when it had one), so
// text in any encoding, and bytes that are no text at all, reach the table
// unchanged. A batch is sealed when it holds `batch_lines` lines or when a
// line arrives `batch_secs` or more after the previous seal (the start of
// the run before the first); both are checked only as a line arrives.
// Sealed lines are durable; the pending batch lives in memory only, and an
// interrupt (SIGINT) ends reading and seals it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv7/table/table.h"

namespace qv7::live {

struct Settings {
  std::string table_dir;
  int64_t batch_lines = 50000;
  double batch_secs = 30.0;
  std::optional<int64_t> row_group;  // handed to the table; 0 counts as absent there
  bool quiet = false;                // nothing printed
};

// Reads `in_fd` until it ends or SIGINT arrives, sealing batches into the
// table at `s.table_dir` (created when absent), prints a status line per
// seal and the end line (unless quiet), and returns the table. A failed seal
// (the segment compression, the temporary file) ends the run with its
// error; segments sealed before stay in the table.
table::AppendableTable run(const Settings& s, int in_fd = 0);

// The qv7_live command line; `args` are the words after the program name.
// Returns the exit status.
int main_cli(const std::vector<std::string>& args);

}  // namespace qv7::live
