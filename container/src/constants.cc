/*
 * Answers questions about a container from its first five bytes, four of magic and one codec id,
 * and treats an unreadable or shorter file as no container.
 */
#include "qv7/container/constants.h"

#include "qv7/common/files.h"

namespace qv7 {

std::optional<int> qv7_codec_id(const std::string& path) {
  std::string head;
  try {
    head = read_head(path, 5);
  } catch (const IOError&) {
    return std::nullopt;
  }
  if (head.size() < 5) return std::nullopt;
  std::string_view magic(head.data(), 4);
  if (magic != MAGIC && magic != MAGIC_STREAM) return std::nullopt;
  // Going through unsigned char keeps a byte such as 0xC8 at 200 instead of -56.
  return static_cast<int>(static_cast<unsigned char>(head[4]));
}

bool is_queryable_qv7(const std::string& path) {
  auto id = qv7_codec_id(path);
  return id && (*id == *codec_id_of("qcolumnar") || *id == *codec_id_of("qjson"));
}

}  // namespace qv7
