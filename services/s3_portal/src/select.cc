/*
 * Runs a JSON select request against one QV-7 reader and returns an HTTP status with a JSON
 * answer. run_select turns "where" into predicates by column index and "select" into a projection,
 * scans, then cuts the rows to the limit and converts the cells to JSON text. Column references go
 * through resolve, which tries the caller's names before the reader's own. Mistakes in the request
 * and failures of the scan come back as a 400 answer with an "error" member.
 */
#include "qv7/s3_portal/select.h"

#include <cmath>
#include <limits>

#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"
#include "qv7/common/text.h"
#include "qv7/reader/qv7reader.h"
#include "numbers.h"

namespace qv7::s3_portal {
namespace {

using reader::ColumnRef;
using reader::QV7Reader;

std::pair<int, Json> error_answer(int status, const std::string& text) {
  Json o = Json::object();
  o["error"] = text;
  return {status, std::move(o)};
}

// Thrown for a request member of the wrong shape; answered 400.
struct BadRequest {
  std::string text;
};

// A JSON value that Python would count as false.
bool falsy(const Json& v) {
  // Decides whether "where" is absent in effect: null, false, 0, "", [] and {} all mean no filter,
  // whereas other non-objects are refused by run_select.
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::object:
    case Json::value_t::array:
    // In this JSON library empty() is false for every string, even "", so strings need the second
    // test.
    case Json::value_t::string: return v.empty() || (v.is_string() && v.get_ref<const std::string&>().empty());
    case Json::value_t::number_integer: return v.get<int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0;
    default: return false;
  }
}

// The text form of a reference that is neither a text nor an integer.
std::string text_form(const Json& v) {
  if (v.is_number_float()) return py_float_repr(v.get<double>());
  if (v.is_null()) return "None";
  return py_repr(v);
}

// Integers are taken as column indexes without a range check, and true and false as 1 and 0. Other
// references become text; with duplicate names the first one wins. Keys of "where" always arrive
// as text, so "3" is looked up as a name and not used directly as an index.
int64_t resolve(const QV7Reader& r, const std::optional<std::vector<std::string>>& names, const Json& ref) {
  if (ref.is_boolean()) return ref.get<bool>() ? 1 : 0;
  if (ref.is_number_integer()) return ref.get<int64_t>();
  if (ref.is_number_unsigned()) {
    uint64_t u = ref.get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
  }
  const std::string text = ref.is_string() ? ref.get<std::string>() : text_form(ref);
  if (names && !names->empty())
    for (size_t i = 0; i < names->size(); ++i)
      if ((*names)[i] == text) return int64_t(i);
  return r.resolve(ColumnRef(text));
}

qtabular::PredValue pred_value(const Json& v) {
  using qtabular::PredValue;
  switch (v.type()) {
    case Json::value_t::null: return PredValue::none();
    case Json::value_t::boolean: return PredValue::integer(int64_t(v.get<bool>() ? 1 : 0));
    case Json::value_t::number_integer: return PredValue::integer(v.get<int64_t>());
    case Json::value_t::number_unsigned: {
      // Passing the number on as decimal digits keeps values above the signed 64-bit maximum
      // exact, such as 18446744073709551615.
      qtabular::BigInt b;
      b.mag = std::to_string(v.get<uint64_t>());
      return PredValue::integer(b);
    }
    case Json::value_t::number_float: return PredValue::real(v.get<double>());
    case Json::value_t::string: return PredValue::text(v.get<std::string>());
    // Arrays and objects end here; run_select catches the error and answers 400.
    default: throw TypeError("unsupported predicate value " + py_repr(v));
  }
}

// The column's answer name: the names entry (counted from the end for a
// negative index) when the index lies inside the list, else "c<index>".
std::string column_label(const std::optional<std::vector<std::string>>& names, int64_t idx) {
  // With three names, index -1 gives names[3 - 1], the last one; 5 gives "c5" and -4 gives "c-4".
  if (names) {
    const int64_t n = int64_t(names->size());
    if (idx >= 0 && idx < n) return (*names)[size_t(idx)];
    if (idx < 0 && idx >= -n) return (*names)[size_t(n + idx)];
  }
  return "c" + std::to_string(idx);
}

// Compares before converting, so the cast only sees values from 0 to MAX_SELECT_ROWS and cannot
// overflow, even for a float like 1e300.
int64_t clamp_rows(long double v) {
  if (v < 0) return 0;
  if (v > MAX_SELECT_ROWS) return MAX_SELECT_ROWS;
  return int64_t(v);
}

}  // namespace

std::string _csv_cell(std::string_view v) {
  // The size test keeps a cell made of a single quote from counting as both opening and closing
  // quote. Cells that are not wrapped in quotes are returned unchanged.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string_view inner = v.substr(1, v.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    // Skips the second quote of a doubled pair: the cell "a""b" comes out as a"b. A single quote
    // inside stays as it is.
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return out;
}

