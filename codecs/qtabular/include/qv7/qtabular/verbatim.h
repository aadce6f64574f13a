// The verbatim stream of the queryable codecs: the lines kept as they were,
// newline-separated, taken in order as the row modes call for them.
#pragma once

#include <cstddef>
#include <string>

#include "qv7/common/errors.h"

namespace qv7::qtabular {

class VerbatimLines {
 public:
  explicit VerbatimLines(const std::string& verb) : verb_(verb) {}

  // Appends the next line, without its newline, to `out`; IndexError once
  // the stream has no line left.
  void append_next(std::string& out) {
    if (done_) throw IndexError("list index out of range (no verbatim line left)");
    size_t e = verb_.find('\n', pos_);
    if (e == std::string::npos) {
      e = verb_.size();
      done_ = true;
    }
    out.append(verb_, pos_, e - pos_);
    pos_ = e + 1;
  }

 private:
  const std::string& verb_;
  size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace qv7::qtabular
