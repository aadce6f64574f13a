#include "qv7/ssh/xz.h"

#include "qv7/common/errors.h"
#include "qv7/core/xz.h"

namespace qv7::ssh {

// The blob reader reports every xz failure as an LZMAError, as the xz
// bindings of the system do; the shared helper distinguishes a cut stream
// and an oversized one, so those two are mapped here.

std::string xz_compress(std::string_view data, int64_t preset) {
  if (preset < 0 || preset > UINT32_MAX) throw LZMAError("Invalid or unsupported options");
  return core::xz_compress(data, static_cast<uint32_t>(preset));
}

std::string xz_decompress(std::string_view data, uint64_t max_out, uint64_t memlimit) {
  try {
    return core::xz_decompress(data, max_out, core::XzDecodeOptions{memlimit, true});
  } catch (const core::XzOutputLimitError&) {
    throw LZMAError("xz output exceeds decode ceiling");
  } catch (const EOFError& e) {
    throw LZMAError(e.what());
  }
}

}  // namespace qv7::ssh
