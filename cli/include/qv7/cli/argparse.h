// A small command-line parser with subcommands, in the conventions users of
// the qv7 tools know: long options that may be shortened to any unambiguous
// prefix, "--opt=value", value/flag/append options, positionals that are
// required, optional or one-or-more, and a "rest" argument that takes every
// word after the first ordinary one. Integer values are strict decimal
// integers; choices are compared as exact strings.
//
// Parsing either returns the parsed record or ends the command: a parse error
// writes the usage line and "<prog>: error: <message>" to the error stream
// and throws ExitRequest{2}; -h/--help (and a version option) write to the
// output stream and throw ExitRequest{0}. Nothing else is thrown.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace qv7::cli {

enum class ArgKind {
  kPositional,          // exactly one word
  kOptionalPositional,  // zero or one word
  kOneOrMore,           // one or more words
  kRest,                // every word from the first ordinary one on
  kValue,               // --opt VALUE
  kFlag,                // --opt
  kAppend,              // --opt VALUE, repeatable
};

// A parsed field: absent value (none), text, integer, flag or word list.
using Value = std::variant<std::monostate, std::string, int64_t, bool, std::vector<std::string>>;

struct ArgSpec {
  ArgKind kind = ArgKind::kPositional;
  std::string name;                  // positional name or long option ("--chunk-lines")
  std::string dest;                  // destination field; derived when empty
  bool integer = false;              // value must be a decimal integer
  std::vector<std::string> choices;  // empty: any value
  Value default_value;               // value when absent
  std::string metavar;               // display name; derived when empty
  std::string help;                  // empty: no help text
  bool hidden = false;               // left out of the usage and the help
};

// The fields of one parse: `cmd` plus the fields of the chosen subcommand.
class ParsedArgs {
 public:
  std::string cmd;

  bool has(const std::string& dest) const { return fields_.count(dest) != 0; }
  const Value& get(const std::string& dest) const;
  // Typed accessors; REQUIRES: has(dest). An absent value reads as nullopt.
  std::optional<std::string> str(const std::string& dest) const;
  std::optional<int64_t> integer(const std::string& dest) const;
  bool flag(const std::string& dest) const;
  std::optional<std::vector<std::string>> list(const std::string& dest) const;
  // Text value or `fallback` when the field is missing or none.
  std::string str_or(const std::string& dest, const std::string& fallback) const;

  void set(const std::string& dest, Value v) { fields_[dest] = std::move(v); }

 private:
  std::map<std::string, Value> fields_;
};

class Parser {
 public:
  explicit Parser(std::string prog, std::string description = "", std::string help = "");
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Adds an argument; returns *this for chaining.
  Parser& add(ArgSpec spec);
  Parser& positional(const std::string& name, std::vector<std::string> choices = {}, std::string help = "");
  Parser& optional_positional(const std::string& name, Value def, std::vector<std::string> choices = {},
                              std::string help = "");
  Parser& value(const std::string& opt, Value def, std::string help = "", bool integer = false,
                std::vector<std::string> choices = {}, std::string metavar = "");
  Parser& flag(const std::string& opt, std::string help = "");
  Parser& append(const std::string& opt, std::string help = "", std::string metavar = "");
  // Top level only: --version prints `text` and a line feed, status 0.
  Parser& version(std::string text);

  // Declares a subcommand; the returned parser is owned by this one.
  Parser& subcommand(const std::string& word, const std::string& help = "");
  void require_subcommand(std::string dest) { sub_dest_ = std::move(dest); }

  // Parses the words after the program name.
  ParsedArgs parse(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) const;

  std::string usage() const;
  std::string help_text() const;
  const std::string& prog() const { return prog_; }

 private:
  struct Match {
    const ArgSpec* spec = nullptr;
    std::optional<std::string> explicit_value;  // text after '='
  };

  void parse_into(const std::vector<std::string>& words, ParsedArgs& out_args, std::ostream& out,
                  std::ostream& err) const;
  void parse_rest(const std::vector<std::string>& words, ParsedArgs& args, std::ostream& out,
                  std::ostream& err) const;
  // nullopt: not an option word at all. Throws via fail() when ambiguous.
  std::optional<Match> match_option(const std::string& word, std::ostream& err) const;
  bool looks_like_option(const std::string& word) const;
  Value convert(const ArgSpec& spec, const std::string& word, std::ostream& err) const;
  [[noreturn]] void fail(const std::string& msg, std::ostream& err) const;
  [[noreturn]] void show_help(std::ostream& out) const;
  static std::string arg_display(const ArgSpec& spec);
  static std::string arg_name(const ArgSpec& spec);

  std::string prog_;
  std::string description_;
  std::string help_;  // this parser's line in its parent's listing
  std::vector<ArgSpec> args_;
  std::optional<std::string> version_;
  std::string sub_dest_;
  std::vector<std::pair<std::string, std::unique_ptr<Parser>>> subs_;
};

}  // namespace qv7::cli
