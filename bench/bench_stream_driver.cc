// qv7_bench_stream: calls the library's whole-file and framed compression
// and its decompression directly, so that bench_stream.sh can time them
// without the command line in between.
//
//   qv7_bench_stream compress <domain> <input> <output>
//   qv7_bench_stream stream <domain> <input> <output> <chunk_lines>
//   qv7_bench_stream decompress <input> <output>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "qv7/common/errors.h"
#include "qv7/container/framed.h"
#include "qv7/container/pipeline.h"

int main(int argc, char** argv) {
  std::string op = argc > 1 ? argv[1] : "";
  try {
    if (op == "compress" && argc == 5) {
      qv7::compress(argv[2], argv[3], argv[4]);
    } else if (op == "stream" && argc == 6) {
      qv7::StreamOptions opt;
      opt.chunk_lines = std::strtoll(argv[5], nullptr, 10);
      qv7::compress_stream(argv[2], argv[3], argv[4], opt);
    } else if (op == "decompress" && argc == 4) {
      qv7::decompress(argv[2], argv[3]);
    } else {
      std::fprintf(stderr,
                   "usage: qv7_bench_stream compress DOMAIN IN OUT | stream DOMAIN IN OUT CHUNK_LINES | "
                   "decompress IN OUT\n");
      return 2;
    }
  } catch (const qv7::ExitRequest& e) {
    return e.status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
