/*
 * Estimates how much storage a directory tree would save: it walks the tree, compresses a leading
 * sample of each candidate file and extrapolates the ratio to the whole file. scan drives the
 * steps in order: _candidates lists paths, measure turns each path into a Record, totals sums the
 * records, and text_report and html_page print the same rows and sums. A file that fails to
 * compress still yields a Record, with an error in place of a ratio, and counts at full size. A
 * file that cannot be read throws instead and ends the scan. Nothing is carried from one file to
 * the next except the constant set of skipped extensions.
 */
#include "qv7/doctor/doctor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/text.h"
#include "qv7/common/workdir.h"
#include "qv7/container/autoselect.h"
#include "qv7/container/constants.h"
#include "qv7/container/pipeline.h"

namespace qv7::doctor {

namespace {

// Reads errno when called, so a caller that has to close a descriptor first must save errno and
// put it back.
[[noreturn]] void throw_errno(const std::string& path) { throw IOError(errno_message(errno, path)); }

// Changes only the bytes A to Z, whatever the locale, so UTF-8 names keep their other bytes.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Adds no second slash and leaves dir as written: "/r/./" and ".gz" give "/r/./.gz". Candidate
// paths therefore begin with the root exactly as the user typed it.
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Absolute form of `path` (joined to the working directory when relative)
// with "", "." and ".." components resolved lexically; links are not
// followed. Returns the components.
std::vector<std::string> abs_components(const std::string& path) {
  std::string full = path;
  // An empty path stands for the working directory itself.
  if (full.empty() || full[0] != '/') {
    const std::string cwd = current_dir();
    full = path.empty() ? cwd : cwd + "/" + path;
  }
  std::vector<std::string> comps;
  size_t i = 0;
  // The bound includes full.size(), where a path ending in a slash yields one last empty component
  // that is dropped below. Each pass sets i past e, so the loop ends.
  while (i <= full.size()) {
    size_t e = full.find('/', i);
    if (e == std::string::npos) e = full.size();
    std::string c = full.substr(i, e - i);
    if (c == "..") {
      // A ".." at the top has nothing to remove and is ignored, so "/.." resolves to no
      // components, like "/".
      if (!comps.empty()) comps.pop_back();
    } else if (!c.empty() && c != ".") {
      comps.push_back(c);
    }
    i = e + 1;
  }
  return comps;
}

// A name for the text report: cut to 50 characters. A byte that is not
// part of valid UTF-8 counts as one character (and is shown as the Latin-1
// character of its value).
std::string report_name(const std::string& rel) {
  std::u32string cps = utf8_decode_lenient(rel);
  // The cut is made on code points, before encoding, so it cannot split a multi-byte character.
  if (cps.size() > 50) cps.resize(50);
  return utf8_encode(cps);
}

// Text for the UTF-8 page: invalid sequences become U+FFFD.
std::string page_text(const std::string& s) { return html_escape(utf8_replace(s)); }

}  // namespace

// Entries must be lower case and start with a dot, because _candidates looks up the lowered result
// of extension_of. The set is built on the first call and shared by reference afterwards.
const std::set<std::string>& SKIP_EXT() {
  static const std::set<std::string> kSet = {".gz",  ".zst", ".xz",  ".zip", ".bz2",  ".7z",  ".qv7",  ".png",
                                             ".jpg", ".jpeg", ".gif", ".mp4", ".pdf", ".woff", ".woff2"};
  return kSet;
}

Json Record::to_json() const {
  Json j = Json::object();
  j["file"] = file;
  j["size"] = size;
  // A failed record stops after file, size and error, so no unset measurement is written as if it
  // were a result.
  if (error) {
    j["error"] = *error;
    return j;
  }
  j["sample"] = sample;
  j["out"] = out;
  j["ratio"] = ratio;
  j["codec"] = codec;
  j["raw_fallback"] = raw_fallback;
  return j;
}

std::string extension_of(const std::string& name) {
  // Leading dots belong to the name and do not start an extension. ".gz" has lead 1 and dot 0,
  // giving ""; ".a.gz" has lead 1 and dot 2, giving ".gz". A trailing dot counts, so "a." gives
  // ".".
  size_t lead = name.find_first_not_of('.');
  if (lead == std::string::npos) return "";
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < lead) return "";
  return name.substr(dot);
}

