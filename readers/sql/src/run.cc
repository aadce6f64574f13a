// The runner: predicate map by column type, the scan through the range
// reader, and the command line.
#include <unicode/uchar.h>

#include <cmath>
#include <cstdio>
#include <iostream>

#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"
#include "qv7/common/pyfmt.h"
#include "qv7/common/text.h"
#include "qv7/sql/sql.h"

namespace qv7::sql {

using qtabular::BigInt;
using qtabular::PredValue;

namespace {

// Optional sign and decimal digits (any script), white space around.
BigInt to_bigint(const std::string& text) {
  // Works on code points, so a digit of any script is one element. Only outer white space is
  // stripped; a space between digits stops the loop below and is refused.
  const std::u32string u = py_strip(utf8_decode_lenient(text));
  BigInt v;
  size_t p = 0;
  if (p < u.size() && (u[p] == '+' || u[p] == '-')) v.neg = u[p++] == '-';
  std::string digits;
  for (; p < u.size(); ++p) {
    // The category test comes first because a decimal digit has a value from 0 to 9, which '0' + d
    // turns into an ASCII digit.
    const int d = u_charType(UChar32(u[p])) == U_DECIMAL_DIGIT_NUMBER ? u_charDigitValue(UChar32(u[p])) : -1;
    if (d < 0) break;
    digits += char('0' + d);
  }
  if (digits.empty() || p != u.size())
    throw ValueError("invalid literal for int() with base 10: " + repr_str(text));
  // Gives each value a single form: "-007" becomes a negative "7" and "-0" a plain "0". add_one
  // and sub_one depend on this when they compare the magnitude with "0".
  const size_t nz = digits.find_first_not_of('0');
  v.mag = nz == std::string::npos ? "0" : digits.substr(nz);
  if (v.mag == "0") v.neg = false;
  return v;
}

double to_double(const std::string& text) {
  auto v = parse_py_float(text);
  if (!v) throw ValueError("could not convert string to float: " + repr_str(text));
  return *v;
}

// |m| + 1 and |m| - 1 on decimal digit strings (m >= 1 for the latter).
std::string mag_inc(std::string m) {
  // Carries from the right: "199" turns both nines into zeros, raises the 1 and returns "200". If
  // every digit was a nine, the loop runs out and a leading 1 is added, so "99" becomes "100".
  for (size_t i = m.size(); i-- > 0;) {
    if (m[i] != '9') {
      ++m[i];
      return m;
    }
    m[i] = '0';
  }
  return "1" + m;
}
std::string mag_dec(std::string m) {
  // Borrows from the right: "100" becomes "099", and the leading zero is cut below to give "99".
  // On "0" the borrow would find no digit to lower, hence the need for m >= 1.
  for (size_t i = m.size(); i-- > 0;) {
    if (m[i] != '0') {
      --m[i];
      break;
    }
    m[i] = '9';
  }
  const size_t nz = m.find_first_not_of('0');
  return nz == std::string::npos ? "0" : m.substr(nz);
}

// Adding one to a negative number shrinks its magnitude: -10 becomes -9. At -1 the magnitude
// reaches "0" and the sign is cleared, so no negative zero arises.
BigInt add_one(BigInt v) {
  if (!v.neg) {
    v.mag = mag_inc(v.mag);
  } else {
    v.mag = mag_dec(v.mag);
    if (v.mag == "0") v.neg = false;
  }
  return v;
}
// The mirror of add_one: -9 becomes -10, and 0 crosses over to -1. Zero is caught in the first
// branch, so mag_dec sees magnitudes of at least 1.
BigInt sub_one(BigInt v) {
  if (v.neg || v.mag == "0") {
    v.mag = v.mag == "0" ? "1" : mag_inc(v.mag);
    v.neg = true;
  } else {
    v.mag = mag_dec(v.mag);
  }
  return v;
}

// The open end for a missing integer bound: minus or plus kBig.
BigInt big(bool neg) {
  BigInt v;
  v.neg = neg;
  v.mag = kBig;
  return v;
}

}  // namespace

reader::RefPredicates _build_where(const reader::RangeReader& reader, const ConditionMap& conds) {
  reader::RefPredicates out;
  for (const auto& [col, rec] : conds) {
    const uint8_t t = reader.coltype(reader::ColumnRef(col));
    // An equality is handed over as the literal's text whatever the column type, so no number is
    // parsed here.
    if (rec.eq) {
      out.emplace_back(reader::ColumnRef(col), qtabular::PredSpec{PredValue::text("="), PredValue::text(rec.eq->text)});
      continue;
    }
    PredValue lo, hi;
    if (t == qtabular::T_DEC) {
      // The reader's decimal bounds are inclusive; a strict bound moves to
      // the next double, so "x > 5" never matches a cell equal to 5.
      double l = rec.lo ? to_double(rec.lo->text) : -kDecOpen;
      double h = rec.hi ? to_double(rec.hi->text) : kDecOpen;
      // Only a bound that was written is moved; an open end stays as it is. For "x < 5" the line
      // below makes h the largest double under 5.
      if (rec.lo && rec.lo_excl.value_or(false)) l = std::nextafter(l, HUGE_VAL);
      if (rec.hi && rec.hi_excl.value_or(false)) h = std::nextafter(h, -HUGE_VAL);
      lo = PredValue::real(l);
      hi = PredValue::real(h);
    } else {
      // Every column type other than T_DEC comes this way, so a range bound has to be a whole
      // number: "x > 1.5" on such a column raises ValueError from to_bigint.
      BigInt l = rec.lo ? to_bigint(rec.lo->text) : big(true);
      BigInt h = rec.hi ? to_bigint(rec.hi->text) : big(false);
      // Whole numbers make a strict bound exact as an inclusive one: "x > 5" starts at 6 and "x <
      // 5" ends at 4.
      if (rec.lo && rec.lo_excl.value_or(false)) l = add_one(l);
      if (rec.hi && rec.hi_excl.value_or(false)) h = sub_one(h);
      lo = PredValue::integer(l);
      hi = PredValue::integer(h);
    }
    out.emplace_back(reader::ColumnRef(col), qtabular::PredSpec{lo, hi});
  }
  return out;
}

SqlResult run_sql(const std::string& qv7_path, const std::string& query) {
  SqlResult out;
  // With the container opened before the statement is compiled, a failure to open it is reported
  // ahead of any syntax error.
  out.reader = std::make_unique<reader::RangeReader>(qv7_path);
  const Compiled c = compile_sql(query);
  const reader::RefPredicates where = _build_where(*out.reader, c.where);
  // Stays nullopt for "*"; an explicit list is copied in the order written, repeats included.
  std::optional<std::vector<reader::ColumnRef>> select;
  if (c.select) {
    select.emplace();
    for (const auto& s : *c.select) select->emplace_back(s);
  }
  reader::RangeReader::ScanResult r = out.reader->scan(&where, select);
  out.rows = std::move(r.rows);
  out.stats = r.stats;
  return out;
}

const std::string& usage() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::string text =
      "\n"
      "qv7_sql: a small SQL-like front end over queryable .qv7 containers.\n"
      "\n"
      "It compiles a constrained SELECT ... WHERE into predicate and projection\n"
      "pushdown on the range reader, so a query fetches only the blocks it touches\n"
      "(and, on an object store, only those byte ranges).\n"
      "\n"
      "Grammar (keywords in any case; conditions joined by AND):\n"
      "  SELECT * | col[, col ...] [WHERE cond [AND cond ...]]\n"
      "  cond: col BETWEEN v AND v\n"
      "      | col >= v | col <= v | col > v | col < v   (numeric v)\n"
      "      | col = v                                   (numeric or 'quoted text' v)\n"
      "A column is a field or column name, or an index (0, 1, ... or c0, c1, ...).\n"
      "Strict > and < are exact on integer columns and inclusive-approximate on\n"
      "decimal columns.\n"
      "\n"
      "Example:\n"
      "  qv7 sql trades.qv7 \"SELECT aggId, price WHERE ts BETWEEN 1704067200000 AND "
      "1704067201000 AND price >= 42000\"";
  return text;
}

