// Bounded reading of OSM stream sets, for every decoder of untrusted
// streams in the OSM codecs.
//
// StreamCursor reads varints and length-prefixed runs front to back from
// one stream. A run longer than the rest of its stream yields what remains
// and moves the cursor past the end, so that the next read fails with
// "truncated varint". OutputBudget caps the bytes a decoder may produce;
// check_count refuses an entry count that its stream cannot hold before
// anything is sized by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv7::osm {

// Ceiling of one decoded document (16 GiB).
inline constexpr uint64_t kMaxDecodedBytes = uint64_t{1} << 34;

class StreamCursor {
 public:
  StreamCursor() = default;
  explicit StreamCursor(std::string_view buf) : buf_(buf) {}

  // Unsigned varint; ValueError "truncated varint", "varint too long" or
  // "varint too large" (above 64 bits).
  uint64_t u();
  // Zigzag varint, same errors.
  int64_t s();
  // The next `n` bytes, or as many as remain.
  std::string_view take(uint64_t n);
  size_t remaining() const { return pos_ < buf_.size() ? buf_.size() - pos_ : 0; }
  size_t pos() const { return pos_; }

 private:
  std::string_view buf_;  // the stream
  size_t pos_ = 0;        // next byte; may lie past the end after take()
};

// Throws ValueError "truncated varint" unless `count` entries of at least
// `min_bytes` bytes each fit in `remaining` bytes.
void check_count(uint64_t count, size_t remaining, size_t min_bytes);

class OutputBudget {
 public:
  explicit OutputBudget(uint64_t limit) : limit_(limit) {}
  // Accounts for `n` more output bytes; throws QV7Error past the limit.
  void charge(uint64_t n);
  uint64_t used() const { return used_; }

 private:
  uint64_t limit_;    // bytes allowed in total
  uint64_t used_ = 0; // bytes accounted so far
};

}  // namespace qv7::osm
