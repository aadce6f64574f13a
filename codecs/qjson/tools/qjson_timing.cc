// Timings for bench/bench_qjson.sh.
//   qjson_timing encode FILE [ROW_GROUP]
//     whole-file encode; prints "encode_s <s> structured <n> verbatim <n> blocks_bytes <n> streams_bytes <n>"
//   qjson_timing query FILE FIELD LO HI [ROW_GROUP]
//     encodes, then runs the range LO..HI on the first column named FIELD
//     through read_block; prints
//     "query_s <s> matched <n> groups <scanned>/<total> bytes_read <n> total_block_bytes <n>"
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qv7/common/timing.h"
#include "qv7/qjson/queryable_json.h"

using namespace qv7::qjson;
using qv7::qtabular::PredSpec;
using qv7::qtabular::PredValue;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qjson_timing encode FILE [RG] | query FILE FIELD LO HI [RG]\n");
    return 2;
  }
  std::string mode = argv[1], file = argv[2];
  try {
    bool q = mode == "query";
    if (q && argc < 6) return 2;
    std::optional<int64_t> rg;
    int rg_arg = q ? 6 : 3;
    if (argc > rg_arg) rg = std::atoll(argv[rg_arg]);
    QueryableJSON codec(rg);
    auto t0 = qv7::TimingClock::now();
    auto enc = codec.encode(file);
    double dt = qv7::seconds_since(t0);
    uint64_t total = 0;
    for (auto& [k, v] : enc.streams) total += v.size();
    if (!q) {
      std::printf("encode_s %.3f structured %s verbatim %s blocks_bytes %zu streams_bytes %llu\n", dt,
                  enc.stats["structured"].dump().c_str(), enc.stats["verbatim"].dump().c_str(),
                  enc.streams.at("blocks").size(), static_cast<unsigned long long>(total));
      return 0;
    }
    auto names = codec.field_names(enc.streams);
    int64_t col = -1;
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == argv[3]) {
        col = static_cast<int64_t>(i);
        break;
      }
    if (col < 0) {
      std::fprintf(stderr, "error: no column named %s\n", argv[3]);
      return 1;
    }
    Predicates p;
    p.set(col, PredSpec{PredValue::text(argv[4]), PredValue::text(argv[5])});
    qv7::StreamMap small;
    for (auto& [k, v] : enc.streams)
      if (k != "blocks") small.set(k, v);
    const std::string& blocks = enc.streams.at("blocks");
    ReadBlock rb = [&](uint64_t off, uint64_t len) { return blocks.substr(off, len); };
    t0 = qv7::TimingClock::now();
    auto r = codec.query(small, &p, std::nullopt, rb);
    dt = qv7::seconds_since(t0);
    std::printf("query_s %.4f matched %llu groups %llu/%llu bytes_read %llu total_block_bytes %zu\n", dt,
                static_cast<unsigned long long>(r.stats.matched),
                static_cast<unsigned long long>(r.stats.groups_scanned),
                static_cast<unsigned long long>(r.stats.total_groups),
                static_cast<unsigned long long>(r.stats.bytes_read), blocks.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
