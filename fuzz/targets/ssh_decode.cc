// LosslessSSH::decode on the twelve streams, split from the input at
// kStreamSeparator in stream order.
#include "../fuzz_target.h"
#include "qv7/ssh/lossless_ssh.h"
#include "qv7/ssh/streams.h"

QV7_FUZZ_TARGET(ssh_decode) {
  static const std::vector<std::string> names(qv7::ssh::kStreamNames.begin(), qv7::ssh::kStreamNames.end());
  const qv7::StreamMap streams = qv7::fuzz::split_streams(qv7::fuzz::as_view(data, size), names);
  qv7::fuzz::run_guarded([&] {
    qv7::ssh::LosslessSSH codec;
    (void)codec.decode(streams);
  });
  return 0;
}
