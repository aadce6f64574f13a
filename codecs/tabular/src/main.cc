// codec_tabular <file> [delimiter] [max_lines|-] [1|q|quoted|true]: the
// columnar codec's size benchmark. The delimiter takes backslash escapes.
// Exit status 0 after a lossless round trip, 2 when it was not lossless, 1
// after an error.
#include <iostream>
#include <optional>
#include <string>

#include "qv7/cli/delim.h"
#include "qv7/common/command.h"
#include "qv7/common/errors.h"
#include "qv7/tabular/bench.h"

int main(int argc, char** argv) {
  return qv7::run_bench_command([&] {
    if (argc < 2) throw qv7::ValueError("missing input path");
    std::string delimiter = ",";
    if (argc > 2) {
      delimiter.clear();
      for (char32_t c : qv7::cli::decode_delim(argv[2])) {
        if (c > 0xFF) throw qv7::UnicodeEncodeError("delimiter holds a character outside one byte");
        delimiter.push_back(static_cast<char>(c));
      }
    }
    std::optional<int64_t> max_lines;
    if (argc > 3 && std::string(argv[3]) != "-") max_lines = qv7::int_arg(argv[3]);
    bool quoted = false;
    if (argc > 4) {
      const std::string q = argv[4];
      quoted = q == "1" || q == "q" || q == "quoted" || q == "true";
    }
    return qv7::tabular::run(argv[1], delimiter, 9, max_lines, quoted).lossless;
  });
}
