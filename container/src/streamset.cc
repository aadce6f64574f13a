/*
 * Packs named streams into one byte string and reads them back. The layout is a varint count, then
 * for each stream a varint name length, the name, one backend byte, a varint payload length and
 * the payload. The reading entry points share one loop and differ in the decode ceiling and in
 * whether a callback may take streams before they are decoded.
 */
#include "qv7/container/streamset.h"

#include <algorithm>
#include <unordered_set>

#include "qv7/common/pyfmt.h"
#include "qv7/common/text.h"
#include "qv7/container/backends.h"
#include "qv7/core/varint.h"
#include "qv7/ssh/varint.h"

namespace qv7 {

PackResult pack(const StreamMap& streams, int preset, int backend, const std::vector<std::string>& stored) {
  // The id is written as one byte, so a value outside this range would turn into a different id on
  // the way back.
  if (backend < 0 || backend > 255) throw ValueError("bytes must be in range(0, 256)");
  std::unordered_set<std::string> stored_set(stored.begin(), stored.end());
  PackResult r;
  core::put_varint(r.body, streams.size());
  for (const auto& [name, data] : streams) {
    if (!utf8_valid(name)) throw UnicodeEncodeError("'utf-8' codec can't encode stream name " + repr_bytes(name));
    // A name listed as stored overrides the backend for that stream alone, and the id written
    // beside it tells the reader so.
    int id = stored_set.count(name) ? B_STORED : backend;
    std::string payload = _backend_compress(data, id, preset);
    r.sizes.set(name, StreamSize{data.size(), payload.size()});
    core::put_varint(r.body, name.size());
    r.body += name;
    r.body += static_cast<char>(id);
    core::put_varint(r.body, payload.size());
    r.body += payload;
  }
  return r;
}

namespace {

StreamMap unpack_impl(std::string_view blob, size_t pos, uint64_t max_total, const StreamTaker* take) {
  using uint128 = unsigned __int128;
  // A caller can lower the ceiling for the whole set but not raise it.
  max_total = std::min(max_total, UNPACK_MAX_TOTAL);
  const uint128 L = blob.size();
  auto count = ssh::decode_varint(blob, pos);
  // A stream takes at least one byte, so a larger count cannot be met and is refused before the
  // loop starts.
  if (count.value > L) throw QV7Error("stream count exceeds input size");
  size_t cur = count.next;
  uint64_t decoded = 0;  // xz/zstd output so far
  StreamMap out;
  for (uint64_t i = 0; i < static_cast<uint64_t>(count.value); ++i) {
    auto nlen = ssh::decode_varint(blob, cur);
    cur = nlen.next;
    // The sum is made in 128 bits because a huge length would wrap in 64: with cur at 10, a length
    // of 2^64 - 5 would come to 5 and pass.
    if (uint128{cur} + nlen.value > L) throw QV7Error("stream name out of range");
    std::string name(blob.substr(cur, static_cast<size_t>(nlen.value)));
    if (!utf8_valid(name)) {
      utf8_decode(name);  // throws the decoder's own message
      throw UnicodeError("'utf-8' codec can't decode stream name");
    }
    cur += static_cast<size_t>(nlen.value);
    if (cur >= blob.size()) throw QV7Error("truncated stream header");
    int backend = static_cast<unsigned char>(blob[cur]);
    ++cur;
    auto dlen = ssh::decode_varint(blob, cur);
    cur = dlen.next;
    if (uint128{cur} + dlen.value > L) throw QV7Error("stream body out of range");
    std::string_view payload = blob.substr(cur, static_cast<size_t>(dlen.value));
    cur += payload.size();
    // When the callback returns true the stream is left out of the result, is not decompressed and
    // does not count towards the ceiling. The payload it gets is a view into the blob.
    if (take && (*take)(name, backend, payload)) continue;
    std::string content;
    if (backend == B_STORED) {
      content.assign(payload);
    } else {
      // Each stream may use what earlier ones left over: with a ceiling of 100 and 70 bytes
      // decoded, the next gets 30. Stored payloads are not charged, as they cannot grow beyond the
      // blob.
      uint64_t budget = max_total - decoded;
      try {
        content = _backend_decompress_limited(payload, backend, budget);
      } catch (const DecodeCeilingError&) {
        // The stream alone may be within the per-stream ceiling; it is the
        // set as a whole that asks for too much.
        if (budget < MAX_BACKEND_OUT) throw QV7Error("stream set exceeds decode ceiling");
        throw;
      }
      decoded += content.size();
    }
    out.set(name, std::move(content));
  }
  return out;
}

}  // namespace

StreamMap unpack(std::string_view blob, size_t pos) { return unpack_impl(blob, pos, UNPACK_MAX_TOTAL, nullptr); }

StreamMap unpack_limited(std::string_view blob, size_t pos, uint64_t max_total) {
  return unpack_impl(blob, pos, max_total, nullptr);
}

StreamMap unpack_taking(std::string_view blob, size_t pos, const StreamTaker& take) {
  return unpack_impl(blob, pos, UNPACK_MAX_TOTAL, &take);
}

}  // namespace qv7
