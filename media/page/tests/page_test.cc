// Archive pages built from tables, containers, documents and bundles, opened
// in headless Chromium: a search typed through the page's URL fragment must
// find exactly the rows a brute-force scan of the source finds, and every
// cell must reach the page as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "qv7/bundle/bundle.h"
#include "qv7/page/page.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace qv7::test;

namespace {

// Checks the page builder from both ends: the browser tests build a page, load it in Chromium and
// compare the rows it draws with the source, while the command tests check the output path, the
// messages and the exit status of "qv7 page". open_page() turns the dumped DOM into a Dom, relying
// on the data-state, data-hits and data-line attributes the page script sets. Expected rows come
// from brute_force() or from literal lists, never from the page. Fixtures are copied or generated
// in a temporary directory per test, including small PDF and Word files made by hand.
const std::string kData = std::string(QV7_SOURCE_DIR) + "/media/page/tests/data/";
const std::string kChromium = "/usr/bin/chromium";

// The cast matters because std::tolower is undefined for negative char values, which bytes above
// 127 can be. The page lower-cases with JavaScript's Unicode rules instead, so the two sides are
// compared with ASCII queries.
std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string unescape(std::string s) {
  // "&amp;" has to come last. The cell text "&lt;" is dumped as "&amp;lt;"; decoding the ampersand
  // first would produce "&lt;" and a later pass would wrongly turn that into "<".
  const std::pair<const char*, const char*> ents[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", "\xC2\xA0"}, {"&amp;", "&"}};
  // The search resumes one past the replacement's start, so a decoded "&" is not decoded again:
  // "&amp;amp;" becomes "&amp;" and stays so.
  for (auto [k, v] : ents)
    for (size_t p = s.find(k); p != std::string::npos; p = s.find(k, p + 1)) s.replace(p, strlen(k), v);
  return s;
}

// What a test can observe of one loaded page, filled by open_page(). Fields keep their defaults
// when the page script stopped before setting the matching attribute.
struct Dom {
  std::string html;
  std::string state;                                // data-state of the body
  // -1 means the attribute was absent, which keeps a page that never searched apart from a search
  // with 0 matches.
  long hits = -1;                                   // data-hits of the status line
  std::map<long, std::vector<std::string>> rows;    // data-line -> cell texts
};

// Encodes every byte that is not alphanumeric, so "\t.1" becomes "%09%2E1". A literal plus turns
// into %2B, which matters because the page reads a bare plus in the fragment as a space. The
// unsigned loop variable keeps high bytes at two hex digits and within the range std::isalnum
// accepts.
std::string percent(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) {
      out += char(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating null.
      char b[4];
      snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// Opens the page with the search in its fragment, saves a screenshot in the
// build directory and returns the page's DOM after its script ran.
Dom open_page(const std::string& page, const std::string& query, const std::string& shot) {
  const std::string url = "file://" + page + "#q=" + percent(query);
  // The page fills its table from an async function, so the virtual time budget lets its pending
  // work finish before the output is taken. The profile directory is private to the page and does
  // not touch a user's own profile.
  const std::vector<std::string> common{"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                        "--virtual-time-budget=10000", "--user-data-dir=" + page + ".profile"};
  std::vector<std::string> args = common;
  args.push_back("--dump-dom");
  args.push_back(url);
  RunResult r = run(kChromium, args, {}, 90);
  // An EXPECT rather than an ASSERT, since gtest's fatal assertions need a function returning
  // void. A failed launch is recorded and the caller then sees an empty or partial Dom.
  EXPECT_EQ(r.status, 0) << r.err;
  // The picture comes from a second launch with the same flags. Its result is discarded, so a
  // failed screenshot does not fail the test.
  args = common;
  args.push_back("--window-size=1200,900");
  args.push_back("--screenshot=" + std::string(QV7_TEST_BUILD_DIR) + "/" + shot + ".png");
  args.push_back(url);
  (void)run(kChromium, args, {}, 90);
  // Removed only after both launches have used it, so the next opening of the same page starts
  // with a fresh profile.
  fs::remove_all(page + ".profile");

  Dom d;
  d.html = r.out;
  // Returns the first value of an attribute, or an empty string if it is absent. The page script's
  // own mentions do not match, because there the name is followed by a quote and a comma, not by
  // an equals sign.
  auto attr = [&](const std::string& key) -> std::string {
    size_t p = d.html.find(key + "=\"");
    if (p == std::string::npos) return "";
    p += key.size() + 2;
    return d.html.substr(p, d.html.find('"', p) - p);
  };
  d.state = attr("data-state");
  if (std::string h = attr("data-hits"); !h.empty()) d.hits = std::stol(h);
  const size_t tb = d.html.find("<tbody>"), te = d.html.find("</tbody>");
  // Without a table body the state and hit count already read are still returned, so a test can
  // report them.
  if (tb == std::string::npos || te == std::string::npos) return d;
  const std::string body = d.html.substr(tb, te - tb);
  for (size_t p = body.find("<tr data-line=\""); p != std::string::npos; p = body.find("<tr data-line=\"", p + 1)) {
    // 15 is the length of the row prefix searched for above, so the substring starts at the digits
    // and std::stol stops at the closing quote.
    const long n = std::stol(body.substr(p + 15));
    // Bounds the cell loop below; without it the cells of later rows would be added to this one.
    // Looking for bare tags works because the dump writes "<" inside cell text as "&lt;".
    const size_t end = body.find("</tr>", p);
    std::vector<std::string> cells;
    for (size_t c = body.find("<td>", p); c != std::string::npos && c < end; c = body.find("<td>", c + 1))
      cells.push_back(unescape(body.substr(c + 4, body.find("</td>", c) - c - 4)));
    d.rows[n] = cells;
  }
  return d;
}

// 1-based line numbers of the data lines (the header is line 1) holding the
// query, compared without regard to ASCII case.
std::set<long> brute_force(const std::vector<std::string>& lines, const std::string& query) {
  std::set<long> out;
  // Starts at 1 to pass over the header, and index i is line i + 1. An empty query is found at
  // position 0 of every line, so it selects all data lines, as an empty search box does on the
  // page.
  for (size_t i = 1; i < lines.size(); ++i)
    if (lower(lines[i]).find(lower(query)) != std::string::npos) out.insert(long(i + 1));
  return out;
}

// Covers the drawn rows only, so it equals the full set of matches just while there are no more
// than 500.
std::set<long> keys(const Dom& d) {
  std::set<long> out;
  for (const auto& [k, v] : d.rows) out.insert(k);
  return out;
}

// A one-page PDF whose text is `lines` (none: a page with only a filled
// rectangle, as a scan without a text layer reads to a text extractor).
std::string make_pdf(const std::vector<std::string>& lines) {
  std::string content;
  // Only path operators are written here: a fill colour and a rectangle. With no text operator in
  // the content, an extractor has nothing to return.
  if (lines.empty()) {
    content = "0.2 0.2 0.8 rg 72 72 300 500 re f\n";
  } else {
    // Starts at (72, 720) in 12 point type with a leading of 16, so each T* below moves down 16
    // units and puts every entry on its own line.
    content = "BT /F1 12 Tf 72 720 Td 16 TL\n";
    // Lines go into PDF literal strings without escaping, so they must not contain backslashes or
    // unbalanced parentheses.
    for (const auto& l : lines) content += "(" + l + ") Tj T*\n";
    content += "ET\n";
  }
  // The position in this list gives the object number, starting at 1, and the "n 0 R" references
  // inside the strings depend on it. Reordering the entries means renumbering the references.
  std::vector<std::string> objs{
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offs;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Taken before the object is appended, since the cross-reference table needs the offset of its
    // first byte. The header line is 9 bytes long, so the first entry is 9.
    offs.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  // The table has one entry more than there are objects, because entry 0 is the head of the free
  // list: five objects give "0 6".
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offs) {
    char b[24];
    // Each cross-reference entry must be exactly 20 bytes: 10 digits, a space, 5 digits, a space,
    // the letter n, a space and a line feed. The trailing space is part of that length.
    snprintf(b, sizeof b, "%010zu 00000 n \n", o);
    pdf += b;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A minimal Word document with one paragraph per entry, zipped by zip(1).
void make_docx(const TempDir& dir, const std::string& name, const std::vector<std::string>& paras) {
  // The parts are laid out in a directory beside the result, which lets the zip command below
  // reach its target through "..".
  const std::string src = dir / (name + ".parts");
  fs::create_directories(src + "/_rels");
  fs::create_directories(src + "/word");
  spit(src + "/[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
       "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>");
  spit(src + "/_rels/.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
       "Target=\"word/document.xml\"/></Relationships>");
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  for (const auto& p : paras) {
    // Each paragraph split over two runs, as word processors write them.
    const size_t half = p.size() / 2;
    // Paragraphs arrive already XML-escaped, so an entity must not straddle the midpoint. The
    // script paragraph has 68 characters once escaped and is cut at 34, inside "alert". The first
    // paragraph is cut at 14, just before a space, so a reader has to keep the leading space of
    // the second run to yield the expected text.
    xml += "<w:p><w:r><w:t xml:space=\"preserve\">" + p.substr(0, half) + "</w:t></w:r><w:r><w:t>" +
           p.substr(half) + "</w:t></w:r></w:p>";
  }
  xml += "</w:body></w:document>";
  spit(src + "/word/document.xml", xml);
  // Changing into the parts directory makes the entry names relative to the package root. The
  // quotes around [Content_Types].xml stop the shell from treating the brackets as a pattern. The
  // document name is unquoted, so it must hold no spaces or shell characters.
  RunResult r = run("/bin/sh", {"-c", "cd '" + src + "' && zip -q -X -r ../" + name + " '[Content_Types].xml' _rels word"});
  // A failure here returns from this helper only; the calling test carries on with the failure
  // recorded.
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string escape_xml(const std::string& s) {
  std::string o;
  // Working one character at a time keeps the ampersands it adds from being escaped again. Quotes
  // are left alone, which is enough for element text but not for attribute values.
  for (char c : s) o += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  return o;
}

// The search cases depend on this wording: "levels" occurs in two lines, once capitalised, and
// "river" in one.
const std::vector<std::string> kPdfLines{"Quarterly report on river levels", "The Danube rose by two metres",
                                         "Levels fell again in autumn", "Appendix: gauge stations"};
const std::vector<std::string> kDocxParas{"Minutes of the harbour board", "The board approved new river gauges",
                                          "Tea & biscuits <script>alert(1)</script> were served",
                                          "Next meeting in spring"};

// The passages (doc, loc, text) the page shows for a query.
std::multiset<std::string> passages(const Dom& d) {
  // A multiset keeps repeated passages apart while ignoring the order in which the page lists
  // them.
  std::multiset<std::string> out;
  for (const auto& [k, cells] : d.rows) {
    EXPECT_EQ(cells.size(), 3u);
    // The expectation above does not stop the function, so this check guards the indexing when a
    // row has another number of cells.
    if (cells.size() == 3) out.insert(cells[0] + "|" + cells[1] + "|" + cells[2]);
  }
  return out;
}

}  // namespace

TEST(PageBrowserTest, TableSearchFindsWhatABruteForceScanFinds) {
  TempDir dir;
  struct Case {
    std::string file;
    std::vector<std::string> queries;
    size_t ncols;
  };
  // ",4," and "\t.1" contain the delimiter, so they match only because the page searches each
  // row's cells joined back together. "zzz-no-such" must give 0 hits and the empty query all data
  // rows.
  for (const Case& c : std::vector<Case>{
           {"covid_reference_300.csv", {"alb", "united", ",4,", "zzz-no-such", ""}, 12},
           {"unemployment_300.tsv", {"\t.1", "1003"}, 2},
       }) {
    const std::string src = dir / c.file;
    fs::copy_file(kData + c.file, src);
    const std::string page = dir / (c.file + ".html");
    qv7::page::BuildResult r = qv7::page::build(src, page);
    EXPECT_EQ(r.cols.size(), c.ncols);
    EXPECT_EQ(r.html_bytes, fs::file_size(page));
    const std::vector<std::string> lines = lines_of(slurp(src));
    for (const auto& q : c.queries) {
      SCOPED_TRACE(c.file + " / " + q);
      // The query's index in its vector names the screenshot, as the text itself may hold tabs or
      // be empty. The subtraction is valid only while q is a reference into c.queries, not a copy.
      Dom d = open_page(page, q, "page_" + c.file + "_" + std::to_string(&q - c.queries.data()));
      ASSERT_EQ(d.state, "ready") << d.html.substr(0, 4000);
      std::set<long> want = brute_force(lines, q);
      // The counter and the drawn rows are checked separately. For the empty query both can hold
      // only while the data has at most 500 rows.
      EXPECT_EQ(d.hits, long(want.size()));
      EXPECT_EQ(keys(d), want);
      // The cells of a row are the fields of its source line.
      for (const auto& [n, cells] : d.rows) {
        std::string joined;
        // The separator is chosen from the file name: a "v" at the end and a "t" third from the
        // end mean .tsv and a tab, otherwise a comma is used.
        for (size_t i = 0; i < cells.size(); ++i) joined += (i ? (c.file.back() == 'v' && c.file[c.file.size() - 3] == 't' ? "\t" : ",") : "") + cells[i];
        EXPECT_EQ(joined, lines[size_t(n - 1)]);
      }
    }
  }
}

TEST(PageBrowserTest, MarkupInCellsAndTitlesShowsAsText) {
  TempDir dir;
  const std::string src = dir / "t.csv";
  spit(src, "id,note\n1,<script>document.title='owned'</script>\n2,<img src=x onerror=alert(1)>\n3,a &amp; b\n");
  const std::string page = dir / "t.html";
  // The title and subtitle carry markup too, so the builder's escaping is tested along with the
  // script's handling of cells.
  qv7::page::build(src, page, std::string("<b>Title</b>"), std::string("<i>sub</i>"));
  Dom d = open_page(page, "", "page_markup");
  ASSERT_EQ(d.state, "ready");
  ASSERT_EQ(d.rows.size(), 3u);
  EXPECT_EQ(d.rows[2][1], "<script>document.title='owned'</script>");
  EXPECT_EQ(d.rows[3][1], "<img src=x onerror=alert(1)>");
  // The source holds a literal "&amp;", which must stay five visible characters. The dump contains
  // "&amp;amp;" and unescape() takes off one level.
  EXPECT_EQ(d.rows[4][1], "a &amp; b");
  // Text with this tag is dumped with an escaped "<", so the raw form would appear only if the
  // browser had created an image element.
  EXPECT_EQ(d.html.find("<img src"), std::string::npos);
  EXPECT_NE(d.html.find("<title>&lt;b&gt;Title&lt;/b&gt;</title>"), std::string::npos);
  EXPECT_NE(d.html.find("&lt;i&gt;sub&lt;/i&gt;"), std::string::npos);
}

TEST(PageBrowserTest, QueryableContainerIsEmbeddedUnchanged) {
  TempDir dir;
  const std::string csv = dir / "c.csv";
  fs::copy_file(kData + "covid_reference_300.csv", csv);
  const std::vector<std::string> lines = lines_of(slurp(csv));
  // zstd blocks and streams; the defaults (xz streams, blocks best of xz
  // and zstd) in small row groups.
  for (const auto& [name, opts] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"z.qv7", {"--block-backend", "zstd", "--backend", "zstd", "--row-group", "64"}},
           {"x.qv7", {"--row-group", "50"}}}) {
    const std::string qv = dir / name;
    std::vector<std::string> words{"compress", "qcolumnar", csv, qv, "--keep-queryable"};
    // The options differ so that the page has to decode both kinds of data: the first container
    // uses zstd throughout, while the second needs the xz decoder for its streams.
    words.insert(words.end(), opts.begin(), opts.end());
    RunResult c = run_qv7(words);
    ASSERT_EQ(c.status, 0) << c.err;
    const std::string page = qv + ".html";
    qv7::page::BuildResult r = qv7::page::build(qv, page);
    // No columns are reported for a ready-made container, and its embedded size must equal the
    // file's own size.
    EXPECT_TRUE(r.cols.empty());
    EXPECT_EQ(r.name, name);
    EXPECT_EQ(r.archive_bytes, fs::file_size(qv));
    EXPECT_NE(slurp(page).find("data-name=\"" + name + "\""), std::string::npos);
    for (const std::string q : {"canada", "-1"}) {
      SCOPED_TRACE(name + " / " + q);
      Dom d = open_page(page, q, "page_container_" + name + "_" + q);
      ASSERT_EQ(d.state, "ready") << d.html.substr(0, 3000);
      EXPECT_EQ(keys(d), brute_force(lines, q));
    }
  }
}

TEST(PageBrowserTest, CellsWithLineBreaksShowWhole) {
  // A quote-aware container whose quoted cells hold line breaks, commas and
  // quotes, in row groups of 3.
  TempDir dir;
  const std::string csv = dir / "notes.csv";
  // The outer quotes and doubled quotes are part of the expected cells as well, because the page
  // shows a quoted field as it is written in the source.
  const char* notes[] = {"\"two\nlines\"", "\"a,b\"", "\"say \"\"hi\"\"\"", "plain", "\"\nlead\""};
  std::string text = "id,note,n\n";
  // With groups of 3, line breaks fall in rows 0, 4, 5 and 9. The third group (rows 6 to 8) has
  // none, and the last group is a single row that has one, so the lists of broken cells must be
  // matched to the right blocks.
  for (int i = 0; i < 10; ++i) text += std::to_string(i) + "," + notes[i % 5] + "," + std::to_string(i * i) + "\n";
  spit(csv, text);
  const std::string qv = dir / "notes.qv7";
  RunResult c = run_qv7({"compress", "qcolumnar", csv, qv, "--quoted", "--row-group", "3", "--keep-queryable"});
  ASSERT_EQ(c.status, 0) << c.err;
  const std::string page = qv + ".html";
  qv7::page::build(qv, page);
  Dom d = open_page(page, "", "page_line_breaks");
  ASSERT_EQ(d.state, "ready") << d.html.substr(0, 3000);
  ASSERT_EQ(d.rows.size(), 10u);
  // Row i has key i + 2 even though some cells span two lines of the file: data-line counts
  // records, not physical lines.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(d.rows[i + 2], (std::vector<std::string>{std::to_string(i), notes[i % 5], std::to_string(i * i)})) << i;
}

TEST(PageBrowserTest, DocumentsAndBundlesAreSearchedByTheirText) {
  TempDir dir;
  std::vector<std::string> pdf_lines = kPdfLines;
  const std::string pdf = dir / "report.pdf";
  spit(pdf, make_pdf(pdf_lines));
  // An outside reader sees the same text layer.
  RunResult t = run("/usr/bin/pdftotext", {pdf, "-"});
  ASSERT_EQ(t.status, 0) << t.err;
  // Confirms that the generated PDF is readable in its own right, so a later mismatch points at
  // the page rather than at make_pdf().
  ASSERT_NE(t.out.find("The Danube rose by two metres"), std::string::npos) << t.out;
  std::vector<std::string> paras;
  for (const auto& p : kDocxParas) paras.push_back(escape_xml(p));
  make_docx(dir, "minutes.docx", paras);
  const std::string docx = dir / "minutes.docx";
  // Contains the word searched for in the bundle below, yet is absent from the expected passages:
  // the plain text member must add no rows.
  spit(dir / "notes.txt", "river river river\n");
  const std::string bundle = dir / "docs.qv7";
  qv7::bundle::create_named(bundle, {{pdf, "report.pdf"}, {docx, "minutes.docx"}, {dir / "notes.txt", "notes.txt"}},
                            true);

  struct Case {
    std::string src, query;
    std::multiset<std::string> want;
  };
  // The page matches against all three cells joined, so a query that occurs in a file name or
  // location would select every passage carrying it. These queries occur only in the text.
  std::vector<Case> cases{
      {pdf, "levels", {"report.pdf|page 1|Quarterly report on river levels", "report.pdf|page 1|Levels fell again in autumn"}},
      {docx, "<script>", {"minutes.docx|para 3|Tea & biscuits <script>alert(1)</script> were served"}},
      {docx, "board", {"minutes.docx|para 1|Minutes of the harbour board", "minutes.docx|para 2|The board approved new river gauges"}},
      {bundle, "river",
       {"report.pdf|page 1|Quarterly report on river levels", "minutes.docx|para 2|The board approved new river gauges"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src + " / " + c.query);
    const std::string page = c.src + ".html";
    qv7::page::BuildResult r = qv7::page::build(c.src, page);
    EXPECT_EQ(r.cols, (std::vector<std::string>{"doc", "loc", "text"}));
    // Both minutes.docx cases share this screenshot name, so the picture kept is from the later
    // one.
    Dom d = open_page(page, c.query, "page_doc_" + fs::path(c.src).filename().string());
    ASSERT_EQ(d.state, "ready") << d.html.substr(0, 3000);
    EXPECT_EQ(passages(d), c.want);
    EXPECT_EQ(d.hits, long(c.want.size()));
  }
}

// ---- qv7 page ---------------------------------------------------------------

TEST(PageCommandTest, WritesBesideTheSourceAndReportsTheSize) {
  TempDir dir;
  const std::string src = dir / "sales.csv";
  fs::copy_file(kData + "covid_reference_300.csv", src);
  struct Case {
    std::vector<std::string> extra;
    std::string out;
  };
  // An empty output argument must behave like a missing one, and the title options must not
  // disturb an explicit path.
  for (const Case& c : std::vector<Case>{{{}, dir / "sales.pocket.html"},
                                         {{dir / "out.html"}, dir / "out.html"},
                                         {{""}, dir / "sales.pocket.html"},
                                         {{dir / "t.html", "--title", "T", "--subtitle", "S"}, dir / "t.html"}}) {
    // Two cases write to the same default path; without the removal, the file from the first would
    // satisfy the existence check of the second.
    fs::remove(c.out);
    std::vector<std::string> words{"page", src};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    RunResult r = run_qv7(words);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(c.out)) << c.out;
    std::ostringstream size;
    const uint64_t n = fs::file_size(c.out);
    // Rebuilds the size with thousands separators. 1002003 gives "1,", then 2 padded to "002",
    // then "003"; 45678 gives "45" without padding and "678", because only groups after the first
    // are padded.
    EXPECT_EQ(r.out, "pocket-database HTML written: " + c.out + " (" +
                         (n >= 1000000 ? std::to_string(n / 1000000) + "," : "") +
                         [&] {
                           std::string s = std::to_string(n % 1000000 / 1000);
                           if (n >= 1000000) s = std::string(3 - s.size(), '0') + s;
                           std::string t = std::to_string(n % 1000);
                           return s + "," + std::string(3 - t.size(), '0') + t;
                         }() +
                         " B self-contained; 12 named cols)\n");
  }
  EXPECT_NE(slurp(dir / "t.html").find("<title>T</title>"), std::string::npos);
  EXPECT_NE(slurp(dir / "t.html").find("<div id=\"sub\">S</div>"), std::string::npos);
}

TEST(PageCommandTest, OutputPathRule) {
  TempDir dir;
  const std::string csv = slurp(kData + "unemployment_300.tsv");
  // Name of the source -> name of the page beside it.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"a.tar.gz", "a.tar.pocket.html"}, {"notes", "notes.pocket.html"}, {".hidden", ".hidden.pocket.html"}}) {
    spit(dir / in, csv);
    RunResult r = run_qv7({"page", dir / in});
    // None of these is a type the builder takes: the path is still chosen.
    EXPECT_EQ(r.status, 3) << in;
    EXPECT_FALSE(fs::exists(dir / out));
  }
  // A container embedded unchanged names no columns.
  spit(dir / "u.tsv", csv);
  // The delimiter is passed as two characters, a backslash and a t, which the command has to read
  // as a tab.
  ASSERT_EQ(run_qv7({"compress", "qcolumnar", dir / "u.tsv", dir / "u.qv7", "--keep-queryable", "--delim", "\\t",
                     "--block-backend", "zstd", "--backend", "zstd"})
                .status,
            0);
  RunResult r = run_qv7({"page", dir / "u.qv7"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(dir / "u.pocket.html"), std::string::npos);
  // The column count is printed as "?" here, where a page built from a table prints a number.
  EXPECT_NE(r.out.find("B self-contained; ? named cols)\n"), std::string::npos) << r.out;
}

TEST(PageCommandTest, UserLevelFailuresEndWithStatusThree) {
  TempDir dir;
  spit(dir / "scan.pdf", make_pdf({}));
  // Begins with the zip signature but is no workbook. The expected message is about the extension,
  // not about broken content.
  spit(dir / "sheet.xlsx", "PK\x03\x04 not really");
  spit(dir / "readme.txt", "nothing to see\n");
  // A bundle whose only member is plain text, to reach the message about having no searchable
  // documents.
  ASSERT_EQ(run_qv7({"bundle", dir / "plain.qv7", dir / "readme.txt"}).status, 0);
  spit(dir / "app.log", std::string(slurp(std::string(QV7_SOURCE_DIR) + "/cli/tests/data/Apache_2k.log")));
  ASSERT_EQ(run_qv7({"compress", "log", dir / "app.log", dir / "app.qv7"}).status, 0);
  const std::string not_tabular = " is not tabular data";
  struct Case {
    std::string src, prefix, suffix;
  };
  for (const Case& c : std::vector<Case>{
           {dir / "scan.pdf", "error: no searchable text in scan.pdf", ""},
           {dir / "sheet.xlsx", "error: unsupported document type: .xlsx", ""},
           {dir / "plain.qv7", "error: plain.qv7 has no searchable documents (PDF/Word with a text layer). Use "
                               "'decompress' to get the original files back.", ""},
           {dir / "app.qv7", "error: app.qv7 can't be searched - it isn't tabular data.", ""},
           {dir / "missing.qv7", "error: missing.qv7 can't be searched - it isn't tabular data.", ""},
       }) {
    RunResult r = run_qv7({"page", c.src});
    EXPECT_EQ(r.status, 3) << c.src << r.err;
    // rfind() with position 0 tests only whether the message starts with the prefix, so anything
    // after it is left open.
    EXPECT_EQ(r.err.rfind(c.prefix, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    // Run after every case, so a page left by any failed command so far would be found.
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().string().find(".pocket.html"), std::string::npos) << e.path();
  }
  // A missing source of another kind is not a user-level failure.
  EXPECT_EQ(run_qv7({"page", dir / "missing.csv"}).status, 1);
}

TEST(PageCommandTest, AnUnreadableDecoderFailsBeforeAnythingIsWritten) {
  TempDir dir;
  spit(dir / "t.csv", "a,b\n1,2\n");
  // The variable points the command at a decoder that does not exist. The source itself is a valid
  // small table, so the status of 1 comes from the decoder and differs from the 3 used for
  // unsuitable sources.
  RunResult r = run_qv7({"page", dir / "t.csv"}, {"QV7_PAGE_DECODER=" + (dir / "nope.js")});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir / "t.pocket.html"));
}
