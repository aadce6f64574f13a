/*
 * Checks queries over encoded JSON lines against independent answers: a brute-force filter over
 * the original text, hand-written expectations, and jq on a fixture. Most tests encode text with a
 * chosen row group size, hand the resulting streams to the codec's query with predicates and a
 * projection, and compare raw cells. The same query is repeated with pruning off and with blocks
 * fetched through a callback, which must not change the rows. The remaining tests fix the counters
 * and the errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "qv7/qjson/queryable_json.h"
#include "test_util.h"

using namespace qv7::qjson;
using qjson_test::Scratch;
using qv7::EncodeResult;
using qv7::StreamMap;
using qv7::qtabular::PredSpec;
using qv7::qtabular::PredValue;
namespace qt = qv7::qtabular;

namespace {

PredValue I(int64_t v) { return PredValue::integer(v); }
PredValue F(double v) { return PredValue::real(v); }
PredValue S(std::string v) { return PredValue::text(std::move(v)); }
PredValue N() { return PredValue::none(); }

// rg counts structured lines, not input lines: the 400 records of sample at rg 16 make 25 groups,
// although other lines stand between them.
EncodeResult enc(const std::string& text, int64_t rg) {
  Scratch dir;
  QueryableJSON codec(rg);
  return codec.encode(dir.put("in.ndjson", text));
}

// The structured lines' cells, straight from the line model.
std::vector<std::vector<std::string>> cells_of(const std::string& text, const EncodeResult& r) {
  std::vector<std::vector<std::string>> rows;
  const std::string& modes = r.streams.at("row_modes");
  size_t s = 0;
  for (size_t i = 0; i < modes.size(); ++i) {
    size_t e = text.find('\n', s);
    std::string line = text.substr(s, e - s);
    s = e + 1;
    // row_modes has one byte per input line, and 1 marks a structured one. s has already moved on
    // by here, so skipped lines keep text and modes in step.
    if (modes[i] != 1) continue;
    std::vector<std::string> row;
    for (auto v : split_line(line).values) row.emplace_back(v);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The sound row test, written from its rules: an integer range takes the
// integer reading and rounds fractional bounds inward; a decimal range the
// number reading; neither matches a cell without a reading or a NaN cell.
bool brute_match(const std::vector<uint8_t>& types, const Predicates& preds, const std::vector<std::string>& row) {
  for (const auto& [c, spec] : preds) {
    const std::string& v = row[static_cast<size_t>(c)];
    const uint8_t t = types[static_cast<size_t>(c)];
    const bool eq = spec[0].kind == PredValue::kText && spec[0].s == "=";
    // Text bounds must parse as numbers, since the result is dereferenced unchecked; the generated
    // predicates send only such text here.
    auto num = [](const PredValue& p) {
      return p.kind == PredValue::kInt ? static_cast<long double>(p.i.clamp64())
             : p.kind == PredValue::kFloat ? static_cast<long double>(p.f)
                                           : static_cast<long double>(*qt::parse_number_text(p.s));
    };
    // Equality on a column that is neither integer nor decimal compares text, not numbers. The
    // cell may match as stored or without its quotes, so both alice and "alice" find the cell
    // "alice". An integer operand is compared by its decimal digits.
    if (eq && t != qt::T_INT && t != qt::T_DEC) {
      const std::string s = spec[1].kind == PredValue::kText ? spec[1].s : std::to_string(spec[1].i.clamp64());
      if (v != s && std::string(qt::_unquote(v)) != s) return false;
      continue;
    }
    // An absent bound stays infinite, so it rejects no number, but the cell must still have a
    // reading.
    long double lo = -INFINITY, hi = INFINITY;
    if (eq) {
      lo = hi = num(spec[1]);
    } else {
      if (spec[0].kind != PredValue::kNone) lo = num(spec[0]);
      if (spec[1].kind != PredValue::kNone) hi = num(spec[1]);
    }
    if (t == qt::T_DEC) {
      auto x = qt::try_as_float(v);
      // A NaN cell is rejected by name because comparisons with NaN are false and would let it
      // through. For the same reason a NaN bound rejects no ordinary number.
      if (!x || std::isnan(*x) || *x < static_cast<double>(lo) || *x > static_cast<double>(hi)) return false;
    } else {
      auto x = qt::int_reading(v);
      if (!x) return false;
      long double xv = static_cast<long double>(x->clamp64());
      // Bounds round inward: 1.5 to 2.5 becomes 2 to 2 and matches 2, while equality with 1.5
      // becomes 2 to 1 and matches nothing.
      if (xv < std::ceil(lo) || xv > std::floor(hi)) return false;
    }
  }
  return true;
}

std::string sample(int n) {
  std::mt19937 rng(7);
  std::string s;
  const char* names[] = {"\"alice\"", "\"bob\"", "\"say \\\"hi\\\"\"", "\"42\"", "\"\xE9t\xE9\""};
  for (int i = 0; i < n; ++i) {
    // The null in row 0 and the quoted "NaN" in rows 5, 42, 79 and so on are cells that no score
    // range may match. The column must still be typed decimal, which the test asserts.
    std::string score = i == 0 ? "null" : i % 37 == 5 ? "\"NaN\"" : std::to_string(static_cast<int>(rng() % 2000) - 1000) + "." + std::to_string(rng() % 100);
    std::string lvl = i == 0 ? "007" : std::to_string(rng() % 10);
    // The quoted dashes make this a text column although its other cells are integers, so ranges
    // over it have to cope with cells that have no reading.
    std::string tag = i % 11 == 3 ? "\"-\"" : std::to_string(rng() % 50);
    s += "{\"id\": " + std::to_string(i) + ", \"score\": " + score + ", \"name\": " + names[rng() % 5] +
         ", \"meta\": {\"lvl\": " + lvl + ", \"tag\": " + tag + "}}\n";
    // These lines do not become rows, so a row's number and its line number drift apart.
    if (i % 29 == 0) s += "not a record\n";
  }
  return s;
}

Predicates random_predicates(std::mt19937& rng) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Predicates p;
  for (size_t k = 0, n = 1 + pick(2); k < n; ++k) {
    int64_t col = static_cast<int64_t>(pick(5));
    PredSpec spec;
    switch (col) {
      case 0: {
        int64_t lo = static_cast<int64_t>(pick(400));
        // With lo = 10 the options select ids 10 to 19, 10 alone, 0 to 10, 11 to 13, nothing, and
        // 10 again through a text operand.
        const PredSpec opts[] = {{I(lo), I(lo + 9)}, {S("="), I(lo)}, {N(), I(lo)}, {F(lo + 0.5), F(lo + 3.5)},
                                 {S("="), F(lo + 0.5)}, {S("="), S(std::to_string(lo))}};
        spec = opts[pick(6)];
        break;
      }
      case 1: {
        // The last option gives its bounds as text with an exponent, and the open range still has
        // to drop the null and NaN cells.
        const PredSpec opts[] = {{F(-10.5), F(10.5)}, {I(500), N()}, {N(), N()}, {S("="), S("nan")},
                                 {S("-1e3"), S("-900")}};
        spec = opts[pick(5)];
        break;
      }
      case 2: {
        // Covers the bare and quoted spellings, digits stored as a string, escapes left undecoded,
        // bytes outside ASCII, and a name that never occurs.
        const char* v[] = {"alice", "\"bob\"", "42", "say \\\"hi\\\"", "\xE9t\xE9", "nobody"};
        spec = PredSpec{S("="), S(v[pick(6)])};
        break;
      }
      case 3: {
        // Row 0 stores this field as 007, which reads as 7, so the first option must return it
        // too.
        const PredSpec opts[] = {{I(7), I(7)}, {S("="), I(3)}, {F(1.5), F(2.5)}, {I(-5), I(0)}};
        spec = opts[pick(4)];
        break;
      }
      default: {
        const PredSpec opts[] = {{I(10), I(20)}, {S("="), I(42)}, {N(), I(3)}};
        spec = opts[pick(3)];
      }
    }
    p.set(col, spec);
  }
  return p;
}

}  // namespace

TEST(Query, MatchesABruteForceFilterWithAndWithoutPruning) {
  const std::string text = sample(400);
  const EncodeResult r = enc(text, 16);
  const auto rows = cells_of(text, r);
  const Meta m = QueryableJSON::_parse_meta(r.streams.at("meta"));
  ASSERT_EQ(m.coltypes, (std::vector<uint8_t>{qt::T_INT, qt::T_DEC, qt::T_TEXT, qt::T_INT, qt::T_TEXT}));
  ASSERT_EQ(rows.size(), 400u);
  QueryableJSON codec;
  StreamMap small = r.streams;
  // With the blocks stream emptied, the ranged query below can get its data only through the
  // callback.
  small.set("blocks", "");
  std::mt19937 rng(11);
  uint64_t skipped = 0;
  for (int round = 0; round < 60; ++round) {
    const Predicates preds = random_predicates(rng);
    std::vector<int64_t> proj = {static_cast<int64_t>(rng() % 5), 0};
    std::vector<std::vector<std::string>> want;
    for (const auto& row : rows)
      if (brute_match(m.coltypes, preds, row)) want.push_back({row[static_cast<size_t>(proj[0])], row[0]});
    SCOPED_TRACE(round);
    QueryResult pruned = codec.query(r.streams, &preds, proj);
    EXPECT_EQ(pruned.rows, want);
    // The last argument turns pruning off. Equal rows in both runs show that no skipped group held
    // a match.
    EXPECT_EQ(codec.query(r.streams, &preds, proj, {}, false).rows, want);
    std::vector<uint64_t> offs;
    QueryResult ranged = codec.query(
        small, &preds, proj,
        [&](uint64_t off, uint64_t len) {
          offs.push_back(off);
          return r.streams.at("blocks").substr(off, len);
        });
    EXPECT_EQ(ranged.rows, want);
    // Blocks must be requested in ascending offset order, so a caller can serve them by reading
    // forward.
    EXPECT_TRUE(std::is_sorted(offs.begin(), offs.end()));
    EXPECT_EQ(ranged.stats.total_block_bytes, 0u);
    // Bytes read must not depend on whether blocks come from the stream or the callback, whereas
    // the total above is 0 because the stream is empty.
    EXPECT_EQ(ranged.stats.bytes_read, pruned.stats.bytes_read);
    EXPECT_EQ(pruned.stats.matched, want.size());
    EXPECT_EQ(pruned.stats.groups_scanned + pruned.stats.groups_skipped, 25u);
    skipped += pruned.stats.groups_skipped;
  }
  // Without at least one skipped group the pruned runs would prove nothing about pruning.
  EXPECT_GT(skipped, 0u);
}

TEST(Query, SoundRowTests) {
  // First cells the typing leaves out, cells without a number, NaN, huge
  // integers, and fractional bounds on integers.
  std::string text = "{\"n\": 007, \"d\": null, \"t\": \"x\"}\n";
  for (int i = 1; i < 40; ++i)
    text += "{\"n\": " + std::to_string(i) + ", \"d\": " + (i == 20 ? "NaN" : std::to_string(i) + ".5") +
            ", \"t\": " + (i % 2 ? "\"q\"" : std::to_string(i)) + "}\n";
  const EncodeResult r = enc(text, 8);
  QueryableJSON codec;
  struct Case {
    int64_t col;
    PredSpec spec;
    std::vector<std::string> want;  // column 0 of the matches
  };
  // The expected cells are raw, so 007 comes back as written although it matched as 7. On d, the
  // open range omits 007, whose d is null, and 19.9 to 20.9 falls between the neighbours 19.5 and
  // 21.5. On t, the range 4 to 6 skips row 5 because "q" has no integer reading.
  const std::vector<Case> cases = {
      {0, {S("="), I(7)}, {"007", "7"}},
      {0, {I(7), I(7)}, {"007", "7"}},
      {0, {F(1.5), F(2.5)}, {"2"}},
      {0, {S("="), F(1.5)}, {}},
      {0, {S("="), F(3.0)}, {"3"}},
      {0, {F(-0.5), F(1.0)}, {"1"}},
      {1, {N(), N()}, [] {
         std::vector<std::string> v;
         for (int i = 1; i < 40; ++i)
           if (i != 20) v.push_back(std::to_string(i));
         return v;
       }()},
      {1, {F(19.9), F(20.9)}, {}},
      {1, {S("="), S("nan")}, [] {
         std::vector<std::string> v;
         for (int i = 1; i < 40; ++i)
           if (i != 20) v.push_back(std::to_string(i));
         return v;
       }()},  // a NaN bound rejects nothing but the NaN cell
      {2, {I(4), I(6)}, {"4", "6"}},
      {2, {S("="), S("x")}, {"007"}},
      {2, {S("="), I(8)}, {"8"}},
  };
  for (const Case& c : cases) {
    Predicates p;
    p.set(c.col, c.spec);
    for (bool prune : {true, false}) {
      SCOPED_TRACE(std::to_string(c.col) + (prune ? " pruned" : " full"));
      QueryResult q = codec.query(r.streams, &p, std::vector<int64_t>{0}, {}, prune);
      std::vector<std::string> got;
      for (auto& row : q.rows) got.push_back(row[0]);
      EXPECT_EQ(got, c.want);
    }
  }
  // Pruning does skip: 7 lies only in group 0.
  Predicates p;
  // Group 0 holds 007 and 1 to 7; the other four groups start at 8 or higher, so their zone maps
  // rule them out.
  p.set(0, {S("="), I(7)});
  EXPECT_EQ(codec.query(r.streams, &p).stats.groups_skipped, 4u);

  // A column with integers beyond int64 is decimal and answers ranges.
  const EncodeResult big = enc("{\"v\": 1}\n{\"v\": 123456789012345678901234567890}\n{\"v\": -5}\n", 1);
  Predicates b;
  // With one row per group, the groups of 1 and -5 lie below 1e29 and are skipped. The match comes
  // back with all its digits, not rounded to a double.
  b.set(0, {F(1e29), N()});
  QueryResult q = codec.query(big.streams, &b);
  ASSERT_EQ(q.rows.size(), 1u);
  EXPECT_EQ(q.rows[0][0], "123456789012345678901234567890");
  EXPECT_EQ(q.stats.groups_skipped, 2u);
}

TEST(Query, ProjectionsAndStats) {
  const std::string text = "{\"a\": 1, \"b\": \"alice\", \"c\": 1.10}\n{\"a\": 2, \"b\": \"bob\", \"c\": 2.5}\n"
                           "{\"a\": 3, \"b\": \"alice\", \"c\": 3.25}\n";
  const EncodeResult r = enc(text, 2);
  QueryableJSON codec;
  // With neither predicates nor projected columns there is nothing to read: both groups count as
  // scanned, yet no block is fetched and matched stays 0.
  QueryResult q = codec.query(r.streams, nullptr, std::vector<int64_t>{});
  EXPECT_TRUE(q.rows.empty());
  EXPECT_EQ(q.stats.to_json().dump(),
            R"({"groups_scanned":2,"total_groups":2,"groups_skipped":0,"blocks_read":0,"bytes_read":0,)"
            R"("total_block_bytes":)" + std::to_string(r.streams.at("blocks").size()) + R"(,"matched":0})");
  Predicates p;
  p.set(1, {S("="), S("alice")});
  q = codec.query(r.streams, &p, std::vector<int64_t>{});
  // With a predicate, an empty projection still yields one empty row per match.
  EXPECT_EQ(q.rows, (std::vector<std::vector<std::string>>{{}, {}}));
  q = codec.query(r.streams, &p, std::vector<int64_t>{0, 0});
  EXPECT_EQ(q.rows, (std::vector<std::vector<std::string>>{{"1", "1"}, {"3", "3"}}));
  // The column projected twice is read once per group: two columns times two groups make 4.
  EXPECT_EQ(q.stats.blocks_read, 4u);  // columns 0 and 1 of both groups
  // This joins the alice predicate already in p, and both must hold. 1.10 equals 1.1 as a number
  // but is returned as stored.
  p.set(2, {S("="), F(1.1)});
  q = codec.query(r.streams, &p);
  EXPECT_EQ(q.rows, (std::vector<std::vector<std::string>>{{"1", "\"alice\"", "1.10"}}));
  Predicates quoted;
  quoted.set(1, {S("="), S("\"bob\"")});
  EXPECT_EQ(codec.query(r.streams, &quoted).rows.size(), 1u);

  // No structured line: nothing to scan.
  const EncodeResult none = enc("x\ny\n", 2);
  q = codec.query(none.streams);
  EXPECT_EQ(q.stats.total_groups, 0u);
  EXPECT_EQ(q.stats.groups_scanned, 0u);
}

TEST(Query, ErrorsAreClean) {
  const EncodeResult r = enc("{\"a\": 1, \"b\": 2}\n{\"a\": 3, \"b\": 4}\n", 16);
  QueryableJSON codec;
  // Folds an error's kind and message into one string. Where the message is not fixed, the checks
  // compare the first 10 characters, the length of both IndexError and ValueError.
  auto kind_of = [&](const StreamMap& s, const Predicates* p, std::optional<std::vector<int64_t>> proj,
                     const qt::ReadBlock& rb) -> std::string {
    try {
      codec.query(s, p, proj, rb);
    } catch (const qv7::Error& e) {
      return std::string(e.kind()) + ": " + e.what();
    }
    return "no error";
  };
  StreamMap no_meta, no_blocks;
  for (const auto& [k, v] : r.streams) {
    if (k != "meta") no_meta.set(k, v);
    if (k != "blocks") no_blocks.set(k, v);
  }
  Predicates bad_col, bad_val, bad_shape;
  // Columns count from 0, so 2 is one past the end of this two-column table.
  bad_col.set(2, {I(1), I(2)});
  bad_val.set(0, {S("="), S("x")});
  bad_shape.set(0, {I(1)});
  EXPECT_EQ(kind_of(no_meta, nullptr, std::nullopt, {}), "KeyError: 'meta'");
  EXPECT_EQ(kind_of(r.streams, nullptr, std::vector<int64_t>{2}, {}).substr(0, 10), "IndexError");
  EXPECT_EQ(kind_of(r.streams, &bad_col, std::nullopt, {}).substr(0, 10), "IndexError");
  EXPECT_EQ(kind_of(r.streams, &bad_val, std::nullopt, {}).substr(0, 10), "ValueError");
  EXPECT_EQ(kind_of(r.streams, &bad_shape, std::nullopt, {}).substr(0, 10), "ValueError");
  EXPECT_EQ(kind_of(no_blocks, nullptr, std::nullopt, {}), "ValueError: empty qcolumnar block");
  // An error thrown by the callback must reach the caller with its kind and message unchanged.
  EXPECT_EQ(kind_of(no_blocks, nullptr, std::nullopt,
                    [](uint64_t, uint64_t) -> std::string { throw qv7::IOError("range read failed"); }),
            "OSError: range read failed");
  // A meta record claiming 2^64 columns and no row group: no rows, at once.
  StreamMap wide = r.streams;
  // The length is passed explicitly because the record ends in zero bytes, and a plain C string
  // would stop at the first of them.
  wide.set("meta", std::string("\x02\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x10\x00\x00", 15));
  const qt::QueryResult q = codec.query(wide);
  EXPECT_TRUE(q.rows.empty());
  EXPECT_EQ(q.stats.total_groups, 0u);
}

TEST(Query, AgreesWithJqOnTheFixture) {
  if (std::system("jq --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  const std::string text = qjson_test::data_file("zeek-smtp-200.ndjson");
  const EncodeResult r = enc(text, 32);
  QueryableJSON codec;
  const auto names = codec.field_names(r.streams);
  // Looks columns up by name, so the cases do not depend on field order. An unknown name fails the
  // test but still returns 0, letting the run continue.
  auto col = [&](const std::string& n) {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == n) return static_cast<int64_t>(i);
    ADD_FAILURE() << n;
    return int64_t{0};
  };
  // The structured lines alone, for jq.
  Scratch dir;
  // query answers from structured lines only, so jq must see just those or it could report extra
  // matches.
  std::string structured;
  const std::string& modes = r.streams.at("row_modes");
  size_t s = 0;
  for (size_t i = 0; i < modes.size(); ++i) {
    size_t e = text.find('\n', s);
    if (modes[i] == 1) structured += text.substr(s, e - s + 1);
    s = e + 1;
  }
  const std::string path = dir.put("structured.ndjson", structured);
  struct Case {
    Predicates preds;
    std::string jq_filter;
  };
  std::vector<Case> cases(4);
  cases[0].preds.set(col("id.orig_p"), {I(40000), I(50000)});
  cases[0].jq_filter = R"(select(.["id.orig_p"] >= 40000 and .["id.orig_p"] <= 50000))";
  cases[1].preds.set(col("trans_depth"), {S("="), I(1)});
  cases[1].preds.set(col("id.orig_p"), {N(), I(45000)});
  cases[1].jq_filter = R"(select(.trans_depth == 1 and .["id.orig_p"] <= 45000))";
  cases[2].preds.set(col("last_reply"), {S("="), S("220 2.0.0 SMTP server ready")});
  cases[2].jq_filter = R"(select(.last_reply == "220 2.0.0 SMTP server ready"))";
  // The fractional bounds round inward to 25 on an integer column, which is why jq can test plain
  // equality.
  cases[3].preds.set(col("id.resp_p"), {F(24.5), F(25.5)});
  cases[3].jq_filter = R"(select(.["id.resp_p"] == 25))";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jq_filter);
    // Without its raw option jq prints strings in quotes, which is also how the cells are stored,
    // so the outputs compare byte for byte, order included.
    std::string cmd = "jq -c '" + c.jq_filter + " | .uid' " + path;
    std::string want;
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) want.append(buf, n);
    ASSERT_EQ(pclose(pipe), 0);
    std::string got;
    for (auto& row : codec.query(r.streams, &c.preds, std::vector<int64_t>{col("uid")}).rows) got += row[0] + "\n";
    EXPECT_EQ(got, want);
    // Guards against a filter that matches nothing, where two empty results would agree trivially.
    EXPECT_FALSE(want.empty());
  }
}
