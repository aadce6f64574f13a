/*
 * Builds one HTML page by turning the source into a container, encoding that as base64 and
 * splicing it into a template with the decoders and labels. The first four bytes and the extension
 * pick the route: documents, alone or from a bundle, become a table of passages that is then
 * compressed, delimited files are compressed directly, and queryable containers are embedded as
 * they are. Intermediate files share one scratch directory, which goes away on return or
 * exception. PageError marks a source with nothing to search, and the bundle route relies on that
 * to skip single documents.
 */
#include "qv7/page/page.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include "qv7/bundle/bundle.h"
#include "qv7/common/files.h"
#include "qv7/common/text.h"
#include "qv7/container/constants.h"
#include "qv7/container/pipeline.h"
#include "template.h"

namespace fs = std::filesystem;

namespace qv7::page {

namespace {

// A scratch directory removed with everything in it when the build ends.
class Scratch {
 public:
  // create_directory returns false when the directory already exists, so a clash only leads to
  // another name, up to 100 times. Other failures, such as a missing permission, throw from the
  // call itself.
  Scratch() {
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
      fs::path p = base / ("qv7-page-" + std::to_string(rd()) + std::to_string(i));
      if (fs::create_directory(p)) {
        path_ = p;
        return;
      }
    }
    throw IOError("cannot create a scratch directory in " + base.string());
  }
  ~Scratch() {
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  // The destructor deletes this directory, so pass the object by reference: a copy would delete it
  // when the copy ends.
  fs::path path_;
};

// Standard output sent to /dev/null while it lives: the bundle extractor
// reports every entry it decodes, which a page build does not show.
class QuietStdout {
 public:
  QuietStdout() {
    // Text buffered earlier has to reach the real output before the descriptor changes, or it
    // would go to /dev/null.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // If either descriptor could not be had, output stays visible and the build goes on. The
    // redirection acts on the whole process, so other threads are silenced as well.
    if (saved_ >= 0 && null >= 0) dup2(null, STDOUT_FILENO);
    if (null >= 0) close(null);
  }
  ~QuietStdout() {
    // Flushes while descriptor 1 still points at /dev/null. Otherwise the muted text left in the
    // buffer would appear after the restore.
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  // A copy would restore and close the same saved descriptor a second time.
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The extension of the last path component, with its dot ("" when none).
std::string extension(const std::string& path) {
  const std::string b = base_name(path);
  size_t dot = b.rfind('.');
  // A name that only begins with a dot has no extension: ".csv" gives "", while "a.tar.gz" gives
  // ".gz".
  if (dot == std::string::npos || dot == 0) return "";
  return b.substr(dot);
}

std::string stem(const std::string& path) {
  const std::string b = base_name(path), e = extension(path);
  return b.substr(0, b.size() - e.size());
}

std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every three bytes begun, plus one newline per 57 bytes, which is 19 groups
  // of three. For 100 bytes that is 136 + 1 + 1 = 138.
  out.reserve((in.size() + 2) / 3 * 4 + in.size() / 57 + 1);
  size_t i = 0, col = 0;
  auto u = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  // Written as i + 2 because size() - 2 would wrap for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
    if (++col == 19) {  // 76-character lines
      out += '\n';
      col = 0;
    }
  }
  // One or two bytes are left over, and the missing ones count as zero. A lone "M" gives "TQ==",
  // and two bytes give three characters and one "=".
  if (i < in.size()) {
    uint32_t v = u(i) << 16;
    if (i + 1 < in.size()) v |= u(i + 1) << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The search resumes after the inserted value, so a value that contains the key is not expanded
// again and the loop ends. The key must not be empty.
void replace_all(std::string& s, std::string_view key, std::string_view value) {
  for (size_t p = s.find(key); p != std::string::npos; p = s.find(key, p + value.size()))
    s.replace(p, key.size(), value);
}

// One passage of a document's text: tabs, returns and newlines become
// spaces, runs of white space one space, ends trimmed.
std::string passage(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '\f' || c == '\v') {
      // White space is only remembered here and written before the next visible character. Leading
      // space is never recorded and trailing space never written: "  a \t b " gives "a b". With no
      // tab or newline left, the result can stand as one field of a table row.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

struct Passage {
  std::string loc, text;
};

std::vector<Passage> pdf_text(const std::string& path) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) throw IOError("cannot read the PDF document " + path);
  // A locked document raises PageError, which the bundle route skips, while the unreadable file
  // above raises IOError and stops the whole build.
  if (doc->is_locked()) throw PageError("no searchable text in " + base_name(path) + " (the document is locked)");
  std::vector<Passage> out;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> pg(doc->create_page(i));
    if (!pg) continue;
    poppler::byte_array bytes = pg->text().to_utf8();
    std::string text(bytes.begin(), bytes.end());
    size_t start = 0;
    // The <= gives one more round when the text is empty or ends in a newline. That round yields
    // an empty passage, which is dropped, and start then passes the end.
    while (start <= text.size()) {
      size_t e = text.find('\n', start);
      if (e == std::string::npos) e = text.size();
      std::string p = passage(std::string_view(text).substr(start, e - start));
      // Each line of the page's text is a passage of its own, and page numbers count from 1.
      if (!p.empty()) out.push_back({"page " + std::to_string(i + 1), p});
      start = e + 1;
    }
  }
  return out;
}

// The text of XML character data with its five named entities and numeric
// character references decoded.
void xml_text(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    // The longest reference to a valid character without leading zeros, such as "&#x10FFFF;", has
    // its semicolon 9 places after the ampersand. One farther than 12 away is taken as unrelated
    // and the ampersand is kept as text.
    if (semi == std::string::npos || semi - i > 12) {
      out += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    uint32_t cp = 0;
    if (ent == "lt") cp = '<';
    else if (ent == "gt") cp = '>';
    else if (ent == "amp") cp = '&';
    else if (ent == "quot") cp = '"';
    else if (ent == "apos") cp = '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      // For "&#x41;" the digits "41" are read in base 16 and give "A". Without digits strtoul
      // returns 0, which the next test treats as not a reference.
      cp = uint32_t(std::strtoul(std::string(ent.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10));
    }
    // Only the ampersand is copied here and the loop carries on behind it, so an unknown entity
    // such as "&foo;" comes out unchanged.
    if (cp == 0 || cp > 0x10FFFF) {
      out += s[i];
      continue;
    }
    // Encodes the code point as one to four UTF-8 bytes. U+00E9 takes the two-byte branch: 0xC0 |
    // 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 63));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 63));
      out += char(0x80 | (cp & 63));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 63));
      out += char(0x80 | ((cp >> 6) & 63));
      out += char(0x80 | (cp & 63));
    }
    // Stops on the semicolon, and the loop's own increment moves past it.
    i = semi;
  }
}

