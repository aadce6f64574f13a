// The `qv7 media` command line.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "qv7/common/console.h"
#include "qv7/common/numparse.h"
#include "qv7/common/pyfmt.h"
#include "qv7/media/media.h"

namespace qv7::media {
namespace {

// Flushes stdout first, so that text still in its buffer comes out ahead of the error when both
// streams share a terminal or log.
void err_line(const std::string& s) {
  std::fflush(stdout);
  std::string line = s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void out_line(const std::string& s) { print_stdout(s + "\n"); }

// Turns a missing argument into an IndexError instead of a read past the vector. The reference
// points into `argv`, so it is valid only as long as that vector is.
const std::string& word(const std::vector<std::string>& argv, size_t n) {
  if (n >= argv.size()) throw IndexError("list index out of range");
  return argv[n];
}

int64_t int_word(const std::string& w) {
  auto v = parse_py_int(w);
  if (!v) throw ValueError("invalid literal for int() with base 10: " + repr_str(w));
  return *v;
}

double number_word(const std::string& w) {
  auto v = parse_py_float(w);
  if (!v) throw ValueError("could not convert string to float: " + repr_str(w));
  return *v;
}

// Splits on commas and passes every piece through int_word, keeping order and duplicates: "3,1,3"
// gives {3, 1, 3}. An empty piece, as after a trailing comma, is handed to int_word too rather
// than dropped.
std::vector<int64_t> index_list(const std::string& w) {
  std::vector<int64_t> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = w.find(',', start);
    out.push_back(int_word(w.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// round(bytes / 1000), ties to even.
std::string kb(uint64_t bytes) {
  // nearbyint follows the current rounding mode, which is ties to even by default: 2500 bytes give
  // 2 and 3500 give 4.
  const double v = std::nearbyint(double(bytes) / 1000.0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

template <class T>
std::string list_text(const std::vector<T>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(v[i]);
  }
  return s + "]";
}

}  // namespace

// Runs the operation named by the first word and returns the exit status: 0 on success, 2 for a
// usage error, an unknown operation or a failed verify. Missing or malformed words surface as
// exceptions, which are not caught here. Surplus words are ignored.
int cli(const std::vector<std::string>& argv) {
  // Standard output carries UTF-8 bytes as they are; nothing to switch.
  if (argv.empty()) {
    err_line("usage: qv7 media build|info|query|get|clip|export|redact|verify ...");
    return 2;
  }
  const std::string& op = argv[0];
  if (op == "build") {
    const std::string& src = word(argv, 1);
    const std::string& out = word(argv, 2);
    const int64_t step = argv.size() > 3 ? int_word(argv[3]) : 1;
    const BuildResult r = build(frames_from_video(src, 120, step), out);
    out_line("built " + std::to_string(r.frames) + " frames -> " + out + " (" + kb(r.bytes) + " KB)");
    return 0;
  }
  if (op == "info") {
    const InfoResult r = info(word(argv, 1));
    // The output has the form of a Python dict, hence the quoting by repr_str. An absent duration
    // prints as a plain 0, not as a float.
    out_line("{'frames': " + std::to_string(r.frames) + ", 'fps': " + py_float_repr(r.fps) +
             ", 'duration_s': " + (r.duration_s ? py_float_repr(*r.duration_s) : std::string("0")) +
             ", 'resolution': " + repr_str(r.resolution) + ", 'bytes': " + std::to_string(r.bytes) + "}");
    return 0;
  }
  if (op == "verify") {
    const VerifyResult r = verify(word(argv, 1));
    std::string line = std::string("verify: ok=") + (r.ok ? "True" : "False");
    if (r.bad) line += ", tampered_frame=" + std::to_string(*r.bad);
    out_line(line);
    // A failed verification is also visible in the exit status, so a script need not parse the
    // line.
    return r.ok ? 0 : 2;
  }
  if (op == "get") {
    const std::string& path = word(argv, 1);
    const std::string& iw = word(argv, 2);
    const int64_t i = int_word(iw);
    std::optional<std::string> out;
    if (argv.size() > 3) out = argv[3];
    const auto r = get(path, i, out);
    // The index is echoed as it was typed, so a negative one such as -1 is not shown as the
    // position it stands for. The hash is cut to its first 16 characters, and the three escaped
    // bytes are the UTF-8 form of an ellipsis.
    out_line("frame " + iw + " -> " + (out ? *out : std::string("(in-memory)")) + "  sha256=" + r.second.substr(0, 16) +
             "\xE2\x80\xA6");
    return 0;
  }
  if (op == "query") {
    const std::string& path = word(argv, 1);
    const std::string& kind = word(argv, 2);
    if (kind == "time") {
      // The declarators are evaluated from left to right, so a bad or missing t0 is reported
      // before t1 is looked at.
      const double t0 = number_word(word(argv, 3)), t1 = number_word(word(argv, 4));
      out_line(list_text(query_time(path, t0, t1)));
      return 0;
    }
    if (kind == "motion") {
      const double z = argv.size() > 3 ? number_word(argv[3]) : 1.0;
      out_line(list_text(query_motion(path, z)));
      return 0;
    }
    if (kind == "cuts") {
      out_line(list_text(scene_cuts(path)));
      return 0;
    }
    if (kind == "similar") {
      const int64_t ref = int_word(word(argv, 3));
      std::vector<size_t> idx;
      // Only the first member of each result pair is printed, in the order query_similar returns
      // them.
      for (const auto& p : query_similar(path, ref)) idx.push_back(p.first);
      out_line(list_text(idx));
      return 0;
    }
    err_line("query kinds: time t0 t1 | motion [z] | cuts | similar i");
    return 2;
  }
  if (op == "clip") {
    const std::string& src = word(argv, 1);
    const std::string& out = word(argv, 2);
    const std::vector<int64_t> list = index_list(word(argv, 3));
    const ClipResult r = clip(src, list, out);
    // The count is the length of the requested list, so "3,3" is reported as 2 frames. The redact
    // branch prints the count from its result instead.
    out_line("clip " + std::to_string(list.size()) + " frames -> " + out + " (" + kb(r.bytes) + " KB, verified)");
    return 0;
  }
  if (op == "export") {
    const std::string& src = word(argv, 1);
    const std::string& out = word(argv, 2);
    const std::vector<int64_t> list = index_list(word(argv, 3));
    export_gif(src, list, out);
    out_line("exported -> " + out);
    return 0;
  }
  if (op == "redact") {
    const std::string& src = word(argv, 1);
    const std::string& out = word(argv, 2);
    const std::vector<int64_t> list = index_list(word(argv, 3));
    const RedactResult r = redact(src, list, out);
    out_line("redacted " + std::to_string(r.redacted) + " frames -> " + out);
    return 0;
  }
  err_line("unknown media op: " + op);
  return 2;
}

}  // namespace qv7::media

// Entry of the qv7 program's "media" subcommand (opened at run time).
extern "C" __attribute__((visibility("default"))) int qv7_engine_cli(int argc, const char* const* argv) {
  // cli takes argv[0] as the operation, so the caller must pass the words that follow "media",
  // without a program name in front.
  std::vector<std::string> words(argv, argv + argc);
  return qv7::media::cli(words);
}
