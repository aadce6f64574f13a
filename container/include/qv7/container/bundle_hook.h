// The seam between decompress and the bundle engine.
//
// A bundle container (codec byte 12) holds many files; restoring it is the
// bundle library's work, which this library does not link. The bundle
// library installs its extractor here when it is loaded; until then
// decompress refuses a bundle with an error saying the engine is not
// installed. The hook is guarded by a lock and may be read from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qv7 {

// Restores every entry of the bundle at `container_path` into the directory
// `outdir` (created when absent) and returns the paths it wrote.
using BundleExtractor =
    std::function<std::vector<std::string>(const std::string& container_path, const std::string& outdir)>;

// Installs (or, with an empty function, removes) the extractor.
void set_bundle_extractor(BundleExtractor extractor);
bool bundle_extractor_installed();

// The error text decompress raises (NotImplementedError) for a bundle
// when no extractor is installed.
inline constexpr const char* BUNDLE_NOT_INSTALLED =
    "the bundle engine is not installed in this build (library qv7_bundle missing)";

}  // namespace qv7
