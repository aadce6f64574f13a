// The media container's readers on the input written to a file: the index,
// verification, the summary, every frame's extraction and a clip of all
// frames.
#include <cstdio>

#include "../fuzz_target.h"
#include "qv7/common/files.h"
#include "qv7/media/media.h"

QV7_FUZZ_TARGET(media_container) {
  qv7::TempFile tmp(".qv7m");
  tmp.write(qv7::fuzz::as_view(data, size));
  tmp.close();
  qv7::fuzz::run_guarded([&] {
    const qv7::media::VerifyResult v = qv7::media::verify(tmp.path());
    (void)qv7::media::info(tmp.path());
    (void)qv7::media::scene_cuts(tmp.path());
    qv7::media::Index ix = qv7::media::read_index(tmp.path());
    const size_t n = ix.records.size();
    ix.close();
    for (size_t i = 0; i < n && i < 16; ++i)
      qv7::fuzz::run_guarded([&] { (void)qv7::media::get(tmp.path(), int64_t(i)); });
    std::vector<int64_t> all;
    for (size_t i = 0; i < n && i < 16; ++i) all.push_back(int64_t(i));
    qv7::TempFile out(".qv7m");
    qv7::fuzz::run_guarded([&] {
      qv7::media::clip(tmp.path(), all, out.path());
      // A clip copies only payloads that match their digests, so it is intact.
      qv7::fuzz::fuzz_check(qv7::media::verify(out.path()).ok, "a clip does not verify");
    });
    (void)v;
  });
  return 0;
}
