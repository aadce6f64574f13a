// Shared helpers of the table tests: generated batches, the rows a scan of
// a batch can return, and a brute-force filter over them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include "qv7/table/table.h"
#include "test_util.h"

namespace qv7::table::test {

using qv7::test::TempDir;

// The qv7_table and table_step_kill programs of this build.
std::string table_program();
std::string step_kill_program();
std::string data_file(const std::string& name);

// Lines k,name,v,p for k in [first, first + n): an integer key, a short
// text, a signed integer and a decimal.
std::string generated_batch(int64_t first, int64_t n);

// The lines of a batch that a scan returns, split into cells: those whose
// comma-separated field count is the batch's most common one.
std::vector<Row> structured_rows(const std::string& batch);

// Rows whose integer cell `col` lies in [lo, hi] (an absent end is open).
std::vector<Row> brute_filter(const std::vector<Row>& rows, size_t col, std::optional<int64_t> lo,
                              std::optional<int64_t> hi);

// Writes `content` to `dir/name` and appends it to the table.
Json append_text(AppendableTable& t, const std::string& dir, const std::string& name, const std::string& content);

}  // namespace qv7::table::test
