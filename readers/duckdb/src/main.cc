// qv7_duckdb <file.qv7> [SQL]
#include <string>
#include <vector>

#include "qv7/common/program.h"
#include "qv7/duckdb/duckdb_adapter.h"

// The program name stays at index 0, so demo_main finds the container path at index 1.
int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  return qv7::run_program([&] { return qv7::duck::demo_main(words); }, {}, qv7::KeyErrorText::kBare);
}
