// Tables and containers for the gateway tests, written by the real
// compression pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv7::s3test {

// One row of the trades table: id, name, price, city (texts as stored).
struct Trade {
  int64_t id;
  std::string name;
  int64_t price;
  std::string city;
};

// `n` rows with ids 0..n-1, a few names (some needing RFC 4180 quotes),
// prices 0..999 and cities, some outside ASCII.
std::vector<Trade> trades(int n, uint32_t seed);
// The table as CSV lines, quoted where a field needs it; no header.
std::string trades_csv(const std::vector<Trade>& rows);

// Compresses `text` into `dir`/`file` as a queryable container (RFC 4180
// fields) with `row_group` rows per group and returns its path.
std::string make_container(const std::string& dir, const std::string& file, const std::string& text,
                           std::optional<int64_t> row_group = std::nullopt);
// The schema sidecar of a table stored without header.
void write_sidecar(const std::string& container, const std::vector<std::string>& names);

}  // namespace qv7::s3test
