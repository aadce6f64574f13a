// Shared fixtures of the cold-tier tests: tables written as Parquet by
// DuckDB and tiered into containers through the lakehouse layer.
#pragma once

#include <string>

namespace qv7::iceberg::test {

// Whether this build can turn containers into Parquet.
bool have_parquet();
// Writes a Parquet file of `rows` rows (ints, doubles, strings with commas,
// quotes and non-ASCII, dates, nulls); `seed` varies the values.
void write_parquet_sample(const std::string& path, int rows, int seed = 0);
// Converts `parquet` into `parquet.qv7` with its sidecar (quietly).
void tier_one(const std::string& parquet);
// Rows of the two Parquet files that the other lacks (order included).
long parquet_difference(const std::string& a, const std::string& b);
// Rows of a Parquet file.
long parquet_rows(const std::string& path);

}  // namespace qv7::iceberg::test
