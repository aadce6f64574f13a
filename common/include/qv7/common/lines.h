// Cutting a text file into lines for the line-based codecs.
#pragma once

#include <cstdint>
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

}  // namespace qv7