// The main part of a Word document the paragraph-by-paragraph text of its
// <w:t> runs; <w:tab/> and <w:br/> read as spaces.
constexpr uint64_t kMaxDocumentXml = uint64_t{1} << 30;

// Scans the tags in order instead of parsing the XML: text runs add to para, and each closing
// paragraph tag turns what has gathered into one passage.
std::vector<Passage> docx_text(const std::string& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) throw PageError("no searchable text in " + base_name(path) + " (not a readable Word document)");
  // Closes the archive on every way out, including the throws below.
  std::unique_ptr<zip_t, int (*)(zip_t*)> hold(z, zip_close);
  zip_stat_t st;
  if (zip_stat(z, "word/document.xml", 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    throw PageError("no searchable text in " + base_name(path) + " (no word/document.xml)");
  // Compares the declared size before a string of that size is allocated. This is not a PageError,
  // so inside a bundle it ends the build rather than skipping the document.
  if (st.size > kMaxDocumentXml) throw QV7Error("word/document.xml is larger than 1 GiB");
  zip_file_t* f = zip_fopen(z, "word/document.xml", 0);
  if (!f) throw IOError("cannot read word/document.xml of " + path);
  std::string xml(size_t(st.size), '\0');
  zip_int64_t got = zip_fread(f, xml.data(), st.size);
  // Closed before the result is tested, so the throw does not leave the entry open.
  zip_fclose(f);
  if (got < 0) throw IOError("cannot read word/document.xml of " + path);
  // A short read leaves zero bytes at the end, which are cut off here.
  xml.resize(size_t(got));

  std::vector<Passage> out;
  std::string para;
  int n = 0;
  size_t p = 0;
  while ((p = xml.find('<', p)) != std::string::npos) {
    size_t e = xml.find('>', p);
    if (e == std::string::npos) break;
    std::string_view tag(xml.data() + p + 1, e - p - 1);
    // The character after the name must end it, so that "w:t" matches neither "w:tab" nor "w:tbl".
    auto is = [&](std::string_view name) {
      return tag.substr(0, name.size()) == name &&
             (tag.size() == name.size() || tag[name.size()] == ' ' || tag[name.size()] == '/');
    };
    // A self-closed <w:t/> holds no text. Without this test the search for "</w:t>" would run on
    // into a later run and take the markup between as text.
    if (is("w:t") && tag.back() != '/') {
      size_t close = xml.find("</w:t>", e);
      if (close == std::string::npos) break;
      xml_text(std::string_view(xml).substr(e + 1, close - e - 1), para);
      // Continues behind the closing tag, whose length is 6.
      p = close + 6;
      continue;
    }
    if (is("w:tab") || is("w:br")) para += ' ';
    if (is("/w:p")) {
      // Empty paragraphs count too, so the number is the place among all closing paragraph tags,
      // not among the passages kept.
      ++n;
      std::string t = passage(para);
      if (!t.empty()) out.push_back({"para " + std::to_string(n), t});
      para.clear();
    }
    p = e + 1;
  }
  return out;
}

// Rows without the header line, which build() puts in front when it writes the table.
struct Table {
  std::string tsv;
  size_t rows = 0;
};

void add_document(Table& t, const std::string& doc_name, const std::vector<Passage>& ps) {
  for (const auto& p : ps) {
    // The document name goes through passage() because a file name may hold a tab or newline,
    // which would split the row. The other two fields are already clean.
    t.tsv += passage(doc_name) + "\t" + p.loc + "\t" + p.text + "\n";
    ++t.rows;
  }
}

// Whatever is not ".pdf" is read as a Word document, so callers check for the two extensions, in
// lower case, beforehand.
std::vector<Passage> document_text(const std::string& path, const std::string& ext) {
  return ext == ".pdf" ? pdf_text(path) : docx_text(path);
}

// Compresses a delimited table as a container the page decodes: zstd
// streams and zstd blocks, queryable even when a raw copy would be smaller.
std::string compress_table(const std::string& table_path, const std::string& delim, const Scratch& tmp) {
  CompressOptions o;
  o.delimiter = delim;
  o.backend = B_ZSTD;
  o.block_backend = "zstd";
  o.keep_queryable = true;
  o.quiet = true;
  // The name is fixed, so a second call with the same scratch directory would write to the same
  // path.
  const std::string out = (tmp / "archive.qv7").string();
  compress("qcolumnar", table_path, out, o);
  return read_file(out);
}

std::vector<std::string> header_of(const std::string& path, const std::string& delim) {
  // Looks at no more than the first 1 MiB for the end of the header line.
  std::string head = read_head(path, 1 << 20);
  size_t e = head.find('\n');
  if (e != std::string::npos) head.resize(e);
  if (!head.empty() && head.back() == '\r') head.pop_back();
  std::vector<std::string> cols;
  if (head.empty()) return cols;
  size_t start = 0;
  // A delimiter at the end gives a last empty name, and "a,,b" gives three names with an empty one
  // in the middle.
  for (;;) {
    size_t d = head.find(delim, start);
    cols.push_back(head.substr(start, d == std::string::npos ? std::string::npos : d - start));
    if (d == std::string::npos) break;
    start = d + delim.size();
  }
  return cols;
}

const std::vector<std::string> kDocCols{"doc", "loc", "text"};

std::string read_decoder_file(const std::string& path) {
  std::string js = read_file(path);
  // A browser ends the script element at this text even inside a JavaScript string, and in any
  // letter case, so a lower-case copy is searched.
  if (lower(js).find("</script") != std::string::npos)
    throw QV7Error("the block decoder " + path + " cannot be inlined (it holds a closing script tag)");
  return js;
}

// The licence of the package a decoder file comes from: its LICENSE file
// and the licence its package.json names, found in the folders above it.
std::string licence_for(const std::string& decoder) {
  std::string out;
  fs::path p = fs::path(decoder).parent_path();
  // Goes up at most four folders. The limit also ends the walk at the root, whose parent path is
  // the root itself.
  for (int up = 0; up < 4 && !p.empty(); ++up, p = p.parent_path()) {
    // The nearest LICENSE wins. It is read before package.json is looked at, because the first
    // folder with that file ends the walk.
    if (out.empty() && fs::exists(p / "LICENSE")) out = read_file((p / "LICENSE").string());
    if (fs::exists(p / "package.json")) {
      const std::string j = read_file((p / "package.json").string());
      for (const char* key : {"\"name\"", "\"version\"", "\"license\""}) {
        size_t k = j.find(key);
        if (k == std::string::npos) continue;
        // Takes the first quoted string after the key's colon: a is its opening quote and b its
        // closing one.
        size_t a = j.find('"', j.find(':', k) + 1), b = a == std::string::npos ? a : j.find('"', a + 1);
        // Each line goes in front of the earlier ones, so license comes out first, then version,
        // name and the licence text. Dropping two characters from the key removes its quotes.
        if (b != std::string::npos) out = std::string(key + 1, strlen(key) - 2) + ": " + j.substr(a + 1, b - a - 1) + "\n" + out;
      }
      break;
    }
  }
  if (out.empty()) out = "(no licence file found beside the decoder)";
  replace_all(out, "*/", "* /");
  return out;
}

// The decoders the page inlines, each after a comment with its licence.
std::string inlined_decoders() {
  std::string out;
  for (const std::string& path : {decoder_path(), xz_decoder_path()}) {
    const std::string js = read_decoder_file(path);
    // The semicolon on its own line keeps a decoder that ends without one from running into the
    // next.
    out += "/*! " + base_name(path) + "\n" + licence_for(path) + "\n*/\n" + js + "\n;\n";
  }
  return out;
}

}  // namespace

