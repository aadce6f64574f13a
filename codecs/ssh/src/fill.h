// Refilling a template text with values, shared by the encoder's refill
// check and the decoder. Internal to codec_ssh.
#pragma once

#include <string>
#include <string_view>

namespace qv7::ssh::internal {

// Walks `text` split at every "<*>": calls piece(p) for each literal piece
// and, between pieces, value() for the next value. value() returns false
// when the values are used up; the walk then stops after the piece that
// follows the last value. Values beyond the slots are never asked for.
template <class Piece, class Value>
void walk_template(std::string_view text, Piece&& piece, Value&& value) {
  size_t start = 0;
  for (;;) {
    size_t at = text.find("<*>", start);
    if (at == std::string_view::npos) {
      piece(text.substr(start));
      return;
    }
    piece(text.substr(start, at - start));
    if (!value()) return;
    start = at + 3;
  }
}

}  // namespace qv7::ssh::internal
