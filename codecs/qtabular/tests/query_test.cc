/*
 * Checks the queryable columnar codec from three sides: rows returned by queries, the
 * normalisation of predicates into matchers, and the Bloom filter helpers. The main test builds
 * seeded random tables, encodes them, and compares pruned, unpruned and callback-fed queries with
 * a plain filter over the original text. That filter and the codec share the same normalised
 * matchers, so the rules of normalisation are pinned by a separate test with literal expectations.
 * The other tests use small hand-made tables whose group layout is known, which lets them state
 * exact counts of skipped groups and fetched blocks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "qv7/qtabular/queryable_columnar.h"
#include "test_util.h"

using namespace qv7::qtabular;
using qv7::EncodeResult;
using qv7::StreamMap;
using Rows = std::vector<std::vector<std::string>>;

namespace {

PredValue I(int64_t v) { return PredValue::integer(v); }
// Builds integers that may not fit in int64_t. The reading is dereferenced unchecked, so the
// argument must be a valid integer literal.
PredValue B(const char* digits) { return PredValue::integer(*int_reading(digits)); }
PredValue F(double v) { return PredValue::real(v); }
PredValue S(std::string v) { return PredValue::text(std::move(v)); }
PredValue N() { return PredValue::none(); }

// A table with sorted ids, wide integers, NaN and signed zeros, quoted cells
// holding the delimiter, repeated and high-cardinality text, ragged lines.
std::string make_table(uint32_t seed, size_t rows) {
  // A fixed seed makes the table repeatable, so a failing query number can be reproduced.
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* decs[] = {"1.5", "-2.25", "nan", "-0.0", "0.0", "inf", "\"3.5\"", "1e3", "-inf", "7"};
  const char* colours[] = {"red", "blue", "\"red\"", "green", "\"a,b\"", ""};
  std::string s = "id,n,d,colour,user,code\n";
  for (size_t i = 0; i < rows; ++i) {
    // Two cells instead of six, so this line is no structured row and must not appear in a query
    // result.
    if (pick(40) == 0) s += "ragged,line\n";
    std::string n;
    // Three of twelve draws give extreme values: two lie beyond the int64_t range and one is its
    // maximum. The default casts before subtracting, because the unsigned result of pick would
    // wrap below zero; it yields -1000 to 999.
    switch (pick(12)) {
      case 0: n = "1234567890123456789012"; break;
      case 1: n = "-9999999999999999999999"; break;
      case 2: n = "9223372036854775807"; break;
      default: n = std::to_string(static_cast<int64_t>(pick(2000)) - 1000);
    }
    std::string user = "u" + std::to_string(pick(100000));
    if (pick(10) == 0) user = "\"" + user + "\"";
    // Replaces the name chosen above with one of five repeated values that hold the delimiter and
    // therefore need their quotes.
    if (pick(20) == 0) user = "\"x,y " + std::to_string(pick(5)) + "\"";
    const char* codes[] = {"007", "12", "x", "\"12\"", " 5 ", "-3"};
    // Ids are multiples of 3 in ascending order, so each row group covers a narrow id range; 800
    // rows end at id 2397.
    s += std::to_string(i * 3) + "," + n + "," + decs[pick(10)] + "," + colours[pick(6)] + "," + user + "," +
         codes[pick(6)] + "\n";
  }
  return s;
}

// Both bounds are inclusive, and an infinite bound accepts any value on its side. Inverted bounds
// such as 5 to 4 therefore match nothing.
bool int_in(const BigInt& x, const Matcher& m) {
  auto side = [&](const IntBound& b, bool low) {
    if (b.kind == IntBound::kNegInf || b.kind == IntBound::kPosInf) return true;
    int c = compare(x, b.v);
    return low ? c >= 0 : c <= 0;
  };
  return side(m.lo, true) && side(m.hi, false);
}

// The reference: every structured row tested directly against the matchers.
Rows brute_force(const std::string& text, const QueryableColumnar& codec, const Matchers& ms,
                 const std::vector<int64_t>& proj) {
  auto lines = split_plain(text, "\n");
  // The final newline leaves an empty piece after the split, which is not a line of the table.
  if (!text.empty() && text.back() == '\n') lines.pop_back();
  Rows out;
  for (auto ln : lines) {
    // Uses the codec's own split, so a delimiter inside quotes does not add a cell. The header
    // also has six cells and is treated as an ordinary row.
    auto cells = codec._split(ln);
    if (cells.size() != 6) continue;
    bool ok = true;
    // Predicates are combined with AND; the first one that fails drops the row.
    for (const auto& [c, m] : ms) {
      std::string_view v = cells[static_cast<size_t>(c)];
      if (m.kind == Matcher::kRange) {
        // A cell without an integer reading, such as the column label, cannot match a range.
        auto x = int_reading(v);
        ok = x && int_in(*x, m);
      } else if (m.kind == Matcher::kFRange) {
        auto x = try_as_float(v);
        // A NaN bound leaves its side open; a NaN cell is in no range.
        ok = x && !std::isnan(*x) && !(*x < m.flo) && !(*x > m.fhi);
      } else {
        // Equality accepts the cell as written or without its quotes: red finds both red and
        // "red", while a predicate that includes the quotes finds just the quoted form.
        ok = v == m.s || _unquote(v) == m.s;
      }
      if (!ok) break;
    }
    if (!ok) continue;
    std::vector<std::string> row;
    // Cells are returned as written, quotes included, in projection order; a column may occur more
    // than once.
    for (int64_t c : proj) row.emplace_back(cells[static_cast<size_t>(c)]);
    out.push_back(row);
  }
  return out;
}

Predicates random_predicates(std::mt19937& rng) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Predicates p;
  size_t n = 1 + pick(2);
  for (size_t k = 0; k < n; ++k) {
    int64_t col = static_cast<int64_t>(pick(6));
    PredSpec spec;
    switch (col) {
      case 0: {  // sorted ids: ranges about 1 % wide prune well
        // Up to 2999, past the last id of an 800-row table, so some ranges match nothing.
        int64_t lo = static_cast<int64_t>(pick(3000));
        // The range holds 31 consecutive integers and thus 10 or 11 possible ids. Equality rounds
        // down to a multiple of 3, for example 100 to 99, so that it names an id that can exist.
        spec = pick(4) ? PredSpec{I(lo), I(lo + 30)} : PredSpec{S("="), S(std::to_string(lo - lo % 3))};
        if (pick(6) == 0) spec = PredSpec{N(), I(lo)};
        break;
      }
      case 1: {
        // The bounds straddle the int64_t limit: one range runs from its maximum to one above it.
        // The fractional pair rounds inward, so -10.9 to 10.9 means -10 to 10.
        const PredSpec opts[] = {{I(-50), I(50)},
                                 {B("1000000000000000000000"), N()},
                                 {N(), B("-1000000000000000000000")},
                                 {S("="), S("1234567890123456789012")},
                                 {S("="), S("9223372036854775807")},
                                 {B("9223372036854775807"), B("9223372036854775808")},
                                 {F(-10.9), F(10.9)}};
        spec = opts[pick(7)];
        break;
      }
      case 2: {
        // Covers open and NaN bounds, numeric text as a bound, and signed zero: -0.0 and 0.0
        // compare equal, so equality with either finds both.
        const PredSpec opts[] = {{F(-1), F(2)}, {S("="), S("3.5")}, {N(), N()}, {F(NAN), F(1)},
                                 {S("="), F(-0.0)}, {S("1e2"), S("inf")}, {I(-3), I(0)}};
        spec = opts[pick(7)];
        break;
      }
      case 3: {
        // The value a,b occurs in the table just in quotes, so it is found through the unquoted
        // comparison; nothing does not occur at all.
        const char* vals[] = {"red", "\"red\"", "a,b", "green", "", "nothing"};
        spec = PredSpec{S("="), S(vals[pick(6)])};
        break;
      }
      case 4:
        // Most random user names are absent from a table of 800 rows, which is the case where a
        // Bloom filter can rule groups out.
        spec = pick(3) ? PredSpec{S("="), S("u" + std::to_string(pick(100000)))} : PredSpec{S("="), S("x,y 3")};
        break;
      default: {
        // This column is typed as text, yet ranges on it compare the integer readings of its
        // cells.
        const PredSpec opts[] = {{I(7), I(7)}, {I(-5), I(12)}, {S("="), S("12")}, {S("="), I(12)}};
        spec = opts[pick(4)];
      }
    }
    p.set(col, spec);
  }
  return p;
}

}  // namespace

TEST(Query, MatchesABruteForceFilterWithAndWithoutPruning) {
  qtab_test::Scratch dir;
  std::mt19937 rng(12345);
  uint64_t skipped = 0, total = 0;
  for (uint32_t seed : {1u, 2u}) {
    const std::string text = make_table(seed, 800);
    for (bool bloom : {false, true}) {
      // Group sizes of 57 and 77 do not divide the 801 structured rows, header included, so the
      // last group is a short one.
      QueryableColumnar codec(",", 37 + seed * 20, bloom, "auto", true);
      EncodeResult enc = codec.encode(dir.put("t.csv", text));
      // The matchers below are normalised with this same hard-coded list; if the inferred types
      // differed, the reference filter would apply other rules than the query.
      ASSERT_EQ(QueryableColumnar::_parse_meta(enc.streams.at("meta")).coltypes,
                (std::vector<uint8_t>{T_INT, T_INT, T_DEC, T_TEXT, T_TEXT, T_TEXT}));
      if (bloom) {
        ASSERT_TRUE(enc.streams.contains("bloom"));
      }
      // Without the blocks, a query on this copy can get its data just through the callback.
      StreamMap small = enc.streams;
      small.erase("blocks");
      const std::string& blocks = enc.streams.at("blocks");
      for (int q = 0; q < 40; ++q) {
        Predicates p = random_predicates(rng);
        std::vector<int64_t> proj;
        for (size_t k = 0, n = rng() % 4; k < n; ++k) proj.push_back(static_cast<int64_t>(rng() % 6));
        // An absent projection means all columns, while an empty one is a real request that yields
        // a row without cells for each match. Both are drawn here.
        auto opt_proj = proj.empty() && rng() % 2 ? std::nullopt : std::optional(proj);
        std::vector<int64_t> all = opt_proj ? proj : std::vector<int64_t>{0, 1, 2, 3, 4, 5};
        Matchers ms = QueryableColumnar::_norm_predicates(&p, {T_INT, T_INT, T_DEC, T_TEXT, T_TEXT, T_TEXT});
        Rows want = brute_force(text, codec, ms, all);

        QueryResult pruned = codec.query(enc.streams, &p, opt_proj);
        QueryResult full = codec.query(enc.streams, &p, opt_proj, {}, false);
        std::vector<uint64_t> offs;
        QueryResult viacb = codec.query(small, &p, opt_proj, [&](uint64_t off, uint64_t len) {
          // Recording the offsets shows that there is one callback call per block read and that
          // blocks are requested in ascending order.
          offs.push_back(off);
          return blocks.substr(off, len);
        });
        EXPECT_EQ(pruned.rows, want) << "query " << q;
        EXPECT_EQ(full.rows, want);
        EXPECT_EQ(viacb.rows, want);
        EXPECT_EQ(pruned.stats.matched, want.size());
        EXPECT_EQ(offs.size(), viacb.stats.blocks_read);
        EXPECT_TRUE(std::is_sorted(offs.begin(), offs.end()));
        // The total size is unknown when the blocks stream is missing, so it is reported as 0.
        EXPECT_EQ(viacb.stats.total_block_bytes, 0u);
        EXPECT_EQ(pruned.stats.total_block_bytes, blocks.size());
        EXPECT_EQ(full.stats.groups_skipped, 0u);
        EXPECT_LE(pruned.stats.bytes_read, full.stats.bytes_read);
        skipped += pruned.stats.groups_skipped;
        total += pruned.stats.total_groups;
      }
    }
  }
  // Pruning must actually prune on these tables (sorted ids, blooms).
  EXPECT_GT(skipped, total / 10);
}

TEST(Query, ColumnIndexesOutsideTheTableAreRefusedBeforeAnyFetch) {
  qtab_test::Scratch dir;
  QueryableColumnar codec;
  EncodeResult enc = codec.encode(dir.put("t", "a,b\n1,2\n3,4\n"));
  int calls = 0;
  // Counts the calls, so a fetch made before the index check would show up at the end.
  ReadBlock rb = [&](uint64_t, uint64_t) {
    ++calls;
    return std::string();
  };
  // The table has columns 0 and 1. Negative indexes do not count from the end, and 2 is the first
  // index past it.
  for (int64_t bad : {-1, -2, 2, 99}) {
    // The valid column 0 comes first, so the whole projection has to be checked before the first
    // block is fetched.
    EXPECT_THROW(codec.query(enc.streams, nullptr, std::vector<int64_t>{0, bad}, rb), qv7::IndexError) << bad;
    Predicates p;
    p.set(bad, {I(1), I(2)});
    EXPECT_THROW(codec.query(enc.streams, &p, std::nullopt, rb), qv7::IndexError) << bad;
  }
  EXPECT_EQ(calls, 0);
}

TEST(Query, NanCellsMatchNoDecimalRangeWhateverTheRowGroups) {
  qtab_test::Scratch dir;
  std::string text = "v,k\n1.5,a\nnan,b\n2.5,c\nNaN,d\n-0.0,e\n";
  Rows first;
  // The sizes place a NaN cell alone in its group, next to ordinary numbers, and together with all
  // rows. Zone maps must not change the answer in any of these layouts.
  for (int64_t rg : {1, 2, 3, 100}) {
    QueryableColumnar codec(",", rg);
    EncodeResult enc = codec.encode(dir.put("t", text));
    for (const PredSpec& spec : {PredSpec{N(), N()}, PredSpec{F(-10), F(10)}, PredSpec{F(NAN), F(NAN)},
                                 PredSpec{S("="), S("nan")}}) {
      Predicates p;
      p.set(0, spec);
      Rows rows = codec.query(enc.streams, &p, std::vector<int64_t>{1}).rows;
      for (const auto& r : rows) EXPECT_TRUE(r[0] != "b" && r[0] != "d") << rg;
      if (rg == 1 && first.empty()) first = rows;
    }
    Predicates all;
    all.set(0, {N(), N()});
    // Even a range open on both sides leaves out NaN cells, and the header too, because its label
    // has no decimal reading.
    EXPECT_EQ(codec.query(enc.streams, &all, std::vector<int64_t>{1}).rows, (Rows{{"a"}, {"c"}, {"e"}})) << rg;
  }
}

TEST(Query, WideIntegersStayQueryable) {
  qtab_test::Scratch dir;
  std::string text = "id,v\n1,5\n2,1234567890123456789012\n3,-1234567890123456789012\n4,9223372036854775807\n5,7\n";
  for (int64_t rg : {1, 2, 16384}) {
    QueryableColumnar codec(",", rg);
    EncodeResult enc = codec.encode(dir.put("t", text));
    // A default-constructed codec decodes the streams, so the group size used for encoding need
    // not be passed again.
    ASSERT_EQ(QueryableColumnar().decode_streams(enc.streams), text);
    struct Case {
      PredSpec spec;
      Rows ids;
    };
    // The last range starts one above the value of id 4 and ends one below that of id 2, so it
    // must be empty. Clamping its bounds to int64_t would wrongly return id 4.
    const Case cases[] = {
        {{B("1000000000000000000000"), N()}, {{"2"}}},
        {{N(), B("-1000000000000000000000")}, {{"3"}}},
        {{S("="), S("1234567890123456789012")}, {{"2"}}},
        {{S("="), B("-1234567890123456789012")}, {{"3"}}},
        {{I(INT64_MAX), I(INT64_MAX)}, {{"4"}}},
        {{I(6), I(1000)}, {{"5"}}},
        {{B("9223372036854775808"), B("1234567890123456789011")}, {}},
    };
    for (const auto& c : cases) {
      Predicates p;
      p.set(1, c.spec);
      EXPECT_EQ(codec.query(enc.streams, &p, std::vector<int64_t>{0}).rows, c.ids) << rg;
    }
  }
}

TEST(Query, BloomSkipsGroupsButKeepsQuotedCells) {
  qtab_test::Scratch dir;
  std::string text;
  // Row 150 alone is quoted; a search for k150 must still reach its group.
  for (int i = 0; i < 200; ++i) text += std::to_string(i) + "," + (i == 150 ? "\"k150\"" : "k" + std::to_string(i)) + "\n";
  QueryableColumnar codec(",", 50, true);
  EncodeResult enc = codec.encode(dir.put("t", text));
  auto blooms = _parse_bloom_stream(enc.streams.at("bloom"));
  // 200 rows in groups of 50 make four groups, and just the text column gets filters.
  EXPECT_EQ(blooms.size(), 4u);
  for (const char* key : {"k7", "k150"}) {
    Predicates p;
    p.set(1, {S("="), S(key)});
    QueryResult r = codec.query(enc.streams, &p, std::vector<int64_t>{0});
    ASSERT_EQ(r.rows.size(), 1u) << key;
    EXPECT_EQ(r.stats.groups_skipped, 3u) << key;  // false positives would only cost a fetch
    // The one remaining group costs two blocks: the column tested and the column projected.
    EXPECT_EQ(r.stats.blocks_read, 2u);
  }
  // The streaming encoder writes no bloom stream; the answers are the same.
  EncodeResult s = codec.encode_streaming_const(dir.put("t", text), std::nullopt);
  EXPECT_FALSE(s.streams.contains("bloom"));
}

TEST(Query, StatsAndProjectionShapes) {
  qtab_test::Scratch dir;
  QueryableColumnar codec(",", 2);
  EncodeResult enc = codec.encode(dir.put("t", "a,b,c\n1,2,3\n4,5,6\nx\n7,8,9\n"));
  QueryResult all = codec.query(enc.streams);
  EXPECT_EQ(all.rows, (Rows{{"a", "b", "c"}, {"1", "2", "3"}, {"4", "5", "6"}, {"7", "8", "9"}}));
  // The ragged line x belongs to no group, so four rows, header included, fill two groups of two.
  // Three columns in each give six blocks. Comparing the dump also pins the order of the keys.
  EXPECT_EQ(all.stats.to_json().dump(),
            "{\"groups_scanned\":2,\"total_groups\":2,\"groups_skipped\":0,\"blocks_read\":6,\"bytes_read\":" +
                std::to_string(enc.streams.at("blocks").size()) + ",\"total_block_bytes\":" +
                std::to_string(enc.streams.at("blocks").size()) + ",\"matched\":4}");
  EXPECT_EQ(codec.query(enc.streams, nullptr, std::vector<int64_t>{2, 0, 2}).rows[1],
            (std::vector<std::string>{"3", "1", "3"}));
  // With neither predicates nor columns there is nothing to read and no rows come back. With a
  // predicate, as below, each match still yields an empty row.
  QueryResult none = codec.query(enc.streams, nullptr, std::vector<int64_t>{});
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.stats.blocks_read, 0u);
  Predicates p;
  p.set(0, {I(4), I(7)});
  QueryResult some = codec.query(enc.streams, &p, std::vector<int64_t>{});
  EXPECT_EQ(some.rows, (Rows{{}, {}}));
  Predicates skip;
  // The range falls in the gap between 1 and 4, so zone maps rule out both groups.
  skip.set(0, {I(2), I(3)});  // group 0 reads 1 (the label has no reading), group 1 holds 4 and 7
  EXPECT_EQ(codec.query(enc.streams, &skip).stats.groups_skipped, 2u);
  Predicates edge;
  edge.set(0, {I(1), I(4)});  // zmax equal to lo, zmin equal to hi: both groups stay
  QueryResult kept = codec.query(enc.streams, &edge);
  EXPECT_EQ(kept.rows.size(), 2u);
  EXPECT_EQ(kept.stats.groups_skipped, 0u);
  // Without a "blocks" stream and without a callback, fetching fails.
  StreamMap small = enc.streams;
  small.erase("blocks");
  try {
    codec.query(small);
    ADD_FAILURE();
  } catch (const qv7::ValueError& e) {
    EXPECT_STREQ(e.what(), "empty qcolumnar block");
  }
  small.erase("meta");
  EXPECT_THROW(codec.query(small), qv7::KeyError);
}

TEST(Query, ShortBlockReadsAreErrorsNotFewerRows) {
  qtab_test::Scratch dir;
  std::string text;
  for (int i = 0; i < 500; ++i) text += std::to_string(i) + ",v" + std::to_string(i * i) + "\n";
  for (const char* backend : {"auto", "zstd"}) {
    QueryableColumnar codec(",", 1000, false, backend);
    EncodeResult enc = codec.encode(dir.put("t", text));
    const std::string& blocks = enc.streams.at("blocks");
    for (uint64_t cut : {uint64_t{1}, uint64_t{2}, uint64_t{10}}) {
      // Returns fewer bytes than requested. The subtraction is unsigned, so each block must be at
      // least as long as the largest cut; otherwise the length would wrap and substr would return
      // everything up to the end.
      ReadBlock rb = [&](uint64_t off, uint64_t len) { return blocks.substr(off, len - cut); };
      EXPECT_THROW(codec.query(enc.streams, nullptr, std::nullopt, rb), qv7::ValueError) << backend << cut;
    }
  }
}

TEST(Predicates, NormalisationByColumnType) {
  // Code 9 is none of the named types; the checks on column 3 show that it is handled like text.
  const std::vector<uint8_t> types = {T_INT, T_DEC, T_TEXT, 9};
  auto one = [&](int64_t col, PredSpec spec) {
    Predicates p;
    p.set(col, std::move(spec));
    return QueryableColumnar::_norm_predicates(&p, types).at(col);
  };
  Matcher m = one(0, {S("="), S(" 42 ")});
  EXPECT_EQ(m.kind, Matcher::kRange);
  EXPECT_EQ(m.lo.v.str(), "42");
  // Fractional bounds on integers round inward; a fractional equality holds
  // no integer (its lower bound lies above its upper one).
  struct Rounded {
    PredSpec spec;
    const char *lo, *hi;
  };
  // The lower bound is rounded up and the upper one down: 4.7 becomes 5 and 4, which is empty,
  // while 1.5 to 2.5 becomes 2 to 2.
  const Rounded rounded[] = {
      {{S("="), F(4.7)}, "5", "4"},  {{S("="), F(-7.9)}, "-7", "-8"}, {{S("="), F(3.0)}, "3", "3"},
      {{F(1.5), F(2.5)}, "2", "2"},  {{F(-2.5), F(-0.5)}, "-2", "-1"}, {{F(-0.5), F(0.5)}, "0", "0"},
      {{F(0.25), F(0.75)}, "1", "0"},
  };
  for (const Rounded& r : rounded) {
    Matcher rm = one(0, r.spec);
    EXPECT_EQ(rm.lo.v.str(), r.lo);
    EXPECT_EQ(rm.hi.v.str(), r.hi);
    // Equality is left out here, since on a text column it compares strings and has no integer
    // bounds.
    if (r.spec[0].kind != PredValue::kText) {
      EXPECT_EQ(one(2, r.spec).lo.v.str(), r.lo);  // text columns read integers too
    }
  }
  // The expected digits are the exact value of the double nearest to 1e25, so the conversion must
  // not go through int64_t or decimal rounding.
  EXPECT_EQ(one(0, {S("="), F(1e25)}).lo.v.str(), "10000000000000000905969664");
  EXPECT_EQ(one(1, {S("="), S("2.5")}).flo, 2.5);
  // Equality on a decimal column becomes a closed range whose two ends are the same.
  EXPECT_EQ(one(1, {S("="), I(3)}).fhi, 3.0);
  EXPECT_EQ(one(1, {N(), N()}).flo, -INFINITY);
  EXPECT_EQ(one(2, {S("="), I(42)}).s, "42");
  // Spaces are significant for text equality, unlike in the integer case above.
  EXPECT_EQ(one(2, {S("="), S(" x ")}).s, " x ");
  EXPECT_EQ(one(2, {I(100), I(200)}).kind, Matcher::kRange);
  EXPECT_EQ(one(3, {S("="), S("x")}).kind, Matcher::kEqText);
  EXPECT_EQ(one(3, {I(1), N()}).hi.kind, IntBound::kPosInf);
  // An inverted range is accepted as it stands and simply matches nothing.
  Matcher inverted = one(0, {I(10), I(5)});
  EXPECT_EQ(inverted.lo.v64, 10);
  // A NaN bound is kept on a decimal column, whereas on an integer column it is rejected, as the
  // table below shows.
  EXPECT_TRUE(std::isnan(one(1, {F(NAN), N()}).flo));
  EXPECT_TRUE(QueryableColumnar::_norm_predicates(nullptr, {}).empty());

  struct Bad {
    int64_t col;
    PredSpec spec;
    const char* kind;
  };
  // Four types make 4 the first invalid column. Text such as 4.2 is refused for an integer column
  // although a real 4.7 is accepted, and infinity gets an error kind of its own, apart from NaN.
  const Bad bad[] = {
      {4, {I(1), I(2)}, "IndexError"},          {-1, {I(1), I(2)}, "IndexError"},
      {0, {S("="), I(1), I(2)}, "ValueError"},  {0, {I(1)}, "ValueError"},
      {0, {S("="), S("4.2")}, "ValueError"},    {1, {S("="), S("abc")}, "ValueError"},
      {1, {S("="), S("\"2\"")}, "ValueError"},  {2, {S("x"), S("y")}, "ValueError"},
      {0, {S("<"), I(5)}, "ValueError"},        {0, {F(NAN), N()}, "ValueError"},
      {0, {F(INFINITY), N()}, "OverflowError"}, {0, {S("="), N()}, "TypeError"},
      {1, {S("="), N()}, "TypeError"},
  };
  for (const auto& b : bad) {
    Predicates p;
    p.set(b.col, b.spec);
    try {
      QueryableColumnar::_norm_predicates(&p, types);
      ADD_FAILURE() << b.kind;
    } catch (const qv7::Error& e) {
      EXPECT_STREQ(e.kind(), b.kind) << b.col;
    }
  }
  // Keys keep the caller's order.
  Predicates p;
  // Column 2 is set before column 0, so a container sorted by key would fail the check.
  p.set(2, {S("="), S("a")});
  p.set(0, {N(), I(1)});
  std::vector<int64_t> keys;
  for (auto& [k, v] : QueryableColumnar::_norm_predicates(&p, types)) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<int64_t>{2, 0}));
}

TEST(Bloom, HashesSizesAndStream) {
  // The sizes fit twelve bits per key, rounded up to whole bytes, with a minimum of 64: 5 keys
  // need 60 and get 64, 33 keys need 396 and get 400.
  EXPECT_EQ(_bloom_m(0), 64u);
  EXPECT_EQ(_bloom_m(5), 64u);
  EXPECT_EQ(_bloom_m(6), 72u);
  EXPECT_EQ(_bloom_m(32), 384u);
  EXPECT_EQ(_bloom_m(33), 400u);
  EXPECT_EQ(_fnv1a("abc", 14695981039346656037ULL), 0xE71FA2190541574BULL);
  EXPECT_EQ(_fnv1a("abc", 1099511628211ULL) | 1, 0xAC0CE808EDEB368DULL);
  // Position i is the first hash plus i times the second, wrapped to 64 bits and then reduced
  // modulo the size. The wrap matters for 384, which does not divide 2^64: a step adds 13 when the
  // sum wraps (75 to 88) and 269 when it does not (101 to 370).
  EXPECT_EQ(_bloom_hashes("abc", 384), (std::vector<uint64_t>{75, 88, 101, 370, 383, 12, 281, 294}));
  EXPECT_EQ(_bloom_hashes("abc", 64), (std::vector<uint64_t>{11, 24, 37, 50, 63, 12, 25, 38}));
  // Bits are numbered from the lowest bit of each byte: positions 11 and 12 set 0x18 in byte 1,
  // and 63 sets 0x80 in byte 7. The explicit length keeps the zero bytes.
  EXPECT_EQ(_bloom_build({"abc"}, 64), std::string("\x00\x18\x00\x03\x60\x00\x04\x80", 8));
  EXPECT_TRUE(_bloom_maybe(_bloom_build({"abc"}, 64), 64, "abc"));
  EXPECT_THROW(_bloom_maybe("", 0, "abc"), qv7::ZeroDivisionError);
  // The first position, 11, lies in byte 1, past the end of a one-byte filter.
  EXPECT_THROW(_bloom_maybe("\xff", 64, "abc"), qv7::IndexError);

  // 32 distinct among 80 qualify, among 81 they do not.
  auto column = [](size_t n, size_t distinct) {
    std::vector<std::string> own;
    for (size_t i = 0; i < n; ++i) own.push_back("v" + std::to_string(i % distinct));
    return own;
  };
  for (auto [n, want] : {std::pair<size_t, bool>{80, true}, {81, false}}) {
    // The views below point into these strings, so they must stay alive until the stream is built.
    auto own = column(n, 32);
    std::vector<std::string_view> cells(own.begin(), own.end());
    std::string s = _build_bloom_stream({cells}, {T_TEXT}, 1, n, n);
    EXPECT_EQ(!s.empty(), want) << n;
    if (want) {
      // After the count of filters and two zero indexes, the bytes 80 03 are the varint for 3 *
      // 128 = 384, the size for 32 keys.
      EXPECT_EQ(s.substr(0, 5), std::string("\x01\x00\x00\x80\x03", 5));
    }
  }
  EXPECT_TRUE(_parse_bloom_stream("").empty());
  EXPECT_TRUE(_parse_bloom_stream(std::string(1, '\0')).empty());
  EXPECT_THROW(_parse_bloom_stream(std::string("\x02\x00\x00\x08\x01", 5)), qv7::ValueError);  // promises two filters
  auto cut = _parse_bloom_stream(std::string("\x01\x00\x01\x80\x03\x01\x02", 7));  // last filter cut short: accepted
  EXPECT_EQ(cut.at({0, 1}).m, 384u);
  // Two bytes are kept of the 48 that 384 bits would take.
  EXPECT_EQ(cut.at({0, 1}).bits.size(), 2u);
}
