// The names the cold-tier HTTP service refuses to hand to materialisation.
#pragma once

#include <string_view>

namespace qv7::iceberg {

// The name a request-target stands for: leading "/" removed, cut at the
// first "?"; nothing is decoded.
std::string_view target_name(std::string_view target);

// Whether the service answers 403 for a name: anything not directly inside
// the root ("/", "..", a backslash, ":"), and what the cold-tier directory
// keeps for itself (dot-files, containers, schema sidecars).
bool refused_name(std::string_view name);

}  // namespace qv7::iceberg
