// The attestation report page: its exact text, its variations, escaping of
// what a manifest can carry, and the page as a browser shows it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "qv7/attest/attest.h"
#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"
#include "test_util.h"

namespace qv7::attest {
namespace {

namespace fs = std::filesystem;
using qv7::test::exists;
using qv7::test::slurp;
using qv7::test::spit;
using qv7::test::TempDir;

// Holds one check of each status and a row count large enough to need two separators. The fields
// are set by hand, and nothing ties the verdict to the checks.
Attestation sample() {
  Attestation r;
  r.dir = "/data/t";
  r.at = "2026-01-02T03:04:05Z";
  r.segments = 2;
  r.rows = 1234567;
  r.events = 3;
  r.checks = {{"contents", true, "2 segment(s) re-hashed against the manifest"},
              {"history", false, "hash chain recomputed across 3 event(s) (appends/compactions) -- CHAIN BROKEN"},
              {"bytes", std::nullopt, "NOT CHECKED (run with --deep)"}};
  r.root_hash = std::string(64, 'a');
  r.verdict = false;
  return r;
}

TEST(Report, ExactPage) {
  // The page is compared as one text, so any change to wording, spacing or colour in report_html()
  // has to be repeated here. The dash is written as its three UTF-8 bytes, which pins the encoding
  // as well.
  const std::string want =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QV-7 attestation</title>\n"
      "<style>body{font:14px/1.6 system-ui,sans-serif;max-width:760px;margin:2rem auto;color:#1b2733}\n"
      "table{border-collapse:collapse;width:100%}td,th{border:1px solid #d4dde5;padding:.4rem .6rem;text-align:left}\n"
      ".v{font-size:1.3rem;font-weight:700;color:#cf222e}\n"
      "code{background:#f2f7fb;padding:.1rem .3rem}</style></head><body>\n"
      "<h1>QV-7 archive attestation</h1>\n"
      "<p class=\"v\">VERIFICATION FAILED</p>\n"
      "<p><b>/data/t</b> \xE2\x80\x94 2 segment(s), 1,234,567 rows,\n"
      "3 history event(s), generated 2026-01-02T03:04:05Z (UTC).</p>\n"
      "<table><tr><th>layer</th><th>status</th><th>what was checked</th></tr>"
      "<tr><td>contents</td><td style='color:#2da44e'>VERIFIED</td><td>2 segment(s) re-hashed against the "
      "manifest</td></tr>"
      "<tr><td>history</td><td style='color:#cf222e'>FAILED</td><td>hash chain recomputed across 3 event(s) "
      "(appends/compactions) -- CHAIN BROKEN</td></tr>"
      "<tr><td>bytes</td><td style='color:#9a6700'>NOT CHECKED</td><td>NOT CHECKED (run with --deep)</td></tr>"
      "</table>\n"
      "<p>Root hash (segment hashes + chain head): <code>" +
      std::string(64, 'a') +
      "</code><br>\n"
      "Timestamp/sign this value externally (RFC 3161, sigstore) for third-party\n"
      "non-repudiation; this report is reproducible evidence, not a signature.</p>\n"
      "</body></html>";
  EXPECT_EQ(report_html(sample()), want);

  // Written whole, no final line feed; equal results give equal files.
  TempDir d;
  // One target is new and the other already exists; both must end up with exactly the same page.
  render(sample(), d / "a.html");
  spit(d / "b.html", "old, longer content that must go entirely ...........................");
  render(sample(), d / "b.html");
  EXPECT_EQ(slurp(d / "a.html"), want);
  EXPECT_EQ(slurp(d / "b.html"), want);
  // render() does not create a missing parent directory; that is an error.
  EXPECT_THROW(render(sample(), d / "missing/r.html"), Error);
}

TEST(Report, Variations) {
  auto find = [](const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; };
  Attestation r = sample();
  // The history check is still a failed one here. The heading follows the `verdict` field alone
  // and is not worked out again from the checks.
  r.verdict = true;
  std::string page = report_html(r);
  EXPECT_TRUE(find(page, ".v{font-size:1.3rem;font-weight:700;color:#2da44e}\n"));
  EXPECT_TRUE(find(page, "<p class=\"v\">ALL CHECKS VERIFIED</p>"));

  // 999 and 1000 sit on either side of the first separator; 0 must be shown as a digit and not
  // vanish.
  for (const auto& [rows, shown] : std::vector<std::pair<int64_t, std::string>>{
           {1234567, "1,234,567"}, {999, "999"}, {1000, "1,000"}, {0, "0"}}) {
    r.rows = rows;
    EXPECT_TRUE(find(report_html(r), " segment(s), " + shown + " rows,\n")) << rows;
  }

  // Without checks the heading row is followed at once by the end of the table.
  r.checks.clear();
  EXPECT_TRUE(find(report_html(r), "<th>what was checked</th></tr></table>\n"));

  // What a tampered manifest or an odd path carries stays text.
  r = sample();
  r.dir = "/t&<b>x</b>";
  // The layer, the detail and the directory all carry markup. The detail also has both kinds of
  // quote, which must be escaped too.
  r.checks = {{"con<tents>", false,
               "1 segment(s) re-hashed against the manifest; MISMATCH: ['<script>alert(\"x\")</script>.qv7']"}};
  page = report_html(r);
  EXPECT_TRUE(find(page, "<p><b>/t&amp;&lt;b&gt;x&lt;/b&gt;</b> \xE2\x80\x94 "));
  EXPECT_TRUE(find(page, "<tr><td>con&lt;tents&gt;</td><td style='color:#cf222e'>FAILED</td><td>1 segment(s) "
                         "re-hashed against the manifest; MISMATCH: [&#x27;&lt;script&gt;alert(&quot;x&quot;)"
                         "&lt;/script&gt;.qv7&#x27;]</td></tr>"));
  // Looks for the opening of the tag in any place on the page, beyond the exact cells compared
  // above.
  EXPECT_FALSE(find(page, "<script"));
}

// A table whose manifest names a hostile segment file, attested and shown in
// a real browser. The screenshot stays in the test's build directory.
TEST(Report, PageInAHeadlessBrowser) {
  const std::string chromium = "/usr/bin/chromium";
  // With CI set, a missing browser is a failure, so the test cannot silently drop out there;
  // elsewhere it is skipped.
  if (::access(chromium.c_str(), X_OK) != 0) {
    if (std::getenv("CI")) FAIL() << chromium << " is missing; scripts/setup.sh installs it";
    GTEST_SKIP() << chromium << " is not installed (scripts/setup.sh installs it)";
  }
  // The browser gets a throwaway profile, separate from the directory that holds the table and the
  // report.
  TempDir root, profile;
  // The directory name holds a space, an ampersand and a tag, so the path shown on the page needs
  // escaping as well.
  const std::string dir = root / "t & <i>co";
  fs::create_directory(dir);
  // The name has no quote or backslash, so it can be pasted into the JSON text below, and no
  // slash, so it stays a single file name.
  const std::string hostile = "<img src=x onerror=alert(1)>.qv7";
  spit(dir + "/_manifest.json",
       "{\"segments\": [{\"id\": 1, \"file\": \"" + hostile + "\", \"rows\": 1500, \"sha256\": \"" +
           std::string(64, '0') + "\"}], \"events\": []}");
  // The named file does not exist, so the contents layer fails and puts the name into its detail.
  // The run is shallow, hence the bytes layer is expected as not checked further down.
  const Attestation r = attest(dir);
  ASSERT_FALSE(r.verdict);
  const std::string report = root / "report.html";
  render(r, report);

  const std::vector<std::string> common = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                           "--user-data-dir=" + profile.path()};
  std::vector<std::string> args = common;
  args.push_back("--dump-dom");
  args.push_back("file://" + report);
  const auto dom = qv7::test::run(chromium, args, {}, 30);
  ASSERT_EQ(dom.status, 0) << dom.err;
  EXPECT_NE(dom.out.find("<p class=\"v\">VERIFICATION FAILED</p>"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find("<b>" + root.path() + "/t &amp; &lt;i&gt;co</b> \xE2\x80\x94 1 segment(s), 1,500 "
                         "rows,\n0 history event(s), generated "),
            std::string::npos)
      << dom.out;
  // The browser writes the page out again from its parsed tree. The style attribute comes back in
  // double quotes and the escaped apostrophes as plain ones, while angle brackets in text stay
  // escaped.
  EXPECT_NE(dom.out.find("<td>contents</td><td style=\"color:#cf222e\">FAILED</td><td>1 segment(s) re-hashed "
                         "against the manifest; MISMATCH: ['&lt;img src=x onerror=alert(1)&gt;.qv7']</td>"),
            std::string::npos)
      << dom.out;
  EXPECT_NE(dom.out.find("<td>bytes</td><td style=\"color:#9a6700\">NOT CHECKED</td>"), std::string::npos);
  EXPECT_NE(dom.out.find("<code>" + r.root_hash + "</code>"), std::string::npos);
  // A raw tag in this output would mean the browser had built an element from the file name or the
  // path.
  EXPECT_EQ(dom.out.find("<img"), std::string::npos);
  EXPECT_EQ(dom.out.find("<i>"), std::string::npos);

  const std::string shot = fs::absolute("attest_report.png").string();
  // An image from an earlier run is removed first, so that its existence afterwards shows this run
  // wrote it.
  std::remove(shot.c_str());
  args = common;
  args.push_back("--window-size=900,600");
  args.push_back("--screenshot=" + shot);
  args.push_back("file://" + report);
  const auto png = qv7::test::run(chromium, args, {}, 30);
  ASSERT_EQ(png.status, 0) << png.err;
  ASSERT_TRUE(exists(shot));
  // These are the eight signature bytes at the start of every PNG file; what the picture shows is
  // not compared.
  EXPECT_EQ(slurp(shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace qv7::attest
