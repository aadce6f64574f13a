/*
 * Downloads a URL and compresses the response, by one of two routes. When the codec is known and
 * works line by line, the response feeds compress_stream directly. Otherwise, or when buffering is
 * forced, the bytes go to a spill file, which can be read more than once, and a codec is chosen
 * from its content if none is known. The spill must be closed before it is read back, and its
 * destructor removes it on success and on exceptions alike.
 */
#include "qv7/container/ops_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "qv7/common/cleanup.h"
#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/numparse.h"
#include "qv7/common/pyfmt.h"
#include "qv7/container/autoselect.h"
#include "qv7/container/constants.h"
#include "qv7/container/framed.h"
#include "qv7/container/ops_http.h"
#include "qv7/container/pipeline.h"

namespace qv7 {

namespace {

constexpr size_t kPiece = 1048576;  // spill copy size

void out_line(const std::string& s) { print_stdout(s + "\n"); }

std::string lower(std::string s) {
  // Changes ASCII letters alone, so the result does not depend on the locale.
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  return s;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The path component of a URL: after the authority, before '?' or '#'.
std::string url_path(const std::string& url) {
  size_t scheme = url.find("://");
  // The search starts behind "://" so that its slashes are not taken for the path. If '?' or '#'
  // comes before a slash there is no path and the result is empty.
  size_t start = scheme == std::string::npos ? 0 : url.find_first_of("/?#", scheme + 3);
  if (start == std::string::npos || url[start] != '/') return "";
  size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The spill file: exclusive, owner-only, never through a link; removed when
// the object dies.
class SpillFile {
 public:
  explicit SpillFile(const std::string& output) : path_(output + ".rawtmp") {
    if (!rereadable_path(output)) {
      // A FIFO, a device or /dev/stdout has no directory of its own to
      // spill beside: the spill goes to the temporary directory.
      std::string tmpl = system_temp_dir() + "/qv7-XXXXXX.rawtmp";
      // 7 is the length of ".rawtmp", which mkstemps leaves in place while it replaces the X
      // letters in front of it.
      fd_ = ::mkstemps(tmpl.data(), 7);
      if (fd_ < 0) throw IOError(errno_message(errno, tmpl));
      path_ = tmpl;
      created_ = true;
      registered_ = TempRegistration(path_);
      return;
    }
    // A stale spill file of an earlier run is replaced; removing a name never
    // touches what a link points to, and the exclusive create below refuses
    // anything that reappears in between.
    ::unlink(path_.c_str());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw IOError(errno_message(errno, path_));
    created_ = true;
    registered_ = TempRegistration(path_);
  }
  // The registration is dropped last, so the path stays registered until the file has been
  // unlinked.
  ~SpillFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_) ::unlink(path_.c_str());
    registered_.reset();
  }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // write may accept fewer bytes than given, so it goes on from where it stopped: 100 offered and
  // 60 taken leaves 40 for the next turn.
  void write(const char* p, size_t n) {
    while (n) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw IOError(errno_message(errno, path_));
      }
      p += w;
      n -= size_t(w);
    }
  }
  // Some file systems report a failed write at close, so the result is checked here, which the
  // destructor cannot do by throwing. fd_ becomes -1 either way, because a second close could hit
  // a descriptor reused elsewhere.
  void close() {
    if (fd_ >= 0 && ::close(fd_) != 0) {
      fd_ = -1;
      throw IOError(errno_message(errno, path_));
    }
    fd_ = -1;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;  // output + ".rawtmp", or in the temporary directory
  TempRegistration registered_;
  int fd_ = -1;
  bool created_ = false;
};

}  // namespace

double fetch_timeout_seconds() {
  const char* v = std::getenv("QV7_FETCH_TIMEOUT");
  if (!v || !*v) return 60;
  auto t = parse_py_float(v);
  // Written as !(*t > 0) so that NaN is refused along with zero and negatives. 86400 itself is
  // still accepted.
  if (!t || !(*t > 0) || *t > 86400) throw ValueError(std::string("bad QV7_FETCH_TIMEOUT value ") + repr_str(v));
  return *t;
}

