// Containers for the reader tests, written by the real compression
// pipeline from small tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv7::test {

// Compresses `text` (written to `dir`/<name>.src) with `domain` into
// `dir`/<name>.qv7 and returns that path.
std::string make_container(const std::string& dir, const std::string& name, const std::string& text,
                           const std::string& domain = "qcolumnar", std::optional<int64_t> row_group = std::nullopt);

// A table with a header "id,name,score,note": id 0..n-1, name from a small
// set, score pseudo-random in 0..999, note sometimes empty; `seed` varies
// the values.
std::string random_table(int n, uint32_t seed);

// A qcolumnar container of two text columns and no row groups (no encoder
// writes one for a file of lines; a stream set written by hand does).
std::string columnar_without_groups(const std::string& dir);

// The file without its last `n` bytes.
void truncate_by(const std::string& path, size_t n);

}  // namespace qv7::test
