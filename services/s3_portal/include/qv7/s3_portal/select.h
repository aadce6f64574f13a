// The select call of the S3 gateways: a JSON request of predicates, columns
// and a row limit, pushed down into a queryable container's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv7::s3_portal {

// The largest select request body accepted, in bytes (exactly this many is
// accepted).
inline constexpr size_t MAX_SELECT_BODY = 1048576;
// The most rows one select answer carries.
inline constexpr int64_t MAX_SELECT_ROWS = 100000;
// The row limit of a request that names none.
inline constexpr int64_t DEFAULT_SELECT_LIMIT = 1000;

// One RFC 4180 field decoded to its value: a field of two or more
// characters enclosed in double quotes loses them and each inner pair of
// quotes becomes one; anything else comes back unchanged.
std::string _csv_cell(std::string_view v);

}  // namespace qv7::s3_portal
