/*
 * Keeps one process-wide list of targets, which static registrars fill, and converts between one
 * flat input and named streams by position.
 */
#include "fuzz_target.h"

namespace qv7::fuzz {

std::vector<Target>& registered_targets() {
  // Built on first call, so registrars in other source files can run in whatever order.
  static std::vector<Target> targets;
  return targets;
}

StreamMap split_streams(std::string_view input, const std::vector<std::string>& names) {
  StreamMap streams;
  size_t pos = 0;
  for (const auto& name : names) {
    if (pos > input.size()) break;
    size_t end = input.find(kStreamSeparator, pos);
    if (end == std::string_view::npos) {
      streams.set(name, std::string(input.substr(pos)));
      // One past the end stops the loop, while a trailing separator still yields an empty last
      // stream.
      pos = input.size() + 1;
    } else {
      streams.set(name, std::string(input.substr(pos, end - pos)));
      pos = end + kStreamSeparator.size();
    }
  }
  return streams;
}

std::string join_streams(const StreamMap& streams, const std::vector<std::string>& names) {
  std::string out;
  bool first = true;
  for (const auto& name : names) {
    if (!streams.contains(name)) break;
    if (!first) out += kStreamSeparator;
    first = false;
    out += streams.at(name);
  }
  return out;
}

}  // namespace qv7::fuzz