std::optional<int64_t> select_limit(const Json& v) {
  // true gives 1, 2.9 gives 2 and "-5" gives 0. null, arrays and objects give no value, so an
  // explicit null limit is refused while a missing one gets the default.
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return clamp_rows(v.get<int64_t>());
    case Json::value_t::number_unsigned: return clamp_rows(v.get<uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // NaN and infinity have no integer value and must be turned away before the conversion in
      // clamp_rows.
      if (!std::isfinite(d)) return std::nullopt;
      return clamp_rows(std::trunc(d));
    }
    case Json::value_t::string: {
      auto n = parse_int_saturating(v.get_ref<const std::string&>());
      if (!n) return std::nullopt;
      return clamp_rows(n->value);
    }
    default: return std::nullopt;
  }
}

std::pair<int, Json> run_select(const QV7Reader* r, const std::optional<std::vector<std::string>>& names,
                                const Json& req) {
  if (!r) return error_answer(409, "object is not backed by a queryable QV-7 file");
  // A named object, because rq is a reference and needs something that lives as long as the
  // function.
  const Json empty = Json::object();
  const Json& rq = req.is_object() ? req : empty;

  qtabular::Predicates where;
  std::optional<std::vector<int64_t>> projection;
  try {
    auto w = rq.find("where");
    if (w != rq.end() && !falsy(*w)) {
      if (!w->is_object()) return error_answer(400, "where must be an object of column: predicate");
      for (auto it = w->begin(); it != w->end(); ++it) {
        const Json& pred = it.value();
        // Both forms are arrays of two, and the "=" travels as an ordinary text value; telling a
        // range from an equality is left to the scan.
        if (!pred.is_array() || pred.size() != 2)
          return error_answer(400, "bad predicate for " + repr_str(it.key()) + ": [lo,hi] or ['=',v]");
        int64_t idx = resolve(*r, names, Json(it.key()));
        qtabular::PredSpec spec;
        try {
          spec = {pred_value(pred[0]), pred_value(pred[1])};
        } catch (const TypeError& e) {
          return error_answer(400, std::string("query error: TypeError: ") + e.what());
        }
        // A later predicate of the same column replaces the earlier one in place.
        where[idx] = std::move(spec);
      }
    }
    auto s = rq.find("select");
    // Null means all columns, like a missing member. An empty list is different: it sets a
    // projection with no columns.
    if (s != rq.end() && !s->is_null()) {
      if (!s->is_array()) return error_answer(400, "select must be a list of columns");
      projection.emplace();
      for (const Json& ref : *s) projection->push_back(resolve(*r, names, ref));
    }
  } catch (const KeyError& e) {
    // The error's text form is already the quoted message.
    return error_answer(400, e.what());
  }

  // Settled before the scan, so a bad limit is answered without reading any data.
  int64_t limit = DEFAULT_SELECT_LIMIT;
  if (auto l = rq.find("limit"); l != rq.end()) {
    auto v = select_limit(*l);
    if (!v) return error_answer(400, "limit must be an integer");
    limit = *v;
  }

  qtabular::QueryResult res;
  try {
    res = r->scan(where.empty() ? nullptr : &where, projection);
  } catch (const std::exception& e) {
    return error_answer(400, std::string("query error: ") + error_kind(e) + ": " + e.what());
  }

  // Rebuilds the column order of the result for the headings: the projection as requested, repeats
  // included, or every column from 0 up.
  std::vector<int64_t> cols;
  if (projection)
    cols = *projection;
  else
    for (uint64_t i = 0; i < r->meta().ncols; ++i) cols.push_back(int64_t(i));
  Json columns = Json::array();
  for (int64_t c : cols) columns.push_back(utf8_replace(column_label(names, c)));
  // The limit cuts the finished result, not the scan, so the stats cover all the work done. With
  // 25 rows and a limit of 10, row_count is 10 and truncated is true; a limit of 0 returns no rows
  // but still reports whether there were some.
  const size_t n = std::min<size_t>(res.rows.size(), size_t(limit));
  Json rows = Json::array();
  for (size_t i = 0; i < n; ++i) {
    Json row = Json::array();
    // Quotes are removed first, then utf8_replace runs on the final text, since the JSON library
    // refuses to write invalid UTF-8 by default.
    for (const std::string& cell : res.rows[i]) row.push_back(utf8_replace(_csv_cell(cell)));
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["columns"] = std::move(columns);
  out["rows"] = std::move(rows);
  out["row_count"] = n;
  out["truncated"] = res.rows.size() > size_t(limit);
  out["stats"] = res.stats.to_json();
  return {200, std::move(out)};
}

}  // namespace qv7::s3_portal
