/*
 * Checks the multi-template codec by encoding built and sample inputs, comparing the streams and
 * stats with expected values, and decoding back to the text. The helpers below build inputs whose
 * kept-template count is known beforehand, so the round-trip tests can predict stream names and
 * line map entries. Decoder tests start from one good encoding, change a copy of its streams and
 * expect either a precise error or the original text. The temporary-file test changes process-wide
 * state (TMPDIR and the umask) and puts it back before it ends.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "qv7/common/pyfmt.h"
#include "qv7/core/varint.h"
#include "test_util.h"

using namespace qv7::qjson2;
using namespace qjson2_test;
using qv7::EncodeResult;
using qv7::StreamMap;
using qv7::qjson::QueryableJSON;

namespace {

// Lines of several templates (template t with counts[t] lines), dealt out
// round-robin so that every template's lines are spread over the file.
std::vector<std::string> interleave(const std::vector<int>& counts) {
  // Round r takes row r of the templates that still have one, and the first round that adds
  // nothing ends the loop. Counts {9, 8} give 17 lines: templates 0 and 1 alternate eight times,
  // then template 0 has the last line.
  std::vector<std::vector<std::string>> rows;
  for (size_t t = 0; t < counts.size(); ++t) rows.push_back(template_rows(static_cast<int>(t), counts[t]));
  std::vector<std::string> out;
  for (size_t r = 0;; ++r) {
    bool any = false;
    for (auto& tr : rows)
      if (r < tr.size()) {
        out.push_back(tr[r]);
        any = true;
      }
    if (!any) break;
  }
  return out;
}

// The final newline is added only when there is a line, so an empty list gives "" and never "\n".
// A list holding one empty string gives "\n".
std::string join(const std::vector<std::string>& lines, bool final_newline = true) {
  std::string s;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) s += '\n';
    s += lines[i];
  }
  if (final_newline && !lines.empty()) s += '\n';
  return s;
}

// Falls by `step` from `first`: (40, 33, 1) runs from 40 down to 8 and (30, 12, 2) from 30 down to
// 8. Both stop exactly at MIN_ROWS, so no template drops out for having too few lines.
std::vector<int> counts_from(int first, int n, int step) {
  std::vector<int> c;
  for (int i = 0; i < n; ++i) c.push_back(first - i * step);
  return c;
}

// Distinct lines that share no template: no digits, quotes or literals.
std::vector<std::string> loners(int n) {
  // Writes i in base 5 with the letters g to k, lowest digit first, which makes the lines
  // distinct; 7 becomes "#ih". These letters cannot spell true, false or null, so no part of a
  // line can be taken for a value.
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    std::string s = "#";
    for (int v = i;; v /= 5) {
      s += static_cast<char>('g' + v % 5);
      // Tested before the division, so 0 still gets its one letter.
      if (v < 5) break;
    }
    out.push_back(s);
  }
  return out;
}

// An input with the number of templates the encoder must keep; k is set by hand from MIN_ROWS and
// MAX_TEMPLATES, not computed by the code under test.
struct Gen {
  const char* name;
  std::string text;
  size_t k;  // templates kept
};

const std::vector<Gen>& generated() {
  // Built once, on the first call, and shared by later callers.
  static const std::vector<Gen> g = [] {
    std::vector<Gen> v;
    // Seven and eight lines sit on either side of MIN_ROWS.
    v.push_back({"seven lines of one template", join(template_rows(0, 7)), 0});
    v.push_back({"eight lines of one template", join(template_rows(0, 8)), 1});
    v.push_back({"eight lines, no final newline", join(template_rows(0, 8), false), 1});
    // The 33rd template has enough lines to qualify and is dropped only because 32 are already
    // kept.
    v.push_back({"33 templates, the last one of 8 lines", join(interleave(counts_from(40, 33, 1))), 32});
    v.push_back({"40 templates of 8 lines", join(interleave(std::vector<int>(40, 8))), 32});
    v.push_back({"12 templates (t1: beside t10: and t11:)", join(interleave(counts_from(30, 12, 2))), 12});
    {
      std::vector<std::string> l = interleave({9, 8});
      // Puts the ten empty lines at positions 0, 2, ... 18. With ten lines against 9 and 8 the
      // empty line becomes the most frequent template, hence index 0.
      for (int i = 0; i < 10; ++i) l.insert(l.begin() + i * 2, "");
      l.push_back("not json");
      v.push_back({"empty lines kept as a template", join(l), 3});
    }
    {
      std::vector<std::string> l = interleave({8});
      l.insert(l.begin() + 3, "");
      // Joined without a final newline, this last empty entry leaves the text ending in "\n",
      // which the encoder records as the trailing flag and not as another line.
      l.push_back("");
      v.push_back({"a few empty lines, verbatim", join(l, false), 1});
    }
    // Nine lines and a trailing flag. The template's temporary file then holds eight line feeds.
    v.push_back({"only empty lines", std::string(9, '\n'), 1});
    {
      std::vector<std::string> l = template_rows(3, 10);
      // Lines are cut at "\n" only, so the "\r" stays part of the line and must come back from the
      // decoder.
      for (auto& s : l) s += '\r';
      // The length is given because construction from a plain C string would stop at the NUL.
      l.push_back(std::string("{\"a\": \"\0\xE9\xFF\x80\"}", 11));
      l.push_back("[}");
      v.push_back({"CR, NUL, high bytes, not JSON", join(l), 1});
    }
    return v;
  }();
  return g;
}

// Keeps the order of the stream set, so comparing the result also checks the order in which
// streams were written.
std::vector<std::string> names_of(const StreamMap& s) {
  std::vector<std::string> n;
  for (const auto& [name, bytes] : s) n.push_back(name);
  return n;
}

// Counts bytes, not varints. This works because entries go up to 32 at most, and a varint below
// 128 is a single byte.
size_t count_entries(const std::string& line_map, unsigned char v) {
  size_t n = 0;
  for (unsigned char c : line_map) n += c == v;
  return n;
}

// A directory that cannot be opened gives an empty list, the same as one without such files.
std::vector<std::string> qj2_files(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".qj2") == 0) out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

// Points TMPDIR at a scratch directory while it lives.
class TempDirScope {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned.
  // `had_` tells an unset variable from one set to an empty string, so the destructor can restore
  // either state.
  TempDirScope() {
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old, had_ = true;
    setenv("TMPDIR", dir_.dir().c_str(), 1);
  }
  // Runs before `dir_` is destroyed, so TMPDIR no longer names the scratch directory when that
  // member goes.
  ~TempDirScope() {
    if (had_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  const std::string& dir() const { return dir_.dir(); }

 private:
  Scratch dir_;
  std::string old_;
  bool had_ = false;
};

}  // namespace

TEST(Codec, GeneratedFilesRoundTripWithTheStreamLayout) {
  for (const Gen& g : generated())
    for (std::optional<int64_t> rg : {std::optional<int64_t>(), std::optional<int64_t>(3)}) {
      if (rg && g.k >= 32) continue;  // small row groups: the files of a few templates suffice
      SCOPED_TRACE(std::string(g.name) + (rg ? " rg 3" : ""));
      Scratch dir;
      MultiTemplateJSON codec(rg);
      EncodeResult r = codec.encode(dir.put("in.ndjson", g.text));
      EXPECT_EQ(r.original, g.text);
      EXPECT_EQ(decode_fresh(r.streams), g.text);
      // Decodes with the very object that encoded, which must not carry state into the decoder.
      EXPECT_EQ(codec.decode(r.streams), g.text);

      // Seven streams per template, in template order, then the three own.
      std::vector<std::string> want, stored;
      for (size_t i = 0; i < g.k; ++i) {
        const std::string p = "t" + std::to_string(i) + ":";
        for (const char* n : {"meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"})
          want.push_back(p + n);
        stored.push_back(p + "blocks");
      }
      for (const char* n : {"meta", "line_map", "verbatim"}) want.push_back(n);
      EXPECT_EQ(names_of(r.streams), want);
      EXPECT_EQ(codec.stored_streams(), stored);
      EXPECT_EQ(r.stats["templates"].get<size_t>(), g.k);

      // The line map: one entry per line, templates of at least 8 lines and
      // never more lines than the one before; 0 entries are the verbatim lines.
      const std::string& map = r.streams.at("line_map");
      const size_t nlines = lines_of(g.text).size();
      // One byte per line, since the entries stay below 128.
      EXPECT_EQ(map.size(), nlines);
      EXPECT_EQ(r.stats["rows"].get<size_t>(), nlines);
      EXPECT_EQ(count_entries(map, 0), r.stats["verbatim"].get<size_t>());
      size_t structured = 0;
      for (size_t i = 0; i < g.k; ++i) {
        const size_t n = count_entries(map, static_cast<unsigned char>(i + 1));
        EXPECT_GE(n, 8u) << i;
        // Entries of template i have the value i + 1, so the value i counts the lines of the
        // template before it.
        if (i) {
          EXPECT_LE(n, count_entries(map, static_cast<unsigned char>(i))) << i;
        }
        // The template's own encoding rebuilds exactly its lines.
        const StreamMap sub = MultiTemplateJSON::_sub_streams(r.streams, static_cast<int64_t>(i));
        EXPECT_EQ(sub.size(), 7u) << i;
        // The expected text has no final newline because the encoder joins a template's lines
        // without one. Ten empty lines become nine line feeds, which still decode to the same
        // text.
        EXPECT_EQ(QueryableJSON().decode(sub), join(template_lines(g.text, r.streams, i), false)) << i;
        structured += QueryableJSON::_parse_meta(sub.at("meta")).n_struct;
      }
      EXPECT_EQ(r.stats["structured"].get<size_t>(), structured);
    }
}

TEST(Codec, SampleFilesRoundTrip) {
  // The event archive comes in many shapes; the Zeek log in one, with a
  // few lines of others at its end.
  struct Sample {
    const char* name;
    size_t min_templates;
    // True when grouping by template must put strictly more lines into row groups than one
    // encoding of the whole file; false when both must hold equally many.
    bool beats_one_template;
  };
  for (const Sample& f : {Sample{"gharchive-60.ndjson", 2, true}, Sample{"zeek-smtp-tail-200.ndjson", 1, false}})
    for (const char* backend : {"auto", "zstd"}) {
      SCOPED_TRACE(std::string(f.name) + " " + backend);
      const std::string text = data_file(f.name);
      MultiTemplateJSON codec(16);
      codec.block_backend = backend;
      EncodeResult r = codec.encode(data_path(f.name));
      EXPECT_EQ(r.original, text);
      EXPECT_EQ(decode_fresh(r.streams), text);
      const size_t k = r.stats["templates"].get<size_t>();
      EXPECT_GE(k, f.min_templates);
      // The baseline: the same file and the same 16 rows per group, but a single template.
      EncodeResult one = QueryableJSON(16).encode(data_path(f.name));
      if (f.beats_one_template) {
        EXPECT_GT(r.stats["structured"].get<uint64_t>(), one.stats["structured"].get<uint64_t>());
      } else {
        EXPECT_EQ(r.stats["structured"].get<uint64_t>(), one.stats["structured"].get<uint64_t>());
      }
      for (size_t i = 0; i < k; ++i) {
        const std::string& blocks = r.streams.at("t" + std::to_string(i) + ":blocks");
        // Only a forced backend fixes the first byte of a block, so "auto" is left unchecked. The
        // empty test guards blocks[0] for a template without blocks.
        if (!blocks.empty() && std::string(backend) == "zstd") {
          EXPECT_EQ(blocks[0], static_cast<char>(qv7::qtabular::B_BLK_ZSTD)) << i;
        }
      }
    }
}

TEST(Codec, WorkedExampleStreams) {
  // Lines 1-4 and 6-9 share a template, lines 5 and 10 have their own.
  std::vector<std::string> l = template_rows(0, 8);
  // Inserting at offset 4 makes this the fifth line and splits the template's eight lines into two
  // runs of four.
  l.insert(l.begin() + 4, "{\"other\": 1}");
  l.push_back("[true]");
  const std::string text = join(l);
  EncodeResult r = encode_text(text);
  // Ten lines (0A), a final newline (01) and one kept template (01).
  EXPECT_EQ(hex(r.streams.at("meta")), "0A 01 01");
  EXPECT_EQ(hex(r.streams.at("line_map")), "01 01 01 01 00 01 01 01 01 00");
  // The two verbatim lines are joined without a final newline; the end of the input is recorded in
  // "meta" alone.
  EXPECT_EQ(r.streams.at("verbatim"), "{\"other\": 1}\n[true]");
  EXPECT_EQ(qv7::py_repr(r.stats), "{'rows': 10, 'templates': 1, 'verbatim': 2, 'structured': 8, 'coverage': 0.8}");
  EXPECT_EQ(QueryableJSON::_parse_meta(r.streams.at("t0:meta")).nlines, 8u);
}

TEST(Codec, EdgeInputsAndLineLimits) {
  struct Case {
    std::string text;
    std::optional<int64_t> max_lines;
    // The two stream fields are hex dumps. `original` is the text left after the line limit, which
    // decoding must return in place of the full input.
    std::string meta, line_map, original, stats;
  };
  const std::string five = join(template_rows(0, 5));
  // An empty input counts as one empty line without a final newline, so "" and "\n" differ only in
  // the trailing byte. A limit of 0 drops the lines but keeps the final newline: "a\nb\n" becomes
  // "\n". A negative limit counts from the end, so -3 on five lines keeps two. Limiting twelve
  // lines to eight leaves exactly MIN_ROWS, enough to keep the template.
  const std::vector<Case> cases = {
      {"", std::nullopt, "01 00 00", "00", "",
       "{'rows': 1, 'templates': 0, 'verbatim': 1, 'structured': 0, 'coverage': 0.0}"},
      {"\n", std::nullopt, "01 01 00", "00", "\n",
       "{'rows': 1, 'templates': 0, 'verbatim': 1, 'structured': 0, 'coverage': 0.0}"},
      {"a\nb\n", 0, "00 01 00", "", "\n",
       "{'rows': 0, 'templates': 0, 'verbatim': 0, 'structured': 0, 'coverage': 1.0}"},
      {"a\nb", 0, "00 00 00", "", "",
       "{'rows': 0, 'templates': 0, 'verbatim': 0, 'structured': 0, 'coverage': 1.0}"},
      {five, 2, "02 01 00", "00 00", join(template_rows(0, 2)),
       "{'rows': 2, 'templates': 0, 'verbatim': 2, 'structured': 0, 'coverage': 0.0}"},
      {five, 99, "05 01 00", "00 00 00 00 00", five,
       "{'rows': 5, 'templates': 0, 'verbatim': 5, 'structured': 0, 'coverage': 0.0}"},
      {five, -3, "02 01 00", "00 00", join(template_rows(0, 2)),
       "{'rows': 2, 'templates': 0, 'verbatim': 2, 'structured': 0, 'coverage': 0.0}"},
      {join(template_rows(0, 12)), 8, "08 01 01", "01 01 01 01 01 01 01 01", join(template_rows(0, 8)),
       "{'rows': 8, 'templates': 1, 'verbatim': 0, 'structured': 8, 'coverage': 1.0}"},
      // Empty lines kept as a template hold no columns: rows exceed
      // verbatim + structured.
      {std::string(8, '\n') + "x", std::nullopt, "09 00 01", "01 01 01 01 01 01 01 01 00", std::string(8, '\n') + "x",
       "{'rows': 9, 'templates': 1, 'verbatim': 1, 'structured': 0, 'coverage': 0.0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.text.substr(0, 24)) + (c.max_lines ? " max " + std::to_string(*c.max_lines) : ""));
    EncodeResult r = encode_text(c.text, std::nullopt, c.max_lines);
    EXPECT_EQ(hex(r.streams.at("meta")), c.meta);
    EXPECT_EQ(hex(r.streams.at("line_map")), c.line_map);
    EXPECT_EQ(r.original, c.original);
    EXPECT_EQ(qv7::py_repr(r.stats), c.stats);
    EXPECT_EQ(decode_fresh(r.streams), c.original);
  }
  // The empty-line template's encoding holds one line fewer and a final
  // newline.
  EncodeResult r = encode_text(std::string(8, '\n') + "x");
  const qv7::qtabular::Meta m = QueryableJSON::_parse_meta(r.streams.at("t0:meta"));
  // Eight empty lines are written as seven line feeds, read back as seven lines and a final
  // newline. That is why a template's line count has to come from "line_map".
  EXPECT_EQ(m.nlines, 7u);
  EXPECT_EQ(m.trailing, 1u);
  EXPECT_EQ(m.ncols, 0u);
  EXPECT_TRUE(r.streams.at("t0:blocks").empty());
}

TEST(Codec, TemplateRankingAndCoverageRounding) {
  // B's first line comes first: on equal counts it gets index 0.
  {
    std::vector<std::string> l;
    for (int i = 0; i < 10; ++i) {
      l.push_back(template_rows(1, 10)[static_cast<size_t>(i)]);
      l.push_back(template_rows(0, 10)[static_cast<size_t>(i)]);
    }
    EncodeResult r = encode_text(join(l));
    // Both templates have ten lines, so the first one seen gets entry 1 and the other entry 2.
    EXPECT_EQ(r.streams.at("line_map").substr(0, 4), std::string("\x01\x02\x01\x02", 4));
  }
  // Forty templates of 8 lines: the first 32 seen are kept, the rest verbatim.
  {
    std::vector<std::string> l;
    for (int t = 0; t < 40; ++t)
      for (const std::string& row : template_rows(t, 8)) l.push_back(row);
    EncodeResult r = encode_text(join(l));
    EXPECT_EQ(r.stats["templates"].get<int>(), 32);
    // Eight templates are left over with eight lines each.
    EXPECT_EQ(r.stats["verbatim"].get<int>(), 64);
    const std::string& map = r.streams.at("line_map");
    for (int t = 0; t < 40; ++t)
      EXPECT_EQ(map[static_cast<size_t>(t * 8)], static_cast<char>(t < 32 ? t + 1 : 0)) << t;
  }
  // structured / rows to three decimals, exact halves to even.
  struct Cov {
    int structured, rows;
    const char* shown;
  };
  // The exact halves are 8 of 128, 24 of 128 and 8 of 16000. In coverage(), 8000 / 128 is 62
  // remainder 64; twice the remainder equals the rows and 62 is even, so it stays 0.062. 24000 /
  // 128 is 187 remainder 64, and the odd 187 goes up to 0.188. 8000 / 16000 is 0 with an exact
  // half, so it stays 0.
  for (const Cov& c : std::vector<Cov>{{8, 24, "0.333"},
                                       {16, 24, "0.667"},
                                       {8, 64, "0.125"},
                                       {8, 128, "0.062"},
                                       {24, 128, "0.188"},
                                       {8, 16000, "0.0"},
                                       {8, 8, "1.0"}}) {
    std::vector<std::string> l;
    for (int t = 0; t < c.structured / 8; ++t)
      for (const std::string& row : template_rows(t, 8)) l.push_back(row);
    // Fills the file up to `rows` with lines of one-off templates, none of which can reach
    // MIN_ROWS however many there are.
    for (const std::string& s : loners(c.rows - c.structured)) l.push_back(s);
    EncodeResult r = encode_text(join(l));
    SCOPED_TRACE(std::to_string(c.structured) + " of " + std::to_string(c.rows));
    EXPECT_EQ(r.stats["structured"].get<int>(), c.structured);
    EXPECT_EQ(qv7::py_float_repr(r.stats["coverage"].get<double>()), c.shown);
  }
}

TEST(Codec, RowGroupsAndStoredStreamsFollowTheLastEncode) {
  Scratch dir;
  const std::string path = dir.put("in.ndjson", join(template_rows(0, 20)));
  auto rg_of = [](const EncodeResult& r) { return QueryableJSON::_parse_meta(r.streams.at("t0:meta")).rg; };
  MultiTemplateJSON five(5);
  // A non-zero override wins over the object's 5, while an override of 0 counts as none and falls
  // back to it.
  EXPECT_EQ(rg_of(five.encode(path, std::nullopt, 7)), 7u);
  EXPECT_EQ(rg_of(five.encode(path, std::nullopt, 0)), 5u);
  EXPECT_EQ(rg_of(five.encode(path)), 5u);
  MultiTemplateJSON none;
  // With no value on either side, or with 0 in the constructor, the underlying codec picks its
  // default of 16384.
  EXPECT_EQ(rg_of(none.encode(path)), 16384u);
  EXPECT_EQ(rg_of(MultiTemplateJSON(0).encode(path)), 16384u);

  // Three templates, then none, then a failing encode that keeps the last.
  MultiTemplateJSON codec;
  codec.encode(dir.put("three.ndjson", join(interleave({9, 9, 9}))));
  EXPECT_EQ(codec.stored_streams(), (std::vector<std::string>{"t0:blocks", "t1:blocks", "t2:blocks"}));
  // A successful encode that keeps no template still replaces the list, leaving it empty.
  codec.encode(dir.put("none.ndjson", "a\nb\n"));
  EXPECT_TRUE(codec.stored_streams().empty());
  codec.encode(path);
  // -4 is not zero, so it is passed on and rejected while the first template is encoded. The list
  // is assigned only after the last template succeeds, so the earlier one survives.
  EXPECT_THROW(codec.encode(path, std::nullopt, -4), qv7::ValueError);
  EXPECT_EQ(codec.stored_streams(), std::vector<std::string>{"t0:blocks"});
  EXPECT_THROW(codec.encode(dir.dir() + "/missing.ndjson"), qv7::IOError);
}

TEST(Codec, TemporaryFilesArePrivateAndNeverOutliveTheEncode) {
  TempDirScope tmp;
  Scratch dir;
  const std::string path = dir.put("in.ndjson", join(interleave({9, 8})));
  MultiTemplateJSON codec;
  EncodeResult r = codec.encode(path);
  EXPECT_EQ(r.stats["templates"].get<int>(), 2);
  EXPECT_TRUE(qj2_files(tmp.dir()).empty());
  // The template encoding fails (a bad row group) after its file is written.
  EXPECT_THROW(codec.encode(path, std::nullopt, -1), qv7::ValueError);
  EXPECT_TRUE(qj2_files(tmp.dir()).empty());

  // While a template is encoded its file exists and is its owner's alone.
  const int in = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(in, 0);
  // The watch is in place before the thread and the encode start, so no creation can be missed.
  ASSERT_GE(inotify_add_watch(in, tmp.dir().c_str(), IN_CREATE), 0);
  // With the umask cleared, a mode of 0600 can only come from the creation call itself.
  const mode_t old_mask = umask(0);
  // Filled by the watcher and read here only after join(), so it needs no lock.
  std::vector<mode_t> modes;
  // Between this line and join() a failing ASSERT_ would return from the test and destroy a thread
  // that is still joinable, which terminates the process. The assertions therefore come after the
  // join.
  std::thread watcher([&] {
    // The buffer is read as inotify_event records and needs their alignment.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = read(in, buf, sizeof buf);
      if (n <= 0) return;
      // One read may return several records of different lengths; each is a header followed by
      // `len` bytes of name.
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        const std::string name = ev->len ? ev->name : "";
        if (name == "stop") return;
        struct stat st;
        // The file may already be gone by the time its event is handled. lstat then fails and no
        // mode is recorded.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".qj2") == 0 && lstat((tmp.dir() + "/" + name).c_str(), &st) == 0) modes.push_back(st.st_mode);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  });
  // Three files of 3000 lines each give the watcher time to look at one while it still exists.
  const std::string big = dir.put("big.ndjson", join(interleave({3000, 3000, 3000})));
  EncodeResult b = codec.encode(big);
  // Events arrive in order, so the watcher has dealt with the earlier .qj2 creations when it meets
  // this name and stops.
  std::ofstream(tmp.dir() + "/stop");
  watcher.join();
  umask(old_mask);
  close(in);
  EXPECT_EQ(b.stats["templates"].get<int>(), 3);
  // Without at least one recorded mode the loop below would check nothing.
  ASSERT_FALSE(modes.empty());
  for (mode_t m : modes) {
    EXPECT_TRUE(S_ISREG(m));
    EXPECT_EQ(m & 07777, 0600u);
  }
  EXPECT_TRUE(qj2_files(tmp.dir()).empty());
  // No temporary directory: the creation's error, and the last result stays.
  setenv("TMPDIR", (tmp.dir() + "/missing").c_str(), 1);
  // The list expected afterwards is that of the large encode, the last one that succeeded. `tmp`
  // puts TMPDIR back when the test ends.
  EXPECT_THROW(codec.encode(path), qv7::IOError);
  EXPECT_EQ(codec.stored_streams(), (std::vector<std::string>{"t0:blocks", "t1:blocks", "t2:blocks"}));
}

TEST(Decoder, DamagedStreamSetsFailCleanly) {
  const std::string text = join(interleave({9, 8})) + "odd line\n";
  const EncodeResult good = encode_text(text);
  ASSERT_EQ(good.stats["templates"].get<int>(), 2);
  // Changes one stream in a copy, so the cases stay independent of each other.
  auto with = [&](const std::string& name, const std::string& bytes) {
    StreamMap s = good.streams;
    s.set(name, bytes);
    return s;
  };
  auto without = [&](const std::string& name) {
    StreamMap s;
    for (const auto& [n, b] : good.streams)
      if (n != name) s.set(n, b);
    return s;
  };
  std::string map = good.streams.at("line_map");
  std::string over_k = map, over_t = map, over_v = map;
  // The map is 01 02 eight times, then 01 and 00. With two templates kept, an entry of 3 is one
  // too high.
  over_k[0] = '\x03';
  // Turns the single 0 entry into 2, which asks for a ninth line of a template that has eight.
  for (char& c : over_t) c = c == '\x00' ? '\x02' : c;
  // Sends all 18 entries to the verbatim stream, which holds one line.
  for (char& c : over_v) c = '\x00';
  std::string damaged_blocks = good.streams.at("t0:blocks");
  // XOR with a non-zero value is certain to change the byte.
  damaged_blocks[damaged_blocks.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    StreamMap streams;
    const char* kind;
    const char* message;  // empty: any message
  };
  // The intact meta is 12 01 02: 18 lines, a final newline, two templates. The byte 80 announces a
  // further varint byte that never comes. A k of 3 makes the decoder try template 2, which has no
  // streams, so that encoding reports its own "meta" as missing. A map cut to five bytes fails at
  // the sixth line.
  const std::vector<Case> cases = {
      {"no meta", without("meta"), "KeyError", "'meta'"},
      {"empty meta", with("meta", ""), "ValueError", "truncated varint"},
      {"meta ends after nlines", with("meta", "\x12"), "IndexError", ""},
      {"meta ends inside k", with("meta", "\x12\x01\x80"), "ValueError", "truncated varint"},
      {"varint too long", with("meta", std::string(11, '\xFF')), "ValueError", "varint too long"},
      {"k beyond the templates present", with("meta", "\x12\x01\x03"), "KeyError", "'meta'"},
      {"a template without its index", without("t1:index"), "KeyError", "'index'"},
      {"a corrupt block", with("t0:blocks", damaged_blocks), "ValueError", ""},
      {"no verbatim", without("verbatim"), "KeyError", "'verbatim'"},
      {"no line map", without("line_map"), "KeyError", "'line_map'"},
      {"line map cut short", with("line_map", map.substr(0, 5)), "ValueError", "truncated varint"},
      {"an entry above k", with("line_map", over_k), "IndexError", ""},
      {"too many lines of a template", with("line_map", over_t), "IndexError", ""},
      {"too many verbatim lines", with("line_map", over_v), "IndexError", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      decode_fresh(c.streams);
      // Reached only when decoding returns normally.
      ADD_FAILURE() << "no error";
    } catch (const qv7::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << e.what();
      if (*c.message) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  // Ignored: bytes after the last entry and after k, a trailing byte of 2,
  // streams of an index of k or more.
  StreamMap extra = with("line_map", map + "\x05\x05");
  ASSERT_EQ(hex(good.streams.at("meta")), "12 01 02");
  // The same counts as before, but with a trailing byte of 2, which still adds just one "\n", and
  // a stray byte after k.
  extra.set("meta", std::string("\x12\x02\x02\x7F", 4));
  extra.set("t2:meta", "junk");
  extra.set("t10:blocks", "junk");
  EXPECT_EQ(decode_fresh(extra), text);
  // k = 0 with only the three own streams: the verbatim lines in order.
  StreamMap plain;
  // The length is explicit because the bytes include NULs: three lines, no final newline, no
  // templates.
  plain.set("meta", std::string("\x03\x00\x00", 3));
  plain.set("line_map", std::string(3, '\0'));
  plain.set("verbatim", "a\n\nb");
  EXPECT_EQ(decode_fresh(plain), "a\n\nb");
  // With zero lines neither the map nor the verbatim text is consumed, and only the final newline
  // is written.
  plain.set("meta", std::string("\x00\x01\x00", 3));
  EXPECT_EQ(decode_fresh(plain), "\n");
}

TEST(Decoder, TheBudgetSpansEveryTemplate) {
  const std::string text = join(interleave({40, 40, 40}));
  const EncodeResult r = encode_text(text);
  MultiTemplateJSON codec;
  // The three template texts together are just 3 bytes shorter than the file, as each lacks its
  // last line feed. Half the file size therefore cannot cover them once the decoder deducts each
  // text from what is left.
  codec.decode_budget = text.size() / 2;
  EXPECT_THROW(codec.decode(r.streams), qv7::ValueError);
  codec.decode_budget = text.size() * 2;
  EXPECT_EQ(codec.decode(r.streams), text);
}

TEST(Decoder, RandomDamageIsAlwaysACleanError) {
  const std::string text = join(interleave({12, 10, 9})) + "x\n\n";
  const EncodeResult good = encode_text(text, 4);
  // A fixed seed, so a failing round can be repeated.
  std::mt19937 rng(11);
  std::vector<std::string> names = names_of(good.streams);
  for (int round = 0; round < 120; ++round) {
    StreamMap s = good.streams;
    const std::string& name = names[rng() % names.size()];
    std::string b = s.at(name);
    switch (rng() % 3) {
      case 0:
        // The mask lies between 1 and 255, so the chosen byte really changes.
        if (!b.empty()) b[rng() % b.size()] ^= static_cast<char>(1 + rng() % 255);
        break;
      case 1:
        // The remainder is below the size, so a non-empty stream gets at least one byte shorter.
        b.resize(b.empty() ? 0 : rng() % b.size());
        break;
      default:
        b.insert(b.begin() + static_cast<long>(b.empty() ? 0 : rng() % b.size()), static_cast<char>(rng()));
    }
    s.set(name, b);
    try {
      MultiTemplateJSON codec;
      // Damaged counts can ask for far more output than the input had; 1 MiB bounds the work of a
      // round.
      codec.decode_budget = 1 << 20;
      // The result is not compared, because some damage still decodes. The test requires only that
      // a failure be a qv7::Error, as anything else escapes the handler.
      codec.decode(s);
    } catch (const qv7::Error&) {
    }
  }
}