// The path suffix decides before the content type does. "/d/X.CSV.GZ" is lowered, loses ".gz",
// ends in ".csv" and gives columnar, whatever the header says. An empty result means unknown and
// sends _cli_fetch to the spill route.
std::optional<std::string> _infer_fetch_domain(const std::string& url, const std::string& content_type) {
  std::string path = lower(url_path(url));
  if (ends_with(path, ".gz")) path.resize(path.size() - 3);
  static const std::pair<const char*, const char*> kSuffixes[] = {
      {".vcf", "vcf"}, {".ndjson", "json"}, {".jsonl", "json"}, {".log", "log"}, {".tsv", "columnar"}, {".csv", "columnar"},
  };
  for (const auto& [suffix, domain] : kSuffixes)
    if (ends_with(path, suffix)) return std::string(domain);
  std::string ct = lower(content_type);
  if (ct.find("csv") != std::string::npos) return std::string("columnar");
  if (ct.find("ndjson") != std::string::npos) return std::string("json");
  return std::nullopt;
}

std::string fetch_input_label(const std::string& url) {
  std::string path = url_path(url);
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path that is empty or ends in a slash has no last part to show, so the masked URL serves as
  // the label.
  return last.empty() ? mask_url_credentials(url) : last;
}

// Returns 1 when the URL cannot be opened and 0 on success; later failures leave as exceptions.
int _cli_fetch(const std::string& url, const std::string& output, const std::string& domain_in, int preset,
               int64_t chunk_lines, const std::string& delim_in, int backend, bool force_buffer) {
  const std::string shown = mask_url_credentials(url);
  HttpOptions http;
  http.timeout_seconds = fetch_timeout_seconds();
  http.user_agent = "qv7-fetch/1.0";
  std::unique_ptr<HttpResponse> resp;
  try {
    resp = HttpResponse::open(url, http);
  } catch (const HttpOpenError& e) {
    std::fflush(stdout);
    std::string line = "error: could not open " + shown + " (" + e.kind() + ": " + e.what() + ")\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  const std::string label = fetch_input_label(url);
  std::optional<std::string> domain = domain_in;
  // An explicit domain is kept as given; inference runs for "auto" alone and may leave domain
  // empty.
  if (domain_in == "auto") domain = _infer_fetch_domain(url, resp->header("Content-Type").value_or(""));
  std::string delim = delim_in;

  if (domain && is_streamable(*domain) && !force_buffer) {
    out_line("[fetch] streaming " + shown + "\n        -> " + output + "   (codec=" + *domain +
             "; raw plaintext never stored)");
    StreamOptions so;
    so.preset = preset;
    so.chunk_lines = chunk_lines;
    so.delimiter = delim;
    so.quote_aware = false;
    so.backend = backend;
    so.label = label;
    compress_stream(*domain, *resp, output, so);
    resp->close();
    return 0;
  }

  out_line("[fetch] codec '" + domain.value_or("auto") +
           "' is not line-streamable; downloading to a temp file, compressing, then deleting it (raw plaintext "
           "is on disk only transiently).");
  SpillFile spill(output);
  uint64_t total = 0;
  {
    std::string buf(kPiece, '\0');
    // A read of 0 bytes ends the download; smaller pieces than the buffer are normal and written
    // as they come.
    while (size_t got = resp->read(buf.data(), buf.size())) {
      spill.write(buf.data(), got);
      total += got;
    }
  }
  // Closed before auto_select and compress open the path, so a late write error stops the run
  // instead of a short file being compressed.
  spill.close();
  resp->close();
  out_line("[fetch] downloaded " + grouped(int64_t(total)) + " bytes; compressing\u2026");
  if (!domain || *domain == "auto") {
    AutoChoice choice = auto_select(spill.path(), "size");
    domain = choice.codec;
    // A delimiter found in the data replaces the caller's; an absent or empty one leaves it alone.
    if (choice.delimiter && !choice.delimiter->empty()) delim = *choice.delimiter;
    out_line("[auto] selected codec: " + *domain);
  }
  CompressOptions co;
  co.preset = preset;
  co.delimiter = delim;
  co.quote_aware = false;
  co.backend = backend;
  compress(*domain, spill.path(), output, co);
  return 0;
}

}  // namespace qv7
