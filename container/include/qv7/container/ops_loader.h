// Loading of the system's optional libraries (feature engines, the query
// readers) at run time.
//
// A library is looked up only in the install's own library directory: the
// "lib" directory beside the "bin" directory of the running program, found
// through /proc/self/exe. It is opened by its absolute path, so neither the
// current directory nor LD_LIBRARY_PATH nor any other search path can supply
// it. The file of library NAME is "lib<NAME>.so".
//
// Two failures are told apart:
//   - ImportFailure: the library is not there, cannot be loaded, cannot load
//     something it needs, or lacks the entry symbol asked for. Callers that
//     treat the library as optional report it as "not installed".
//   - any other failure (for example the library's initialisation hook
//     reporting an error) is an ordinary qv7::Error for the caller to pass on.
//
// The entry ABI of a feature engine (C linkage):
//   int qv7_engine_init(char* err, size_t err_len);   // optional; 0 = ready
//   int qv7_engine_cli(int argc, const char* const* argv);
//   int qv7_engine_main(int argc, const char* const* argv);
// An engine offers the entry its subcommand uses ("cli" or "main"); argv
// holds only the words after the subcommand word (no program name) and is
// NULL-terminated; the result is the command's exit status. An engine may
// also end the command at once by throwing qv7::ExitRequest.
//
// Loaded libraries stay loaded until the process ends.
#pragma once

#include <string>
#include <vector>

#include "qv7/common/errors.h"

namespace qv7 {

class ImportFailure : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ImportError"; }
};

// Absolute path of the install's library directory ("<exe dir>/../lib",
// normalised). Throws ImportFailure when the running program cannot be
// located.
std::string install_lib_dir();

// A library opened from the install's library directory.
class OptionalLibrary {
 public:
  // Opens lib<name>.so; throws ImportFailure with the loader's text.
  explicit OptionalLibrary(const std::string& name);
  // The address of `symbol`; throws ImportFailure when it is missing.
  void* symbol(const std::string& symbol) const;
  // Address of `symbol`, or nullptr when the library does not define it.
  void* find(const std::string& symbol) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;       // absolute path that was opened
  void* handle_ = nullptr;  // dlopen handle, never closed
};

// Runs the entry `entry` ("cli" or "main") of engine library `name` with
// `words`. Throws ImportFailure when the engine cannot be loaded; an engine
// whose initialisation hook fails raises Error; otherwise returns the
// entry's status.
int run_engine(const std::string& name, const std::string& entry, const std::vector<std::string>& words);

}  // namespace qv7
