#include "qv7/cli/commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <limits>
#include <iostream>
#include <new>
#include <optional>

#include "qv7/cli/delim.h"
#include "qv7/cli/grammar.h"
#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"
#include "qv7/common/text.h"
#include "qv7/container/autoselect.h"
#include "qv7/container/chunking.h"
#include "qv7/container/bundle_hook.h"
#include "qv7/container/constants.h"
#include "qv7/container/fileops.h"
#include "qv7/container/framed.h"
#include "qv7/container/ops_fetch.h"
#include "qv7/container/ops_loader.h"
#include "qv7/container/pipeline.h"
#include "qv7/container/query.h"
#include "qv7/container/queryable_stream.h"
#include "qv7/container/registry.h"
#include "qv7/container/vcf_region.h"
#include "qv7/page/page.h"
#include "qv7/sql/entry.h"

namespace qv7::cli {

namespace {

void err_line(const std::string& s) {
  std::fflush(stdout);
  std::string line = s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void out_line(const std::string& s) { print_stdout(s + "\n"); }

struct Engine {
  const char* word;
  const char* library;
  const char* entry;
  const char* missing;  // the not-installed line up to its "("
};

// In the order the dispatch tests the words.
constexpr Engine kEngines[] = {
    {"pocket-ai", "qv7_pocket_ai", "cli", "error: the Pocket AI engine is not installed in this build ("},
    {"optimize", "qv7_optimize", "main", "error: the optimize engine is not installed in this build ("},
    {"video", "qv7_video", "main", "error: the video engine is not installed in this build ("},
    {"audit", "qv7_audit", "cli", "error: the compressibility-audit engine is not installed in this build ("},
    {"media", "qv7_media", "cli", "error: the media-container engine is not installed in this build ("},
    {"condition-monitor", "qv7_condition_monitor", "cli",
     "error: the condition-monitoring engine is not installed in this build ("},
    {"risk-tape", "qv7_risktape", "cli", "error: the risk-tape engine is not installed in this build ("},
    {"evidence-capsule", "qv7_evidence_capsule", "cli",
     "error: the evidence-capsule engine is not installed in this build ("},
    {"vault", "qv7_vault", "cli", "error: the vault self-host module is not available ("},
};

// Subcommands whose libraries this build does not provide yet.
struct Pending {
  const char* word;
  const char* library;
};
constexpr Pending kPending[] = {
    {"arrow", "qv7_arrow"},
};

// The --preset value as the backends take it. A value beyond int is held
// at the nearest end of the range, so the backend refuses it rather than
// seeing the low bits of a huge number.
int preset_of(const ParsedArgs& a) {
  const int64_t v = *a.integer("preset");
  return int(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::vector<std::string> codec_words() {
  std::vector<std::string> out;
  for (const auto& e : CODEC_ID) out.emplace_back(e.domain);
  return out;
}

// The subcommand's library is loaded only to tell what is missing; none of
// them is bound to this command yet.
int pending_subcommand(const std::string& word, const std::string& library) {
  try {
    OptionalLibrary lib(library);
  } catch (const ImportFailure& e) {
    err_line("error: the " + word + " engine is not installed in this build (" + e.what() + ")");
    return 1;
  }
  err_line("error: the " + word + " engine is present but this qv7 has no binding for it yet");
  return 1;
}

// What the bytes of `src` are read into while the input is copied.
constexpr size_t kCopyPiece = 1 << 20;

// Reads up to `limit` bytes of `src` (fewer only at its end).
std::string read_up_to(ByteSource& src, size_t limit) {
  std::string out;
  std::string buf(std::min(limit, kCopyPiece), '\0');
  while (out.size() < limit) {
    size_t got = src.read(buf.data(), std::min(buf.size(), limit - out.size()));
    if (!got) break;
    out.append(buf.data(), got);
  }
  return out;
}

// The head already read from a once-only input, then the rest of it.
class HeadThenRest : public ByteSource {
 public:
  HeadThenRest(std::string head, ByteSource& rest) : head_(std::move(head)), rest_(rest) {}
  size_t read(char* buf, size_t n) override {
    if (pos_ < head_.size()) {
      size_t k = std::min(n, head_.size() - pos_);
      std::memcpy(buf, head_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return rest_.read(buf, n);
  }

 private:
  std::string head_;
  size_t pos_ = 0;
  ByteSource& rest_;
};

AutoChoice announce_choice(const std::string& path, const std::string& optimize, std::string& delim) {
  AutoChoice choice = auto_select(path, optimize);
  std::string line = "[auto] selected codec: " + choice.codec;
  if (choice.delimiter && !choice.delimiter->empty()) {
    std::string shown = *choice.delimiter == "\t" ? "\\t" : *choice.delimiter;
    line += "  (delimiter='" + shown + "')";
    delim = *choice.delimiter;
  }
  line += "  [--optimize " + optimize + "]";
  out_line(line);
  return choice;
}

int compress_branch(ParsedArgs& a, const std::string& prepared_delim, bool quoted, int backend) {
  std::string domain = *a.str("domain");
  const std::string input = *a.str("input");
  const std::string output = *a.str("output");
  const std::string optimize = a.str_or("optimize", "size");
  std::string delim = prepared_delim;
  // Choosing a codec reads the input's head several times before the codec
  // reads it all. An input that can be read only once (a pipe, a FIFO) is
  // read once here: for streaming, its head is held and chosen on, then
  // streamed with the rest; otherwise the whole input is copied to a
  // private temporary file first. Every byte reaches the codec exactly once.
  std::unique_ptr<FileSource> once;
  std::unique_ptr<HeadThenRest> stream_src;
  std::unique_ptr<TempFile> spool;
  std::string encode_path = input;
  if (domain == "auto") {
    std::string choose_on = input;
    std::unique_ptr<TempFile> head_copy;
    if (!rereadable_path(input)) {
      once = std::make_unique<FileSource>(input);
      if (a.flag("stream")) {
        // One byte past the trial slice: all that choosing ever looks at.
        std::string head = read_up_to(*once, static_cast<size_t>(AUTO_SLICE) + 1);
        head_copy = std::make_unique<TempFile>(".head");
        head_copy->write(head);
        head_copy->close();
        choose_on = head_copy->path();
        stream_src = std::make_unique<HeadThenRest>(std::move(head), *once);
      } else {
        spool = std::make_unique<TempFile>(".spool");
        std::string buf(kCopyPiece, '\0');
        while (size_t got = once->read(buf.data(), buf.size())) spool->write(std::string_view(buf.data(), got));
        spool->close();
        once.reset();
        choose_on = encode_path = spool->path();
      }
    }
    domain = announce_choice(choose_on, optimize, delim).codec;
    a.set("domain", domain);
  }
  const int preset = preset_of(a);
  const std::optional<int64_t> row_group = a.has("row_group") ? a.integer("row_group") : std::nullopt;
  try {
    if (a.flag("stream") && (domain == "qcolumnar" || domain == "qjson")) {
      // Bounded-memory queryable compression: the codec reads the file itself.
      compress_queryable_streaming(domain, input, output, preset, delim, backend, row_group);
    } else if (a.flag("stream")) {
      StreamOptions so;
      so.preset = preset;
      so.chunk_lines = *a.integer("chunk_lines");
      so.delimiter = delim;
      so.quote_aware = quoted;
      so.backend = backend;
      if (stream_src) {
        so.label = base_name(input);
        compress_stream(domain, *stream_src, output, so);
      } else {
        compress_stream(domain, input, output, so);
      }
    } else {
      CompressOptions co;
      co.preset = preset;
      co.template_csv = a.str("templates");
      co.max_lines = a.integer("max_lines");
      co.delimiter = delim;
      co.quote_aware = quoted;
      co.backend = backend;
      co.row_group = row_group;
      co.bloom = a.has("bloom") && a.flag("bloom");
      co.keep_queryable = a.has("keep_queryable") && a.flag("keep_queryable");
      co.block_backend = a.str_or("block_backend", "auto");
      if (spool) co.label = base_name(input);
      compress(domain, encode_path, output, co);
    }
  } catch (const QV7Error& e) {
    err_line(std::string("error: ") + e.what());
    return 4;
  }
  return 0;
}

// Opens the bundle library, whose loading installs the extractor that
// decompress uses for a bundle. A library that cannot be loaded is not
// caught here: the command ends as an unhandled failure.
void load_bundle_engine() {
  OptionalLibrary lib("qv7_bundle");
  using InitFn = int (*)(char*, size_t);
  if (auto init = reinterpret_cast<InitFn>(lib.find("qv7_engine_init"))) {
    char err[512] = {0};
    if (init(err, sizeof err) != 0) throw Error("the qv7_bundle library failed to initialise");
  }
}

// qv7 bundle OUT INPUTS...: the bundle library writes the bundle and its
// progress lines; the branch confirms with the count of inputs given.
int bundle_branch(const ParsedArgs& a) {
  const std::string output = *a.str("output");
  const std::vector<std::string> inputs = *a.list("inputs");
  std::vector<std::string> words{output};
  words.insert(words.end(), inputs.begin(), inputs.end());
  const int status = run_engine("qv7_bundle", "cli", words);
  if (status != 0) return status;
  out_line("bundle written: " + output + " (" + std::to_string(inputs.size()) + " entries)");
  return 0;
}

// qv7 migrate SRC DST [--workers N]: the migration library runs in this
// process on the command line "qv7_migrate SRC DST" (plus "--workers N" for
// a count other than 0), with every other migration option at its default.
// Neither a library that cannot be loaded nor the migration's exit requests
// are caught here.
int migrate_branch(const ParsedArgs& a) {
  OptionalLibrary lib("qv7_migrate");
  using MainFn = int (*)(int, const char* const*);
  auto entry = reinterpret_cast<MainFn>(lib.symbol("qv7_migrate_main"));
  std::vector<std::string> argv{"qv7_migrate", *a.str("src"), *a.str("dst")};
  if (auto w = a.integer("workers"); w && *w != 0) {
    argv.push_back("--workers");
    argv.push_back(std::to_string(*w));
  }
  std::vector<const char*> ptrs;
  for (const auto& w : argv) ptrs.push_back(w.c_str());
  ptrs.push_back(nullptr);
  entry(int(argv.size()), ptrs.data());
  return 0;
}

int decompress_branch(const ParsedArgs& a) {
  const std::string input = *a.str("input");
  if (!bundle_extractor_installed()) {
    if (rereadable_path(input)) {
      if (qv7_codec_id(input) == int(BUNDLE_ID)) load_bundle_engine();
    } else {
      // A pipe cannot be peeked at without losing its head: have the
      // extractor ready in case it carries a bundle. Without the library a
      // bundle is refused by decompress itself, as not installed.
      try {
        load_bundle_engine();
      } catch (const std::exception&) {
      }
    }
  }
  auto fail = [](const Error& e) {
    err_line(std::string("error: not a valid QV-7 file (") + e.kind() + ": " + e.what() + ")");
    return 2;
  };
  try {
    decompress(*a.str("input"), *a.str("output"));
  } catch (const ValueError& e) {  // QV7Error and undecodable text included
    return fail(e);
  } catch (const LZMAError& e) {
    return fail(e);
  } catch (const IndexError& e) {
    return fail(e);
  } catch (const KeyError& e) {
    return fail(e);
  }
  return 0;
}

int fetch_branch(const ParsedArgs& a) {
  const int backend = a.str("backend") == "zstd" ? B_ZSTD : B_XZ;
  // The delimiter is used as typed, without escape decoding: one character
  // of the typed text is one delimiter byte.
  const std::string typed = *a.str("delim");
  std::string delim;
  if (!try_utf8_to_latin1(typed, delim))
    throw ValueError("--delim " + repr_str(typed) + " holds a character outside one byte");
  if (delim.empty()) throw ValueError("--delim must not be empty");
  try {
    return _cli_fetch(*a.str("url"), *a.str("output"), *a.str("domain"), preset_of(a),
                      *a.integer("chunk_lines"), delim, backend, a.flag("buffer"));
  } catch (const QV7Error& e) {
    err_line(std::string("error: ") + e.what());
    return 4;
  }
}

int query_branch(const ParsedArgs& a) {
  auto set = [&](const char* f) {
    auto v = a.str(f);
    return v && !v->empty();
  };
  if (set("region") && !set("extract")) {
    err_line("error: --region requires --extract OUT.qv7");
    return 2;
  }
  const std::string input = *a.str("input");
  if (!set("region")) {
    QueryOptions o;
    o.where = a.list("where");
    o.eq = a.list("eq");
    o.select = a.str("select");
    o.limit = *a.integer("limit");
    o.extract = a.str("extract");
    o.backend = B_XZ;  // the query subcommand has no --backend
    try {
      query(input, o);
    } catch (const NotQueryable& e) {
      err_line("error: " + _friendly_not_queryable(input));
      return 3;
    }
    return 0;
  }
  const std::string region = *a.str("region"), extract = *a.str("extract");
  try {
    // The query subcommand has no --backend: new containers use xz.
    uint64_t n = extract_vcf_region(input, region, extract, B_XZ);
    out_line("extracted " + grouped(static_cast<int64_t>(n)) + " variants in " + region + " -> " + extract +
             "  (a new verified sub-cohort .qv7)");
  } catch (const NotQueryable& e) {
    err_line("error: " + _friendly_not_queryable(input));
    return 3;
  }
  return 0;
}

// qv7 sql INPUT QUERY [--extract OUT]: the SQL library prints the rows, or
// its run gives the rows that go into a new verified, queryable container.
// The header of an extraction is the statement's compiled select list (the
// column names for "*"), cut to the width of the rows.
int sql_branch(const ParsedArgs& a) {
  OptionalLibrary lib("qv7_sql");
  const std::string input = *a.str("input"), query = *a.str("query");
  const std::optional<std::string> extract = a.str("extract");
  try {
    if (!extract || extract->empty()) {
      using MainFn = int (*)(int, const char* const*);
      auto fn = reinterpret_cast<MainFn>(lib.symbol("qv7_sql_main"));
      const char* words[] = {input.c_str(), query.c_str(), nullptr};
      (void)fn(2, words);
      return 0;
    }
    using ExtractFn = void (*)(const char*, const char*, sql::ExtractInput*);
    auto fn = reinterpret_cast<ExtractFn>(lib.symbol("qv7_sql_extract"));
    sql::ExtractInput r;
    fn(input.c_str(), query.c_str(), &r);
    const size_t width = r.rows.empty() ? 0 : r.rows[0].size();
    std::vector<std::string> header;
    if (!r.select || r.select->empty()) {
      if (!r.column_names.empty()) {
        header.assign(r.column_names.begin(), r.column_names.begin() + std::min(width, r.column_names.size()));
      } else {
        for (size_t i = 0; i < width; ++i) header.push_back("c" + std::to_string(i));
      }
    } else {
      header.assign(r.select->begin(), r.select->begin() + std::min(width, r.select->size()));
    }
    _extract_rows(*extract, header, r.rows, B_XZ);
    out_line("extracted " + grouped(int64_t(r.rows.size())) + " matching rows -> " + *extract +
             "  (a new verified, queryable .qv7)");
  } catch (const NotQueryable&) {
    err_line("error: " + _friendly_not_queryable(input));
    return 3;
  }
  return 0;
}

// The default page path: the input without its extension (the text from
// the last dot of the last component, when something other than a dot
// stands before it), then ".pocket.html".
std::string page_path_for(const std::string& input) {
  const size_t slash = input.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = input.rfind('.');
  size_t cut = input.size();
  if (dot != std::string::npos && dot >= start) {
    for (size_t i = start; i < dot; ++i)
      if (input[i] != '.') {
        cut = dot;
        break;
      }
  }
  return input.substr(0, cut) + ".pocket.html";
}

// qv7 page INPUT [-o OUT] [--title T] [--subtitle S]: one self-contained,
// searchable HTML page from a table, a document, a queryable container or a
// bundle of documents. A ".qv7" path that is neither queryable nor a bundle
// is refused before the builder runs; the builder's failures written for
// the user end the command with status 3.
int page_branch(const ParsedArgs& a) {
  OptionalLibrary lib("qv7_page");
  using BuildFn = void (*)(const char*, const char*, const char*, const char*, page::BuildResult*);
  auto fn = reinterpret_cast<BuildFn>(lib.symbol("qv7_page_build"));
  const std::string input = *a.str("input");
  const std::string suffix = ".qv7";
  if (input.size() >= suffix.size() && input.compare(input.size() - suffix.size(), suffix.size(), suffix) == 0 &&
      !is_queryable_qv7(input) && qv7_codec_id(input) != std::optional<int>(int(BUNDLE_ID))) {
    err_line("error: " + _friendly_not_queryable(input));
    return 3;
  }
  const std::optional<std::string> given = a.str("output");
  const std::string out = given && !given->empty() ? *given : page_path_for(input);
  const std::optional<std::string> title = a.str("title"), subtitle = a.str("subtitle");
  page::BuildResult r;
  try {
    fn(input.c_str(), out.c_str(), title ? title->c_str() : nullptr, subtitle ? subtitle->c_str() : nullptr, &r);
  } catch (const Error& e) {
    if (std::string(e.kind()) != "RuntimeError") throw;
    err_line(std::string("error: ") + e.what());
    return 3;
  }
  out_line("pocket-database HTML written: " + out + " (" + grouped(int64_t(r.html_bytes)) + " B self-contained; " +
           (r.cols.empty() ? std::string("?") : std::to_string(r.cols.size())) + " named cols)");
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& words) {
  std::unique_ptr<Parser> parser = build_parser(codec_words(), std::string(QV7_VERSION));
  ParsedArgs a = parser->parse(words, std::cout, std::cerr);
  const std::string& cmd = a.cmd;

  for (const auto& e : kEngines) {
    if (cmd != e.word) continue;
    try {
      return run_engine(e.library, e.entry, *a.list("rest"));
    } catch (const ImportFailure& f) {
      err_line(std::string(e.missing) + f.what() + ")");
      return 1;
    }
  }
  if (cmd == "fetch") return fetch_branch(a);

  // Shared preparation of the subcommands after fetch.
  const std::string delim = a.has("delim") ? delim_bytes(*a.str("delim")) : std::string(",");
  const bool quoted = a.has("quoted") && a.flag("quoted");
  const int backend = a.has("backend") && a.str("backend") == "zstd" ? B_ZSTD : B_XZ;

  RoundTripOptions rt;
  if (cmd == "verify" || cmd == "bench") {
    rt.template_csv = a.str("templates");
    rt.preset = preset_of(a);
    rt.max_lines = a.integer("max_lines");
    rt.delimiter = delim;
    rt.quote_aware = quoted;
  }
  if (cmd == "compress") return compress_branch(a, delim, quoted, backend);
  if (cmd == "decompress") return decompress_branch(a);
  if (cmd == "verify") {
    verify(*a.str("domain"), *a.str("input"), rt);
    return 0;
  }
  if (cmd == "bench") {
    bench(*a.str("domain"), *a.str("input"), rt);
    return 0;
  }
  if (cmd == "query") return query_branch(a);
  if (cmd == "info") {
    _cli_info(*a.str("input"));
    return 0;
  }
  if (cmd == "integrity") {
    _cli_integrity(*a.str("input"));
    return 0;
  }
  if (cmd == "bundle") return bundle_branch(a);
  if (cmd == "migrate") return migrate_branch(a);
  if (cmd == "sql") return sql_branch(a);
  if (cmd == "page") return page_branch(a);
  for (const auto& p : kPending)
    if (cmd == p.word) return pending_subcommand(p.word, p.library);
  return 0;
}

int run_main(const std::vector<std::string>& words) {
  int status;
  try {
    status = run(words);
  } catch (const ExitRequest& e) {
    status = e.status;
  } catch (const std::bad_alloc&) {
    err_line("error: out of memory (MemoryError)");
    status = 1;
  } catch (const std::exception& e) {
    err_line(std::string("error: ") + e.what());
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace qv7::cli
