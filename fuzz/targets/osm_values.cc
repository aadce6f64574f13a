// The shared OSM value readers: decode_vocab on the whole input, then
// decode_signed_varint at every offset.
#include "../fuzz_target.h"
#include "qv7/osm/values.h"

QV7_FUZZ_TARGET(osm_values) {
  const std::string_view buf = qv7::fuzz::as_view(data, size);
  qv7::fuzz::run_guarded([&] { (void)qv7::osm::decode_vocab(buf); });
  for (size_t pos = 0; pos < buf.size() && pos < 64; ++pos) {
    qv7::fuzz::run_guarded([&] {
      const auto v = qv7::osm::decode_signed_varint(buf, pos);
      qv7::fuzz::fuzz_check(v.next > pos && v.next <= buf.size(), "signed varint end outside the buffer");
    });
  }
  return 0;
}
