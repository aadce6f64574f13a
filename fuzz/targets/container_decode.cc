// Whole containers: decode_container on the input taken as a container
// without its trailer, then decompress on the input written to a file
// (trailer or not), exactly as the command line reads one.
#include <cstdio>
#include <filesystem>

#include "../fuzz_target.h"
#include "qv7/common/files.h"
#include "qv7/container/pipeline.h"

QV7_FUZZ_TARGET(container_decode) {
  const std::string_view input = qv7::fuzz::as_view(data, size);
  qv7::fuzz::run_guarded([&] { (void)qv7::decode_container(input); });

  qv7::TempFile in(".qv7");
  {
    FILE* f = std::fopen(in.path().c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  const std::string out = in.path() + ".out";
  qv7::fuzz::run_guarded([&] { qv7::decompress(in.path(), out); });
  std::error_code ec;
  std::filesystem::remove_all(out, ec);
  return 0;
}
