// decompress_stream on a framed container. The input is the whole file: its
// trailer, when it has one, gives the expected digest; without one a digest
// that matches nothing is passed, so that every frame is still decoded.
#include <filesystem>

#include "../fuzz_target.h"
#include "qv7/common/files.h"
#include "qv7/container/constants.h"
#include "qv7/container/framed.h"
#include "qv7/container/integrity.h"

QV7_FUZZ_TARGET(framed) {
  const qv7::SplitBlob split = qv7::_split_integrity(qv7::fuzz::as_view(data, size));
  if (split.core.size() < 5 || split.core.substr(0, 4) != qv7::MAGIC_STREAM) return 0;
  const std::optional<std::string> expected = split.expected ? split.expected : std::string(32, '\0');
  qv7::TempFile anchor(".out");
  const std::string out = anchor.path() + ".framed";
  qv7::fuzz::run_guarded([&] { qv7::decompress_stream(split.core, out, expected); });
  std::error_code ec;
  std::filesystem::remove_all(out, ec);
  return 0;
}
