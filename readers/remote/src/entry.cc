/*
 * Each call opens its own reader, so it pays for the header fetch again, and fills the caller's
 * non-null output pointers only once the container has opened.
 */
#include "qv7/remote/entry.h"

#include <optional>

extern "C" void qv7_remote_schema(const char* url, qv7::Json* schema, uint64_t* header_bytes) {
  qv7::remote::RemoteQV7 r(url);
  *schema = r.schema();
  *header_bytes = r.http_bytes;
}

extern "C" void qv7_remote_query(const char* url, const qv7::qtabular::Predicates* where,
                                 const std::vector<int64_t>* select, qv7::remote::RemoteResult* result) {
  qv7::remote::RemoteQV7 r(url);
  std::optional<std::vector<int64_t>> sel;
  if (select) sel = *select;
  *result = r.query(where, sel);
}
