// The service's SQL statement: the store's SQL subset, answered as the
// endpoint's result object.
#include "qv7/cloud/service.h"
#include "qv7/cloud/sql.h"

namespace qv7::cloud {

Json CloudService::run_sql(std::string_view sql) { return cloud::run_sql(store, sql).to_json(); }

}  // namespace qv7::cloud
