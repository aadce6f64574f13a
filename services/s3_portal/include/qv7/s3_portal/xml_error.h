// S3 error documents: the XML body of every refusal and S3 error the
// gateways send.
#pragma once

#include <string>
#include <string_view>

namespace qv7::s3_portal {

// "<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>..</Code><Message>..
// </Message></Error>" with `code` and `message` (UTF-8) escaped; no other
// element and no line feed at the end.
std::string _xml_error(std::string_view code, std::string_view message);


}  // namespace qv7::s3_portal
