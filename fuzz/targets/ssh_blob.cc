// The SSH codec's named-stream blob reader.
#include "../fuzz_target.h"
#include "qv7/ssh/blob.h"

QV7_FUZZ_TARGET(ssh_blob) {
  qv7::fuzz::run_guarded([&] { (void)qv7::ssh::deserialize(qv7::fuzz::as_view(data, size)); });
  return 0;
}
