// QueryableJSON::decode, ::query and ::field_names on the seven streams of a
// queryable NDJSON container ("meta", "template", "paths", "row_modes",
// "verbatim", "index", "blocks"), split from the input at kStreamSeparator
// after a first byte that picks the query's predicate, under a 1 MiB
// decoded-bytes budget.
#include "../fuzz_target.h"
#include "query_probe.h"
#include "qv7/qjson/queryable_json.h"

namespace {
constexpr uint64_t kBudget = uint64_t{1} << 20;
}

QV7_FUZZ_TARGET(qjson_decode) {
  if (size == 0) return 0;
  static const std::vector<std::string> names = {"meta",     "template", "paths", "row_modes",
                                                 "verbatim", "index",    "blocks"};
  const uint8_t pick = data[0];
  const qv7::StreamMap streams = qv7::fuzz::split_streams(qv7::fuzz::as_view(data + 1, size - 1), names);
  qv7::qjson::QueryableJSON codec;
  codec.decode_budget = kBudget;
  qv7::fuzz::run_guarded([&] { codec.decode_streams(streams); });
  qv7::fuzz::run_guarded([&] { codec.field_names(streams); });
  qv7::fuzz::probe_query(codec, streams, pick);
  return 0;
}
