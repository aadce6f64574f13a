// Fuzz targets of the decoders that read untrusted bytes.
//
// Each target is one function from an input to 0, defined with
// QV7_FUZZ_TARGET(name) in its own file under targets/. The same file builds
// two ways: with QV7_FUZZ_LIBFUZZER defined it also defines
// LLVMFuzzerTestOneInput (one libFuzzer program per target); without it the
// target only registers itself, and fuzz_replay_test runs every file of
// corpus/<name>/ through it.
//
// A target lets through, as the expected outcome of bad input, only the
// documented failures: qv7::Error and its subclasses, and qv7::ExitRequest
// (both swallowed by run_guarded). Anything else escapes: another exception
// (std::bad_alloc, std::out_of_range, a broken invariant raised by
// fuzz_check), a crash, a sanitizer report or a leak. Under libFuzzer an
// escaping exception aborts and is a finding; in the replay test it fails
// the test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/codec.h"
#include "qv7/common/errors.h"

namespace qv7::fuzz {

using TargetFn = int (*)(const uint8_t* data, size_t size);

struct Target {
  std::string name;
  TargetFn fn;
};

// Every target linked into this program, in registration order.
std::vector<Target>& registered_targets();

struct Registrar {
  Registrar(const char* name, TargetFn fn) { registered_targets().push_back({name, fn}); }
};

// A broken invariant of a decoder (output above its cap, a round trip that
// changes the data). Not a qv7::Error, so it is never swallowed.
class InvariantFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

inline void fuzz_check(bool ok, const char* what) {
  if (!ok) throw InvariantFailure(what);
}

// Runs `body`, treating the documented error kinds as a rejected input.
template <typename F>
void run_guarded(F&& body) {
  try {
    body();
  } catch (const qv7::Error&) {
  } catch (const qv7::ExitRequest&) {
  }
}

inline std::string_view as_view(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Separator between the streams of a split input (see split_streams).
inline constexpr std::string_view kStreamSeparator{"\xFE\xFD\xFC\xFB", 4};

// Cuts `input` at every kStreamSeparator and gives the pieces, in order, the
// names in `names`: an input with fewer pieces lacks the last streams, and
// pieces beyond the names are dropped. Mutations inside one stream then
// leave the others where they are.
StreamMap split_streams(std::string_view input, const std::vector<std::string>& names);

// The inverse, for seed generation.
std::string join_streams(const StreamMap& streams, const std::vector<std::string>& names);

}  // namespace qv7::fuzz

#define QV7_FUZZ_CONCAT_(a, b) a##b
#define QV7_FUZZ_CONCAT(a, b) QV7_FUZZ_CONCAT_(a, b)

#ifdef QV7_FUZZ_LIBFUZZER
#define QV7_FUZZ_ENTRY_(name)                                                      \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {        \
    return QV7_FUZZ_CONCAT(qv7_fuzz_, name)(data, size);                           \
  }
#else
#define QV7_FUZZ_ENTRY_(name)
#endif

// QV7_FUZZ_TARGET(name) { ... use data, size ...; return 0; }
#define QV7_FUZZ_TARGET(name)                                                      \
  static int QV7_FUZZ_CONCAT(qv7_fuzz_, name)(const uint8_t* data, size_t size);   \
  static const ::qv7::fuzz::Registrar QV7_FUZZ_CONCAT(qv7_fuzz_reg_, name){        \
      #name, &QV7_FUZZ_CONCAT(qv7_fuzz_, name)};                                   \
  QV7_FUZZ_ENTRY_(name)                                                            \
  static int QV7_FUZZ_CONCAT(qv7_fuzz_, name)(const uint8_t* data, size_t size)
