// The qv7_bundle command line: create, list, extract, verify.
#include <iostream>

#include "qv7/bundle/bundle.h"
#include "qv7/cli/argparse.h"

namespace qv7::bundle {

namespace {

// Throws KeyError when the key is absent. A string comes back without its quotes; any other value
// comes back as its JSON text, so null prints as null and 7 as 7.
std::string str_of(const Json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end()) throw KeyError(key);
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The integer test also holds for unsigned values, so the first branch takes the signed ones
// alone. An unsigned value above INT64_MAX would change its value in the cast to int64_t, so it
// falls through to the error, as fractions and strings do.
std::string grouped_of(const Json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end()) throw KeyError(key);
  if (it->is_number_integer() && !it->is_number_unsigned()) return grouped(it->get<int64_t>());
  if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX))
    return grouped(static_cast<int64_t>(it->get<uint64_t>()));
  throw QV7Error(std::string("bundle manifest: '") + key + "' is not an integer");
}

}  // namespace

int main_cli(const std::vector<std::string>& words) {
  using cli::ArgKind;
  using cli::ArgSpec;
  cli::Parser p("qv7_bundle");
  p.require_subcommand("cmd");
  cli::Parser& c = p.subcommand("create");
  c.positional("out");
  ArgSpec inputs;
  inputs.kind = ArgKind::kOneOrMore;
  inputs.name = "inputs";
  c.add(inputs);
  p.subcommand("list").positional("bundle");
  cli::Parser& x = p.subcommand("extract");
  x.positional("bundle");
  x.optional_positional("entry", std::monostate{});
  // Both spellings store under outdir, the one name the extract branch reads; with neither given,
  // entries go below the current directory.
  for (const char* opt : {"-C", "--outdir"}) {
    ArgSpec dir;
    dir.kind = ArgKind::kValue;
    dir.name = opt;
    dir.dest = "outdir";
    dir.default_value = std::string(".");
    x.add(dir);
  }
  p.subcommand("verify").positional("bundle");

  cli::ParsedArgs a = p.parse(words, std::cout, std::cerr);
  if (a.cmd == "create") {
    create(*a.str("out"), *a.list("inputs"));
  } else if (a.cmd == "list") {
    for (const Json& e : list_entries(*a.str("bundle"))) {
      // The line is built whole before printing, so a missing or wrongly typed field throws with
      // no partial line shown, after the earlier entries are already out.
      std::string line = pad_right(str_of(e, "name"), 40) + " " + pad_left(grouped_of(e, "size"), 12) + " -> " +
                         pad_left(grouped_of(e, "qv7_bytes"), 10) + " B  " + str_of(e, "codec") + "\n";
      std::cout << line << std::flush;
    }
  } else if (a.cmd == "extract") {
    extract(*a.str("bundle"), *a.str("outdir"), a.str("entry"), false);
  } else if (a.cmd == "verify") {
    auto [ok, details] = verify(*a.str("bundle"));
    std::cout << "OK: " << details << "\n" << std::flush;
  }
  return 0;
}

}  // namespace qv7::bundle
