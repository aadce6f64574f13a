// MultiTemplateJSON::decode, ::templates and ::query on a multi-template
// stream set: "meta", "line_map", "verbatim", then the seven streams of
// templates 0, 1 and 2 ("t0:meta" ... "t2:blocks"), split from the input at
// kStreamSeparator after a first byte that picks the queried template and
// its predicate, under a 1 MiB decoded-bytes budget.
#include "../fuzz_target.h"
#include "qv7/qjson2/multi_template_json.h"

namespace {
constexpr uint64_t kBudget = uint64_t{1} << 20;

const std::vector<std::string>& stream_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = {"meta", "line_map", "verbatim"};
    for (int t = 0; t < 3; ++t)
      for (const char* s : {"meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"})
        n.push_back("t" + std::to_string(t) + ":" + s);
    return n;
  }();
  return names;
}
}  // namespace

QV7_FUZZ_TARGET(qjson2_decode) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const qv7::StreamMap streams = qv7::fuzz::split_streams(qv7::fuzz::as_view(data + 1, size - 1), stream_names());
  qv7::qjson2::MultiTemplateJSON codec;
  codec.decode_budget = kBudget;
  qv7::fuzz::run_guarded([&] { codec.decode(streams); });
  qv7::fuzz::run_guarded([&] {
    const auto ts = codec.templates(streams);
    for (size_t i = 0; i < ts.size(); ++i)
      qv7::fuzz::fuzz_check(ts[i].template_index == static_cast<int64_t>(i), "templates out of order");
  });
  qv7::fuzz::run_guarded([&] {
    using qv7::qtabular::PredValue;
    qv7::qtabular::Predicates p;
    const int64_t col = pick & 3;
    switch ((pick >> 2) & 3) {
      case 0: p.set(col, {PredValue::integer(-5), PredValue::integer(100)}); break;
      case 1: p.set(col, {PredValue::text("="), PredValue::text("n3")}); break;
      case 2: p.set(col, {PredValue::real(0.5), PredValue::none()}); break;
      default: break;
    }
    const int64_t t = static_cast<int64_t>((pick >> 4) % 4) - 1;  // -1 .. 2
    auto r = codec.query(streams, t, &p);
    qv7::fuzz::fuzz_check(r.stats.matched == r.rows.size(), "matched differs from the rows returned");
    qv7::fuzz::fuzz_check(r.stats.groups_scanned + r.stats.groups_skipped == r.stats.total_groups,
                          "group counters do not add up");
    const std::string* blocks = streams.find("t" + std::to_string(t) + ":blocks");
    qv7::fuzz::fuzz_check(r.stats.total_block_bytes == (blocks ? blocks->size() : 0), "total block bytes differ");
  });
  return 0;
}
