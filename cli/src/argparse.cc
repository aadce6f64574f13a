/*
 * Turns command-line words into named fields, and prints usage, help and error text from the same
 * argument specs. The builder methods fill args_ and subs_; parse() then handles the top-level
 * words, finds the subcommand and hands the remaining words to that parser's parse_into(). There
 * the words are classified through match_option() first, and two local functions then consume runs
 * of positionals and single options by index. Matches point into args_, which stays unchanged
 * because parsing is const. fail() and show_help() leave by throwing ExitRequest, so the caller
 * gets no half-filled record.
 */
#include "qv7/cli/argparse.h"

#include <algorithm>

#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"

namespace qv7::cli {

namespace {

constexpr size_t kWidth = 78;       // text width of usage and help screens
constexpr size_t kHelpColumn = 24;  // where help texts start

// The length test keeps a bare "--" from counting as a long option.
bool is_long(const std::string& name) { return name.size() > 2 && name[0] == '-' && name[1] == '-'; }

// "--chunk-lines" becomes "chunk_lines"; a positional name has no leading dashes to lose but gets
// the same underscores.
std::string derive_dest(const std::string& name) {
  std::string d = name;
  size_t i = 0;
  while (i < d.size() && d[i] == '-') ++i;
  d = d.substr(i);
  std::replace(d.begin(), d.end(), '-', '_');
  return d;
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string upper(std::string s) {
  for (char& c : s) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  return s;
}

// "-5", "-1.5", "-.5": negative numbers are ordinary words.
bool negative_number(const std::string& w) {
  if (w.size() < 2 || w[0] != '-') return false;
  size_t i = 1;
  size_t int_digits = 0;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i, ++int_digits;
  // The word ended within its integer digits, as in "-5". Otherwise a point and at least one digit
  // after it must follow, so "-5." and "-1e5" are not numbers here.
  if (i == w.size()) return int_digits > 0;
  if (w[i] != '.') return false;
  ++i;
  size_t frac = 0;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i, ++frac;
  return i == w.size() && frac > 0;
}

// Strict decimal integer with an optional sign.
std::optional<int64_t> strict_int(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Rejects the empty string and a sign standing alone.
  if (i == s.size()) return std::nullopt;
  unsigned __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + unsigned(s[i] - '0');
    // Stopping as soon as the magnitude passes 2^63 keeps v far from the 128-bit limit however
    // long the word is. 2^63 itself gets through because it is valid with a minus sign.
    if (v > (unsigned __int128)INT64_MAX + 1) return std::nullopt;
  }
  if (!neg && v > (unsigned __int128)INT64_MAX) return std::nullopt;
  // Negating in 128 bits lets "-9223372036854775808" give INT64_MIN, whose magnitude does not fit
  // in int64_t.
  return neg ? int64_t(-(__int128)v) : int64_t(v);
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Greedy wrap of `text` into lines of at most `width` characters, breaking
// only at blanks; runs of blanks inside a line are kept as written.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  // Lengths are counted in bytes. Empty or all-blank text gives no lines, which help_text() relies
  // on to detect an entry without help.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  while (start < text.size()) {
    if (text.size() - start <= width) {
      lines.push_back(text.substr(start));
      break;
    }
    // A blank exactly at start + width still leaves a full line: with width 5, "hello world" is
    // cut at index 5 and gives "hello".
    size_t cut = text.rfind(' ', start + width);
    // No usable blank within the width means the word is too long for it. The word is kept whole
    // and the line runs over, up to the next blank.
    if (cut == std::string::npos || cut <= start) cut = text.find(' ', start + width);
    if (cut == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = cut;
    while (end > start && text[end - 1] == ' ') --end;
    lines.push_back(text.substr(start, end - start));
    start = cut;
    while (start < text.size() && text[start] == ' ') ++start;
  }
  return lines;
}

// kRest counts as positional for display, but parse_into() hands a parser that has one to
// parse_rest() before any positional matching.
bool is_positional_kind(ArgKind k) {
  return k == ArgKind::kPositional || k == ArgKind::kOptionalPositional || k == ArgKind::kOneOrMore ||
         k == ArgKind::kRest;
}

// Marker specs for the built-in actions.
const std::string kHelpOpt = "--help";
const std::string kVersionOpt = "--version";

}  // namespace

// ---------------------------------------------------------------- ParsedArgs

const Value& ParsedArgs::get(const std::string& dest) const {
  auto it = fields_.find(dest);
  // A field that was not set throws, unlike one holding monostate, which the typed accessors read
  // as absent.
  if (it == fields_.end()) throw KeyError(dest);
  return it->second;
}

// An integer field is rendered back to decimal text; a flag or a list gives nullopt.
std::optional<std::string> ParsedArgs::str(const std::string& dest) const {
  const Value& v = get(dest);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return std::nullopt;
}

std::optional<int64_t> ParsedArgs::integer(const std::string& dest) const {
  const Value& v = get(dest);
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  return std::nullopt;
}

// A field of another type reads as false rather than throwing.
bool ParsedArgs::flag(const std::string& dest) const {
  const Value& v = get(dest);
  if (auto* b = std::get_if<bool>(&v)) return *b;
  return false;
}

std::optional<std::vector<std::string>> ParsedArgs::list(const std::string& dest) const {
  const Value& v = get(dest);
  if (auto* l = std::get_if<std::vector<std::string>>(&v)) return *l;
  return std::nullopt;
}

std::string ParsedArgs::str_or(const std::string& dest, const std::string& fallback) const {
  // Checked first because str() would throw KeyError for a missing field.
  if (!has(dest)) return fallback;
  auto s = str(dest);
  return s ? *s : fallback;
}

// ---------------------------------------------------------------- Parser

Parser::Parser(std::string prog, std::string description, std::string help)
    : prog_(std::move(prog)), description_(std::move(description)), help_(std::move(help)) {
  // The help spec must stay first: match_option() answers "-h" with args_[0].
  ArgSpec h;
  h.kind = ArgKind::kFlag;
  h.name = kHelpOpt;
  h.dest = "";
  h.help = "show this help message and exit";
  // Pushed directly, since add() would derive the dest "help". The empty dest tells parse_into()
  // to create no field for it.
  args_.push_back(std::move(h));
}

// The shorthand methods below end here, so dest derivation and the false default for flags happen
// in one place.
Parser& Parser::add(ArgSpec spec) {
  if (spec.dest.empty()) spec.dest = derive_dest(spec.name);
  if (spec.kind == ArgKind::kFlag && std::holds_alternative<std::monostate>(spec.default_value))
    spec.default_value = false;
  args_.push_back(std::move(spec));
  return *this;
}

Parser& Parser::positional(const std::string& name, std::vector<std::string> choices, std::string help) {
  ArgSpec s;
  s.kind = ArgKind::kPositional;
  s.name = name;
  s.choices = std::move(choices);
  s.help = std::move(help);
  return add(std::move(s));
}

Parser& Parser::optional_positional(const std::string& name, Value def, std::vector<std::string> choices,
                                    std::string help) {
  ArgSpec s;
  s.kind = ArgKind::kOptionalPositional;
  s.name = name;
  s.default_value = std::move(def);
  s.choices = std::move(choices);
  s.help = std::move(help);
  return add(std::move(s));
}

Parser& Parser::value(const std::string& opt, Value def, std::string help, bool integer,
                      std::vector<std::string> choices, std::string metavar) {
  ArgSpec s;
  s.kind = ArgKind::kValue;
  s.name = opt;
  s.default_value = std::move(def);
  s.help = std::move(help);
  s.integer = integer;
  s.choices = std::move(choices);
  s.metavar = std::move(metavar);
  return add(std::move(s));
}

Parser& Parser::flag(const std::string& opt, std::string help) {
  ArgSpec s;
  s.kind = ArgKind::kFlag;
  s.name = opt;
  s.help = std::move(help);
  return add(std::move(s));
}

Parser& Parser::append(const std::string& opt, std::string help, std::string metavar) {
  ArgSpec s;
  s.kind = ArgKind::kAppend;
  s.name = opt;
  s.help = std::move(help);
  s.metavar = std::move(metavar);
  return add(std::move(s));
}

Parser& Parser::version(std::string text) {
  version_ = std::move(text);
  ArgSpec s;
  s.kind = ArgKind::kFlag;
  s.name = kVersionOpt;
  // Left empty and pushed without add(), as for --help, so that no field appears in the parsed
  // record.
  s.dest = "";
  s.help = "show program's version number and exit";
  args_.push_back(std::move(s));
  return *this;
}

Parser& Parser::subcommand(const std::string& word, const std::string& help) {
  // The longer prog makes the subcommand's usage and error lines name the full command. Holding
  // parsers by pointer keeps references returned earlier valid when subs_ grows.
  subs_.emplace_back(word, std::make_unique<Parser>(prog_ + " " + word, "", help));
  return *subs_.back().second;
}

// The name used in error messages: options by their spelling, positionals by metavar or dest.
// Unlike arg_display(), it does not list choices.
std::string Parser::arg_name(const ArgSpec& spec) {
  if (!is_positional_kind(spec.kind)) return spec.name;
  if (!spec.metavar.empty()) return spec.metavar;
  return spec.dest;
}

// The placeholder used in usage and help. A metavar wins over choices, and choices win over the
// dest, so "--chunk-lines" without either shows CHUNK_LINES.
std::string Parser::arg_display(const ArgSpec& spec) {
  if (!spec.metavar.empty()) return spec.metavar;
  if (!spec.choices.empty()) return "{" + join(spec.choices, ",") + "}";
  if (is_positional_kind(spec.kind)) return spec.dest;
  return upper(spec.dest);
}

void Parser::fail(const std::string& msg, std::ostream& err) const {
  // usage() ends with a line feed, so the error starts on a line of its own.
  err << usage() << prog_ << ": error: " << msg << "\n";
  err.flush();
  throw ExitRequest{2};
}

void Parser::show_help(std::ostream& out) const {
  out << help_text();
  out.flush();
  throw ExitRequest{0};
}

// Builds unbreakable parts first and lays them out afterwards. Separate passes put options ahead
// of positionals, whatever order they were added in.
std::string Parser::usage() const {
  std::vector<std::string> parts;
  for (const auto& a : args_) {
    if (a.hidden) continue;
    if (a.name == kHelpOpt) {
      parts.push_back("[-h]");
      continue;
    }
    switch (a.kind) {
      case ArgKind::kFlag: parts.push_back("[" + a.name + "]"); break;
      case ArgKind::kValue:
      case ArgKind::kAppend: parts.push_back("[" + a.name + " " + arg_display(a) + "]"); break;
      default: break;
    }
  }
  for (const auto& a : args_) {
    switch (a.kind) {
      case ArgKind::kPositional: parts.push_back(arg_display(a)); break;
      case ArgKind::kOptionalPositional: parts.push_back("[" + arg_display(a) + "]"); break;
      case ArgKind::kOneOrMore: parts.push_back(arg_display(a) + " [" + arg_display(a) + " ...]"); break;
      case ArgKind::kRest: parts.push_back("..."); break;
      default: break;
    }
  }
  if (!subs_.empty()) {
    std::vector<std::string> words;
    for (const auto& s : subs_) words.push_back(s.first);
    parts.push_back("{" + join(words, ",") + "}");
    parts.push_back("...");
  }
  std::string head = "usage: " + prog_;
  std::string out = head;
  size_t col = out.size();
  // Continuation lines align under the first part. For prog "qv7" the head is 10 characters, so a
  // new line gets 10 blanks plus the blank before the part.
  const size_t indent = head.size() + 1;
  for (const auto& p : parts) {
    // The second test keeps a part on a line that has none yet, so one wider than the limit
    // overflows instead of leaving an empty line.
    if (col + 1 + p.size() > kWidth && col > indent) {
      out += "\n" + std::string(indent - 1, ' ');
      col = indent - 1;
    }
    out += " " + p;
    col += 1 + p.size();
  }
  return out + "\n";
}

std::string Parser::help_text() const {
  std::string out = usage();
  if (!description_.empty()) out += "\n" + description_ + "\n";
  // Prints one entry: the invocation on the left, its wrapped help from kHelpColumn on.
  auto entry = [&out](const std::string& inv, const std::string& help, size_t indent) {
    std::string line = std::string(indent, ' ') + inv;
    std::vector<std::string> lines = wrap(help, kWidth - kHelpColumn);
    if (lines.empty()) {
      out += line + "\n";
      return;
    }
    // At least two blanks must separate the columns. "  -h, --help" is 12 characters and is padded
    // to 24; a line of 23 or more sends its help to the next line.
    if (line.size() + 2 <= kHelpColumn) {
      line += std::string(kHelpColumn - line.size(), ' ');
    } else {
      out += line + "\n";
      line = std::string(kHelpColumn, ' ');
    }
    out += line + lines[0] + "\n";
    for (size_t i = 1; i < lines.size(); ++i) out += std::string(kHelpColumn, ' ') + lines[i] + "\n";
  };

  bool any_pos = !subs_.empty();
  for (const auto& a : args_) any_pos = any_pos || is_positional_kind(a.kind);
  if (any_pos) {
    out += "\npositional arguments:\n";
    for (const auto& a : args_) {
      if (!is_positional_kind(a.kind)) continue;
      // The rest argument shows its dest here, while the usage line shows it as "...".
      entry(a.kind == ArgKind::kRest ? a.dest : arg_display(a), a.help, 2);
    }
    if (!subs_.empty()) {
      std::vector<std::string> words;
      for (const auto& s : subs_) words.push_back(s.first);
      // The braced word list comes first without help, then the subcommands indented below it with
      // their own help lines.
      entry("{" + join(words, ",") + "}", "", 2);
      for (const auto& s : subs_) entry(s.first, s.second->help_, 4);
    }
  }
  out += "\noptions:\n";
  for (const auto& a : args_) {
    if (is_positional_kind(a.kind) || a.hidden) continue;
    std::string inv;
    if (a.name == kHelpOpt)
      inv = "-h, --help";
    else if (a.kind == ArgKind::kFlag)
      inv = a.name;
    else
      inv = a.name + " " + arg_display(a);
    entry(inv, a.help, 2);
  }
  return out;
}

// A lone "-" and negative numbers are ordinary words. "--" does pass as an option, so callers have
// to deal with it themselves.
bool Parser::looks_like_option(const std::string& word) const {
  if (word.size() < 2 || word[0] != '-') return false;
  if (negative_number(word)) return false;
  return true;
}

// Has three outcomes: nullopt for an ordinary word, a Match with a null spec for an unknown
// option, and a Match with a spec for a known one.
std::optional<Parser::Match> Parser::match_option(const std::string& word, std::ostream& err) const {
  if (word == "-h") return Match{&args_[0], std::nullopt};
  std::string name = word;
  std::optional<std::string> explicit_value;
  size_t eq = word.find('=');
  // Splits at the first '=', so "--opt=a=b" gives the value "a=b". A single-dash word is left
  // whole.
  if (is_long(word) && eq != std::string::npos) {
    name = word.substr(0, eq);
    explicit_value = word.substr(eq + 1);
  }
  // Exact names are tried before prefixes; otherwise "--in" would be ambiguous beside "--input".
  for (const auto& a : args_) {
    if (!is_positional_kind(a.kind) && a.name == name) return Match{&a, explicit_value};
  }
  if (is_long(name)) {
    std::vector<const ArgSpec*> hits;
    for (const auto& a : args_) {
      // Hidden options take part too, so adding one can make a prefix ambiguous that was accepted
      // before.
      if (!is_positional_kind(a.kind) && a.name.compare(0, name.size(), name) == 0) hits.push_back(&a);
    }
    if (hits.size() > 1) {
      std::vector<std::string> names;
      for (auto* h : hits) names.push_back(h->name);
      fail("ambiguous option: " + word + " could match " + join(names, ", "), err);
    }
    if (hits.size() == 1) return Match{hits[0], explicit_value};
  }
  // An unknown dash word holding a blank was meant as an ordinary word.
  if (word.find(' ') != std::string::npos) return std::nullopt;
  return Match{nullptr, std::nullopt};
}

// Checks one word against its spec and returns it as int64_t or text. Integer specs return before
// the choices are looked at.
Value Parser::convert(const ArgSpec& spec, const std::string& word, std::ostream& err) const {
  const std::string who = "argument " + arg_name(spec) + ": ";
  if (spec.integer) {
    auto v = strict_int(word);
    // fail() does not return, so v holds a value on the next line.
    if (!v) fail(who + "invalid int value: " + repr_str(word), err);
    return *v;
  }
  if (!spec.choices.empty() && std::find(spec.choices.begin(), spec.choices.end(), word) == spec.choices.end()) {
    std::vector<std::string> quoted;
    for (const auto& c : spec.choices) quoted.push_back(repr_str(c));
    fail(who + "invalid choice: " + repr_str(word) + " (choose from " + join(quoted, ", ") + ")", err);
  }
  return word;
}

ParsedArgs Parser::parse(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) const {
  ParsedArgs args;
  if (subs_.empty()) {
    parse_into(words, args, out, err);
    return args;
  }
  // Top level: its own options, then the subcommand word, whose parser takes
  // every word after it.
  std::vector<std::string> extras;
  // Ends at the first ordinary word, which must be a subcommand spelled in full; prefixes work for
  // options, not here.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w != "--" && looks_like_option(w)) {
      auto m = match_option(w, err);
      if (m && m->spec) {
        if (m->spec->name == kHelpOpt) show_help(out);
        if (m->spec->name == kVersionOpt) {
          out << *version_ << "\n";
          out.flush();
          throw ExitRequest{0};
        }
      }
      // Reported after the subcommand has parsed, so that parser's own errors, or its --help, come
      // first.
      extras.push_back(w);
      continue;
    }
    if (w == "--") continue;
    const Parser* sub = nullptr;
    for (const auto& s : subs_)
      if (s.first == w) sub = s.second.get();
    if (!sub) {
      std::vector<std::string> quoted;
      for (const auto& s : subs_) quoted.push_back(repr_str(s.first));
      fail("argument " + sub_dest_ + ": invalid choice: " + repr_str(w) + " (choose from " + join(quoted, ", ") + ")",
           err);
    }
    args.cmd = w;
    std::vector<std::string> rest(words.begin() + long(i) + 1, words.end());
    sub->parse_into(rest, args, out, err);
    // Uses this parser's usage line, since the stray words stood before the subcommand.
    if (!extras.empty()) fail("unrecognized arguments: " + join(extras, " "), err);
    return args;
  }
  // Reached when the words run out without a subcommand, an empty command line included.
  fail("the following arguments are required: " + sub_dest_, err);
}

