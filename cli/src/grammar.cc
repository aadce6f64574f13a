/*
 * Declares the whole command line of the program as a tree: a top parser that demands a
 * subcommand, and one child parser for each. Nothing is run or read here; the caller gets the
 * tree, parses words with it and reads the resulting fields by name. The codec names are passed
 * in, so the accepted choices follow the caller's list. Declaration order is visible to users:
 * positionals fill in that order, and error messages list subcommands, choices and missing
 * arguments in it.
 */
#include "qv7/cli/grammar.h"

namespace qv7::cli {

namespace {

// The six options shared by compress, verify and bench.
void add_common(Parser& p) {
  // An empty Value as default means "not given": the field exists but reads as nullopt, which a
  // branch can tell from any real value.
  p.value("--templates", Value{});
  p.value("--preset", int64_t{9}, "", true);
  // The trailing true makes the parser demand an integer, so "four" is refused while parsing. An
  // empty default carries no type, so the flag has to say it. The field is read as max_lines, with
  // the dashes inside the name turned into underscores.
  p.value("--max-lines", Value{}, "", true);
  p.value("--delim", std::string(","), "field delimiter for 'columnar' (e.g. ',', '\\t', ';', '|')");
  p.flag("--quoted", "RFC-4180 quote-aware parsing for 'columnar' CSV");
  p.value("--backend", std::string("xz"), "entropy backend: xz (max ratio, default) or zstd (fast / high-throughput)",
          false, {"xz", "zstd"});
}

// Gives a subcommand a free-form tail: the first ordinary word and everything after it, dashes
// included, land in the list field "rest". Nothing inside the tail is checked here, so the help
// text is the only description of it that the grammar holds.
void rest(Parser& p, const std::string& help) {
  ArgSpec s;
  s.kind = ArgKind::kRest;
  s.name = "rest";
  s.help = help;
  p.add(std::move(s));
}

}  // namespace

std::unique_ptr<Parser> build_parser(const std::vector<std::string>& codecs, const std::string& version) {
  auto top = std::make_unique<Parser>("qv7", "QV-7 structure-aware lossless compression");
  top->version("QV-7 " + version);
  top->require_subcommand("cmd");
  // A copy, because verify and bench must keep refusing "auto" and therefore use the plain list.
  std::vector<std::string> with_auto = codecs;
  with_auto.push_back("auto");

  {
    Parser& p = top->subcommand("compress");
    p.positional("domain", with_auto, "codec, or 'auto' to pick one by structural fingerprint + verified bake-off");
    p.positional("input");
    p.positional("output");
    // Called before the other options of compress, so an ambiguous "--b" lists --backend first,
    // then --bloom and --block-backend. Options may be shortened to a unique prefix, so a new
    // option here can make a shortened form that works today ambiguous.
    add_common(p);
    p.value("--optimize", std::string("size"),
            "auto-select policy: 'size' picks the smallest codec, 'query' prefers the block-addressable "
            "(queryable) codec",
            false, {"size", "query"});
    p.flag("--stream", "chunked streaming (bounded memory; log/columnar only)");
    p.value("--chunk-lines", int64_t{500000}, "", true);
    p.flag("--bloom", "qcolumnar: add per-block bloom filters for text columns (fast point lookups)");
    // Without a value the row-group size stays unset instead of getting a number here. The grammar
    // checks only that it is an integer, not its range: -5 parses.
    p.value("--row-group", Value{},
            "rows per row-group for the queryable codec (qcolumnar); smaller = finer query skipping, larger = "
            "better ratio",
            true);
    p.flag("--keep-queryable",
           "queryable codecs: keep the queryable encoding even when the RAW fallback would be smaller (a RAW "
           "flip silently loses query-in-place)");
    p.value("--block-backend", std::string("auto"),
            "queryable block compression: 'auto' = per-block best-of(xz,zstd); 'zstd' = fast-decode profile "
            "(~12x faster decode, WASM-decodable; costs a few % of ratio where xz would have won)",
            false, {"auto", "zstd"});
  }
  {
    Parser& p = top->subcommand("decompress");
    p.positional("input");
    p.positional("output");
  }
  // Both words get the same grammar. There is no output positional, and the domain must name a
  // codec.
  for (const char* word : {"verify", "bench"}) {
    Parser& p = top->subcommand(word);
    p.positional("domain", codecs);
    p.positional("input");
    add_common(p);
  }
  {
    Parser& p = top->subcommand("query", "predicate/projection pushdown on a queryable (qcolumnar) file");
    p.positional("input");
    // Each use adds one string to a list, in command-line order; with no use the field is nullopt,
    // not an empty list. The COL:LO:HI form is help text only, and a value such as "1:5:" passes
    // through untouched.
    p.append("--where", "range filter on COL (index OR field name), inclusive; int or decimal (repeatable)",
             "COL:LO:HI");
    p.append("--eq", "equality filter on COL (index OR field name; int/decimal/text; repeatable)", "COL:VALUE");
    p.value("--select", Value{}, "comma-separated columns to return (indices OR field names)", false, {},
            "C0,C1,...");
    p.value("--limit", int64_t{50}, "max rows to print (default 50)", true);
    p.value("--extract", Value{},
            "write the matching rows to a NEW verified, queryable .qv7 (the \"then what\") instead of printing "
            "\u2014 source is never rehydrated",
            false, {}, "OUT.qv7");
    p.value("--region", Value{},
            "genomics: extract a region of a vcf .qv7 into a new verified sub-cohort (use with --extract "
            "OUT.qv7)",
            false, {}, "CHR:START-END");
  }
  {
    Parser& p = top->subcommand("sql", "SQL-ish SELECT ... WHERE over a queryable file (range-GET)");
    p.positional("input");
    // The statement is a single positional, so it has to reach the program as one word, which in a
    // shell means quoting it. The empty braces mean no fixed choices.
    p.positional("query", {}, "e.g. \"SELECT a,b WHERE ts BETWEEN x AND y AND price >= 42000\"");
    p.value("--extract", Value{}, "write the matching rows to a NEW verified, queryable .qv7 instead of printing",
            false, {}, "OUT.qv7");
  }
  {
    Parser& p = top->subcommand("info", "show codec, schema, row-groups and integrity status of a .qv7");
    p.positional("input");
  }
  {
    Parser& p = top->subcommand("arrow", "export a queryable (qcolumnar/qjson) .qv7 to Apache Arrow / Feather");
    p.positional("input");
    // May be left out, and then reads as nullopt. It has to follow the input directly: once an
    // option comes after the input, the optional slot is already settled and a later word is
    // refused.
    p.optional_positional("output", Value{});
    p.value("--format", std::string("ipc"), "", false, {"ipc", "feather"});
  }
  {
    Parser& p = top->subcommand("integrity", "verify the embedded SHA-256 integrity trailer of a .qv7");
    p.positional("input");
  }
  {
    Parser& p = top->subcommand("page", "build a pocket-database .html from a source file or .qv7");
    p.positional("input");
    p.optional_positional("output", Value{});
    p.value("--title", Value{});
    p.value("--subtitle", Value{});
  }
  {
    Parser& p = top->subcommand("bundle", "bundle many files into one .qv7 (each verified independently)");
    p.positional("output");
    // The one-or-more list takes the words that remain, so the output is declared before it. An
    // archive name alone is an error, since at least one input is required.
    ArgSpec s;
    s.kind = ArgKind::kOneOrMore;
    s.name = "inputs";
    p.add(std::move(s));
  }
  {
    Parser& p = top->subcommand("migrate", "bulk-compress a folder of files to QV-7, verified");
    p.positional("src");
    p.positional("dst");
    p.value("--workers", Value{}, "", true);
  }
  rest(top->subcommand("pocket-ai",
                       "build/query a tiny on-device \"Pocket AI\" from a knowledge folder, packed in one verified "
                       ".qv7m (offline, generative)"),
       "build <kb_dir> <out.qv7m> | ask <file.qv7m> \"question\"");
  rest(top->subcommand("audit",
                       "honest compressibility report for any file (classification, Shannon floor, QV-7 edge, "
                       "STRONG/CAPABILITY/PASS verdict)"),
       "<file> [<file> ...] [--json]");
  rest(top->subcommand("media",
                       "queryable, verified media container: address any frame, query by time/motion/content, pull "
                       "a clip out, prove integrity \u2014 no pixel re-encode"),
       "<op> ...  build|info|query|get|clip|export|redact|verify");
  rest(top->subcommand("optimize",
                       "adaptive numeric/columnar compressor: auto-selects the best transform + entropy back-end "
                       "(never worse than baseline), with an optional auditable BOUNDED (error-bounded lossy) mode"),
       "compress IN OUT [--bound F] | decompress IN OUT | verify IN");
  rest(top->subcommand("video",
                       "lossless video / frame-sequence codec: intra + temporal motion compensation, verified "
                       "(archival/scientific master video, not streaming)"),
       "compress IN.y4m|IN.npy OUT | decompress IN OUT.npy | verify IN");
  {
    Parser& p = top->subcommand("fetch",
                                "ingest from a URL straight to a verified .qv7 \u2014 for line-streamable data the "
                                "raw plaintext is never written to disk");
    p.positional("url");
    p.positional("output");
    // The default "auto" is itself one of the choices, so leaving the word out and writing it give
    // the same field value.
    p.optional_positional("domain", std::string("auto"), with_auto,
                          "codec, or 'auto' (inferred from URL/Content-Type; whole-file autoselect buffers)");
    // fetch declares its own subset instead of calling add_common, so --templates, --max-lines and
    // --quoted are unknown to it. The defaults 9, "," and xz are repeated here; a change in
    // add_common does not reach them.
    p.value("--preset", int64_t{9}, "", true);
    p.value("--delim", std::string(","));
    p.value("--chunk-lines", int64_t{500000}, "", true);
    p.value("--backend", std::string("xz"), "", false, {"xz", "zstd"});
    p.flag("--buffer", "force buffered mode (download then compress) even for streamable codecs");
  }
  rest(top->subcommand("condition-monitor",
                       "label-free condition monitoring: a free degradation health index from the compression "
                       "residual for any multi-sensor asset (validated on NASA C-MAPSS)"),
       "<op> ...  validate | report <csv> [window]");
  rest(top->subcommand("risk-tape",
                       "model-free market-stress index and order-flow structure read from the compressed "
                       "market-data tape (a risk and correlation gauge, not alpha)"),
       "<op> ...  validate [panel.parquet]");
  rest(top->subcommand("evidence-capsule",
                       "notarized, reproducible receipt for an AI inference: tiny per-inference capsule + verified "
                       "weight store -> byte-exact offline replay + tamper-detect"),
       "<op> ...  demo [model_id]");
  rest(top->subcommand("vault", "self-host the confidential clean-room query endpoint for a container"),
       "serve <container.qv7> [--vault-url URL] [--port N]");
  // Ownership of the whole tree passes to the caller; the references used above point to parsers
  // inside it.
  return top;
}

}  // namespace qv7::cli
