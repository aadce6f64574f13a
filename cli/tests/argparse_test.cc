// The qv7 grammar, parsed in-process: accepted command lines give the fields
// the branches read; rejected ones give status 2 and the error line.
#include <gtest/gtest.h>

#include <sstream>

#include "qv7/cli/argparse.h"
#include "qv7/cli/grammar.h"
#include "qv7/common/errors.h"

namespace qv7::cli {
namespace {

// A fixed list, so the expected messages do not depend on which codecs are registered. Its order
// is repeated word for word in the "choose from" texts below.
const std::vector<std::string> kCodecs = {"ssh",     "json",      "osm",   "log",   "columnar", "vcf",
                                          "jsondoc", "qcolumnar", "qjson", "dicom", "embed",    "qjson2"};

// Holds either a parse or an exit: args is filled only when status stays -1, and otherwise keeps
// its empty initial state.
struct Outcome {
  int status = -1;  // -1: parsed
  std::string out, err;
  ParsedArgs args;
};

// Builds a fresh parser for each command line, so no case can affect the next. Both help and
// errors leave parse through ExitRequest, with status 0 or 2, and the text written before the
// throw is kept in out and err.
Outcome run(const std::vector<std::string>& words) {
  Outcome o;
  std::ostringstream out, err;
  auto parser = build_parser(kCodecs, "0.2.3");
  try {
    o.args = parser->parse(words, out, err);
  } catch (const ExitRequest& e) {
    o.status = e.status;
  }
  o.out = out.str();
  o.err = err.str();
  return o;
}

// Help screens wrap long texts; joins wrapped lines back for searching.
std::string unwrap(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a newline followed by a space counts as wrapping: "a\n    b" becomes "a b", the run of
    // blanks shrinking to one. A newline before an unindented line, or at the very end, is kept.
    if (s[i] == '\n' && i + 1 < s.size() && s[i + 1] == ' ') {
      while (i + 1 < s.size() && s[i + 1] == ' ') ++i;
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The last line of a parse error: "<prog>: error: <message>".
std::string error_line(const Outcome& o) {
  std::string e = o.err;
  // The final newline has to go first, or rfind would stop at it and the result would be empty.
  if (!e.empty() && e.back() == '\n') e.pop_back();
  // With only one line rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
  return e.substr(e.rfind('\n') + 1);
}

TEST(GrammarTest, RejectedCommandLines) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // Several rows pin rules that are easy to break. An option never serves as another option's
  // value, so "--preset --stream" lacks one. An integer beyond 64 bits is as invalid as "x". A
  // word after an option cannot fill an optional positional that the first run of positionals
  // already settled, so "log" after "--preset 5" is left over. Unknown options are reported under
  // the subcommand's name, even --version, which belongs to the top parser.
  const Case cases[] = {
      {{}, "qv7: error: the following arguments are required: cmd"},
      {{"nosuch"},
       "qv7: error: argument cmd: invalid choice: 'nosuch' (choose from 'compress', 'decompress', 'verify', "
       "'bench', 'query', 'sql', 'info', 'arrow', 'integrity', 'page', 'bundle', 'migrate', 'pocket-ai', "
       "'audit', 'media', 'optimize', 'video', 'fetch', 'condition-monitor', 'risk-tape', 'evidence-capsule', "
       "'vault')"},
      {{"compress", "auto", "a", "b", "--b"},
       "qv7 compress: error: ambiguous option: --b could match --backend, --bloom, --block-backend"},
      {{"compress", "auto", "a", "b", "--b=zstd"},
       "qv7 compress: error: ambiguous option: --b=zstd could match --backend, --bloom, --block-backend"},
      {{"compress", "auto", "a", "b", "--backend", "lz4"},
       "qv7 compress: error: argument --backend: invalid choice: 'lz4' (choose from 'xz', 'zstd')"},
      {{"compress", "auto", "a"}, "qv7 compress: error: the following arguments are required: output"},
      {{"compress"}, "qv7 compress: error: the following arguments are required: domain, input, output"},
      {{"compress", "gzip", "a", "b"},
       "qv7 compress: error: argument domain: invalid choice: 'gzip' (choose from 'ssh', 'json', 'osm', 'log', "
       "'columnar', 'vcf', 'jsondoc', 'qcolumnar', 'qjson', 'dicom', 'embed', 'qjson2', 'auto')"},
      {{"compress", "auto", "a", "b", "--preset"}, "qv7 compress: error: argument --preset: expected one argument"},
      {{"compress", "auto", "a", "b", "--preset", "--stream"},
       "qv7 compress: error: argument --preset: expected one argument"},
      {{"compress", "auto", "a", "b", "--preset", "9x"},
       "qv7 compress: error: argument --preset: invalid int value: '9x'"},
      {{"compress", "auto", "a", "b", "--stream=yes"},
       "qv7 compress: error: argument --stream: ignored explicit argument 'yes'"},
      {{"compress", "auto", "a", "b", "--nosuch"}, "qv7 compress: error: unrecognized arguments: --nosuch"},
      {{"compress", "auto", "a", "b", "c"}, "qv7 compress: error: unrecognized arguments: c"},
      {{"compress", "auto", "a", "b", "--version"}, "qv7 compress: error: unrecognized arguments: --version"},
      {{"verify", "auto", "in.csv"},
       "qv7 verify: error: argument domain: invalid choice: 'auto' (choose from 'ssh', 'json', 'osm', 'log', "
       "'columnar', 'vcf', 'jsondoc', 'qcolumnar', 'qjson', 'dicom', 'embed', 'qjson2')"},
      {{"query", "f.qv7", "--limit", "x"}, "qv7 query: error: argument --limit: invalid int value: 'x'"},
      {{"query", "f.qv7", "--limit", "1.5"}, "qv7 query: error: argument --limit: invalid int value: '1.5'"},
      {{"query", "f.qv7", "--limit", "99999999999999999999"},
       "qv7 query: error: argument --limit: invalid int value: '99999999999999999999'"},
      {{"audit", "--json", "a.csv"}, "qv7 audit: error: unrecognized arguments: --json"},
      // Only an ordinary word starts the rest; "--" is no way around that.
      {{"audit", "--", "a.csv"}, "qv7 audit: error: unrecognized arguments: --"},
      {{"audit", "--", "--json"}, "qv7 audit: error: unrecognized arguments: -- --json"},
      {{"media", "-x y", "build"}, "qv7 media: error: unrecognized arguments: -x y"},
      {{"page", "in.csv", "--title", "T", "out.html"}, "qv7 page: error: unrecognized arguments: out.html"},
      {{"fetch", "URL", "out.qv7", "--preset", "5", "log"}, "qv7 fetch: error: unrecognized arguments: log"},
      {{"fetch", "URL", "out.qv7", "--templates", "t"}, "qv7 fetch: error: unrecognized arguments: --templates t"},
      {{"bundle", "out.qv7"}, "qv7 bundle: error: the following arguments are required: inputs"},
      {{"sql", "f.qv7"}, "qv7 sql: error: the following arguments are required: query"},
      {{"migrate", "a", "b", "--workers", "four"}, "qv7 migrate: error: argument --workers: invalid int value: 'four'"},
      {{"arrow", "t.qv7", "--format", "csv"},
       "qv7 arrow: error: argument --format: invalid choice: 'csv' (choose from 'ipc', 'feather')"},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.words);
    EXPECT_EQ(o.status, 2) << c.error;
    // Compares the full line, so any change to wording, quoting or declaration order in the
    // grammar shows up here.
    EXPECT_EQ(error_line(o), c.error);
    // Searching backwards from position 0 can match only at the start, so this asks that the usage
    // text come before the error line. Nothing may go to standard output.
    EXPECT_EQ(o.err.rfind("usage: ", 0), 0u) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

// Pins the value of each field when only the positionals are given. Unset options read as nullopt,
// and flags as false.
TEST(GrammarTest, CompressDefaults) {
  Outcome o = run({"compress", "auto", "in.csv", "out.qv7"});
  ASSERT_EQ(o.status, -1) << o.err;
  const ParsedArgs& a = o.args;
  EXPECT_EQ(a.cmd, "compress");
  EXPECT_EQ(a.str("domain"), "auto");
  EXPECT_EQ(a.str("input"), "in.csv");
  EXPECT_EQ(a.str("output"), "out.qv7");
  EXPECT_EQ(a.str("optimize"), "size");
  EXPECT_FALSE(a.flag("stream"));
  EXPECT_EQ(a.integer("chunk_lines"), 500000);
  EXPECT_FALSE(a.flag("bloom"));
  EXPECT_EQ(a.integer("row_group"), std::nullopt);
  EXPECT_FALSE(a.flag("keep_queryable"));
  EXPECT_EQ(a.str("block_backend"), "auto");
  EXPECT_EQ(a.str("templates"), std::nullopt);
  EXPECT_EQ(a.integer("preset"), 9);
  EXPECT_EQ(a.integer("max_lines"), std::nullopt);
  EXPECT_EQ(a.str("delim"), ",");
  EXPECT_FALSE(a.flag("quoted"));
  EXPECT_EQ(a.str("backend"), "xz");
  // Only the chosen subcommand's fields exist.
  EXPECT_FALSE(a.has("where"));
  // "where" belongs to query, "buffer" to fetch, and "rest" to the free-form subcommands, so none
  // of them may appear in a compress result.
  EXPECT_FALSE(a.has("buffer"));
  EXPECT_FALSE(a.has("rest"));
}

TEST(GrammarTest, OptionSpellings) {
  // Prefixes, "=" values, values that look like numbers or dashes, options
  // between positionals, last value wins.
  Outcome o = run({"compress", "--keep", "log", "--pre=3", "a", "--row-group", "-5", "b", "--delim", "-",
                   "--max-lines=-1", "--preset", "4", "--block-b", "zstd", "--ch=10"});
  // The three positionals stand in three separate places here, with options in between, and still
  // fill domain, input and output in order.
  ASSERT_EQ(o.status, -1) << o.err;
  const ParsedArgs& a = o.args;
  // "--keep" is enough because no other option of compress starts that way; the field still
  // carries the full name.
  EXPECT_TRUE(a.flag("keep_queryable"));
  EXPECT_EQ(a.str("domain"), "log");
  EXPECT_EQ(a.str("input"), "a");
  EXPECT_EQ(a.str("output"), "b");
  // A value that looks like a negative number is accepted after a space, and so is a lone "-" for
  // --delim below.
  EXPECT_EQ(a.integer("row_group"), -5);
  EXPECT_EQ(a.str("delim"), "-");
  EXPECT_EQ(a.integer("max_lines"), -1);
  // "--pre=3" set this first and "--preset 4" replaced it, as both name the same option.
  EXPECT_EQ(a.integer("preset"), 4);
  EXPECT_EQ(a.str("block_backend"), "zstd");
  EXPECT_EQ(a.integer("chunk_lines"), 10);

  // A value that begins with a dash goes after "=".
  o = run({"compress", "columnar", "a", "b", "--delim=-x", "--preset=+7"});
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_EQ(o.args.str("delim"), "-x");
  // A leading plus sign is allowed in integers, so "+7" reads as 7.
  EXPECT_EQ(o.args.integer("preset"), 7);

  // After "--" every word is positional.
  o = run({"decompress", "--", "-in.qv7", "-out"});
  ASSERT_EQ(o.status, -1) << o.err;
  // The "--" itself is consumed and fills no field; without it, words like these would be taken
  // for options.
  EXPECT_EQ(o.args.str("input"), "-in.qv7");
  EXPECT_EQ(o.args.str("output"), "-out");
}

TEST(GrammarTest, QueryAppendsAndLists) {
  Outcome o = run({"query", "t.qv7", "--where", "3:100:200", "--where", "1:5:", "--eq", "name:ann", "--select",
                   "0,3", "--limit", "10"});
  ASSERT_EQ(o.status, -1) << o.err;
  // The order of the command line is kept, and the open upper end in "1:5:" arrives as written.
  EXPECT_EQ(o.args.list("where"), (std::vector<std::string>{"3:100:200", "1:5:"}));
  EXPECT_EQ(o.args.list("eq"), (std::vector<std::string>{"name:ann"}));
  // Stays one string; the parser does not split at the comma, unlike the repeated options above,
  // which form lists.
  EXPECT_EQ(o.args.str("select"), "0,3");
  EXPECT_EQ(o.args.integer("limit"), 10);

  // With no filters given, the lists are absent rather than empty, so a reader must test for
  // nullopt before looping.
  o = run({"query", "t.qv7"});
  ASSERT_EQ(o.status, -1);
  EXPECT_EQ(o.args.list("where"), std::nullopt);
  EXPECT_EQ(o.args.list("eq"), std::nullopt);
  EXPECT_EQ(o.args.integer("limit"), 50);
  EXPECT_EQ(o.args.str("extract"), std::nullopt);

  o = run({"bundle", "out.qv7", "a.csv", "b.log"});
  ASSERT_EQ(o.status, -1);
  EXPECT_EQ(o.args.list("inputs"), (std::vector<std::string>{"a.csv", "b.log"}));
}

TEST(GrammarTest, OptionalPositionals) {
  struct Case {
    std::vector<std::string> words;
    std::string field;
    std::optional<std::string> want;
  };
  // The fetch row that starts with "--preset 5" works because URL, output and domain still stand
  // side by side. Leaving the word out gives the declared default, which is "auto" for fetch and
  // nothing for page and arrow. The last row reads an option through the same accessor.
  const Case cases[] = {
      {{"fetch", "URL", "out.qv7"}, "domain", "auto"},
      {{"fetch", "URL", "out.qv7", "log"}, "domain", "log"},
      {{"fetch", "URL", "out.qv7", "log", "--preset", "5"}, "domain", "log"},
      {{"fetch", "--preset", "5", "URL", "out.qv7", "osm"}, "domain", "osm"},
      {{"page", "in.csv", "out.html", "--title", "T"}, "output", "out.html"},
      {{"page", "in.csv"}, "output", std::nullopt},
      {{"arrow", "t.qv7"}, "output", std::nullopt},
      {{"arrow", "t.qv7"}, "format", "ipc"},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.words);
    ASSERT_EQ(o.status, -1) << o.err;
    // The last word is printed on failure to help tell the rows apart.
    EXPECT_EQ(o.args.str(c.field), c.want) << c.words.back();
  }
}

TEST(GrammarTest, RestTakesEverythingAfterTheFirstWord) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> rest;
  };
  // A bare "media" gives an empty list, not nullopt, unlike an unused repeatable option. "-5" and
  // "-" count as ordinary words and so can start the tail. Once it has started, "-h" is plain data
  // and no longer asks for help.
  const Case cases[] = {
      {{"audit", "a.csv", "--json"}, {"a.csv", "--json"}},
      {{"media"}, {}},
      {{"optimize", "compress", "in.npy", "out.qv7o", "--bound", "0.01"},
       {"compress", "in.npy", "out.qv7o", "--bound", "0.01"}},
      {{"video", "-5", "--x"}, {"-5", "--x"}},
      {{"vault", "-", "-h"}, {"-", "-h"}},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.words);
    ASSERT_EQ(o.status, -1) << o.err;
    EXPECT_EQ(o.args.list("rest"), c.rest);
  }
}

