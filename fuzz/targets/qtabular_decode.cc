// QueryableColumnar::decode and ::query on the six streams of a queryable
// columnar container ("meta", "row_modes", "verbatim", "index", "blocks",
// "bloom"), split from the input at kStreamSeparator after a first byte that
// picks the query's predicate, under a 1 MiB decoded-bytes budget.
#include "../fuzz_target.h"
#include "query_probe.h"
#include "qv7/qtabular/queryable_columnar.h"

namespace {
constexpr uint64_t kBudget = uint64_t{1} << 20;
}

QV7_FUZZ_TARGET(qtabular_decode) {
  if (size == 0) return 0;
  static const std::vector<std::string> names = {"meta", "row_modes", "verbatim", "index", "blocks", "bloom"};
  const uint8_t pick = data[0];
  const qv7::StreamMap streams = qv7::fuzz::split_streams(qv7::fuzz::as_view(data + 1, size - 1), names);
  qv7::qtabular::QueryableColumnar codec;
  codec.decode_budget = kBudget;
  qv7::fuzz::run_guarded([&] { codec.decode_streams(streams); });
  qv7::fuzz::probe_query(codec, streams, pick);
  return 0;
}
