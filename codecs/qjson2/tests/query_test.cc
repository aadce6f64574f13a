/*
 * Checks queries on single templates against a slow filter that works from the input text. The
 * text is encoded, the line map picks out a template's lines, and those lines are split, tested
 * and projected here, then compared with the rows the codec returns from its streams. The filter
 * takes column types from the encoded meta, so it depends on the codec for those and for the line
 * map, but judges the cells itself. Further tests fix the template order, the number of groups
 * skipped and the kinds of error raised.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "test_util.h"

using namespace qv7::qjson2;
using namespace qjson2_test;
using qv7::EncodeResult;
using qv7::StreamMap;
using qv7::qjson::QueryableJSON;
using qv7::qtabular::PredSpec;
using qv7::qtabular::PredValue;
namespace qt = qv7::qtabular;

namespace {

PredValue I(int64_t v) { return PredValue::integer(v); }
PredValue F(double v) { return PredValue::real(v); }
PredValue S(std::string v) { return PredValue::text(std::move(v)); }
// As either item of a range, an absent value leaves that side open.
PredValue N() { return PredValue::none(); }

using Rows = std::vector<std::vector<std::string>>;

// An empty string in the list becomes an empty line of its own, which the test with a value-less
// template relies on.
std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

std::string unquote(const std::string& v) {
  // The length test keeps a cell that is a single quote character from counting as both its
  // opening and closing quote.
  return v.size() >= 2 && v.front() == '"' && v.back() == '"' ? v.substr(1, v.size() - 2) : v;
}

// Readings written from the rules, for cells whose form leaves no doubt.
std::optional<long double> as_int(const std::string& v) {
  // At most 18 characters keeps the value below 10^18, so a caller can cast the result to int64_t
  // without overflow.
  if (v.empty() || v.size() > 18) return std::nullopt;
  size_t p = v[0] == '-' ? 1 : 0;
  // Refuses a lone "-" and leading zeros: "007" has no reading here, while "0" does.
  if (p == v.size() || (v[p] == '0' && v.size() > p + 1)) return std::nullopt;
  for (size_t i = p; i < v.size(); ++i)
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
  return std::strtold(v.c_str(), nullptr);
}
std::optional<double> as_dec(const std::string& v) {
  const std::string u = unquote(v);
  if (u.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(u.c_str(), &end);
  // strtod also takes hexadecimal, "nan" and "inf" spellings; the character search turns these
  // away, and *end refuses trailing text such as "1.5a".
  if (*end || !std::isfinite(d) || u.find_first_of("xXnNiI") != std::string::npos) return std::nullopt;
  return d;
}

// Meant for integer and real values: an absent or text value would give its default f, which is 0,
// so passes checks range items for kNone first.
long double bound(const PredValue& p) { return p.kind == PredValue::kInt ? p.i.clamp64() : p.f; }

// One row against one column's predicate, by the column's type: integer
// ranges take integer cells and round fractional bounds inward, decimal
// ranges the number reading, text equality the cell with or without one
// pair of quotes.
bool passes(uint8_t type, const PredSpec& spec, const std::string& cell) {
  const bool eq = spec[0].kind == PredValue::kText && spec[0].s == "=";
  // Either spelling of the wanted text finds a quoted cell: the cell "n1" with its quotes matches
  // both n1 and the quoted form.
  if (eq && type == qt::T_TEXT) return cell == spec[1].s || unquote(cell) == spec[1].s;
  long double lo = -INFINITY, hi = INFINITY;
  if (eq) {
    // Equality becomes a range of one point, so the numeric code below serves both forms.
    lo = hi = bound(spec[1]);
  } else {
    if (spec[0].kind != PredValue::kNone) lo = bound(spec[0]);
    if (spec[1].kind != PredValue::kNone) hi = bound(spec[1]);
  }
  if (type == qt::T_INT) {
    auto x = as_int(cell);
    // With bounds rounded inward, a lower bound of 2.5 admits 3 and up, and an upper bound of -2.5
    // admits -3 and down. Equality with 3.7 asks for x >= 4 and x <= 3, so no integer passes.
    return x && *x >= std::ceil(lo) && *x <= std::floor(hi);
  }
  auto x = as_dec(cell);
  return x && *x >= lo && *x <= hi;
}

// The brute-force answer: template i's lines (by the line map), their
// values, every predicate tested, the projection taken.
Rows brute(const std::string& text, const EncodeResult& r, size_t i, const Predicates& preds,
           const std::vector<int64_t>& proj) {
  const std::vector<uint8_t> types = QueryableJSON::_parse_meta(r.streams.at("t" + std::to_string(i) + ":meta")).coltypes;
  Rows out;
  for (const std::string& line : template_lines(text, r.streams, i)) {
    std::vector<std::string> cells;
    for (auto v : qv7::qjson::split_line(line).values) cells.emplace_back(v);
    bool ok = true;
    // Predicates are joined by "and". Column numbers index the cells unchecked, so callers must
    // keep them within the template's columns.
    for (const auto& [c, spec] : preds) ok = ok && passes(types[static_cast<size_t>(c)], spec, cells[static_cast<size_t>(c)]);
    if (!ok) continue;
    std::vector<std::string> row;
    // Cells follow the order of proj, not column order, and a column named twice appears twice.
    for (int64_t c : proj) row.push_back(cells[static_cast<size_t>(c)]);
    out.push_back(row);
  }
  return out;
}

void expect_consistent(const QueryResult& q) {
  EXPECT_EQ(q.stats.matched, q.rows.size());
  // Every row group is either scanned or skipped, so the two counts must add up to the total.
  EXPECT_EQ(q.stats.groups_scanned + q.stats.groups_skipped, q.stats.total_groups);
  EXPECT_LE(q.stats.bytes_read, q.stats.total_block_bytes);
}

}  // namespace

TEST(Query, PerTemplateQueriesMatchABruteForceFilter) {
  // Three templates of an integer, a decimal and a text column each, plus
  // lines of no kept template; row groups of 8.
  std::vector<std::string> l;
  // Gives templates of 60, 45 and 30 rows; the seed t shifts the values further between them.
  for (int t = 0; t < 3; ++t)
    for (const std::string& row : template_rows(t, 60 - t * 15, t)) l.push_back(row);
  l.push_back("{\"id0\": 5, \"x\": 1.05, \"s\": \"n1\", \"extra\": 1}");
  const std::string text = join(l);
  const EncodeResult r = encode_text(text, 8);
  ASSERT_EQ(r.stats["templates"].get<int>(), 3);
  MultiTemplateJSON codec;
  struct Case {
    const char* what;
    Predicates preds;
    std::vector<int64_t> proj;
  };
  auto P = [](std::initializer_list<std::pair<int64_t, PredSpec>> items) {
    Predicates p;
    for (const auto& [c, s] : items) p.set(c, s);
    return p;
  };
  // For the integer equality, row 7 of the first template has v = 7 * 37 % 101 = 57, hence id 7
  // and text "n1", returned in the order {2, 0}. The 45-row template holds no id 7, so there both
  // sides must be empty.
  const std::vector<Case> cases = {
      {"integer range", P({{0, {I(-10), I(10)}}}), {0, 1, 2}},
      {"fractional lower bound rounds up", P({{0, {F(2.5), N()}}}), {0}},
      {"fractional upper bound rounds down", P({{0, {N(), F(-2.5)}}}), {0}},
      {"fractional equality on integers", P({{0, {S("="), F(3.7)}}}), {0}},
      {"integer equality", P({{0, {S("="), I(7)}}}), {2, 0}},
      {"decimal range", P({{1, {F(3.0), F(7.5)}}}), {1}},
      {"text equality, quotes optional", P({{2, {S("="), S("n3")}}}), {0, 2}},
      {"two columns", P({{0, {I(0), N()}}, {2, {S("="), S("\"n1\"")}}}), {2, 1, 0}},
      {"no predicate", P({}), {1}},
  };
  for (size_t i = 0; i < 3; ++i)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in template " + std::to_string(i));
      const QueryResult q = codec.query(r.streams, static_cast<int64_t>(i), &c.preds, c.proj);
      EXPECT_EQ(q.rows, brute(text, r, i, c.preds, c.proj));
      expect_consistent(q);
      // The total counts this template's block stream alone, even when the query matches nothing.
      EXPECT_EQ(q.stats.total_block_bytes, r.streams.at("t" + std::to_string(i) + ":blocks").size());
    }
}

TEST(Query, SampleFileTemplatesMatchABruteForceFilter) {
  for (const char* name : {"gharchive-60.ndjson", "zeek-smtp-tail-200.ndjson"}) {
    SCOPED_TRACE(name);
    const std::string text = data_file(name);
    const EncodeResult r = encode_text(text, 8);
    MultiTemplateJSON codec;
    const std::vector<TemplateSummary> ts = codec.templates(r.streams);
    ASSERT_GE(ts.size(), 1u);
    size_t tried = 0;
    for (const TemplateSummary& t : ts) {
      const size_t i = static_cast<size_t>(t.template_index);
      const std::vector<std::string> lines = template_lines(text, r.streams, i);
      const std::vector<uint8_t> types = QueryableJSON::_parse_meta(r.streams.at("t" + std::to_string(i) + ":meta")).coltypes;
      ASSERT_EQ(types.size(), t.field_names.size());
      // Every column whose cells read unambiguously: a bound taken from the
      // middle line.
      for (size_t c = 0; c < types.size(); ++c) {
        std::vector<std::string> cells;
        for (const std::string& line : lines) cells.emplace_back(qv7::qjson::split_line(line).values[c]);
        // Taking the bound from a cell that exists means at least one row must match, which the
        // row count check below relies on.
        const std::string& mid = cells[cells.size() / 2];
        Predicates p;
        if (types[c] == qt::T_INT) {
          bool all = true;
          for (const auto& v : cells) all = all && as_int(v).has_value();
          // A column with a cell that as_int cannot read is left out, since the codec may accept a
          // form that the filter here refuses.
          if (!all) continue;
          p.set(static_cast<int64_t>(c), {I(static_cast<int64_t>(*as_int(mid))), N()});
        } else if (types[c] == qt::T_DEC) {
          bool all = true;
          for (const auto& v : cells) all = all && as_dec(v).has_value();
          if (!all) continue;
          p.set(static_cast<int64_t>(c), {N(), F(*as_dec(mid))});
        } else {
          p.set(static_cast<int64_t>(c), {S("="), S(unquote(mid))});
        }
        // For c = 0 this asks for the same column twice, which must also work.
        const std::vector<int64_t> proj = {static_cast<int64_t>(c), 0};
        const QueryResult q = codec.query(r.streams, t.template_index, &p, proj);
        EXPECT_EQ(q.rows, brute(text, r, i, p, proj)) << "template " << i << " column " << t.field_names[c];
        EXPECT_GE(q.rows.size(), 1u);
        expect_consistent(q);
        ++tried;
      }
    }
    // Guards against a pass in which nearly every column was skipped.
    EXPECT_GE(tried, 10u);
  }
}

TEST(Query, TemplatesListEveryKeptTemplateInIndexOrder) {
  // A template of 10 empty lines ranks before one of 9 lines with values.
  std::vector<std::string> l(10, "");
  for (const std::string& row : template_rows(4, 9)) l.push_back(row);
  for (const std::string& row : template_rows(5, 12)) l.push_back(row);
  const std::string text = join(l);
  const EncodeResult r = encode_text(text);
  MultiTemplateJSON codec;
  const std::vector<TemplateSummary> ts = codec.templates(r.streams);
  const std::vector<TemplateSummary> want = {
      {0, {"id5", "x", "s"}, 12}, {1, {}, 0}, {2, {"id4", "x", "s"}, 9}};
  EXPECT_EQ(ts, want);
  // No predicate, no projection: every row of the template, all cells.
  const QueryResult q = codec.query(r.streams, 2);
  EXPECT_EQ(q.rows, brute(text, r, 2, {}, {0, 1, 2}));
  EXPECT_EQ(q.stats.matched, 9u);
  EXPECT_EQ(q.stats.groups_skipped, 0u);
  // The value-less template has nothing to return.
  const QueryResult e = codec.query(r.streams, 1);
  EXPECT_TRUE(e.rows.empty());
  EXPECT_EQ(e.stats.blocks_read, 0u);
}

TEST(Query, ZoneMapsSkipGroupsAndTemplatesStayApart) {
  // Twelve templates; template 1's ids rise, so a range prunes its groups.
  std::vector<std::string> l;
  for (int i = 0; i < 64; ++i) l.push_back("{\"seq\": " + std::to_string(i) + ", \"v\": \"a" + std::to_string(i) + "\"}");
  std::vector<std::string> rest;
  // The counts are 80, then 39 down to 30, so the 64 rising lines rank second even though they
  // come last in the text.
  for (int t = 0; t < 11; ++t)
    for (const std::string& row : template_rows(t + 10, t == 0 ? 80 : 40 - t)) rest.push_back(row);
  rest.insert(rest.end(), l.begin(), l.end());
  const std::string text = join(rest);
  const EncodeResult r = encode_text(text, 8);
  ASSERT_EQ(r.stats["templates"].get<int>(), 12);
  MultiTemplateJSON codec;
  // Template 1 is the rising one (64 lines, after template 0 of 80).
  ASSERT_EQ(codec.templates(r.streams)[1].field_names, (std::vector<std::string>{"seq", "v"}));
  Predicates p;
  // Groups of 8 hold ids 0-7, 8-15, 16-23 and so on, so this range covers exactly the third of 8
  // groups. Two blocks are read from it: column 0 for the predicate and column 1 for the
  // projection.
  p.set(0, {I(16), I(23)});
  const QueryResult q = codec.query(r.streams, 1, &p, std::vector<int64_t>{1});
  EXPECT_EQ(q.rows, brute(text, r, 1, p, {1}));
  EXPECT_EQ(q.stats.total_groups, 8u);
  EXPECT_EQ(q.stats.groups_scanned, 1u);
  EXPECT_EQ(q.stats.groups_skipped, 7u);
  EXPECT_EQ(q.stats.blocks_read, 2u);
  EXPECT_EQ(q.stats.total_block_bytes, r.streams.at("t1:blocks").size());
  // Template 1's streams alone: not those of templates 10 and 11.
  EXPECT_EQ(MultiTemplateJSON::_sub_streams(r.streams, 1).size(), 7u);
  // "t1" is also the start of "t10" and "t11", so stream names have to be told apart by the colon
  // as well.
  EXPECT_EQ(codec.query(r.streams, 10).stats.total_block_bytes, r.streams.at("t10:blocks").size());
}

TEST(Query, ErrorsAreClean) {
  const EncodeResult none = encode_text("a\nb\n");
  const EncodeResult two = encode_text(join(template_rows(0, 9)) + join(template_rows(1, 8)));
  MultiTemplateJSON codec;
  // Having no templates is a valid state that gives an empty list; asking for one of them by index
  // is what fails.
  EXPECT_TRUE(codec.templates(none.streams).empty());
  auto kind_of = [&](const StreamMap& s, int64_t t, const Predicates* p,
                     std::optional<std::vector<int64_t>> proj = std::nullopt) -> std::string {
    try {
      codec.query(s, t, p, proj);
    } catch (const qv7::Error& e) {
      return std::string(e.kind()) + " " + e.what();
    }
    // Returned when nothing was thrown, so a missing error shows up as a mismatch in the
    // comparison.
    return "no error";
  };
  EXPECT_EQ(kind_of(none.streams, 0, nullptr), "KeyError 'meta'");
  // This container does have a top-level "meta", as the last check shows, so the missing key is
  // the template's own.
  EXPECT_EQ(kind_of(two.streams, 2, nullptr), "KeyError 'meta'");
  // A negative index does not count from the end.
  EXPECT_EQ(kind_of(two.streams, -1, nullptr), "KeyError 'meta'");
  Predicates past;
  // The templates have columns 0 to 2, so 3 is the first index out of range, for predicates and
  // projections alike.
  past.set(3, {I(0), I(1)});
  // rfind with position 0 tests for a prefix, so the error kind is fixed while its message may
  // change.
  EXPECT_EQ(kind_of(two.streams, 0, &past).rfind("IndexError", 0), 0u);
  EXPECT_EQ(kind_of(two.streams, 0, nullptr, std::vector<int64_t>{3}).rfind("IndexError", 0), 0u);
  Predicates bad;
  // The first item is not "=", so the pair is taken as a range, and "x" cannot be turned into an
  // integer bound.
  bad.set(0, {S("x"), S("y")});
  EXPECT_EQ(kind_of(two.streams, 0, &bad).rfind("ValueError", 0), 0u);
  StreamMap damaged = two.streams;
  // The length stays the same, so the index still fits the stream; the first byte of a block now
  // reads as tag 7, which is neither xz nor zstd.
  damaged.set("t0:blocks", std::string(two.streams.at("t0:blocks").size(), '\x07'));
  EXPECT_EQ(kind_of(damaged, 0, nullptr).rfind("ValueError", 0), 0u);
  StreamMap no_meta = two.streams;
  // The stream is present but empty, so this is a parse failure, unlike the missing key below.
  no_meta.set("t1:meta", "");
  EXPECT_THROW(codec.templates(no_meta), qv7::ValueError);
  StreamMap no_top;
  for (const auto& [n, b] : two.streams)
    if (n != "meta") no_top.set(n, b);
  EXPECT_THROW(codec.templates(no_top), qv7::KeyError);
}
