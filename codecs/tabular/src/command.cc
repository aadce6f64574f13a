/*
 * Turns the command arguments into one benchmark run, whose lossless flag goes to
 * run_bench_command along with both output streams.
 */
#include <optional>
#include <string>

#include "qv7/cli/delim.h"
#include "qv7/common/command.h"
#include "qv7/common/errors.h"
#include "qv7/tabular/bench.h"

namespace qv7::tabular {

int command_main(int argc, char** argv, std::ostream& out, std::ostream& err, Codec* decoder) {
  return run_bench_command(
      [&] {
        if (argc < 2) throw ValueError("missing input path");
        std::string delimiter = ",";
        if (argc > 2) {
          // Clearing the default first means an empty argument gives an empty delimiter, not a
          // comma.
          delimiter.clear();
          for (char32_t c : cli::decode_delim(argv[2])) {
            // The codec works on bytes, so code point 0xA7 becomes the single byte 0xA7, while
            // 0x20AC has no such byte and throws.
            if (c > 0xFF) throw UnicodeEncodeError("delimiter holds a character outside one byte");
            delimiter.push_back(static_cast<char>(c));
          }
        }
        std::optional<int64_t> max_lines;
        if (argc > 3 && std::string(argv[3]) != "-") max_lines = int_arg(argv[3]);
        bool quoted = false;
        if (argc > 4) {
          const std::string q = argv[4];
          quoted = q == "1" || q == "q" || q == "quoted" || q == "true";
        }
        return run(argv[1], delimiter, 9, max_lines, quoted, out, decoder).lossless;
      },
      out, err);
}

}  // namespace qv7::tabular