// ---- candidates and samples

std::vector<std::string> _candidates(const std::string& root, int64_t max_files) {
  std::vector<std::string> out;
  // Directories still to walk, the next one on top; each directory's
  // subdirectories are pushed in reverse so that they come off in listing
  // order, each walked completely before the next.
  std::vector<std::string> todo{root};
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened contributes nothing. The same test makes a root that is
    // missing or is a plain file give an empty list.
    if (!d) continue;
    std::vector<std::string> dirs, files;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      // stat follows links, so a link to a directory lands in dirs and is dropped further down by
      // lstat. An entry that stat cannot resolve, such as a dangling link, lands in files and is
      // dropped by the second stat.
      if (::stat(join(dir, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        dirs.push_back(n);
      else
        files.push_back(n);
    }
    ::closedir(d);
    // Byte order, so "Z.txt" comes before "a.txt". Subdirectories are not sorted; they keep the
    // order readdir gave.
    std::sort(files.begin(), files.end());
    for (const std::string& n : files) {
      if (SKIP_EXT().count(ascii_lower(extension_of(n)))) continue;
      const std::string p = join(dir, n);
      struct stat st;
      // Leaves out FIFOs, sockets and devices; opening a FIFO for reading would block until a
      // writer appears.
      if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (st.st_size == 0) continue;
      out.push_back(p);
      if (static_cast<int64_t>(out.size()) >= max_files) return out;
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      const std::string sub = join(dir, *it);
      struct stat lst;
      // Linked directories are not entered, so a link that points back up the tree cannot make the
      // walk endless.
      if (::lstat(sub.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) continue;
      todo.push_back(sub);
    }
  }
  return out;
}

// Returns at most sample_bytes from the start of the file, together with the file's full size. The
// size is taken before reading, so a file that grows meanwhile can give a sample longer than the
// reported size.
std::pair<std::string, int64_t> _sample(const std::string& path, int64_t sample_bytes) {
  if (sample_bytes < 0) throw ValueError("sample size must not be negative: " + std::to_string(sample_bytes));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_errno(path);
  const int64_t size = st.st_size;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(path);
  // The buffer grows with what is read, so a large sample size costs
  // nothing on a small file.
  constexpr size_t kChunk = size_t{1} << 20;
  const uint64_t want = static_cast<uint64_t>(sample_bytes);
  std::string head;
  head.reserve(static_cast<size_t>(std::min<uint64_t>(want, std::max<int64_t>(size, 0))));
  while (head.size() < want) {
    // The buffer grows by at most 1 MiB ahead of each read and is trimmed afterwards to the bytes
    // that arrived.
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, want - head.size()));
    size_t at = head.size();
    head.resize(at + n);
    ssize_t got = ::read(fd, head.data() + at, n);
    if (got < 0) {
      if (errno == EINTR) {
        // An interrupted read delivered nothing, so the growth is undone before trying again;
        // otherwise zero bytes would stay in the sample.
        head.resize(at);
        continue;
      }
      // close may overwrite errno, which throw_errno still needs.
      int e = errno;
      ::close(fd);
      errno = e;
      throw_errno(path);
    }
    head.resize(at + static_cast<size_t>(got));
    if (got == 0) break;
  }
  ::close(fd);
  // Only a partial sample is cut back to its last line feed. With a limit of 10,
  // "l1\nl2\nl3-incomplete" is read as "l1\nl2\nl3-i"; nl is 5, so 6 bytes remain. A file read to
  // its end keeps an unterminated last line.
  if (size > static_cast<int64_t>(head.size())) {
    size_t nl = head.rfind('\n');
    // A line feed at offset 0 does not count, since cutting there would leave a one-byte sample.
    if (nl != std::string::npos && nl > 0) head.resize(nl + 1);
  }
  return {std::move(head), size};
}

