#include "qv7/ssh/blob.h"

#include "qv7/common/errors.h"
#include "qv7/core/varint.h"
#include "qv7/ssh/streams.h"
#include "qv7/ssh/varint.h"
#include "qv7/ssh/xz.h"

namespace qv7::ssh {

Serialized serialize(const StreamMap& streams, int64_t preset) {
  Serialized out;
  core::put_varint(out.blob, kStreamNames.size());
  for (std::string_view name : kStreamNames) {
    const std::string& data = streams.at(std::string(name));
    std::string packed = xz_compress(data, preset);
    out.sizes.set(std::string(name), StreamSize{data.size(), packed.size()});
    core::put_varint(out.blob, name.size());
    out.blob += name;
    core::put_varint(out.blob, packed.size());
    out.blob += packed;
  }
  return out;
}

namespace {

// The bytes [pos, pos + len) that exist; the position moves by `len`
// (possibly past the end, where the next varint read fails).
std::string_view take(std::string_view blob, size_t& pos, unsigned __int128 len) {
  const size_t avail = blob.size() - pos;  // pos never passes the end here
  if (len <= avail) {
    std::string_view part = blob.substr(pos, static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
    return part;
  }
  std::string_view part = blob.substr(pos);
  pos = blob.size() + 1;
  return part;
}

std::string ascii_name(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c > 0x7F) {
      static const char* hex = "0123456789abcdef";
      std::string b = {'0', 'x', hex[c >> 4], hex[c & 15]};
      throw UnicodeError("'ascii' codec can't decode byte " + b + " in position " + std::to_string(i) +
                         ": ordinal not in range(128)");
    }
  }
  return std::string(bytes);
}

}  // namespace

StreamMap deserialize(std::string_view blob) {
  StreamMap out;
  Varint count = decode_varint(blob, 0);
  size_t pos = count.next;
  uint64_t budget = kBlobCeiling;
  // Every record takes at least two bytes, so the count cannot make this
  // loop outlast the blob: a read past the end fails.
  for (unsigned __int128 i = 0; i < count.value; ++i) {
    Varint name_len = decode_varint(blob, pos);
    pos = name_len.next;
    std::string name = ascii_name(take(blob, pos, name_len.value));
    Varint data_len = decode_varint(blob, pos);
    pos = data_len.next;
    std::string data = xz_decompress(take(blob, pos, data_len.value), budget);
    budget -= data.size();
    out.set(name, std::move(data));
  }
  return out;
}

}  // namespace qv7::ssh
