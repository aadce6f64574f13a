// Tiering a directory tree of Parquet files into the cold tier, and the
// iceberg_portal program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv7::iceberg {

struct TierSummary {
  int64_t files = 0;            // Parquet files converted, verified and deleted
  uint64_t parquet_bytes = 0;   // their sizes
  uint64_t qv7_bytes = 0;       // the containers' sizes (sidecars not counted)
  // parquet_bytes / qv7_bytes rounded to two decimals (ties to even); absent
  // (the integer 0) when no container was written.
  std::optional<double> ratio;
};

// Every regular file named "*.parquet" under `root` (hidden names and hidden
// directories left out; linked directories followed, each directory and
// each file taken once), in walk order: a directory's own entries before
// its subdirectories.
std::vector<std::string> _parquet_candidates(const std::string& root);

// Converts each candidate p into p + ".qv7" with its sidecar, reads the
// table back from the container and compares it with the Parquet file, and
// deletes p only when they are equal. A table that does not come back equal
// keeps its Parquet file, loses the container and sidecar, is not counted,
// and is reported on `report` as a "  !! " line. Any other failure ends the
// run at that file and reaches the caller.
TierSummary tier_dir_to_qv7(const std::string& root, std::optional<int64_t> row_group = std::nullopt,
                            const std::function<void(const std::string&)>& report = {});

// The comparison that stands between converting and deleting: whether the
// container's table equals the Parquet file's. Replaceable so that tests can
// make a table fail it; an empty function restores the real comparison.
using TableCheck = std::function<bool(const std::string& parquet, const std::string& container)>;
void _set_table_check(TableCheck check);

// "tiered 2 file(s): 1,234 -> 567 B = 2.18x smaller"
std::string summary_line(const TierSummary& s);
// The ratio as the summary holds it: round(parquet / qv7, 2), ties to even.
double tier_ratio(uint64_t parquet_bytes, uint64_t qv7_bytes);

// The program `iceberg_portal serve|tier`; returns the exit status.
int portal_main(const std::vector<std::string>& args);

}  // namespace qv7::iceberg
