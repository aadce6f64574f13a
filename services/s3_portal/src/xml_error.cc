#include "qv7/s3_portal/xml_error.h"

namespace qv7::s3_portal {

std::string xml_escape_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string _xml_error(std::string_view code, std::string_view message) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>";
  out += xml_escape_text(code);
  out += "</Code><Message>";
  out += xml_escape_text(message);
  out += "</Message></Error>";
  return out;
}

}  // namespace qv7::s3_portal
