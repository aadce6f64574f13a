// What the qv7 program uses of this library when it opens it at run time:
// the extractor for bundle containers met by decompress, installed as soon
// as the library is loaded, and the entry of the "qv7 bundle" subcommand.
#include <cstddef>
#include <string>
#include <vector>

#include "qv7/bundle/bundle.h"
#include "qv7/container/bundle_hook.h"

namespace {

void install_extractor() {
  qv7::set_bundle_extractor([](const std::string& path, const std::string& outdir) {
    return qv7::bundle::extract(path, outdir, std::nullopt, false);
  });
}

// Loading the library (linked or opened) installs the extractor.
const bool kInstalled = (install_extractor(), true);

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int qv7_engine_init(char*, size_t) {
  install_extractor();
  return 0;
}

// argv: the bundle path, then the input paths. Errors (and the pipeline's
// exit requests) propagate to the caller.
__attribute__((visibility("default"))) int qv7_engine_cli(int argc, const char* const* argv) {
  if (argc < 1) throw qv7::ValueError("bundle: an output path is required");
  std::vector<std::string> inputs(argv + 1, argv + argc);
  qv7::bundle::create(argv[0], inputs);
  return 0;
}

}  // extern "C"
