// Timings for bench/bench_qtabular.sh.
//   qtabular_timing encode FILE [ROW_GROUP]
//     whole-file encode and decode; prints "encode_s <s> blocks_bytes <n>
//     streams_bytes <n> decode_s <s>"
//   qtabular_timing query FILE COL LO HI [ROW_GROUP]
//     encodes, then runs the range LO..HI on column COL through read_block;
//     prints "query_s <s> matched <n> bytes_read <n> total_block_bytes <n>"
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qv7/common/timing.h"
#include "qv7/qtabular/queryable_columnar.h"

using namespace qv7::qtabular;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qtabular_timing encode FILE [RG] | query FILE COL LO HI [RG]\n");
    return 2;
  }
  std::string mode = argv[1], file = argv[2];
  try {
    bool q = mode == "query";
    if (q && argc < 6) return 2;
    std::optional<int64_t> rg;
    int rg_arg = q ? 6 : 3;
    if (argc > rg_arg) rg = std::atoll(argv[rg_arg]);
    QueryableColumnar codec(",", rg);
    auto t0 = qv7::TimingClock::now();
    auto enc = codec.encode(file);
    double dt = qv7::seconds_since(t0);
    uint64_t total = 0;
    for (auto& [k, v] : enc.streams) total += v.size();
    if (!q) {
      t0 = qv7::TimingClock::now();
      std::string back = codec.decode(enc.streams);
      double dd = qv7::seconds_since(t0);
      if (back != enc.original) throw std::runtime_error("decode mismatch");
      std::printf("encode_s %.3f blocks_bytes %zu streams_bytes %llu decode_s %.3f\n", dt,
                  enc.streams.at("blocks").size(), static_cast<unsigned long long>(total), dd);
      return 0;
    }
    Predicates p;
    p.set(std::atoll(argv[3]), PredSpec{PredValue::text(argv[4]), PredValue::text(argv[5])});
    qv7::StreamMap small;
    for (auto& [k, v] : enc.streams)
      if (k != "blocks") small.set(k, v);
    const std::string& blocks = enc.streams.at("blocks");
    ReadBlock rb = [&](uint64_t off, uint64_t len) { return blocks.substr(off, len); };
    t0 = qv7::TimingClock::now();
    auto r = codec.query(small, &p, std::nullopt, rb);
    dt = qv7::seconds_since(t0);
    std::printf("query_s %.4f matched %llu bytes_read %llu total_block_bytes %zu\n", dt,
                static_cast<unsigned long long>(r.stats.matched), static_cast<unsigned long long>(r.stats.bytes_read),
                blocks.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
