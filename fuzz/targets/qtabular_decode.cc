// QueryableColumnar::decode and ::query on the streams of a queryable
// columnar container ("meta", "row_modes", "verbatim", "index", "blocks",
// "bloom", "cell_breaks"), split from the input at kStreamSeparator after a first byte that
// picks the query's predicate, under a 1 MiB decoded-bytes budget.
#include "../fuzz_target.h"
#include "qv7/qtabular/queryable_columnar.h"

namespace {
constexpr uint64_t kBudget = uint64_t{1} << 20;
}

QV7_FUZZ_TARGET(qtabular_decode) {
  if (size == 0) return 0;
  static const std::vector<std::string> names = {"meta",  "row_modes", "verbatim",   "index",
                                                      "blocks", "bloom",     "cell_breaks"};
  const uint8_t pick = data[0];
  const qv7::StreamMap streams = qv7::fuzz::split_streams(qv7::fuzz::as_view(data + 1, size - 1), names);
  qv7::qtabular::QueryableColumnar codec;
  codec.decode_budget = kBudget;
  qv7::fuzz::run_guarded([&] { codec.decode_streams(streams); });
  qv7::fuzz::run_guarded([&] {
    using qv7::qtabular::PredValue;
    qv7::qtabular::Predicates p;
    const int64_t col = pick & 7;
    switch ((pick >> 3) & 3) {
      case 0: p.set(col, {PredValue::integer(-5), PredValue::integer(100)}); break;
      case 1: p.set(col, {PredValue::text("="), PredValue::text("k7")}); break;
      case 2: p.set(col, {PredValue::real(0.5), PredValue::none()}); break;
      default: break;
    }
    std::vector<uint64_t> offs;
    const std::string* blocks = streams.find("blocks");
    qv7::qtabular::ReadBlock rb;
    if (pick & 0x20)
      rb = [&](uint64_t off, uint64_t len) {
        offs.push_back(off);
        if (!blocks || off >= blocks->size()) return std::string();
        return blocks->substr(off, len);
      };
    auto r = codec.query(streams, &p, std::nullopt, rb, (pick & 0x40) == 0);
    qv7::fuzz::fuzz_check(r.stats.matched == r.rows.size(), "matched differs from the rows returned");
    qv7::fuzz::fuzz_check(r.stats.groups_scanned + r.stats.groups_skipped == r.stats.total_groups,
                          "group counters do not add up");
    for (size_t i = 1; i < offs.size(); ++i) qv7::fuzz::fuzz_check(offs[i - 1] <= offs[i], "fetches out of order");
  });
  return 0;
}
