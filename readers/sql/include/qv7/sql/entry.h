// What the qv7 program binds when it loads the SQL library: plain standard
// types only, so the program needs none of the readers' headers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv7::sql {

// What `qv7 sql --extract` needs of a statement's run: the rows, the column
// names of the container (empty when it has none) and the compiled select
// list (nullopt for "*").
struct ExtractInput {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> column_names;
  std::optional<std::vector<std::string>> select;
};

}  // namespace qv7::sql

extern "C" {
// sql::main on {"qv7_sql", argv[0], ..., argv[argc-1]}.
int qv7_sql_main(int argc, const char* const* argv);
// sql::run_for_extract into *out; errors pass out as exceptions.
void qv7_sql_extract(const char* path, const char* query, qv7::sql::ExtractInput* out);
}
