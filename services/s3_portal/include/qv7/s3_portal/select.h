// The select call of the S3 gateways: a JSON request of predicates, columns
// and a row limit, pushed down into a queryable container's reader.
//
// Request (every member optional): "where" maps a column reference (name or
// decimal index, as text) to ["=", v] or [lo, hi] (null for an open side);
// "select" lists column references (names, decimal texts or integers);
// "limit" caps the rows (default 1000, at most MAX_SELECT_ROWS).
// Answer 200: {"columns", "rows", "row_count", "truncated", "stats"}; every
// other answer is {"error": text} with 400 or 409.
//
// Texts of a request are UTF-8 and are matched against the cells' stored
// bytes as they are; cells and column names come back decoded as UTF-8
// (U+FFFD for bytes that are not).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv7/common/pyfmt.h"

namespace qv7::reader {
class QV7Reader;
}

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

// Runs one select request on `reader` (null: the object is not queryable,
// answered 409 before the request is looked at). `names` are the column
// names known for the object (UTF-8), used before the reader's own.
// Returns the status and the answer object.
std::pair<int, Json> run_select(const reader::QV7Reader* reader, const std::optional<std::vector<std::string>>& names,
                                const Json& req);

// The "limit" member as a row count clamped to 0..MAX_SELECT_ROWS; nullopt
// when it is no integer (null, another text, an array, an object, a number
// that is not finite).
std::optional<int64_t> select_limit(const Json& v);

}  // namespace qv7::s3_portal
