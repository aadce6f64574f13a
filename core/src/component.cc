/*
 * Compresses a component's raw bytes with xz and keeps the result inside the component.
 */
#include "qv7/core/component.h"

#include "qv7/common/errors.h"
#include "qv7/core/xz.h"

namespace qv7::core {

std::string compress_stream(std::string_view data, int preset) {
  // Checked before the cast, which would turn a negative preset into a large unsigned one.
  if (preset < 0 || preset > 9) throw LZMAError("Invalid or unsupported options");
  return xz_compress(data, static_cast<uint32_t>(preset));
}

const std::string& Component::compress(int preset) {
  compressed = compress_stream(raw, preset);
  return *compressed;
}

}  // namespace qv7::core
