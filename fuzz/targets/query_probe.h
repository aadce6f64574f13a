// The query probe of the queryable codecs' decode targets: one predicate
// picked by the input's first byte, blocks served from the "blocks" stream
// or read in place, and the counters and fetch order checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../fuzz_target.h"
#include "qv7/qtabular/queryable_columnar.h"

namespace qv7::fuzz {

template <typename QueryCodec>
void probe_query(QueryCodec& codec, const StreamMap& streams, uint8_t pick) {
  run_guarded([&] {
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
}

}  // namespace qv7::fuzz
