// The savings scan: how much a directory tree would shrink, measured rather
// than guessed. Every candidate file's head sample goes through codec
// auto-selection and the verified pipeline (compress decodes its own output
// and refuses a mismatch); each file's compressed size is extrapolated from
// its sample ratio, the totals become a yearly storage saving at an assumed
// price per GB-month, and the result is printed as a fixed-width table and,
// on request, written as a self-contained HTML page.
//
// One thread; files are measured one after another. Every line goes to
// standard output through the stdio stream the pipeline prints on, so a
// refusal line of the pipeline appears in order among the scan's output.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qv7/common/pyfmt.h"

#include "qv7/common/text.h"

namespace qv7::doctor {

// Lower-case extensions (with their dot) of files that are never sampled:
// compressed files and archives, containers, images, video, documents and
// web fonts.
const std::set<std::string>& SKIP_EXT();

// The record error of a sample the verification gate refused.
inline constexpr const char* GATE_REFUSED = "did not verify (gate refused)";

// One candidate file's measurement. A failed record (gate refusal or a
// compression error) carries only file, size and error; a measured one the
// sample's length, the trial container's size, their ratio, the codec asked
// for and whether the RAW container won.
struct Record {
  std::string file;                  // the path as the candidate list gave it
  int64_t size = 0;                  // the whole file, taken at the sample read
  std::optional<std::string> error;  // failed records only
  int64_t sample = 0;                // bytes after the newline cut
  int64_t out = 0;                   // the trial container, trailer included
  double ratio = 0.0;                // sample / out; 0.0 when out is 0
  std::string codec;
  bool raw_fallback = false;

  bool failed() const { return error.has_value() && !error->empty(); }
  bool has_ratio() const { return !failed() && ratio != 0.0; }
  // The record as a map in its key order ("file", "size", "error" or
  // "file", "size", "sample", "out", "ratio", "codec", "raw_fallback").
  Json to_json() const;
};

// The extension of a file name: from its last dot on, where dots at the
// start of the name do not count; "" when there is no such dot.
std::string extension_of(const std::string& name);

// Candidate files below `root`, top-down and depth first: a directory's own
// files (sorted by byte value, which is code-point order for UTF-8 names)
// before its subdirectories (in listing order; links to directories are not
// entered). A candidate is not a directory, has no extension of SKIP_EXT,
// is a regular file (links followed) and is not empty. Each path is `root`
// joined with the names below it, exactly as `root` was written. The walk
// stops once the list holds `max_files` entries (at least one is always
// taken). Directories that cannot be listed are passed over silently.
std::vector<std::string> _candidates(const std::string& root, int64_t max_files);

// The head of a file and its size: at most `sample_bytes` bytes from the
// start; when that is a strict prefix of the file, cut back to just after
// its last line feed (unless the only one is the first byte, or there is
// none). Only the head is read. The file system's error when the file
// cannot be read; ValueError for a negative `sample_bytes`.
std::pair<std::string, int64_t> _sample(const std::string& path, int64_t sample_bytes);

// Measures one file: its head sample of `sample_mb` MiB is written to a
// private temporary file, a codec is chosen for it (auto-selection, or "log"
// when auto-selection fails) and the sample is compressed into a temporary
// container with the pipeline's verification gate. A gate refusal gives the
// GATE_REFUSED record, any other compression error a record naming the
// error's kind. An unreadable file and failures around the temporary files
// are thrown. Neither temporary file outlives the call.
Record measure(const std::string& path, int64_t sample_mb = 8);

// The projection over a run's records (bytes; yearly in dollars).
struct Totals {
  int64_t total = 0;       // every record's size
  double est_after = 0;    // size / ratio where there is a ratio, else size
  double saved = 0;        // total - est_after, never below 0
  double yearly = 0;       // saved / 1e9 * rate * 12
};
Totals totals(const std::vector<Record>& rows, double rate_storage);

// `file` relative to `root`, both made absolute and normalised lexically.
std::string relative_to(const std::string& file, const std::string& root);
// The last component of the absolute, normalised `root`; "" for "/".
std::string dir_label(const std::string& root);
// Python's "{:,.0f}": no decimals, "," between groups of three digits.
std::string grouped_fixed0(double v);
// HTML text and attribute escaping of & < > " ' (qv7/common/text.h).
using ::qv7::html_escape;

// The text report: the header line, one line per record, an empty line and
// the two summary lines (each with its line feed).
std::string text_report(const std::string& root, const std::vector<Record>& rows, const Totals& t,
                        double seconds, int64_t sample_mb, double rate_storage);

// The report page as it is written (twelve lines, no final line feed).
std::string html_page(const std::string& root, const std::vector<Record>& rows, int64_t total, double est_after,
                      double yearly, double rate, int64_t sample_mb);
// Writes html_page to `path` (replacing a file there; the directory must
// exist). The file system's error when it cannot be written.
void _write_html(const std::string& path, const std::string& root, const std::vector<Record>& rows, int64_t total,
                 double est_after, double yearly, double rate, int64_t sample_mb);

// One scan: candidates, a measurement each, the text report on standard
// output and, with a non-empty `report`, the page and "report written: "
// line. Returns the records in processing order.
std::vector<Record> scan(const std::string& root, int64_t sample_mb = 8, int64_t max_files = 200,
                         double rate_storage = 0.023, const std::optional<std::string>& report = std::nullopt);

// The qv7_doctor command line (the words after the program name); returns
// the exit status: 0 after a scan, 2 for a usage error, 1 when the scan
// ended with an error.
int doctor_main(const std::vector<std::string>& args);

}  // namespace qv7::doctor
