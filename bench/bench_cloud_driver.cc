// Times the object store in-process for bench/bench_cloud.sh.
//   qv7_bench_cloud ROOT REPEATS put KEY FILE [CONTENT_TYPE]
//   qv7_bench_cloud ROOT REPEATS get KEY
//   qv7_bench_cloud ROOT REPEATS sql STATEMENT
// Prints one line starting "RESULT" (the container library writes its own
// report lines to standard output too): for put the seconds of the one write,
// the original and stored sizes and the codec; for get the best seconds over
// REPEATS reads and the size; for sql the best seconds, the rows answered,
// the block bytes read and the object's block bytes.
#include <chrono>
#include <cstdio>
#include <string>

#include "qv7/cloud/sql.h"
#include "qv7/cloud/store.h"
#include "qv7/common/files.h"

namespace {
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: qv7_bench_cloud ROOT REPEATS put|get|sql ARGS...\n");
    return 2;
  }
  try {
    qv7::cloud::CloudStore store(argv[1]);
    const int repeats = std::stoi(argv[2]);
    const std::string op = argv[3];
    if (op == "put" && argc >= 6) {
      const std::string data = qv7::read_file(argv[5]);
      auto t0 = std::chrono::steady_clock::now();
      qv7::cloud::Meta m = store.put(argv[4], data, argc > 6 ? argv[6] : "application/octet-stream");
      const double s = seconds_since(t0);
      std::printf("RESULT %.6f %zu %llu %s\n", s, data.size(),
                  static_cast<unsigned long long>(m["compressed_bytes"].get<uint64_t>()),
                  m["codec"].get<std::string>().c_str());
    } else if (op == "get") {
      double best = 1e300;
      size_t size = 0;
      for (int i = 0; i < repeats; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        size = store.get(argv[4]).value().size();
        best = std::min(best, seconds_since(t0));
      }
      std::printf("RESULT %.6f %zu\n", best, size);
    } else if (op == "sql") {
      double best = 1e300;
      qv7::cloud::SqlResult r;
      for (int i = 0; i < repeats; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        r = qv7::cloud::run_sql(store, argv[4]);
        best = std::min(best, seconds_since(t0));
      }
      std::printf("RESULT %.6f %lld %lld %lld\n", best, static_cast<long long>(r.row_count()),
                  static_cast<long long>(r.stats["bytes_read"].get<int64_t>()),
                  static_cast<long long>(r.stats["total_block_bytes"].get<int64_t>()));
    } else {
      std::fprintf(stderr, "qv7_bench_cloud: unknown operation %s\n", op.c_str());
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv7_bench_cloud: %s\n", e.what());
    return 1;
  }
  return 0;
}
