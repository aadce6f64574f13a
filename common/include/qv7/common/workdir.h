// The working directory of the process.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"

namespace qv7 {

// The working directory's absolute path, however long. Throws IOError
// (naming ".") when it cannot be read.
inline std::string current_dir() {
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) throw IOError(errno_message(errno, "."));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return cwd;
}

// `path` made absolute against the working directory and normalised
// lexically: empty and "." components dropped, ".." removes the component
// before it (never above the root); exactly two leading slashes are kept,
// more collapse to one. Links are not resolved.
std::string abspath(const std::string& path);

}  // namespace qv7
