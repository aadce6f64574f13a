// The outer frame of a program's main: runs its command and turns what
// escapes into the exit status.
#pragma once

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "qv7/common/errors.h"

namespace qv7 {

// How an escaping KeyError is shown: as its quoted key (the default, like
// every other error's message) or as the bare key text, for programs whose
// key errors carry a whole sentence.
enum class KeyErrorText { kQuoted, kBare };

// Runs `command` (returning an exit status) and returns its status; an
// ExitRequest gives its own status, any other error is reported on standard
// error as "<prefix><kind>: <message>" (after standard output is flushed)
// with status 1. Both streams are flushed before this returns.
template <class Command>
int run_program(Command&& command, std::string_view prefix = {},
                KeyErrorText key_text = KeyErrorText::kQuoted) {
  int status;
  try {
    status = command();
  } catch (const ExitRequest& e) {
    status = e.status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::fflush(stdout);
    const auto* key_error = dynamic_cast<const KeyError*>(&e);
    const std::string message =
        key_error && key_text == KeyErrorText::kBare ? key_error->key() : std::string(e.what());
    const std::string line = std::string(prefix) + error_kind(e) + ": " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    status = 1;
  }
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace qv7