TEST(GrammarTest, HelpAndVersion) {
  Outcome o = run({"--version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "QV-7 0.2.3\n");
  // The version is printed as soon as its option is met, so the compress after it, which lacks its
  // positionals, raises no error.
  o = run({"--version", "compress"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "QV-7 0.2.3\n");
  // Prefix matching applies to the top parser's options too.
  o = run({"--vers"});
  EXPECT_EQ(o.out, "QV-7 0.2.3\n");

  o = run({"-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("QV-7 structure-aware lossless compression"), std::string::npos);
  // The text is long enough to be wrapped, and where it breaks depends on the layout, so the lines
  // are joined before searching.
  EXPECT_NE(unwrap(o.out).find("predicate/projection pushdown on a queryable (qcolumnar) file"), std::string::npos);
  EXPECT_EQ(o.err, "");

  o = run({"media", "-h"});
  EXPECT_EQ(o.status, 0);
  // The tail has no name in the usage line, only "...".
  EXPECT_EQ(o.out.rfind("usage: qv7 media [-h] ...", 0), 0u) << o.out;
  EXPECT_NE(unwrap(o.out).find("<op> ..."), std::string::npos);
  EXPECT_NE(o.out.find("build|info|query|get|clip|export|redact|verify"), std::string::npos);

  // Help wins wherever it stands, even with positionals missing.
  o = run({"compress", "--he"});
  EXPECT_EQ(o.status, 0);
  // Without an explicit placeholder, the option's own name in capitals is shown; an option with
  // choices shows them in braces instead, as --backend does below.
  EXPECT_NE(o.out.find("--delim DELIM"), std::string::npos);
  EXPECT_NE(unwrap(o.out).find("field delimiter for 'columnar' (e.g. ',', '\\t', ';', '|')"), std::string::npos);
  EXPECT_NE(o.out.find("--backend {xz,zstd}"), std::string::npos);
}

// Uses a small parser of its own, so the filling rule is tested apart from the qv7 grammar.
TEST(ParserTest, PositionalRunsFillInOrder) {
  Parser p("t");
  p.positional("a").optional_positional("b", std::string("B")).value("--x", Value{});
  std::ostringstream out, err;
  // "one" and "two" form one run after the option, so the optional b takes the second word.
  ParsedArgs r = p.parse({"--x", "1", "one", "two"}, out, err);
  EXPECT_EQ(r.str("a"), "one");
  EXPECT_EQ(r.str("b"), "two");
  // The run holds only "one" and ends at --x, so b falls back to its default "B". The "1" belongs
  // to --x and must not end up in b.
  r = p.parse({"one", "--x", "1"}, out, err);
  EXPECT_EQ(r.str("b"), "B");
  EXPECT_EQ(r.str("x"), "1");
}

}  // namespace
}  // namespace qv7::cli