int main(const std::vector<std::string>& argv) {
  if (argv.size() < 3) {
    print_stdout(usage() + "\n");
    return 2;
  }
  SqlResult r = run_sql(argv[1], argv[2]);
  constexpr size_t kShown = 50;
  std::string buf;
  // Cells are joined by plain commas with no quoting, so a comma inside a cell looks like a
  // separator.
  for (size_t i = 0; i < r.rows.size() && i < kShown; ++i) {
    const auto& row = r.rows[i];
    for (size_t c = 0; c < row.size(); ++c) {
      if (c) buf += ',';
      buf += row[c];
    }
    buf += '\n';
  }
  if (r.rows.size() > kShown)
    buf += "... (" + grouped(int64_t(r.rows.size())) + " rows total; showing " + std::to_string(kShown) + ")\n";
  print_stdout(buf);
  const auto& st = r.stats;
  // The floor of 1 avoids a division by zero when no bytes were read. A file of 1000 bytes with
  // 100 read gives 10.
  const double ratio = double(st.file_size) / double(std::max<int64_t>(st.file_bytes_read, 1));
  const std::string line = "# matched " + grouped(int64_t(st.matched)) + " | groups " +
                           std::to_string(st.groups_scanned) + "/" + std::to_string(st.total_groups) + " | read " +
                           grouped(st.file_bytes_read) + "/" + grouped(int64_t(st.file_size)) + " B (" +
                           fixed(std::nearbyint(ratio), 0) + "x less I/O)\n";
  // Flushes standard output first, so that the summary follows the rows when both streams go to
  // the same place.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 0;
}