std::string decoder_path() {
  // An empty variable counts as unset.
  if (const char* env = std::getenv("QV7_PAGE_DECODER"); env && *env) return env;
  return QV7_PAGE_DECODER_DEFAULT;
}

std::string xz_decoder_path() {
  if (const char* env = std::getenv("QV7_PAGE_XZ_DECODER"); env && *env) return env;
  return QV7_PAGE_XZ_DECODER_DEFAULT;
}

BuildResult build(const std::string& src, const std::string& out_html, const std::optional<std::string>& title,
                  const std::optional<std::string>& subtitle) {
  const std::string head = read_head(src, 4);  // a missing source fails here
  // Read before any work, so that a page is never built without it.
  const std::string decoders = inlined_decoders();

  Scratch tmp;
  BuildResult r;
  std::string archive, what;
  const std::string ext = lower(extension(src));
  // The codec is optional, and both the bundle test and the error text at the end allow for a
  // missing value.
  const std::optional<int> codec = qv7_codec_id(src);
  const bool container = head == MAGIC;

  if (container && codec && *codec == BUNDLE_ID) {
    Table t;
    const std::string dir = (tmp / "entries").string();
    std::vector<std::string> files;
    {
      // The inner block restores standard output as soon as extraction ends.
      QuietStdout quiet;
      files = bundle::extract(src, dir, std::nullopt, true);
    }
    for (const auto& f : files) {
      const std::string e = lower(extension(f));
      if (e != ".pdf" && e != ".docx") continue;
      std::vector<Passage> ps;
      try {
        ps = document_text(f, e);
      } catch (const PageError&) {
        continue;  // a document without text adds nothing to search
      }
      // Uses the path inside the bundle, so files of the same name in different folders stay
      // distinct.
      add_document(t, fs::relative(f, dir).string(), ps);
    }
    if (t.rows == 0)
      throw PageError(base_name(src) +
                      " has no searchable documents (PDF/Word with a text layer). Use 'decompress' to get the "
                      "original files back.");
    const std::string table = (tmp / "passages.tsv").string();
    write_file_atomic(table, "doc\tloc\ttext\n" + t.tsv);
    archive = compress_table(table, "\t", tmp);
    r.name = stem(src) + ".qv7";
    r.cols = kDocCols;
    what = std::to_string(t.rows) + " passages from the documents of " + base_name(src);
  } else if (container && is_queryable_qv7(src)) {
    // The column list stays empty on this route, because the container's header is not read for
    // names.
    archive = read_file(src);
    r.name = base_name(src);
    what = "the queryable container " + base_name(src);
  } else if (!container && (ext == ".csv" || ext == ".tsv")) {
    const std::string delim = ext == ".tsv" ? "\t" : ",";
    archive = compress_table(src, delim, tmp);
    r.name = stem(src) + ".qv7";
    r.cols = header_of(src, delim);
    what = "the table " + base_name(src);
  } else if (!container && (ext == ".pdf" || ext == ".docx")) {
    std::vector<Passage> ps = document_text(src, ext);
    if (ps.empty())
      throw PageError("no searchable text in " + base_name(src) +
                      " (a scanned or image-only document has no text layer)");
    Table t;
    add_document(t, base_name(src), ps);
    const std::string table = (tmp / "passages.tsv").string();
    write_file_atomic(table, "doc\tloc\ttext\n" + t.tsv);
    archive = compress_table(table, "\t", tmp);
    r.name = stem(src) + ".qv7";
    r.cols = kDocCols;
    what = std::to_string(t.rows) + " passages of " + base_name(src);
  } else {
    throw PageError("unsupported document type: " + (container ? std::string("container of codec ") +
                                                                     (codec ? std::to_string(*codec) : "?")
                                                               : ext.empty() ? base_name(src) : ext) +
                    " (pages are built from CSV/TSV tables, PDF and DOCX documents, queryable containers and "
                    "bundles of documents)");
  }

  // The short labels are filled in first and the archive and decoders last, so replace_all never
  // scans those large parts or changes a marker that happens to occur in them.
  std::string html = kPageHead;
  replace_all(html, "@@TITLE@@", html_escape(title ? *title : base_name(src)));
  replace_all(html, "@@SUBTITLE@@",
              html_escape(subtitle ? *subtitle : "A self-contained archive page: " + what + ", searchable offline."));
  replace_all(html, "@@VERSION@@", std::string(QV7_VERSION));
  replace_all(html, "@@NAME@@", html_escape(r.name));
  const size_t at = html.find("@@ARCHIVE@@");
  // 11 is the length of "@@ARCHIVE@@" and 12 that of "@@DECODERS@@". The template must hold both,
  // since replace throws out_of_range when find returns npos. Base64 has no "@", so the second
  // search cannot stop inside the archive.
  html.replace(at, 11, base64(archive));
  html.replace(html.find("@@DECODERS@@"), 12, decoders);
  html += kPageTail;

  write_file_atomic(out_html, html);
  r.archive_bytes = archive.size();
  // Measured on the written file, while archive_bytes is the container's size before base64 makes
  // it about a third larger.
  r.html_bytes = file_size(out_html);
  return r;
}

}  // namespace qv7::page

// The result must point to an already constructed BuildResult, because it is assigned to.
// Exceptions from build() pass through to the caller, and the result is then left unassigned.
extern "C" void qv7_page_build(const char* src, const char* out_html, const char* title, const char* subtitle,
                               qv7::page::BuildResult* result) {
  auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
  *result = qv7::page::build(src, out_html, opt(title), opt(subtitle));
}
