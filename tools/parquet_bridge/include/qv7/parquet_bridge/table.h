// The typed table of the lakehouse adapters and its text forms.
//
// A Table holds named, typed columns whose cells are kept in one canonical
// text form per type (absent = null). The same forms are the fields of the
// header-less CSV that a table container rebuilds, so two tables are equal
// exactly when their names, type words and cell texts are equal, and a
// value survives Parquet -> CSV -> Parquet unchanged or is refused.
//
// Canonical forms: integers in plain decimal; floating point as the
// shortest text that reads back to the same value ("nan", "inf", "2.0");
// decimals with exactly `scale` fraction digits; booleans "true"/"false";
// dates "YYYY-MM-DD"; timestamps "YYYY-MM-DD HH:MM:SS" with the unit's
// fraction digits and, when zoned, "Z" (the instant in UTC).
//
// CSV as written into a container: one record per row ended by LF, fields
// separated by ",", a null is an empty unquoted field, every string is
// quoted (so "" is the empty string, never a null) with inner quotes
// doubled and a backslash written "\\" and a line feed "\n", so that no
// record spans two lines and every row stays a row of the queryable codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv7::parquet_bridge {

enum class Kind {
  kBool, kInt8, kInt16, kInt32, kInt64, kUInt8, kUInt16, kUInt32, kUInt64,
  kHalf, kFloat, kDouble, kString, kLargeString, kDate32, kDate64, kTimestamp, kDecimal,
};
enum class Unit { kS, kMs, kUs, kNs };

struct DataType {
  DataType() = default;
  DataType(Kind k) : kind(k) {}  // NOLINT: a bare kind is a type

  Kind kind = Kind::kString;
  Unit unit = Unit::kUs;              // timestamps
  std::optional<std::string> tz;      // timestamps: the zone, when zoned
  int precision = 0, scale = 0;       // decimals

  // The type's standard text form: "int64", "date32[day]",
  // "timestamp[us, tz=UTC]", "decimal128(10, 2)".
  std::string word() const;
  bool is_string() const { return kind == Kind::kString || kind == Kind::kLargeString; }
  bool operator==(const DataType& o) const { return word() == o.word(); }
};

using Cell = std::optional<std::string>;

struct Column {
  std::string name;
  DataType type;
  std::vector<Cell> cells;
};

struct Table {
  std::vector<Column> columns;
  size_t rows = 0;
  bool operator==(const Table& o) const;
};

// The canonical text of `text` read as a value of `type`; ValueError
// naming the text and the type when it is no such value.
std::string normalize(const DataType& type, std::string_view text);

// Calendar helpers shared with the Parquet side (days since 1970-01-01).
std::string render_date(int64_t days);
int64_t parse_date(std::string_view text);  // ValueError when malformed
int64_t ticks_per_second(Unit u);
std::string render_timestamp(int64_t ticks, Unit u, bool zoned);
int64_t parse_timestamp(std::string_view text, Unit u, bool zoned);
std::string render_decimal(__int128 unscaled, int scale);
__int128 parse_decimal(std::string_view text, int precision, int scale);

// One CSV record of the container text, its LF included.
std::string csv_record(const Table& t, size_t row);
std::string to_csv(const Table& t);

// A field of the container text as read: its text (quotes and escapes
// undone) and whether it was quoted.
struct Field {
  std::string text;
  bool quoted = false;
};
// Splits container CSV text into records of fields. A record may also hold
// raw line feeds inside quotes (a standard CSV). CsvError for an unclosed
// quote or text after a closing quote.
std::vector<std::vector<Field>> parse_csv(std::string_view text);

// The same records rewritten as standard CSV (RFC 4180: strings quoted,
// inner quotes doubled, line feeds kept, nulls empty), for CSV files meant
// for other programs.
std::string to_standard_csv(std::string_view container_text);

}  // namespace qv7::parquet_bridge