int cli() {
  std::vector<std::string> argv;
  // Linux exposes the arguments here as one block, with a NUL byte after each.
  std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (!f) throw IOError("cannot read the process's arguments");
  std::string all;
  char buf[4096];
  while (size_t got = std::fread(buf, 1, sizeof buf, f)) all.append(buf, got);
  std::fclose(f);
  // Cuts at each NUL and keeps empty arguments: "a", NUL, NUL, "b", NUL gives "a", "" and "b". A
  // last piece without its NUL is still taken.
  for (size_t p = 0; p < all.size();) {
    const size_t e = all.find('\0', p);
    argv.push_back(all.substr(p, e == std::string::npos ? std::string::npos : e - p));
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return main(argv);
}

ExtractInput run_for_extract(const std::string& qv7_path, const std::string& query) {
  SqlResult r = run_sql(qv7_path, query);
  ExtractInput out;
  out.rows = std::move(r.rows);
  // The reader travels inside the result and is still open, so the names can be asked for after
  // the scan.
  out.column_names = r.reader->column_names().value_or(std::vector<std::string>{});
  // The header of an extraction follows the compiled select list, so it
  // names exactly the columns that were selected.
  out.select = compile_sql(query).select;
  return out;
}

}  // namespace qv7::sql

extern "C" int qv7_sql_main(int argc, const char* const* argv) {
  // Stands in for the program name, so that the caller's first argument lands at index 1, where
  // main expects the container.
  std::vector<std::string> words{"qv7_sql"};
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
  return qv7::sql::main(words);
}

// The assignment happens after the whole run has succeeded; if an exception is thrown before that,
// *out keeps its former content.
extern "C" void qv7_sql_extract(const char* path, const char* query, qv7::sql::ExtractInput* out) {
  *out = qv7::sql::run_for_extract(path, query);
}
