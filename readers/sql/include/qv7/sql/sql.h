// The reader SQL subset: a small SELECT ... WHERE language answered over one
// queryable container by the range reader.
//
//   SELECT * | col [, col ...] [WHERE cond [AND cond ...]]
//   cond:  col BETWEEN v AND v | col >= v | col > v | col <= v | col < v | col = v
//
// The compiler is pure text processing; the runner turns its conditions into
// the readers' predicate map by column type, so that zone maps skip row
// groups and only the blocks of the selected and filtered columns are read.
// Statements whose tokens are not all consumed by the grammar are refused
// (ValueError "unexpected token ..."), so nothing runs as a shorter
// statement than the one written.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv7/reader/range_reader.h"
#include "qv7/sql/entry.h"

namespace qv7::sql {

// Splits a statement into tokens, each exactly as written (quoted literals
// keep their quotes). ValueError "parse error near <quoted piece>" for a
// character that begins no token.
std::vector<std::string> _tokenize(const std::string& s);

// A literal: kind "str" (a quoted token, quotes removed) or "num" (the token
// as written; converting it is the runner's job).
struct Literal {
  std::string kind;
  std::string text;
  bool operator==(const Literal&) const = default;
};
Literal _litval(const std::string& t);

// The condition record of one column; only the keys that were set.
struct Condition {
  std::optional<Literal> lo, hi, eq;
  std::optional<bool> lo_excl, hi_excl;
  bool operator==(const Condition&) const = default;
};
// Column token (as written) -> record, in order of first occurrence.
using ConditionMap = std::vector<std::pair<std::string, Condition>>;

struct Compiled {
  std::optional<std::vector<std::string>> select;  // nullopt: "*"
  ConditionMap where;
};

// ValueError: "parse error near ...", "query must start with SELECT",
// "BETWEEN expects AND", "unsupported operator ...", "unexpected token ...";
// IndexError when the statement ends inside a condition.
Compiled compile_sql(const std::string& query);

// Open ends of the bounds an absent "lo"/"hi" stands for.
inline constexpr double kDecOpen = 1e300;
inline const char* const kBig = "4611686018427387904";  // 2^62

// The readers' predicate map of `conds`, keyed by the column tokens.
reader::RefPredicates _build_where(const reader::RangeReader& reader, const ConditionMap& conds);

struct SqlResult {
  std::vector<reader::Row> rows;
  reader::RangeReader::ScanStats stats;
  std::unique_ptr<reader::RangeReader> reader;  // still open
};
// Opens the container first, then compiles and runs the statement.
SqlResult run_sql(const std::string& qv7_path, const std::string& query);

// The command line: argv = {program, container, statement, ...}. Prints at
// most 50 rows and the "# matched ..." summary on standard error; returns 0,
// or 2 with the usage text when fewer than two operands are given. Errors
// pass out unchanged.
int main(const std::vector<std::string>& argv);

// main() on the process's own argument vector; returns its status.
int cli();

// The usage text.
const std::string& usage();

ExtractInput run_for_extract(const std::string& qv7_path, const std::string& query);

}  // namespace qv7::sql

