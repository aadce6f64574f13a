// The attestation report: one self-contained page, no script, nothing
// loaded. Values from the manifest (segment names inside the details) and
// the directory path are text on the page, never markup.
#include <string>

#include "qv7/attest/attest.h"
#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"
#include "qv7/common/text.h"

namespace qv7::attest {

namespace {

// The colours serve both the status cells and the verdict line; amber is used only for a layer
// that did not run.
constexpr const char* kGreen = "#2da44e";
constexpr const char* kRed = "#cf222e";
constexpr const char* kAmber = "#9a6700";

}  // namespace

// The page depends on `r` alone. The time shown is r.at, not the moment of rendering, so equal
// results give identical pages.
std::string report_html(const Attestation& r) {
  std::string rows;
  for (const Check& c : r.checks) {
    // Absence is tested first, since an empty optional must not be dereferenced.
    const char* word = !c.status ? "NOT CHECKED" : *c.status ? "VERIFIED" : "FAILED";
    const char* colour = !c.status ? kAmber : *c.status ? kGreen : kRed;
    // The word and the colour are fixed texts from this file and go in as they are; the layer and
    // the detail can carry manifest text and are escaped.
    rows += "<tr><td>" + html_escape(c.layer) + "</td><td style='color:" + colour + "'>" + word + "</td><td>" +
            html_escape(c.detail) + "</td></tr>";
  }
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QV-7 attestation</title>\n"
      "<style>body{font:14px/1.6 system-ui,sans-serif;max-width:760px;margin:2rem auto;color:#1b2733}\n"
      "table{border-collapse:collapse;width:100%}td,th{border:1px solid #d4dde5;padding:.4rem .6rem;"
      "text-align:left}\n.v{font-size:1.3rem;font-weight:700;color:";
  // This completes the `.v` style rule opened above, so the verdict's colour is set in the style
  // sheet and its wording further down.
  page += r.verdict ? kGreen : kRed;
  page +=
      "}\ncode{background:#f2f7fb;padding:.1rem .3rem}</style></head><body>\n"
      "<h1>QV-7 archive attestation</h1>\n<p class=\"v\">";
  page += r.verdict ? "ALL CHECKS VERIFIED" : "VERIFICATION FAILED";
  page += "</p>\n<p><b>";
  page += html_escape(r.dir);
  page += "</b> \u2014 ";
  page += std::to_string(r.segments);
  page += " segment(s), ";
  // Only the row count is grouped: 1234567 is shown as 1,234,567, while segments and events are
  // plain numbers.
  page += grouped(r.rows);
  page += " rows,\n";
  page += std::to_string(r.events);
  page += " history event(s), generated ";
  page += html_escape(r.at);
  page += " (UTC).</p>\n<table><tr><th>layer</th><th>status</th><th>what was checked</th></tr>";
  // With no checks this is empty and the table keeps just its heading row.
  page += rows;
  page += "</table>\n<p>Root hash (segment hashes + chain head): <code>";
  page += html_escape(r.root_hash);
  page +=
      "</code><br>\nTimestamp/sign this value externally (RFC 3161, sigstore) for third-party\n"
      "non-repudiation; this report is reproducible evidence, not a signature.</p>\n</body></html>";
  return page;
}

// The whole page is built before write_file_atomic is called, so a failure while building it
// leaves an existing report untouched.
void render(const Attestation& r, const std::string& path) { write_file_atomic(path, report_html(r)); }

}  // namespace qv7::attest
