// Times table operations in one process, for bench/bench_table.sh.
//   qv7_bench_table scan DIR COL LO HI REPEATS
//     best wall seconds of REPEATS scans, then matched, segments_total,
//     segments_skipped, file_bytes_read, total_size
//   qv7_bench_table compact DIR
//     wall seconds, rows, decoded bytes of the merged segments
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qv7/common/files.h"
#include "qv7/table/table.h"

using qv7::table::AppendableTable;

static double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string op = argv[1];
  AppendableTable t(argv[2]);
  if (op == "scan" && argc >= 7) {
    qv7::table::RefPredicates where = {
        {qv7::table::ColumnRef(std::string(argv[3])),
         qv7::reader::PredSpec{qv7::reader::PredValue::integer(std::atoll(argv[4])),
                               qv7::reader::PredValue::integer(std::atoll(argv[5]))}}};
    double best = 1e300;
    qv7::table::ScanResult r;
    for (int i = 0; i < std::atoi(argv[6]); ++i) {
      double t0 = now();
      r = t.scan(&where);
      best = std::min(best, now() - t0);
    }
    std::printf("%.6f %s %s %s %s %s\n", best, r.stats["matched"].dump().c_str(),
                r.stats["segments_total"].dump().c_str(), r.stats["segments_skipped"].dump().c_str(),
                r.stats["file_bytes_read"].dump().c_str(), r.stats["total_size"].dump().c_str());
    return 0;
  }
  if (op == "compact") {
    const auto rows = t.stats()["rows"].get<int64_t>();
    std::fflush(stdout);
    double t0 = now();
    auto rec = t.compact();
    double dt = now() - t0;
    // compact prints the decoders' progress lines; the figures go last.
    std::printf("%.6f %lld %s\n", dt, static_cast<long long>(rows), rec ? (*rec)["bytes"].dump().c_str() : "0");
    return 0;
  }
  return 2;
}
