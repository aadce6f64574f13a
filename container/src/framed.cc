#include "qv7/container/framed.h"

#include "qv7/common/errors.h"

namespace qv7 {

uint64_t compress_stream(const std::string&, const std::string&, const std::string&, const StreamOptions&) {
  throw QV7Error("not implemented yet");
}

uint64_t compress_stream(const std::string&, ByteSource&, const std::string&, const StreamOptions&) {
  throw QV7Error("not implemented yet");
}

void decompress_stream(std::string_view, const std::string&, const std::optional<std::string>&) {
  throw QV7Error("not implemented yet");
}

}  // namespace qv7
