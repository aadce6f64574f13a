/*
 * Reads varints and byte runs in sequence from a stream, and bounds counts and output size.
 */
#include "qv7/osm/reader.h"

#include <cstdint>

#include "qv7/common/errors.h"
#include "qv7/core/varint.h"
#include "qv7/ssh/varint.h"

namespace qv7::osm {

uint64_t StreamCursor::u() {
  ssh::Varint64 v = ssh::decode_varint64(buf_, pos_);
  pos_ = v.next;
  return v.value;
}

int64_t StreamCursor::s() { return core::unzigzag(u()); }

std::string_view StreamCursor::take(uint64_t n) {
  std::string_view out = pos_ < buf_.size() ? buf_.substr(pos_, n) : std::string_view();
  // A length past the end returns what remains, and the position saturates instead of wrapping.
  pos_ = n > SIZE_MAX - pos_ ? SIZE_MAX : pos_ + static_cast<size_t>(n);
  return out;
}

void check_count(uint64_t count, size_t remaining, size_t min_bytes) {
  // Dividing avoids overflow in count * min_bytes.
  if (count > remaining / min_bytes) throw ValueError("truncated varint");
}

void OutputBudget::charge(uint64_t n) {
  // used_ never exceeds limit_, so this subtraction cannot wrap.
  if (n > limit_ - used_)
    throw QV7Error("decoded size exceeds the limit of " + std::to_string(limit_) + " bytes");
  used_ += n;
}

}  // namespace qv7::osm
