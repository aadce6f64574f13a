// Cutting text at line feeds: the input files of the line-based codecs and
// the streams whose entries are joined with 0x0A.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/codec.h"

namespace qv7 {

// Cuts Latin-1 text at every line feed. The empty piece after a final line
// feed is dropped and reported through `trailing_nl`; an empty text is one
// empty line. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text, bool& trailing_nl);

// Keeps the first `max_lines` of `lines` (Python slice semantics: a negative
// count drops that many from the end) and returns the bytes the kept lines
// stand for in `text`, whose prefix they are, with the final line feed when
// `trailing_nl`.
std::string keep_lines(std::string_view text, std::vector<std::string_view>& lines, int64_t max_lines,
                       bool trailing_nl);

// The whole-file encoding of a line-based codec: reads `input_path`, cuts it
// into lines, keeps `max_lines` of them if given and hands them to
// `codec.encode_lines`; `original` is the bytes the kept lines stand for.
EncodeResult encode_file_lines(Codec& codec, const std::string& input_path, std::optional<int64_t> max_lines);

// Reads the entries of a stream joined with 0x0A, one after another, in
// place. An empty stream holds one empty entry, as splitting it would give.
class EntryCursor {
 public:
  explicit EntryCursor(std::string_view s) : s_(s) {}
  bool next(std::string_view& entry) {
    if (done_) return false;
    const void* hit = pos_ < s_.size() ? std::memchr(s_.data() + pos_, '\n', s_.size() - pos_) : nullptr;
    size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - s_.data()) : s_.size();
    entry = s_.substr(pos_, end - pos_);
    if (hit) {
      pos_ = end + 1;
    } else {
      done_ = true;
    }
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace qv7