// Called by parse_into() once it has found a kRest spec, so rest is not null below.
void Parser::parse_rest(const std::vector<std::string>& words, ParsedArgs& args, std::ostream& out,
                        std::ostream& err) const {
  const ArgSpec* rest = nullptr;
  for (const auto& a : args_)
    if (a.kind == ArgKind::kRest) rest = &a;
  std::vector<std::string> extras;
  size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Only an ordinary word starts the rest: every dash word before it,
    // "--" included, is an option of this parser or an error.
    if (!looks_like_option(w)) break;
    // Help is the one option acted on here; other dash words before the rest end up in extras.
    if (w != "--") {
      auto m = match_option(w, err);
      if (m && m->spec && m->spec->name == kHelpOpt) show_help(out);
    }
    extras.push_back(w);
  }
  // Copied verbatim: for the words "run --x -- y" the list holds all four, dashes included.
  args.set(rest->dest, std::vector<std::string>(words.begin() + long(i), words.end()));
  if (!extras.empty()) fail("unrecognized arguments: " + join(extras, " "), err);
}

void Parser::parse_into(const std::vector<std::string>& in_words, ParsedArgs& args, std::ostream& out,
                        std::ostream& err) const {
  // Defaults go in before any word is read, so has() holds for each named field even if its
  // argument is absent.
  for (const auto& a : args_) {
    if (a.dest.empty()) continue;
    args.set(a.dest, a.kind == ArgKind::kRest ? Value(std::vector<std::string>{}) : a.default_value);
  }
  for (const auto& a : args_) {
    if (a.kind == ArgKind::kRest) return parse_rest(in_words, args, out, err);
  }

  // Classify every word first, as the conventions demand: an ambiguous
  // prefix is an error wherever it stands. After "--" every word is plain.
  std::vector<std::string> words;
  // Runs parallel to words, index for index. The first "--" enters neither list; a later one is an
  // ordinary word.
  std::vector<std::optional<Match>> kind;  // nullopt: an ordinary word
  bool plain_only = false;
  for (const auto& w : in_words) {
    if (!plain_only && w == "--") {
      plain_only = true;
      continue;
    }
    words.push_back(w);
    if (plain_only || !looks_like_option(w)) {
      kind.emplace_back(std::nullopt);
      continue;
    }
    // Ambiguity throws here, before any option takes effect, so it wins even over an earlier
    // --help.
    kind.push_back(match_option(w, err));
  }

  // Positionals still to be filled, in declaration order; consume_positionals() removes them from
  // the front.
  std::vector<const ArgSpec*> pending;
  for (const auto& a : args_)
    if (is_positional_kind(a.kind)) pending.push_back(&a);
  std::vector<std::string> extras;

  // Fills pending positionals from the run of ordinary words at start and returns the index after
  // the last word used.
  auto consume_positionals = [&](size_t start) -> size_t {
    size_t n = 0;
    while (start + n < words.size() && !kind[start + n]) ++n;
    // The longest prefix of the pending positionals that the run can fill;
    // each one then takes as many words as it may while leaving enough for
    // those after it.
    size_t take = pending.size();
    // Ends at the latest with take 0, which needs no words.
    for (;; --take) {
      size_t need = 0;
      for (size_t k = 0; k < take; ++k) need += pending[k]->kind == ArgKind::kOptionalPositional ? 0 : 1;
      if (need <= n) break;
    }
    size_t pos = start;
    size_t left = n;
    for (size_t k = 0; k < take; ++k) {
      const ArgSpec& a = *pending[k];
      size_t min_after = 0;
      for (size_t j = k + 1; j < take; ++j) min_after += pending[j]->kind == ArgKind::kOptionalPositional ? 0 : 1;
      // Cannot wrap: left covers the minimum of this and the later positionals at each step. With
      // a required, a one-or-more and a required positional and 4 words, the middle one sees left
      // 3, min_after 1 and takes 2.
      size_t avail = left - min_after;
      size_t count;
      if (a.kind == ArgKind::kOneOrMore)
        count = avail;
      else if (a.kind == ArgKind::kOptionalPositional)
        count = std::min<size_t>(1, avail);
      else
        count = 1;
      if (a.kind == ArgKind::kOneOrMore) {
        std::vector<std::string> vals;
        for (size_t j = 0; j < count; ++j) {
          // Called for its checks alone; the list stores the words as text.
          convert(a, words[pos + j], err);
          vals.push_back(words[pos + j]);
        }
        args.set(a.dest, vals);
      } else if (count == 1) {
        args.set(a.dest, convert(a, words[pos], err));
      }
      pos += count;
      left -= count;
    }
    // An optional positional that got no word is removed too and keeps its default, so a later run
    // of words cannot fill it.
    pending.erase(pending.begin(), pending.begin() + long(take));
    return pos;
  };

  // Requires kind[i] to be set. Handles that option with its value and returns the index of the
  // next unread word.
  auto consume_optional = [&](size_t i) -> size_t {
    const Match& m = *kind[i];
    if (!m.spec) {
      extras.push_back(words[i]);
      return i + 1;
    }
    const ArgSpec& a = *m.spec;
    if (a.name == kHelpOpt) show_help(out);
    const std::string who = "argument " + a.name + ": ";
    if (a.kind == ArgKind::kFlag) {
      // Tests presence, not content, so "--flag=" is refused as well.
      if (m.explicit_value) fail(who + "ignored explicit argument " + repr_str(*m.explicit_value), err);
      args.set(a.dest, true);
      return i + 1;
    }
    std::string val;
    size_t next = i + 1;
    // "--opt=" counts as an explicit empty value and does not take the next word.
    if (m.explicit_value) {
      val = *m.explicit_value;
    } else {
      // A set kind marks the next word as an option, not a value. "--opt -5" works because
      // negative numbers are ordinary, and "--opt -- -x" because "--" was dropped and made "-x"
      // plain.
      if (next >= words.size() || kind[next]) fail(who + "expected one argument", err);
      val = words[next++];
    }
    Value v = convert(a, val, err);
    if (a.kind == ArgKind::kAppend) {
      // Extends the list collected so far, or starts an empty one when the default was none.
      auto cur = args.list(a.dest).value_or(std::vector<std::string>{});
      cur.push_back(val);
      args.set(a.dest, cur);
    } else {
      // Replaces the earlier value, so the last of repeated options wins.
      args.set(a.dest, v);
    }
    return next;
  };

  size_t start = 0;
  // Each pass moves start forward, past positionals, past leftover words or past one option, so
  // the loop ends.
  while (true) {
    size_t next_opt = start;
    while (next_opt < words.size() && !kind[next_opt]) ++next_opt;
    if (next_opt >= words.size()) break;
    // An empty run must not reach consume_positionals(): it would retire leading optional
    // positionals before their word has come.
    if (start != next_opt) {
      size_t end = consume_positionals(start);
      if (end > start) {
        start = end;
        continue;
      }
    }
    if (start != next_opt) {
      // No pending positional could take these words; they are kept for the final error so that
      // parsing can go on.
      for (size_t j = start; j < next_opt; ++j) extras.push_back(words[j]);
      start = next_opt;
    }
    start = consume_optional(start);
  }
  // Handles the words after the last option, or the whole line if there was none.
  size_t stop = consume_positionals(start);
  for (size_t j = stop; j < words.size(); ++j) extras.push_back(words[j]);

  std::vector<std::string> missing;
  // Optional positionals may stay pending, as their defaults are already set.
  for (auto* a : pending)
    if (a->kind == ArgKind::kPositional || a->kind == ArgKind::kOneOrMore) missing.push_back(arg_name(*a));
  // Missing arguments are reported ahead of unrecognized ones when both occur.
  if (!missing.empty()) fail("the following arguments are required: " + join(missing, ", "), err);
  if (!extras.empty()) fail("unrecognized arguments: " + join(extras, " "), err);
}

}  // namespace qv7::cli
