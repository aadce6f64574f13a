// The parquet_bridge command line: `to` and `from`.
#include <cstdio>
#include <iostream>

#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/parquet_bridge/bridge.h"

namespace qv7::parquet_bridge {

std::string usage_text(const std::string& prog) {
  return "\n"
         "Lakehouse adapter: re-encode a Parquet/ORC file into an QV-7 qcolumnar container\n"
         "(smaller than Parquet-zstd, queryable, value-exact), and back.\n"
         "\n"
         "Honest contract -- VALUE-exact, not byte-exact-Parquet:\n"
         "  QV-7's whole-file gate reconstructs the *original bytes* of whatever it compresses.\n"
         "  A Parquet file's internal page compression + Thrift footer are NOT bit-reproducible\n"
         "  (same boundary as already-encapsulated DICOM), so we do NOT try to round-trip the\n"
         "  Parquet *bytes*. Instead we render the table to a deterministic CSV and compress THAT\n"
         "  with qcolumnar; the QV-7 file round-trips that CSV byte-for-byte, i.e. the table values\n"
         "  exactly. The Arrow schema is stored alongside so the table can be re-materialised with\n"
         "  its original column types (`from_qv7(..., as_table=True)`), independent of CSV type\n"
         "  inference. Float columns round-trip through their exact text rendering.\n"
         "\n"
         "CLI:\n"
         "    " + prog + " to   table.parquet  table.qv7\n"
         "    " + prog + " from table.qv7      table.csv      # value-exact CSV\n";
}

namespace {

// Returns the exit status: 0 after a finished conversion, 2 when fewer than two arguments follow
// the program name or the command is neither `to` nor `from`. Failures in the conversion itself
// leave as exceptions, which main turns into a status.
int run(std::vector<std::string> argv) {
  if (argv.size() < 3) {
    print_stdout(usage_text("parquet_bridge") + "\n");
    return 2;
  }
  // Both are copied before --cluster-by is taken out of argv, so the option has to come after the
  // command and the source path.
  const std::string cmd = argv[1], src = argv[2];
  std::optional<std::vector<std::string>> cluster;
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "--cluster-by") continue;
    cluster.emplace();
    const std::string& v = argv[i + 1];
    size_t s = 0;
    for (;;) {
      size_t p = v.find(',', s);
      // Splits on commas without trimming or dropping empties: "a,b" gives "a" then "b", while
      // "a,,b" gives an empty name in the middle.
      cluster->push_back(v.substr(s, p == std::string::npos ? std::string::npos : p - s));
      if (p == std::string::npos) break;
      s = p + 1;
    }
    // v refers into argv, so the pair may be erased only once the names are copied. Removing it
    // closes the gap: in `to in --cluster-by a,b out`, argv[3] becomes `out`.
    argv.erase(argv.begin() + long(i), argv.begin() + long(i) + 2);
    break;
  }
  // Stays unset when no output path is given; the messages below therefore print the path that the
  // conversion returns.
  std::optional<std::string> out;
  if (argv.size() > 3) out = argv[3];
  if (cmd == "to") {
    ToOptions o;
    o.cluster_by = cluster;
    const ConversionResult r = to_qv7(src, out, o);
    print_stdout(src + " -> " + r.out + ": " + grouped(r.rows) + " rows x " + std::to_string(r.cols) +
                 " cols  parquet " + grouped(int64_t(r.source_bytes)) + " -> qv7 " + grouped(int64_t(r.qv7)) +
                 "  (" + fixed(r.ratio, 2) + "x)\n");
    return 0;
  }
  if (cmd == "from") {
    const std::string p = from_qv7(src, out);
    print_stdout(src + " -> " + p + " (value-exact table CSV)\n");
    return 0;
  }
  print_stdout(usage_text("parquet_bridge") + "\n");
  return 2;
}

}  // namespace

// Turns exceptions into exit statuses: an ExitRequest carries its own, any other std::exception
// gives 1. Stdout is flushed first so that buffered output is written before the error text.
int main(const std::vector<std::string>& argv) {
  try {
    return run(argv);
  } catch (const ExitRequest& e) {
    std::fflush(stdout);
    return e.status;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::cerr << "parquet_bridge: " << error_kind(e) << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace qv7::parquet_bridge
