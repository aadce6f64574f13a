// The grammar of the qv7 command: the top-level parser and its 22
// subcommands with every positional, option, default, choice and help text.
//
// The codec choices are handed in (the registry's codec words, in registry
// order) so that the grammar follows the registry; the parser is built anew
// for every run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qv7/cli/argparse.h"

namespace qv7::cli {

// `codecs`: the codec words of the registry; `version`: the version text
// ("0.2.3"), printed as "QV-7 <version>" by --version.
std::unique_ptr<Parser> build_parser(const std::vector<std::string>& codecs, const std::string& version);

}  // namespace qv7::cli
