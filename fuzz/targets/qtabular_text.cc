// Quote-aware CSV text through both QueryableColumnar encoders: the two
// write the same streams, a fresh codec decodes them to the text, and a
// query of every row returns each structured row with its cells whole.
// The first byte picks the delimiter (bit 0: ";" instead of ","), the rows
// per row group (bits 1-3, plus 1) and a small record limit (bit 4).
#include <algorithm>

#include "../fuzz_target.h"
#include "qv7/common/files.h"
#include "qv7/qtabular/queryable_columnar.h"

QV7_FUZZ_TARGET(qtabular_text) {
  if (size == 0 || size > (64u << 10)) return 0;
  const uint8_t pick = data[0];
  const std::string text(qv7::fuzz::as_view(data + 1, size - 1));
  qv7::qtabular::QueryableColumnar codec((pick & 1) ? ";" : ",", 1 + ((pick >> 1) & 7), false, "zstd", true);
  if (pick & 0x10) codec.max_record_bytes = 24;
  qv7::TempFile file(".csv");
  file.write(text);
  file.close();
  qv7::fuzz::run_guarded([&] {
    const qv7::EncodeResult whole = codec.encode(file.path(), std::nullopt, std::nullopt);
    const qv7::EncodeResult streamed = codec.encode_streaming_const(file.path(), std::nullopt);
    qv7::fuzz::fuzz_check(whole.streams == streamed.streams, "the two encoders wrote different streams");
    const qv7::qtabular::QueryableColumnar fresh;
    qv7::fuzz::fuzz_check(fresh.decode_streams(whole.streams) == text, "round trip changed the text");
    const auto q = fresh.query(whole.streams);
    const std::string& modes = whole.streams.at("row_modes");
    const auto structured = static_cast<size_t>(std::count(modes.begin(), modes.end(), '\x01'));
    qv7::fuzz::fuzz_check(q.rows.size() == structured, "the query lost structured rows");
    const qv7::qtabular::Meta m = qv7::qtabular::QueryableColumnar::_parse_meta(whole.streams.at("meta"));
    for (const auto& row : q.rows) qv7::fuzz::fuzz_check(row.size() == m.ncols, "a row of another width");
  });
  return 0;
}
