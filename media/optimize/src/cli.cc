// The command line: compress, decompress and verify one column file.
#include <fstream>

#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/numparse.h"
#include "qv7/optimize/optimize.h"

namespace qv7::optimize {

// C++ builds always carry their own array reading and writing.
const bool ARRAY_SUPPORT = true;

const char* const USAGE =
    "Adaptive numeric compressor: one column of 64-bit integers in, one small\n"
    "self-checking container out.\n"
    "\n"
    "Each column gets a cheap transform stage (identity, delta, double delta,\n"
    "linear prediction, sparse spectrum) and a strong back-end coder (xz, bzip2,\n"
    "zlib, Zstandard, Brotli), the pair chosen per column by trying them all; the\n"
    "output is never larger than the plain varints under the best general-purpose\n"
    "compressor would be. Linear-predictive and spectral models serve signal\n"
    "columns.\n"
    "\n"
    "An optional bounded (lossy) mode quantises the column to a step derived from\n"
    "a fraction of its value span, guarantees a maximum absolute error of half the\n"
    "step and embeds a certificate of the honoured bound. Every container ends\n"
    "with a SHA-256 integrity trailer over the decoded values.\n"
    "\n"
    "CLI:  qv7-optimize compress  in.npy  out.qv7o  [--bound 0.01]\n"
    "      qv7-optimize decompress in.qv7o out.npy\n"
    "      qv7-optimize verify     in.qv7o\n";

namespace {

// Turns a missing argument into an IndexError, which main does not catch and so passes to its
// caller.
const std::string& word(const std::vector<std::string>& argv, size_t i) {
  if (i >= argv.size()) throw IndexError("list index out of range");
  return argv[i];
}

// Linux keeps the arguments in this file, each ended by a NUL. "qv7-optimize\0verify\0a.qv7o\0"
// splits into three words and the program name is dropped, leaving "verify" and "a.qv7o". An empty
// argument survives as an empty word, while the final NUL adds none.
std::vector<std::string> process_words() {
  std::string cmdline = read_file("/proc/self/cmdline");
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < cmdline.size()) {
    size_t end = cmdline.find('\0', pos);
    if (end == std::string::npos) end = cmdline.size();
    words.push_back(cmdline.substr(pos, end - pos));
    pos = end + 1;
  }
  if (!words.empty()) words.erase(words.begin());
  return words;
}

// The first --bound wins and its value is the next word; with none, 0.0 selects lossless mode. The
// commands take their paths from positions 1 and 2, so the option belongs after them.
double bound_of(const std::vector<std::string>& argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] != "--bound") continue;
    const std::string& w = word(argv, i + 1);
    const auto v = parse_py_float(w);
    if (!v) throw ValueError("could not convert string to float: '" + w + "'");
    return *v;
  }
  return 0.0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  // The length test must come first, or the unsigned subtraction would wrap for a string shorter
  // than the suffix. The match is case-sensitive.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int cmd_compress(const std::vector<std::string>& argv) {
  const Column x = _load(word(argv, 1));
  const double bound = bound_of(argv);
  // compress_column has decoded the container in memory already; the
  // report's own decode below also comes before anything is written.
  const std::string blob = compress_column(x, bound);
  // The mode is read back from the container, not inferred from `bound`, because a bounded request
  // can end up stored losslessly; the certificate and max_err are shown only when the bound was
  // really applied.
  const Meta meta = decompress_column(blob).second;
  std::optional<Certificate> cert;
  if (meta.mode == "bounded") cert = bound_certificate(blob);
  // A missing output path surfaces here as an IndexError, before any file is touched.
  const std::string& out = word(argv, 2);
  write_file_atomic(out, blob);
  std::string line = "wrote " + out + "  " + std::to_string(blob.size()) + " bytes  method=" + meta.method +
                     " codec=" + meta.codec + " mode=" + meta.mode;
  if (meta.mode == "bounded") line += " max_err=" + std::to_string(meta.max_abs_error);
  print_stdout(line + "\n");
  if (cert) print_stdout("certificate: " + cert->certificate_sha256.substr(0, 16) + " ...\n");
  return 0;
}

int cmd_decompress(const std::vector<std::string>& argv) {
  const std::string blob = read_file(word(argv, 1));
  // This throws on a damaged container or a trailer mismatch, so the output file is not written
  // from values that failed the check.
  const auto [values, meta] = decompress_column(blob);
  const std::string& out = word(argv, 2);
  std::string data;
  if (ends_with(out, ".npy")) {
    data = npy_bytes(values);
  } else {
    // Eight bytes per value is only a starting estimate, and the string grows if the numbers are
    // longer. The values 5 and -3 become "5\n-3\n".
    data.reserve(values.size() * 8);
    for (int64_t v : values) {
      data += std::to_string(v);
      data += '\n';
    }
  }
  write_file_atomic(out, data);
  print_stdout("wrote " + out + "  " + std::to_string(values.size()) + " values  (" + meta.method + "/" +
               meta.codec + ", " + meta.mode + ")\n");
  return 0;
}

// Failure is reported by the exception from decompress_column, so reaching the OK line means the
// trailer matched. Nothing is written to disk.
int cmd_verify(const std::vector<std::string>& argv) {
  const std::string blob = read_file(word(argv, 1));
  const auto [values, meta] = decompress_column(blob);
  print_stdout("OK  integrity verified  " + std::to_string(values.size()) + " values  " + repr(meta) + "\n");
  if (meta.mode == "bounded") print_stdout("bound certificate: " + repr(bound_certificate(blob)) + "\n");
  return 0;
}

}  // namespace

int main(std::optional<std::vector<std::string>> argv_in) {
  // An absent argument list means the process's own words; a list that is present but empty is
  // used as it is and leads to the usage text with status 0.
  const std::vector<std::string> argv = argv_in ? std::move(*argv_in) : process_words();
  if (argv.empty()) {
    print_stdout(std::string(USAGE) + "\n");
    return 0;
  }
  if (!ARRAY_SUPPORT) {
    std::fputs("error: `qv7 optimize` needs numeric array support, which this build lacks; rebuild qv7\n", stderr);
    return 1;
  }
  if (argv[0] == "compress") return cmd_compress(argv);
  if (argv[0] == "decompress") return cmd_decompress(argv);
  if (argv[0] == "verify") return cmd_verify(argv);
  // An unknown command prints the same usage text to standard output, but returns 1 so that
  // scripts can tell it from a plain request for help.
  print_stdout(std::string(USAGE) + "\n");
  return 1;
}

}  // namespace qv7::optimize
