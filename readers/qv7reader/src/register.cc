// Loading the library installs its readers in the container library, which
// reaches them only through these hooks (it cannot link the readers).
#include "qv7/container/fileops.h"
#include "qv7/container/query.h"
#include "qv7/reader/qv7reader.h"

namespace qv7::reader {
namespace {

class InMemoryQueryReader : public QueryReader {
 public:
  explicit InMemoryQueryReader(const std::string& path) : r_(path) {}
  int64_t resolve(const std::string& col) const override { return r_.resolve(col); }
  QueryResult scan(const Predicates& where, const std::optional<std::vector<int64_t>>& select) const override {
    return r_.scan(&where, select);
  }
  std::optional<std::vector<std::string>> column_names() const override { return r_.column_names(); }

 private:
  QV7Reader r_;
};

std::unique_ptr<QueryReader> open_query_reader(const std::string& path) {
  return std::make_unique<InMemoryQueryReader>(path);
}

const bool kRegistered = [] {
  set_schema_reader(&schema_of);
  set_query_reader(&open_query_reader);
  return true;
}();

}  // namespace
}  // namespace qv7::reader
