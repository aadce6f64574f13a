/*
 * Builds an S3 error document from a code and a message, escaping both so that markup characters
 * cannot break the XML.
 */
#include "qv7/s3_portal/xml_error.h"

#include "qv7/common/text.h"

namespace qv7::s3_portal {

std::string _xml_error(std::string_view code, std::string_view message) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>";
  out += xml_escape(code);
  out += "</Code><Message>";
  out += xml_escape(message);
  out += "</Message></Error>";
  return out;
}

}  // namespace qv7::s3_portal
