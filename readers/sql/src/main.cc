// qv7_sql <container> <statement>
#include <string>
#include <vector>

#include "qv7/common/program.h"
#include "qv7/sql/sql.h"

int main(int argc, char** argv) {
  // The program name stays at index 0, since sql::main reads its operands from index 1.
  std::vector<std::string> words(argv, argv + argc);
  return qv7::run_program([&] { return qv7::sql::main(words); }, {}, qv7::KeyErrorText::kBare);
}
