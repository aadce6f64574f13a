// Predicate normalisation and the query with row-group pruning.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "qv7/qtabular/queryable_columnar.h"
#include "qv7/qtabular/zone.h"

namespace qv7::qtabular {

PredValue PredValue::integer(int64_t v) { return integer(BigInt::of(v)); }
// Each factory sets kind and the one field that belongs to it; to_int, to_float and to_text switch
// on kind before reading a field.
PredValue PredValue::integer(BigInt v) {
  PredValue p;
  p.kind = kInt;
  p.i = std::move(v);
  return p;
}
PredValue PredValue::real(double v) {
  PredValue p;
  p.kind = kFloat;
  p.f = v;
  return p;
}
PredValue PredValue::text(std::string v) {
  PredValue p;
  p.kind = kText;
  p.s = std::move(v);
  return p;
}

Json QueryStats::to_json() const {
  Json s = Json::object();
  s["groups_scanned"] = groups_scanned;
  s["total_groups"] = total_groups;
  s["groups_skipped"] = groups_skipped;
  s["blocks_read"] = blocks_read;
  s["bytes_read"] = bytes_read;
  s["total_block_bytes"] = total_block_bytes;
  s["matched"] = matched;
  return s;
}

namespace {

IntBound finite(BigInt v) {
  IntBound b;
  b.kind = IntBound::kFinite;
  // small and v64 must be taken before v is moved away. small tells cmp64 whether v64 is the exact
  // bound or just a clamped one.
  b.small = v.fits64();
  b.v64 = v.clamp64();
  b.v = std::move(v);
  return b;
}

// No number is filled in, so cmp64 and cmpbig have to test kind before they look at a value.
IntBound open(bool low) {
  IntBound b;
  b.kind = low ? IntBound::kNegInf : IntBound::kPosInf;
  return b;
}

// A fractional bound on integer cells rounds inward: a lower bound up, an
// upper bound down, so (1.5, 2.5) holds only 2 and "= 1.5" (ceil 2, floor
// 1) holds nothing.
enum class Round { kUp, kDown };

// round matters for floats alone; integers and text readings are taken as they are. NaN and
// infinities throw because they have no integer value, and so does a missing value, which range
// callers must turn into an open bound first.
BigInt to_int(const PredValue& v, Round round) {
  switch (v.kind) {
    case PredValue::kInt:
      return v.i;
    case PredValue::kFloat: {
      if (std::isnan(v.f)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(v.f)) throw OverflowError("cannot convert float infinity to integer");
      // The largest finite double has 309 digits before the point, so sign and terminator fit as
      // well.
      char buf[400];
      const double whole = round == Round::kUp ? std::ceil(v.f) : std::floor(v.f);
      std::snprintf(buf, sizeof buf, "%.0f", whole);  // exact for every finite double
      return *int_reading(buf);
    }
    case PredValue::kText: {
      auto r = int_reading(v.s);
      if (!r) throw ValueError("invalid literal for int() with base 10: " + repr_bytes(v.s));
      return *r;
    }
    default:
      throw TypeError("int() argument must be a string or a number, not 'NoneType'");
  }
}

double to_float(const PredValue& v) {
  switch (v.kind) {
    case PredValue::kFloat:
      return v.f;
    case PredValue::kInt:
      return std::strtod(v.i.str().c_str(), nullptr);  // nearest double, inf beyond range
    case PredValue::kText: {
      auto r = parse_number_text(v.s);
      if (!r) throw ValueError("could not convert string to float: " + repr_bytes(v.s));
      return *r;
    }
    default:
      throw TypeError("float() argument must be a string or a real number, not 'NoneType'");
  }
}

// Equality on a text column compares spelling, not value: the integer 5 becomes "5" and does not
// match a cell "05".
std::string to_text(const PredValue& v) {
  switch (v.kind) {
    case PredValue::kText:
      return v.s;
    case PredValue::kInt:
      return v.i.str();
    case PredValue::kFloat:
      return py_float_repr(v.f);
    default:
      throw TypeError("an equality on a text column needs a value");
  }
}

// Sign of (x - b) for an int64 x.
int cmp64(int64_t x, const IntBound& b) {
  if (b.kind == IntBound::kNegInf) return 1;
  if (b.kind == IntBound::kPosInf) return -1;
  if (b.small) return x < b.v64 ? -1 : (x > b.v64 ? 1 : 0);
  // Only the sign is needed here: a positive bound outside int64 is above every x, a negative one
  // below.
  return b.v.neg ? 1 : -1;  // b lies beyond the int64 range
}

// The counterpart of cmp64 for cells that do not fit int64 themselves; it compares with the full
// bound v.
int cmpbig(const BigInt& x, const IntBound& b) {
  if (b.kind == IntBound::kNegInf) return 1;
  if (b.kind == IntBound::kPosInf) return -1;
  return compare(x, b.v);
}

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

}  // namespace

// Decides each row of the groups that survive pruning. Zone maps and bloom filters may drop a
// group only if this would reject all its rows, so a change to what matches here must be carried
// over to zone_skips and the bloom probes in query().
bool row_passes(const Matcher& mt, std::string_view v) {
  switch (mt.kind) {
    case Matcher::kRange: {
      bool has = false;
      auto x = int_reading64(v, has);
      if (!has) return false;
      // Both ends are inclusive. A lower bound above the upper one, such as 2 and 1 from "= 1.5",
      // lets nothing through.
      if (x) return cmp64(*x, mt.lo) >= 0 && cmp64(*x, mt.hi) <= 0;
      // has is set but x is empty: the cell is an integer too large for int64, so it is read again
      // at full width.
      BigInt b = *int_reading(v);
      return cmpbig(b, mt.lo) >= 0 && cmpbig(b, mt.hi) <= 0;
    }
    case Matcher::kFRange: {
      auto x = try_as_float(v);
      // A NaN cell lies in no range: zone maps may leave it out.
      if (!x || std::isnan(*x)) return false;
      // Written as negated comparisons, so a NaN bound excludes nothing; zone_skips likewise skips
      // nothing for it.
      return !(*x < mt.flo) && !(*x > mt.fhi);
    }
    default:
      // A cell matches as stored or after unquoting, which is why query() probes the bloom filter
      // for both spellings.
      return v == mt.s || _unquote(v) == mt.s;
  }
}

// Whether the zone map of `e` proves that no row of the block matches.
bool zone_skips(const Matcher& mt, const BlockEntry& e) {
  // The zone kind must fit the matcher. A range on a text column finds no integer zone and falls
  // through to false, so its groups are scanned.
  if (mt.kind == Matcher::kRange && e.zone == BlockEntry::kInt) {
    // A saturated bound only says "at least this far": open on that side.
    if (e.zmax_i != kMax64 && cmp64(e.zmax_i, mt.lo) < 0) return true;
    // Strict comparison, because bounds are inclusive: a block spanning 10 to 20 is kept for an
    // upper bound of 10 and skipped for 9.
    if (e.zmin_i != kMin64 && cmp64(e.zmin_i, mt.hi) > 0) return true;
    return false;
  }
  if (mt.kind == Matcher::kFRange && e.zone == BlockEntry::kDec) return e.zmax_f < mt.flo || e.zmin_f > mt.fhi;
  return false;
}

// Turns caller predicates into typed matchers, one per column key. A null pointer yields no
// matchers, so every row passes.
Matchers QueryableColumnar::_norm_predicates(const Predicates* predicates, const std::vector<uint8_t>& coltypes) {
  Matchers out;
  if (!predicates) return out;
  for (const auto& [key, spec] : *predicates) {
    // The sign is tested before the cast, which would turn a negative key into a huge index.
    if (key < 0 || static_cast<uint64_t>(key) >= coltypes.size())
      throw IndexError("column index " + std::to_string(key) + " out of range (table has " +
                       std::to_string(coltypes.size()) + " columns)");
    const uint8_t t = coltypes[static_cast<size_t>(key)];
    Matcher m;
    // Two items led by the text "=" mean equality; any other spec is read as (lo, hi) and must
    // have exactly two items.
    if (spec.size() == 2 && spec[0].kind == PredValue::kText && spec[0].s == "=") {
      const PredValue& v = spec[1];
      if (t == T_INT) {
        // Equality on numbers is expressed as a range with equal ends, so it shares the zone-map
        // pruning and the row test of ranges.
        m.kind = Matcher::kRange;
        m.lo = finite(to_int(v, Round::kUp));
        m.hi = finite(to_int(v, Round::kDown));
      } else if (t == T_DEC) {
        m.kind = Matcher::kFRange;
        m.flo = m.fhi = to_float(v);
      } else {
        m.kind = Matcher::kEqText;
        m.s = to_text(v);
      }
    } else {
      if (spec.size() != 2)
        throw ValueError("a range needs exactly two bounds (lo, hi), got " + std::to_string(spec.size()) + " items");
      const PredValue &lo = spec[0], &hi = spec[1];
      if (t == T_DEC) {
        m.kind = Matcher::kFRange;
        m.flo = lo.kind == PredValue::kNone ? -std::numeric_limits<double>::infinity() : to_float(lo);
        m.fhi = hi.kind == PredValue::kNone ? std::numeric_limits<double>::infinity() : to_float(hi);
      } else {
        // Also taken for text columns: a range there tests the cells' integer readings.
        m.kind = Matcher::kRange;
        m.lo = lo.kind == PredValue::kNone ? open(true) : finite(to_int(lo, Round::kUp));
        m.hi = hi.kind == PredValue::kNone ? open(false) : finite(to_int(hi, Round::kDown));
      }
    }
    out.set(key, std::move(m));
  }
  return out;
}

// Parses the metadata, drops row groups that cannot match, decodes the needed blocks of the rest,
// then tests each row. Pruning affects the cost and the statistics, while row_passes makes the
// final choice. The meta and index streams are required; blocks, bloom and cell breaks may be
// absent.
QueryResult QueryableColumnar::query(const StreamMap& streams, const Predicates* predicates,
                                     const std::optional<std::vector<int64_t>>& projection,
                                     const ReadBlock& read_block, bool prune) const {
  const std::string* meta_s = streams.find("meta");
  if (!meta_s) throw KeyError("meta");
  const Meta m = _parse_meta(*meta_s);
  const std::string* index_s = streams.find("index");
  if (!index_s) throw KeyError("index");
  const std::vector<BlockEntry> table = _parse_index(*index_s, m);
  static const std::string kEmpty;
  const std::string* blocks_p = streams.find("blocks");
  const std::string& blocks = blocks_p ? *blocks_p : kEmpty;
  const uint64_t ncols = m.ncols;

  // Done before any block is read, so a bad column or bound fails without I/O.
  const Matchers matchers = _norm_predicates(predicates, m.coltypes);
  std::vector<size_t> proj;
  if (projection) {
    for (int64_t c : *projection) {
      if (c < 0 || static_cast<uint64_t>(c) >= ncols)
        throw IndexError("projected column " + std::to_string(c) + " out of range (table has " +
                         std::to_string(ncols) + " columns)");
      proj.push_back(static_cast<size_t>(c));
    }
  } else {
    for (uint64_t c = 0; c < ncols; ++c) proj.push_back(static_cast<size_t>(c));
  }
  // proj keeps the caller's order and repeats, while need is sorted and unique, so each block is
  // read once. Projection 4, 1, 4 with a predicate on column 2 gives need 1, 2, 4.
  std::set<size_t> need_set(proj.begin(), proj.end());
  for (const auto& [c, mt] : matchers) need_set.insert(static_cast<size_t>(c));
  const std::vector<size_t> need(need_set.begin(), need_set.end());
  const std::string* bloom_s = streams.find("bloom");
  const auto blooms = _parse_bloom_stream(bloom_s ? std::string_view(*bloom_s) : std::string_view());
  const std::string* breaks_s = streams.find(CELL_BREAKS);
  const CellBreaks breaks = breaks_s ? _parse_cell_breaks(*breaks_s, table.size()) : CellBreaks{};

  QueryResult res;
  res.stats.total_groups = m.nrg;
  res.stats.total_block_bytes = blocks_p ? blocks.size() : 0;
  if (ncols == 0) {
    // No columns: no blocks, no matchers, no rows; every group "survives".
    res.stats.groups_scanned = m.nrg;
    return res;
  }

  std::vector<uint64_t> surviving;
  for (uint64_t g = 0; g < m.nrg; ++g) {
    bool skip = false;
    if (prune) {
      // Matchers are combined with AND, so one that rules the group out is enough.
      for (const auto& [c, mt] : matchers) {
        if (mt.kind == Matcher::kEqText) {
          auto it = blooms.find({g, static_cast<uint64_t>(c)});
          // Both the bare and the quoted spelling must be absent, since either would satisfy
          // row_passes. A group without a filter is kept.
          if (it != blooms.end() && !_bloom_maybe(it->second.bits, it->second.m, mt.s) &&
              !_bloom_maybe(it->second.bits, it->second.m, "\"" + mt.s + "\"")) {
            skip = true;
          }
        } else if (zone_skips(mt, table[g * ncols + static_cast<uint64_t>(c)])) {
          skip = true;
        }
        if (skip) break;
      }
    }
    if (!skip) surviving.push_back(g);
  }
  struct Job {
    uint64_t g;
    size_t c;
    const BlockEntry* e;
  };
  std::vector<Job> jobs;
  // Group by group, and in need order within a group; the row loop relies on this when it indexes
  // contents by s * need.size() + k.
  for (uint64_t g : surviving)
    for (size_t c : need) jobs.push_back({g, c, &table[g * ncols + c]});
  res.stats.groups_scanned = surviving.size();
  res.stats.groups_skipped = m.nrg - surviving.size();
  res.stats.blocks_read = jobs.size();
  for (const Job& j : jobs)
    res.stats.bytes_read =
        j.e->clen > UINT64_MAX - res.stats.bytes_read ? UINT64_MAX : res.stats.bytes_read + j.e->clen;

  // One budget is shared by all decompression calls of this query, rather than one per block.
  DecodeBudget budget(decode_budget);
  std::vector<std::string> contents;
  if (read_block) {
    // The reads stay one after another, in block order (a reader over HTTP
    // counts and orders its requests); the decoding goes to the pool.
    std::vector<std::string> raw;
    raw.reserve(jobs.size());
    for (const Job& j : jobs) raw.push_back(read_block(j.e->off, j.e->clen));
    contents = run_indexed(jobs.size(), [&](size_t i) {
      std::string out = _block_decompress(raw[i], &budget);
      // Releases the compressed bytes as soon as they are decoded; clear() could keep the
      // capacity. Each task touches its own raw[i] alone.
      std::string().swap(raw[i]);
      return out;
    });
  } else {
    contents = run_indexed(jobs.size(),
                           [&](size_t i) { return _block_decompress(block_bytes(blocks, *jobs[i].e), &budget); });
  }

  // Column position of each needed column within a group's jobs.
  std::vector<size_t> slot(static_cast<size_t>(ncols), SIZE_MAX);
  for (size_t k = 0; k < need.size(); ++k) slot[need[k]] = k;
  std::vector<std::pair<size_t, const Matcher*>> tests;
  for (const auto& [c, mt] : matchers) tests.emplace_back(slot[static_cast<size_t>(c)], &mt);

  for (size_t s = 0; s < surviving.size(); ++s) {
    std::vector<std::vector<std::string_view>> colvals(need.size());
    for (size_t k = 0; k < need.size(); ++k)
      colvals[k] = block_cells(contents[s * need.size() + k], breaks_of(breaks, surviving[s] * ncols + need[k]));
    // need is empty when the projection is empty and there are no predicates, and then no rows
    // come back. An empty projection with a predicate still yields one empty row per match.
    const size_t nrows = need.empty() ? 0 : colvals[0].size();
    // The row loop indexes every column up to nrows without a check, so unequal lengths must be
    // caught first.
    for (auto& cv : colvals)
      if (cv.size() != nrows) throw ValueError("qcolumnar: inconsistent cell counts within a row group");
    for (size_t r = 0; r < nrows; ++r) {
      bool ok = true;
      for (auto& [k, mt] : tests)
        if (!row_passes(*mt, colvals[k][r])) {
          ok = false;
          break;
        }
      if (!ok) continue;
      std::vector<std::string> row;
      row.reserve(proj.size());
      // Copies the cell into a string of its own, so the result does not depend on the decoded
      // blocks, which are freed on return.
      for (size_t c : proj) row.emplace_back(colvals[slot[c]][r]);
      res.rows.push_back(std::move(row));
    }
  }
  res.stats.matched = res.rows.size();
  return res;
}

}  // namespace qv7::qtabular
