// The JSON reader and the compact writer: whatever the reader accepts and
// the writer can write reads back to the same compact text, and a line in
// compact form survives the codec's encode and decode.
#include "../fuzz_target.h"
#include "qv7/common/lines.h"
#include "qv7/json3/json_text.h"
#include "qv7/json3/shred_derive_json.h"

QV7_FUZZ_TARGET(json3_text) {
  const std::string_view text = qv7::fuzz::as_view(data, size);
  qv7::json3::Value v;
  if (qv7::json3::read_json(text, v)) {
    if (std::optional<std::string> once = qv7::json3::cdump(v)) {
      qv7::json3::Value again;
      qv7::fuzz::fuzz_check(qv7::json3::read_json(*once, again), "compact text does not read back");
      std::optional<std::string> twice = qv7::json3::cdump(again);
      qv7::fuzz::fuzz_check(twice && *twice == *once, "compact text is not stable");
    }
  }
  qv7::fuzz::run_guarded([&] {
    bool trailing = false;
    std::vector<std::string_view> lines = qv7::split_lines(text, trailing);
    qv7::json3::ShredDeriveJSON codec;
    const qv7::LinesResult r = codec.encode_lines(lines, trailing);
    qv7::fuzz::fuzz_check(qv7::json3::ShredDeriveJSON().decode(r.streams) == text, "round trip changed the text");
  });
  return 0;
}
