// qv7_sql <container> <statement>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/sql/sql.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  try {
    return qv7::sql::main(words);
  } catch (const qv7::ExitRequest& e) {
    return e.status;
  } catch (const qv7::KeyError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "KeyError: %s\n", e.key().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", qv7::error_kind(e), e.what());
    return 1;
  }
}