// ---- measurement

Record measure(const std::string& path, int64_t sample_mb) {
  // Sizes above 8796093022207 MB would overflow when multiplied, so they are clamped to the
  // largest value, which in effect means the whole file.
  const int64_t bytes =
      sample_mb > INT64_MAX / (1024 * 1024) ? INT64_MAX : sample_mb * 1024 * 1024;  // negative stays negative
  auto [sample, size] = _sample(path, bytes);

  std::optional<TempFile> sample_file, trial;
  // Removes the sample copy, then the trial container, however the
  // measurement ends (errors of the removals are ignored).
  struct Cleanup {
    std::optional<TempFile>& first;
    std::optional<TempFile>& second;
    ~Cleanup() {
      first.reset();
      second.reset();
    }
  } cleanup{sample_file, trial};
  sample_file.emplace("");
  sample_file->write(sample);
  // Written and closed before auto_select and compress open the sample by its path.
  sample_file->close();
  trial.emplace(".qv7");
  trial->close();

  Record rec;
  // The record names the original file and its full size, though everything below works on the
  // temporary copy.
  rec.file = path;
  rec.size = size;

  std::string codec = "log";
  std::string delimiter = ",";
  // A failed choice does not fail the measurement; the file is then tried with the log codec and a
  // comma.
  try {
    AutoChoice choice = auto_select(sample_file->path());
    codec = choice.codec;
    if (choice.delimiter && !choice.delimiter->empty()) delimiter = *choice.delimiter;
  } catch (const std::exception&) {
    codec = "log";
    delimiter = ",";
  }

  CompressOptions opts;
  opts.delimiter = delimiter;
  opts.quiet = true;
  try {
    compress(codec, sample_file->path(), trial->path(), opts);
  } catch (const ExitRequest&) {
    // A refusal is a result for this file and not the end of the program, so the exit request
    // stops here and the scan goes on.
    rec.error = GATE_REFUSED;
    return rec;
  } catch (const std::exception& e) {
    // Records the kind of the error, such as "QV7Error", rather than its message.
    rec.error = error_kind(e);
    return rec;
  }

  struct stat st;
  if (::stat(trial->path().c_str(), &st) != 0) throw_errno(trial->path());
  bool raw = false;
  {
    int fd = ::open(trial->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(trial->path());
    unsigned char b = 0;
    ssize_t n;
    do {
      // The byte at offset 4 of the container identifies the codec. RAW_ID there means the
      // fallback was smaller than the structured result. A container too short to have that byte
      // reads as not raw.
      n = ::pread(fd, &b, 1, 4);
    } while (n < 0 && errno == EINTR);
    int e = errno;
    ::close(fd);
    if (n < 0) {
      errno = e;
      throw_errno(trial->path());
    }
    raw = n == 1 && b == RAW_ID;
  }
  rec.sample = static_cast<int64_t>(sample.size());
  rec.out = st.st_size;
  // The container's whole size counts, overhead included, so a tiny sample can come out below 1.
  // For example, 5000 bytes into 1250 give 4.0.
  rec.ratio = rec.out != 0 ? static_cast<double>(rec.sample) / static_cast<double>(rec.out) : 0.0;
  rec.codec = codec;
  rec.raw_fallback = raw;
  return rec;
}

// ---- totals and the text report

Totals totals(const std::vector<Record>& rows, double rate_storage) {
  Totals t;
  for (const Record& r : rows) {
    t.total += r.size;
    // The has_ratio test keeps failed records and a ratio of 0.0 away from the division; those
    // files count at full size. A file of 2e12 bytes at ratio 2.0 adds 1e12.
    t.est_after += r.has_ratio() ? static_cast<double>(r.size) / r.ratio : static_cast<double>(r.size);
  }
  double diff = static_cast<double>(t.total) - t.est_after;
  // Small files can grow when compressed, so the estimate may exceed the total; the saving then
  // stays 0 instead of turning negative.
  t.saved = diff > 0 ? diff : 0.0;
  // Decimal gigabytes times the monthly rate times twelve: 1e12 bytes saved at 0.023 is 1000 *
  // 0.023 * 12 = 276 a year.
  t.yearly = t.saved / 1e9 * rate_storage * 12;
  return t;
}

std::string relative_to(const std::string& file, const std::string& root) {
  std::vector<std::string> f = abs_components(file), r = abs_components(root);
  size_t common = 0;
  while (common < f.size() && common < r.size() && f[common] == r[common]) ++common;
  // One ".." for each root component past the shared prefix. For "/a/c" against "/a/b" the prefix
  // is 1 long, which gives "../c".
  std::vector<std::string> parts(r.size() - common, "..");
  parts.insert(parts.end(), f.begin() + static_cast<std::ptrdiff_t>(common), f.end());
  if (parts.empty()) return ".";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The path is resolved first, so "/a/b/.." gives "a"; the root directory has no components and
// gives an empty label.
std::string dir_label(const std::string& root) {
  std::vector<std::string> c = abs_components(root);
  return c.empty() ? std::string() : c.back();
}

std::string grouped_fixed0(double v) {
  std::string s = fixed(v, 0);
  size_t start = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (s.size() <= start || s[start] < '0' || s[start] > '9') return s;  // inf, nan
  std::string digits = s.substr(start), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three, but not before the first:
    // in 86400 that is at i = 2, giving 86,400. Working on text also handles values beyond 64-bit
    // integers.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return s.substr(0, start) + out;
}

std::string text_report(const std::string& root, const std::vector<Record>& rows, const Totals& t,
                        double seconds, int64_t sample_mb, double rate_storage) {
  std::string out = pad_right("file", 50) + " " + pad_left("size", 10) + " " + pad_left("codec", 9) + " " +
                    pad_left("sample ratio", 12) + "  note\n";
  for (const Record& r : rows) {
    std::string line =
        pad_right(report_name(relative_to(r.file, root)), 50) + " " + pad_left(grouped(r.size), 10) + " ";
    if (r.failed()) {
      line += pad_left("-", 9) + " " + pad_left("-", 12) + "  " + *r.error;
    } else {
      // The ratio is padded to 11 and the "x" fills the twelfth place, keeping it under the
      // 12-wide header.
      line += pad_left(r.codec, 9) + " " + pad_left(fixed(r.ratio, 2), 11) + "x  " +
              (r.raw_fallback ? "ties xz -- no structural win" : "measured");
    }
    out += line + "\n";
  }
  out += "\n";
  out += "scanned " + std::to_string(rows.size()) + " file(s), " + fixed(static_cast<double>(t.total) / 1e9, 3) +
         " GB in " + fixed(seconds, 0) + "s (sample=" + std::to_string(sample_mb) +
         " MB/file -- ratios measured, totals extrapolated)\n";
  out += "projected after QV-7: " + fixed(t.est_after / 1e9, 3) + " GB  -> ~$" + grouped_fixed0(t.yearly) +
         "/yr storage at $" + py_float_repr(rate_storage) + "/GB-mo (assumption)\n";
  return out;
}

// ---- the page

std::string html_page(const std::string& root, const std::vector<Record>& rows, int64_t total, double est_after,
                      double yearly, double rate, int64_t sample_mb) {
  static const std::string kDash = "\xE2\x80\x94", kArrow = "\xE2\x86\x92";
  // The rows carry no line feeds of their own, because the whole table becomes one entry of lines
  // below.
  std::string body;
  for (const Record& r : rows) {
    body += "<tr><td>" + page_text(relative_to(r.file, root)) + "</td><td>" + page_text(grouped(r.size)) + "</td>";
    if (r.failed()) {
      body += "<td>-</td><td>-</td><td>" + page_text(*r.error) + "</td>";
    } else {
      // Capped at the file's size, since a file that grew between stat and read would otherwise
      // claim more measured bytes than the size column shows.
      std::string prov = r.raw_fallback ? "ties xz " + kDash + " no structural win"
                                        : "measured on first " + std::to_string(std::min(r.sample, r.size)) + " bytes";
      body += "<td>" + page_text(r.codec) + "</td><td>" + page_text(fixed(r.ratio, 2)) + "x</td><td>" +
              page_text(prov) + "</td>";
    }
    body += "</tr>";
  }
  const std::string lines[] = {
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QV-7 savings scan</title>",
      "<style>body{font:14px/1.5 system-ui,sans-serif;max-width:900px;margin:2rem auto;color:#1b2733}",
      "table{border-collapse:collapse;width:100%;font-size:13px}td,th{border:1px solid "
      "#d4dde5;padding:.3rem .5rem;text-align:left}",
      ".tot{background:#f2f7fb;border:1px solid #d4dde5;border-radius:8px;padding:1rem;margin:1rem "
      "0}</style></head><body>",
      "<h1>QV-7 savings scan " + kDash + " " + page_text(dir_label(root)) + "</h1>",
      "<p>Every ratio below was <b>measured</b>: the first " + page_text(std::to_string(sample_mb)) +
          " MB of each file was compressed",
      "through QV-7's verified pipeline (byte-exact gate). File-level totals are",
      "<b>extrapolated</b> from the measured sample ratio. Files where QV-7 only ties xz are shown, not hidden.</p>",
      "<div class=\"tot\"><b>" + page_text(fixed(static_cast<double>(total) / 1e9, 3)) + " GB scanned</b> " +
          kArrow + " projected <b>" + page_text(fixed(est_after / 1e9, 3)) + " GB</b> after QV-7",
      kArrow + " <b>~$" + page_text(grouped_fixed0(yearly)) + "/yr</b> storage saved at $" +
          page_text(py_float_repr(rate)) + "/GB-month (<i>rate is an assumption " + kDash +
          " your bill may differ</i>)</div>",
      "<table><tr><th>file</th><th>bytes</th><th>codec</th><th>sample ratio</th><th>provenance</th></tr>" + body +
          "</table>",
      "</body></html>",
  };
  std::string page;
  for (size_t i = 0; i < std::size(lines); ++i) {
    if (i) page += '\n';
    page += lines[i];
  }
  return page;
}

// The page is complete in memory before the output is opened, and it takes its place at path only
// with commit.
void _write_html(const std::string& path, const std::string& root, const std::vector<Record>& rows, int64_t total,
                 double est_after, double yearly, double rate, int64_t sample_mb) {
  std::string page = html_page(root, rows, total, est_after, yearly, rate, sample_mb);
  AtomicOutput out(path);
  out.write(page);
  out.commit();
}

// ---- the scan

std::vector<Record> scan(const std::string& root, int64_t sample_mb, int64_t max_files, double rate_storage,
                         const std::optional<std::string>& report) {
  std::vector<std::string> paths = _candidates(root, max_files);
  std::vector<Record> rows;
  // The clock starts after the walk, so the reported seconds cover measuring and summing only.
  auto t0 = std::chrono::steady_clock::now();
  for (const std::string& p : paths) rows.push_back(measure(p, sample_mb));
  Totals t = totals(rows, rate_storage);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Printed before the page is written, so an unwritable report path still leaves the user the
  // text result.
  print_stdout(text_report(root, rows, t, seconds, sample_mb, rate_storage));
  // An empty path, as from "--report=", counts as no report.
  if (report && !report->empty()) {
    _write_html(*report, root, rows, t.total, t.est_after, t.yearly, rate_storage, sample_mb);
    print_stdout("report written: " + *report + "\n");
  }
  return rows;
}

}  // namespace qv7::doctor
