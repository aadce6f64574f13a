// The live savings page of the gateway, served to loopback clients at
// /_qv7/ticker. Self-contained: inline style and script, no other resource;
// it polls /_qv7/stats on its own origin every two seconds.
#pragma once

#include <string_view>

namespace qv7::s3_portal {

extern const std::string_view TICKER_HTML;

}  // namespace qv7::s3_portal
