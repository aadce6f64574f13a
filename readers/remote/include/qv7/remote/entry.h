// The entries a program binds by name when it loads this library at run
// time instead of linking it. Errors pass out as the exceptions of
// remote_qv7.h.
#pragma once

#include <cstdint>
#include <vector>

#include "qv7/remote/remote_qv7.h"

// Opens the container at `url`: its schema map and the bytes fetched while
// opening.
extern "C" void qv7_remote_schema(const char* url, qv7::Json* schema, uint64_t* header_bytes);

// Opens the container at `url` and runs one query; null `where` and
// `select` for none.
extern "C" void qv7_remote_query(const char* url, const qv7::qtabular::Predicates* where,
                                 const std::vector<int64_t>* select, qv7::remote::RemoteResult* result);
