/*
 * Packs a set of named streams into one byte string and reads it back. The layout is a varint
 * count, then for each stream its name and its xz-compressed data, each behind a varint length.
 * put_blob_record and BlobReader carry that layout for two pairs of functions: serialize_map and
 * deserialize_map take whatever streams a map holds, while serialize writes those of kStreamNames
 * in that order and deserialize caps the total unpacked size. The reader only moves forward, so a
 * record's name has to be read before its data.
 */
#include "qv7/ssh/blob.h"

#include <algorithm>

#include "qv7/common/errors.h"
#include "qv7/common/text.h"
#include "qv7/core/varint.h"
#include "qv7/core/xz.h"
#include "qv7/ssh/streams.h"
#include "qv7/ssh/varint.h"
#include "qv7/ssh/xz.h"

namespace qv7::ssh {

void put_blob_record(std::string& blob, std::string_view name, std::string_view data) {
  core::put_varint(blob, name.size());
  blob += name;
  core::put_varint(blob, data.size());
  blob += data;
}

BlobReader::BlobReader(std::string_view blob) : blob_(blob) {
  Varint count = decode_varint(blob, 0);
  count_ = count.value;
  pos_ = count.next;
}

std::string_view BlobReader::read_field() {
  Varint len = decode_varint(blob_, pos_);
  const size_t avail = blob_.size() - len.next;  // decode_varint never passes the end
  // Compared at the full decoded width before the cast, so a huge length cannot wrap round to a
  // small size_t.
  if (len.value <= avail) {
    pos_ = len.next + static_cast<size_t>(len.value);
    return blob_.substr(len.next, static_cast<size_t>(len.value));
  }
  // A length beyond the end yields the bytes that are left, and the position past the end makes
  // the next read throw. With a length of 10 and 3 bytes left, those 3 are returned.
  pos_ = blob_.size() + 1;
  return blob_.substr(len.next);
}

uint32_t checked_preset(int64_t preset) {
  if (preset < 0 || preset > static_cast<int64_t>(UINT32_MAX)) throw LZMAError("Invalid or unsupported options");
  return static_cast<uint32_t>(preset);
}

MapBlob serialize_map(const StreamMap& streams, int64_t preset) {
  // Checked before the loop, so a bad preset throws even when the map is empty.
  const uint32_t p = checked_preset(preset);
  MapBlob s;
  core::put_varint(s.blob, streams.size());
  for (const auto& [name, data] : streams) {
    std::string packed = core::xz_compress(data, p);
    s.sizes.set(name, {data.size(), packed.size()});
    put_blob_record(s.blob, name, packed);
  }
  return s;
}

std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> by_packed_size(const StreamPairSizes& sizes) {
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> rows(sizes.begin(), sizes.end());
  // Largest packed size first; the stable sort leaves streams of equal size in the order of the
  // input.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
  return rows;
}

StreamMap deserialize_map(std::string_view blob, uint64_t max_stream, bool utf8_names) {
  core::XzDecodeOptions opts;
  opts.concatenated = true;
  StreamMap out;
  BlobReader reader(blob);
  // Every record takes at least two bytes, so a count beyond the blob fails
  // at the first varint that runs past its end.
  for (uint128 i = 0; i < reader.count(); ++i) {
    std::string_view name = reader.read_name();
    if (utf8_names && !utf8_valid(name)) throw UnicodeError("stream name is not valid UTF-8");
    out.set(std::string(name), core::xz_decompress(reader.read_data(), max_stream, opts));
  }
  return out;
}

BlobRoundTrip blob_round_trip(Codec& encoder, Codec& decoder, const std::string& input_path,
                              std::optional<int64_t> max_lines, int64_t preset, bool utf8_names) {
  BlobRoundTrip r;
  r.enc = encoder.encode(input_path, max_lines);
  r.ser = serialize_map(r.enc.streams, preset);
  // Decodes from the serialized bytes, not from the encoder's own map, so the comparison below
  // covers packing too. The limit of 2^34 bytes (16 GiB) applies to each stream separately.
  r.decoded = decoder.decode(deserialize_map(r.ser.blob, uint64_t{1} << 34, utf8_names));
  r.lossless = r.decoded == r.enc.original;
  r.lzma_size = core::xz_compress(r.enc.original, checked_preset(preset)).size();
  return r;
}

Serialized serialize(const StreamMap& streams, int64_t preset) {
  Serialized out;
  core::put_varint(out.blob, kStreamNames.size());
  for (std::string_view name : kStreamNames) {
    const std::string& data = streams.at(std::string(name));
    std::string packed = xz_compress(data, preset);
    out.sizes.set(std::string(name), StreamSize{data.size(), packed.size()});
    put_blob_record(out.blob, name, packed);
  }
  return out;
}

namespace {

// Throws on the first byte above 0x7F, giving its value and index: 0xc3 at index 2 reads "byte
// 0xc3 in position 2".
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
  BlobReader reader(blob);
  uint64_t budget = kBlobCeiling;
  // Every record takes at least two bytes, so the count cannot make this
  // loop outlast the blob: a read past the end fails.
  for (unsigned __int128 i = 0; i < reader.count(); ++i) {
    std::string name = ascii_name(reader.read_name());
    std::string data = xz_decompress(reader.read_data(), budget);
    // One allowance serves the whole blob: what a stream unpacks to is no longer available to
    // those after it.
    budget -= data.size();
    out.set(name, std::move(data));
  }
  return out;
}

}  // namespace qv7::ssh
