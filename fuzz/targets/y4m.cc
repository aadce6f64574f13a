// The Y4M reader over a whole file: every frame's luma plane.
#include "../fuzz_target.h"
#include "qv7/common/files.h"
#include "qv7/media/y4m.h"

QV7_FUZZ_TARGET(y4m) {
  qv7::TempFile tmp(".y4m");
  tmp.write(qv7::fuzz::as_view(data, size));
  tmp.close();
  qv7::fuzz::run_guarded([&] {
    qv7::media::Y4MReader rd(tmp.path());
    std::string luma;
    while (rd.next(luma)) qv7::fuzz::fuzz_check(luma.size() == rd.format().luma_bytes, "luma plane of the wrong size");
  });
  return 0;
}
