/*
 * Encodes integers in groups of seven bits, lowest group first, so that small values take few
 * bytes. Signed values are first folded into unsigned ones by zigzag coding, which keeps small
 * negatives short too. Vocabularies are written as a count followed by items that each end in a
 * NUL.
 */
#include "qv7/core/varint.h"

#include "qv7/common/errors.h"
#include "qv7/common/text.h"

namespace qv7::core {

// The top bit marks that more bytes follow: 300 becomes AC 02, and 0 still takes one byte.
void put_varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void put_varint128(std::string& out, uint128 value) {
  while (value >= 0x80) {
    out += static_cast<char>(static_cast<unsigned>(value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(static_cast<unsigned>(value));
}

void put_signed_varint(std::string& out, int64_t value) { put_varint(out, zigzag(value)); }

std::string encode_varint(uint64_t value) {
  std::string out;
  put_varint(out, value);
  return out;
}

std::string encode_varint128(uint128 value) {
  std::string out;
  put_varint128(out, value);
  return out;
}

std::string encode_varint_checked(int128 value) {
  if (value < 0) throw ValueError("varint value must be non-negative");
  return encode_varint128(static_cast<uint128>(value));
}

std::string encode_signed_varint(int64_t value) { return encode_varint(zigzag(value)); }

std::string encode_signed_varint128(int128 value) {
  // Maps 0, -1, 1, -2 to 0, 1, 2, 3. Adding 1 before negating avoids overflow at the lowest
  // 128-bit value.
  uint128 z = value >= 0 ? static_cast<uint128>(value) << 1
                         : (static_cast<uint128>(-(value + 1)) << 1) + 1;
  return encode_varint128(z);
}

std::string encode_vocab(const std::vector<std::string>& items) {
  std::string out;
  // The count comes first, so an empty list is the single byte 00.
  put_varint(out, items.size());
  for (const auto& item : items) {
    if (item.find('\0') != std::string::npos)
      throw ValueError("vocabulary item contains NUL and cannot be stored");
    if (!utf8_valid(item)) throw ValueError("vocabulary item is not valid UTF-8");
    out += item;
    out += '\0';
  }
  return out;
}

std::string encode_vocab_ints(const std::vector<int64_t>& items) {
  std::string out;
  put_varint(out, items.size());
  for (int64_t v : items) {
    // Decimal text cannot contain a NUL, so no check is needed here.
    out += std::to_string(v);
    out += '\0';
  }
  return out;
}

}  // namespace qv7::core
