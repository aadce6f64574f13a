/*
 * Reads varints of seven bits per byte, low bits first, where a set top bit announces another
 * byte: 0xAC 0x02 is 44 + 2 * 128 = 300. decode_varint64 narrows the result and throws if it does
 * not fit.
 */
#include "qv7/ssh/varint.h"

#include "qv7/common/errors.h"

namespace qv7::ssh {

Varint decode_varint(std::string_view buf, size_t pos) {
  uint128 value = 0;
  unsigned shift = 0;
  for (;;) {
    if (pos >= buf.size()) throw ValueError("truncated varint");
    unsigned char b = static_cast<unsigned char>(buf[pos++]);
    value |= static_cast<uint128>(b & 0x7F) << shift;
    if (!(b & 0x80)) return {value, pos};
    shift += 7;
    // The tenth byte, read at shift 63, is the last allowed, so a value can reach 70 bits.
    if (shift > 63) throw ValueError("varint too long");
  }
}

Varint64 decode_varint64(std::string_view buf, size_t pos) {
  // Fast path for the common one-byte case.
  if (pos < buf.size() && !(static_cast<unsigned char>(buf[pos]) & 0x80))
    return {static_cast<unsigned char>(buf[pos]), pos + 1};
  Varint v = decode_varint(buf, pos);
  if (v.value > UINT64_MAX) throw ValueError("varint too large");
  return {static_cast<uint64_t>(v.value), v.next};
}

}  // namespace qv7::ssh
