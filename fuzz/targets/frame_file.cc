// core::read_qv7_file on the input written to a temporary file.
#include <cstdio>

#include "../fuzz_target.h"
#include "qv7/common/files.h"
#include "qv7/core/frame_file.h"

QV7_FUZZ_TARGET(frame_file) {
  qv7::TempFile tmp(".frm");
  {
    FILE* f = std::fopen(tmp.path().c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  qv7::fuzz::run_guarded([&] { (void)qv7::core::read_qv7_file(tmp.path()); });
  return 0;
}
