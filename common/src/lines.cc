/*
 * Splits a file into lines, optionally cuts the list, and hands it to a codec together with the
 * bytes those lines stand for. The lines are views into the text, so the text must stay in place
 * until encoding is over.
 */
#include "qv7/common/lines.h"

#include <algorithm>
#include <cstring>

#include "qv7/common/files.h"

namespace qv7 {

std::vector<std::string_view> split_lines(std::string_view text, bool& trailing_nl) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    const void* hit = pos < text.size() ? std::memchr(text.data() + pos, '\n', text.size() - pos) : nullptr;
    if (hit == nullptr) break;
    size_t nl = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // "a\nb\n" gives two lines and true, "a\nb" two lines and false. Empty text gives one empty line
  // and false.
  trailing_nl = !text.empty() && text.back() == '\n';
  if (!trailing_nl) lines.push_back(text.substr(pos));
  return lines;
}

std::string keep_lines(std::string_view text, std::vector<std::string_view>& lines, int64_t max_lines,
                       bool trailing_nl) {
  size_t keep;
  if (max_lines >= 0) {
    keep = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(max_lines), lines.size()));
  } else {
    // Negating after adding 1 avoids overflow for the smallest int64_t. For -2 this yields 1 + 1 =
    // 2, so five lines become three.
    uint64_t drop = static_cast<uint64_t>(-(max_lines + 1)) + 1;
    keep = drop >= lines.size() ? 0 : lines.size() - static_cast<size_t>(drop);
  }
  lines.resize(keep);
  std::string original;
  // The kept lines are a prefix of the text: the bytes they stand for end
  // where the last of them ends.
  if (keep > 0) {
    const std::string_view& last = lines.back();
    original.assign(text.data(), static_cast<size_t>(last.data() + last.size() - text.data()));
  }
  // Added even when no line is kept, so the result is then a lone newline.
  if (trailing_nl) original.push_back('\n');
  return original;
}

EncodeResult encode_file_lines(Codec& codec, const std::string& input_path, std::optional<int64_t> max_lines) {
  std::string data = read_file(input_path);
  bool trailing_nl = false;
  std::vector<std::string_view> lines = split_lines(data, trailing_nl);
  std::string original;
  if (max_lines) original = keep_lines(data, lines, *max_lines, trailing_nl);
  LinesResult r = codec.encode_lines(lines, trailing_nl);
  EncodeResult out;
  out.streams = std::move(r.streams);
  out.stats = std::move(r.stats);
  // Moved only now, since the views in lines point into data.
  out.original = max_lines ? std::move(original) : std::move(data);
  return out;
}

}  // namespace qv7
