// The service's SQL statement: the store's SQL subset, answered as the
// endpoint's result object.
#include "qv7/cloud/service.h"

namespace qv7::cloud {

Json CloudService::run_sql(std::string_view) { throw SqlError("SQL is not available in this build"); }

}  // namespace qv7::cloud
