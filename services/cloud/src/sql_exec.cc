// Pushdown compiler, exact row filter and execution of the SQL subset.
#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "qv7/cloud/sql.h"
#include "qv7/cloud/store.h"
#include "qv7/common/numparse.h"
#include "qv7/common/text.h"
#include "qv7/reader/qv7reader.h"
#include "qv7/s3_portal/select.h"

namespace qv7::cloud {

namespace {

using qtabular::PredValue;

using s3_portal::_csv_cell;

double as_double(const Literal& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return std::get<double>(v);
}

// Numeric order of two numbers: -1, 0, 1; exact for two integers.
int compare_numbers(const Literal& a, const Literal& b) {
  const int64_t* ai = std::get_if<int64_t>(&a);
  const int64_t* bi = std::get_if<int64_t>(&b);
  if (ai && bi) return *ai < *bi ? -1 : *ai > *bi;
  if (ai || bi) {
    // An integer against a double, compared exactly.
    const int64_t i = ai ? *ai : *bi;
    const double d = ai ? std::get<double>(b) : std::get<double>(a);
    int r;
    if (std::isnan(d)) return 2;  // unordered
    if (d >= 9223372036854775808.0) {
      r = -1;
    } else if (d < -9223372036854775808.0) {
      r = 1;
    } else {
      const double t = std::trunc(d);
      const auto ti = static_cast<int64_t>(t);
      if (i != ti)
        r = i < ti ? -1 : 1;
      else
        r = d > t ? -1 : d < t ? 1 : 0;
    }
    return ai ? r : -r;
  }
  const double x = std::get<double>(a), y = std::get<double>(b);
  if (x < y) return -1;
  if (x > y) return 1;
  return x == y ? 0 : 2;
}

PredValue pred_value(const Literal& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return PredValue::integer(*i);
  if (const double* d = std::get_if<double>(&v)) return PredValue::real(*d);
  return PredValue::text(std::get<std::string>(v));
}

using Bound = std::optional<Literal>;

// The lower-bound rule (`greater` true) and its mirror image.
void tighten(Bound& b, const Literal& val, bool greater) {
  if (!b) {
    b = val;
  } else if (_num(*b) && _num(val)) {
    const int c = compare_numbers(val, *b);
    if (greater ? c == 1 : c == -1) b = val;
  } else {
    b = val;
  }
}

bool literals_equal(const Literal& a, const Literal& b) {
  if (_num(a) && _num(b)) return compare_numbers(a, b) == 0;
  if (_num(a) || _num(b)) return false;
  return std::get<std::string>(a) == std::get<std::string>(b);
}

// Python's white space within one Latin-1 byte, trimmed before a cell is
// read as a number.
std::string_view trim_cell(std::string_view s) {
  while (!s.empty() && is_latin1_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_latin1_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The part of a predicate map that the container's own row test answers
// with a superset of the exact filter's rows. Integer and decimal columns
// take numeric bounds; a text column is matched only by a text equality,
// and only when the literal holds no double quote (the row test removes one
// layer of quotes but does not undo doubled ones). Every other entry is left
// out: the row test would read text bounds as numbers, numbers on a text
// column as integers or exact texts, and so drop rows that do satisfy the
// condition, or fail outright. The exact filter decides every row anyway.
qtabular::Predicates safe_pushdown(const qtabular::Predicates& where, const std::vector<uint8_t>& coltypes) {
  qtabular::Predicates out;
  for (const auto& [col, spec] : where) {
    if (col < 0 || static_cast<uint64_t>(col) >= coltypes.size()) continue;
    const uint8_t t = coltypes[static_cast<size_t>(col)];
    const bool eq = spec.size() == 2 && spec[0].kind == PredValue::kText && spec[0].s == "=";
    bool ok;
    if (t == qtabular::T_INT || t == qtabular::T_DEC) {
      ok = true;
      for (size_t i = eq ? 1 : 0; i < spec.size(); ++i) ok = ok && spec[i].kind != PredValue::kText;
    } else {
      ok = eq && spec[1].kind == PredValue::kText && spec[1].s.find('"') == std::string::npos;
    }
    if (ok) out.set(col, spec);
  }
  return out;
}

}  // namespace

bool _num(const Literal& v) { return !std::holds_alternative<std::string>(v); }

qtabular::Predicates _compile_pushdown(const std::vector<Condition>& conditions, const Resolver& resolve) {
  OrderedMap<int64_t, std::pair<Bound, Bound>> ranges;
  for (const auto& c : conditions) {
    const int64_t idx = resolve(c.column);
    std::pair<Bound, Bound> r;
    if (const auto* e = ranges.find(idx)) r = *e;
    if (c.op == "=" || c.op == ">" || c.op == ">=") tighten(r.first, c.value, true);
    if (c.op == "=" || c.op == "<" || c.op == "<=") tighten(r.second, c.value, false);
    ranges.set(idx, std::move(r));
  }
  qtabular::Predicates where;
  for (const auto& [idx, r] : ranges) {
    if (r.first && r.second && literals_equal(*r.first, *r.second)) {
      where.set(idx, {PredValue::text("="), pred_value(*r.first)});
    } else {
      where.set(idx, {r.first ? pred_value(*r.first) : PredValue::none(),
                      r.second ? pred_value(*r.second) : PredValue::none()});
    }
  }
  return where;
}

bool _exact_ok(std::string_view cell, std::string_view op, const Literal& val) {
  const std::string s = _csv_cell(cell);
  int c;
  if (_num(val)) {
    std::optional<double> a = parse_py_float(trim_cell(s));
    if (!a) return false;
    const double b = as_double(val);
    if (std::isnan(*a) || std::isnan(b)) return false;
    c = *a < b ? -1 : *a > b ? 1 : 0;
  } else {
    const int r = s.compare(std::get<std::string>(val));
    c = r < 0 ? -1 : r > 0 ? 1 : 0;
  }
  if (op == "=") return c == 0;
  if (op == ">") return c > 0;
  if (op == ">=") return c >= 0;
  if (op == "<") return c < 0;
  if (op == "<=") return c <= 0;
  return false;
}

Json SqlResult::to_json() const {
  Json out = Json::object();
  Json cols = Json::array();
  for (const auto& c : columns) cols.push_back(reader::display_text(c));
  Json rs = Json::array();
  for (const auto& row : rows) {
    Json r = Json::array();
    for (const auto& cell : row) r.push_back(reader::display_text(cell));
    rs.push_back(std::move(r));
  }
  out["columns"] = std::move(cols);
  out["rows"] = std::move(rs);
  out["row_count"] = row_count();
  out["object"] = object;
  out["stats"] = stats;
  return out;
}

SqlResult run_sql(CloudStore& store, std::string_view sql) {
  SqlQuery q = parse_sql(sql);
  auto [r, names] = store.reader_for(q.object);
  if (!r) throw SqlError("object " + repr_str(q.object) + " not found or not queryable");

  OrderedMap<std::string, int64_t> name_idx;
  if (names)
    for (size_t i = 0; i < names->size(); ++i) name_idx.set((*names)[i], static_cast<int64_t>(i));
  const auto ncols = static_cast<int64_t>(std::min<uint64_t>(r->meta().ncols, INT64_MAX));

  // A name wins over the reading of the same text as a column number; a
  // number outside the object's columns is no column at all.
  const reader::QV7Reader& reader = *r;
  Resolver resolve = [&](const std::string& col) -> int64_t {
    if (const int64_t* i = name_idx.find(col)) return *i;
    int64_t idx;
    try {
      idx = reader.resolve(reader::ColumnRef(col));
    } catch (const KeyError&) {
      throw SqlError("unknown column " + repr_str(col));
    }
    if (idx < 0 || idx >= ncols) throw SqlError("unknown column " + repr_str(col));
    return idx;
  };

  std::vector<std::tuple<int64_t, std::string, Literal>> cond_idx;
  for (const auto& c : q.conditions) cond_idx.emplace_back(resolve(c.column), c.op, c.value);
  std::optional<qtabular::Predicates> where;
  if (!q.conditions.empty()) where = safe_pushdown(_compile_pushdown(q.conditions, resolve), reader.meta().coltypes);

  std::vector<int64_t> want;
  if (q.select_list) {
    for (const auto& c : *q.select_list) want.push_back(resolve(c));
  } else {
    for (int64_t i = 0; i < ncols; ++i) want.push_back(i);
  }
  std::vector<int64_t> need = want;
  for (const auto& c : cond_idx) need.push_back(std::get<0>(c));
  std::sort(need.begin(), need.end());
  need.erase(std::unique(need.begin(), need.end()), need.end());
  std::unordered_map<int64_t, size_t> proj_pos;
  for (size_t i = 0; i < need.size(); ++i) proj_pos[need[i]] = i;

  qtabular::QueryResult scanned;
  try {
    scanned = reader.scan(where ? &*where : nullptr, need);
  } catch (const QV7Error&) {
    throw;
  } catch (const std::exception& e) {
    throw SqlError(std::string("query error: ") + error_kind(e) + ": " + e.what());
  }

  const int64_t max_rows = max_sql_rows();
  const int64_t cap = q.limit ? std::min(*q.limit, max_rows) : max_rows;
  SqlResult out;
  if (cap >= 1) {
    for (const auto& row : scanned.rows) {
      if (row.size() != need.size()) throw QV7Error("scan returned a row of the wrong width");
      bool ok = true;
      for (const auto& [i, op, v] : cond_idx)
        if (!_exact_ok(row[proj_pos[i]], op, v)) {
          ok = false;
          break;
        }
      if (!ok) continue;
      std::vector<std::string> cells;
      cells.reserve(want.size());
      for (int64_t c : want) cells.push_back(_csv_cell(row[proj_pos[c]]));
      out.rows.push_back(std::move(cells));
      if (static_cast<int64_t>(out.rows.size()) >= cap) break;
    }
  }
  for (int64_t c : want) {
    if (names && !names->empty() && static_cast<int64_t>(names->size()) > c)
      out.columns.push_back((*names)[static_cast<size_t>(c)]);
    else
      out.columns.push_back("c" + std::to_string(c));
  }
  out.object = q.object;
  out.stats = scanned.stats.to_json();
  const auto stat = [&](const char* k) -> int64_t {
    return out.stats.contains(k) && out.stats[k].is_number_integer() ? out.stats[k].get<int64_t>() : 0;
  };
  store.add_stats({{"sql", 1},
                   {"sql_rows", out.row_count()},
                   {"sql_bytes_read", stat("bytes_read")},
                   {"sql_block_bytes", stat("total_block_bytes")}});
  return out;
}

}  // namespace qv7::cloud
