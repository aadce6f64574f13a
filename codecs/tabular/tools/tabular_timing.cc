// tabular_timing <table> <delimiter> [repeats]: best encode and decode wall
// times of ColumnarDelimited, for bench/bench_tabular.sh. Not installed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qv7/tabular/columnar_delimited.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tabular_timing <table> <delimiter> [repeats]\n");
    return 2;
  }
  // atoi gives 0 for text that is no number; raising it to 1 keeps the loop running at least once,
  // so the 1e300 starting values are always replaced.
  const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  using clock = std::chrono::steady_clock;
  double enc = 1e300, dec = 1e300;
  bool same = true;
  for (int i = 0; i < repeats; ++i) {
    // The encode time includes reading the file, since encode is given a path.
    auto t0 = clock::now();
    qv7::EncodeResult r = qv7::tabular::ColumnarDelimited(argv[2]).encode(argv[1]);
    auto t1 = clock::now();
    std::string back = qv7::tabular::ColumnarDelimited().decode(r.streams);
    auto t2 = clock::now();
    // Compared after t2, so the check adds nothing to either time. One mismatch keeps `same` false
    // for good.
    same = same && back == r.original;
    enc = std::min(enc, std::chrono::duration<double>(t1 - t0).count());
    dec = std::min(dec, std::chrono::duration<double>(t2 - t1).count());
  }
  std::printf("encode_s=%.6f decode_s=%.6f lossless=%s\n", enc, dec, same ? "True" : "False");
  return same ? 0 : 2;
}
