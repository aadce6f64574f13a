// A small RFC 4180 reader for the event-template CSV.
//
// Comma separator, double-quote quoting with doubled quotes inside quoted
// fields. Line ends "\r\n", "\r" and "\n" all end a record and become one
// line feed inside a quoted field. Fields are not trimmed; an empty line is
// a record with no fields. Malformed quoting is read leniently: a quote
// inside an unquoted field is kept, text after a closing quote is appended
// to the field, and a quoted field still open at the end of the input ends
// there. The only failure is a field longer than kCsvFieldLimit characters
// (CsvError "field larger than field limit (131072)").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv7::ssh {

inline constexpr size_t kCsvFieldLimit = 131072;

using CsvRecord = std::vector<std::string>;

// REQUIRES: `text` is valid UTF-8 (the limit counts code points).
std::vector<CsvRecord> parse_csv(std::string_view text);

}  // namespace qv7::ssh
