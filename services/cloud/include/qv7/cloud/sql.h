// The object store's SQL subset: one SELECT over one stored object.
//
//   SELECT * | col {, col} FROM key [WHERE cond {AND cond}] [LIMIT n]
//   cond: col op literal | col BETWEEN literal AND literal
//   op: = < > <= >=      literal: 'text' ('' for a quote) or a number
//
// parse_sql turns a statement into a query record or raises SqlError with a
// message meant for the client. run_sql answers it: the conditions are folded
// into an inclusive predicate map that lets the reader skip row groups by
// their zone maps (_compile_pushdown), the reader scans only the columns the
// statement needs, and every returned row is then tested exactly against
// every condition (_exact_ok), which alone enforces strict comparisons.
//
// Texts are bytes: the statement is UTF-8, cells and column names are the
// container's bytes, and texts compare byte by byte (code-point order for
// UTF-8). Nothing here keeps state; any number of threads may call at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"
#include "qv7/qtabular/queryable_columnar.h"

namespace qv7::cloud {

class CloudStore;

enum class TokenKind { kStr, kNum, kOp, kPunc, kIdent, kEnd };

// A token and its exact source text (quotes included). The end marker is
// {kEnd, ""}; messages show its text as None.
struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;
  bool operator==(const Token&) const = default;
};

// Integer, double or text (bytes).
using Literal = std::variant<int64_t, double, std::string>;

struct Condition {
  std::string column;  // unquoted name
  std::string op;      // "=", "<", ">", "<=", ">="
  Literal value;
  bool operator==(const Condition&) const = default;
};

struct SqlQuery {
  std::string object;                                   // the key after FROM, unquoted
  std::optional<std::vector<std::string>> select_list;  // nullopt for "*"
  std::vector<Condition> conditions;                    // statement order
  std::optional<int64_t> limit;                         // saturated to the int64 range
};

// The statement's tokens in source order. SqlError "unexpected character at
// <i>: <quoted character>" (i counts code points).
std::vector<Token> _tokenize(std::string_view sql);

// A double-quoted or backticked identifier without its quotes; any other
// text unchanged.
std::string _unquote_ident(std::string_view t);

// The value of a str or num token. SqlError "expected a literal, got ..."
// for any other token; SqlError "integer literal out of range: ..." for an
// integer beyond the int64 range.
Literal _literal(const Token& tok);

// Statement to query record, or SqlError with one of the fixed messages.
SqlQuery parse_sql(std::string_view sql);

// True for an integer or a double.
bool _num(const Literal& v);

// Column name to index for one query; SqlError "unknown column ..." for a
// name it cannot place.
using Resolver = std::function<int64_t(const std::string&)>;

// The inclusive predicate map that selects a superset of the rows the
// conditions accept: per column, in the order the columns are first named,
// ("=", v) or (lo, hi) with open ends as absent values.
qtabular::Predicates _compile_pushdown(const std::vector<Condition>& conditions, const Resolver& resolve);

// Whether one stored cell satisfies one condition: a numeric literal
// compares numerically (a cell that is no number fails), a text literal
// compares as text. The cell is first unquoted as a CSV cell.
bool _exact_ok(std::string_view cell, std::string_view op, const Literal& val);

// The answer to one statement.
struct SqlResult {
  std::vector<std::string> columns;             // names, or "c<i>"
  std::vector<std::vector<std::string>> rows;   // decoded cells in select order
  std::string object;                           // the key as the statement named it
  Json stats;                                   // the scan's stats, unchanged
  int64_t row_count() const { return static_cast<int64_t>(rows.size()); }
  // {"columns", "rows", "row_count", "object", "stats"}; texts that are not
  // UTF-8 are shown as Latin-1.
  Json to_json() const;
};

// Runs one statement against `store`: SqlError for a refused statement, an
// unknown object or column, or a failing scan ("query error: <kind>:
// <message>"); QV7Error of the container layer passes unchanged. Adds to the
// counters sql, sql_rows, sql_bytes_read and sql_block_bytes on success.
SqlResult run_sql(CloudStore& store, std::string_view sql);

}  // namespace qv7::cloud
