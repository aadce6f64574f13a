// Helpers of the DICOM codec tests.
#pragma once

#include <string>

#include "qv7/common/files.h"

namespace qv7::dicom::testing {

#ifdef QV7_DICOM_DATA_DIR
inline std::string data_path(const std::string& name) { return std::string(QV7_DICOM_DATA_DIR) + "/" + name; }
#else
inline std::string data_path(const std::string& name) { return std::string(QV7_TEST_DATA_DIR) + "/" + name; }
#endif
inline std::string data(const std::string& name) { return read_file(data_path(name)); }

// A minimal Part-10 file: preamble, "DICM", a meta group naming
// `syntax`, then `body` (explicit VR little endian elements unless the
// syntax says otherwise).
inline std::string tiny_file(const std::string& syntax, const std::string& body) {
  std::string uid = syntax;
  if (uid.size() % 2) uid += '\0';
  std::string f(128, '\0');
  f += "DICM";
  f += std::string("\x02\x00\x10\x00UI", 6);
  f += static_cast<char>(uid.size());
  f += '\0';
  f += uid;
  return f + body;
}

// An explicit VR little endian element with a short (2-byte) length.
inline std::string short_element(uint16_t group, uint16_t elem, const char* vr, const std::string& value) {
  std::string e;
  for (uint16_t v : {group, elem}) {
    e += static_cast<char>(v & 0xFF);
    e += static_cast<char>(v >> 8);
  }
  e += vr;
  e += static_cast<char>(value.size() & 0xFF);
  e += static_cast<char>(value.size() >> 8);
  return e + value;
}

inline std::string us(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// PixelData (7FE0,0010) OW with an explicit 4-byte length.
inline std::string pixel_element(const std::string& value) {
  std::string e("\xE0\x7F\x10\x00OW\x00\x00", 8);
  const uint32_t n = static_cast<uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) e += static_cast<char>((n >> (8 * i)) & 0xFF);
  return e + value;
}

inline constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";

}  // namespace qv7::dicom::testing
