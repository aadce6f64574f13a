// The migration command line: listing, jobs, the pool, progress, summary,
// projection, failures and the manifest.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "pool.h"
#include "qv7/cli/argparse.h"
#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/numparse.h"
#include "qv7/common/text.h"
#include "qv7/migrate/migrate.h"

namespace qv7::migrate {

namespace {

// Turns the command line into a list of jobs and the jobs' records into a report. The main routine
// parses its words, has the tree listed, pairs each path with a destination and moves the jobs
// into a pool, from which it takes one record per listed file. Those records stay in one vector,
// and the totals, failure lines and manifest are built from it. The manifest comes last because it
// moves the records out.
void say(const std::string& line) { print_stdout(line + "\n"); }

// The standard lets hardware_concurrency return 0 when the count is unknown; 2 workers stand in
// then.
int64_t default_workers() {
  const unsigned n = std::thread::hardware_concurrency();
  return n ? static_cast<int64_t>(n) : 2;
}

// The first 40 characters of the name, padded to 40.
std::string name_column(const std::string& src) {
  // Decoding first makes the cut fall between code points. A cut at byte 40 could split a
  // multi-byte character.
  std::u32string cps = utf8_decode_lenient(base_name(src));
  if (cps.size() > 40) cps.resize(40);
  return pad_right(utf8_encode(cps), 40);
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// The destination of `p` below `dst`: its path relative to `src`, plus ".qv7".
std::string destination(const std::string& src, const std::string& dst, const std::string& p) {
  // Relies on _walk building each path by appending to the text of src. With src "/data/in" and
  // dst "/out", "/data/in/a/b.csv" becomes "/a/b.csv", then "a/b.csv", and ends as
  // "/out/a/b.csv.qv7". The suffix is added, not swapped, so a.csv and a.json in one directory
  // keep separate destinations. The min keeps substr from throwing if p is shorter than src.
  std::string rel = p.substr(std::min(src.size(), p.size()));
  size_t cut = rel.find_first_not_of('/');
  rel = cut == std::string::npos ? std::string() : rel.substr(cut);
  std::string d = dst.empty() || dst.back() == '/' ? dst + rel : dst + "/" + rel;
  return d + ".qv7";
}

// Gives the fallback when the option was left out. Text that is no number ends the run with status
// 2, after the usage and an error line on stderr.
double real_option(const cli::Parser& parser, const cli::ParsedArgs& a, const std::string& dest,
                   const std::string& opt, double fallback) {
  auto text = a.str(dest);
  if (!text) return fallback;
  if (auto v = parse_py_float(*text)) return *v;
  std::fflush(stdout);
  std::cerr << parser.usage() << parser.prog() << ": error: argument " << opt
            << ": invalid float value: " << repr_str(*text) << "\n";
  std::cerr.flush();
  throw ExitRequest{2};
}

// The steady clock does not jump when the system time is set, so durations cannot turn negative.
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

void main(const std::vector<std::string>& argv) {
  const std::string prog = argv.empty() ? std::string("qv7_migrate") : base_name(argv[0]);
  cli::Parser parser(prog, "Bulk parallel migration of a data estate to QV-7.");
  // The two real-valued options are declared without a default, so real_option can tell an absent
  // option from a given one and supply its own fallback.
  parser.positional("src")
      .positional("dst")
      .value("--workers", default_workers(), "", true)
      .value("--mode", std::string("thread"), "", false, {"thread", "process"})
      .value("--codec", std::string("auto"), "'auto' (default) or a codec name")
      .value("--optimize", std::string("query"), "auto policy: 'query' keeps files searchable (default), 'size' smallest",
             false, {"query", "size"})
      .value("--project-tb", std::monostate{})
      .value("--ext", std::string(), "comma list of extensions (default: common data types)")
      .value("--timeout", std::monostate{}, "per-file timeout (s)")
      .value("--manifest", std::string());
  // With an empty argv, begin() + 1 would lie past the end, so both bounds become end() and the
  // word list is empty.
  const std::vector<std::string> words(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  std::fflush(stdout);
  const cli::ParsedArgs a = parser.parse(words, std::cout, std::cerr);
  std::cout.flush();
  const double project_tb = real_option(parser, a, "project_tb", "--project-tb", 600.0);
  const double timeout = real_option(parser, a, "timeout", "--timeout", 600.0);
  const std::string src = *a.str("src"), dst = *a.str("dst"), mode = *a.str("mode"), codec = *a.str("codec"),
                    optimize = *a.str("optimize"), ext = *a.str("ext"), manifest = *a.str("manifest");
  const int64_t workers = *a.integer("workers");

  std::vector<std::string> exts;
  if (ext.empty()) {
    exts.assign(DEFAULT_EXTS.begin(), DEFAULT_EXTS.end());
  } else {
    // Splits at commas and adds a missing leading dot: "csv,.log" gives ".csv" and ".log". An
    // empty item becomes ".", which matches names ending in a dot.
    size_t from = 0;
    for (;;) {
      const size_t comma = ext.find(',', from);
      std::string item = ext.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      exts.push_back(!item.empty() && item[0] == '.' ? item : "." + item);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }

  // The listing is complete before the first job starts, so files created during the run do not
  // join it.
  const std::vector<std::string> files = _walk(src, exts);
  if (files.empty()) {
    say("no matching files under " + src + " (extensions: " + join(exts, ", ") + ")");
    throw ExitRequest{1};
  }
  std::vector<Job> jobs;
  jobs.reserve(files.size());
  // _encode_one reads the four texts by position, so this order must match its own.
  for (const std::string& p : files) jobs.push_back({p, destination(src, dst, p), codec, optimize});

  say("migrating " + std::to_string(files.size()) + " files  src=" + src + " -> dst=" + dst + "  mode=" + mode +
      " workers=" + std::to_string(workers) + " codec=" + codec + " optimize=" + optimize);

  std::vector<Json> results;
  uint64_t done_bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  double wall = 0;
  {
    // The jobs are moved away here, so later code counts with files.size(). The enclosing block
    // destroys the pool before wall is taken, which puts the pool's teardown inside the measured
    // time.
    std::unique_ptr<JobPool> pool = mode == "thread" ? make_thread_pool(std::move(jobs), workers, timeout)
                                                     : make_process_pool(std::move(jobs), workers, timeout);
    // The name shown comes from the record itself, so records need not arrive in listing order.
    // The results keep the order of arrival.
    for (size_t n = 1; n <= files.size(); ++n) {
      Json rec = pool->next();
      // A record without the flag counts as failed. Only success records carry "orig", so it must
      // not be read before this test.
      const bool ok = rec.value("ok", false);
      if (ok) done_bytes += rec["orig"].get<uint64_t>();
      const double el = since(t0);
      // Counts bytes of successful files only, in units of 1e6: 300,000,000 bytes after 2 s show
      // as 150.0 MB/s.
      const double rate = el == 0 ? 0.0 : static_cast<double>(done_bytes) / 1e6 / el;
      std::string status = ok ? std::string("ok") : "FAIL: " + rec.value("err", std::string());
      say("  [" + std::to_string(n) + "/" + std::to_string(files.size()) + "] " +
          name_column(rec["src"].get<std::string>()) + " " + status + "  | " + fixed(rate, 1) + " MB/s agg");
      results.push_back(std::move(rec));
    }
  }
  wall = since(t0);

  // These point into results, which must not grow or be reordered while they are in use.
  std::vector<const Json*> good, bad;
  uint64_t tot_orig = 0, tot_qv7 = 0;
  for (const Json& r : results) {
    if (r.value("ok", false)) {
      good.push_back(&r);
      tot_orig += r["orig"].get<uint64_t>();
      tot_qv7 += r["qv7"].get<uint64_t>();
    } else {
      bad.push_back(&r);
    }
  }
  // For 1.2e9 bytes in and 3e8 out over 10 s, the rate is 120 MB/s and the ratio 4. The zero tests
  // cover a run in which no file succeeded.
  const double agg_mbps = wall == 0 ? 0.0 : static_cast<double>(tot_orig) / 1e6 / wall;
  const double ratio = tot_qv7 == 0 ? 0.0 : static_cast<double>(tot_orig) / static_cast<double>(tot_qv7);

  std::string files_ok = std::to_string(good.size()) + " / " + std::to_string(files.size());
  if (!bad.empty()) files_ok += "   FAILED: " + std::to_string(bad.size());
  auto label = [](const char* l) { return "  " + pad_right(l, 19) + ": "; };
  say("\n=== migration summary ===");
  say(label("files ok") + files_ok);
  say(label("original") + _human(static_cast<double>(tot_orig)));
  say(label("QV-7") + _human(static_cast<double>(tot_qv7)) + "   (" + fixed(ratio, 1) + "x smaller)");
  say(label("wall-clock") + _fmt_dur(wall));
  // Divides by the worker count asked for, even when there were fewer files: 120 MB/s with 8
  // workers gives 15.0. The max keeps the divisor at 1 or more.
  say(label("aggregate encode") + fixed(agg_mbps, 1) + " MB/s  (" +
      fixed(agg_mbps / static_cast<double>(std::max<int64_t>(1, workers)), 1) + " MB/s/core x " +
      std::to_string(workers) + ", " + mode + ")");

  // A rate other than zero implies tot_orig is above zero, so this test also guards the division
  // for kept.
  if (agg_mbps != 0) {
    // One TB is 1e6 MB here. 600 TB at 120 MB/s take 5,000,000 s, shown as 57.9 days; five
    // machines need 1,000,000 s each, shown as 11.6 days.
    const double s = project_tb * 1e6 / agg_mbps;
    say("  >> project " + general(project_tb) + " TB on THIS machine : " + _fmt_dur(s));
    for (int m : {5, 10, 20})
      say("     ...across " + pad_left(std::to_string(m), 2) + " machines like this   : " + _fmt_dur(s / m));
    // The share of the volume that remains: at ratio 4 it is 0.25, so 600 TB become 150 stored and
    // 450 saved.
    const double kept = static_cast<double>(tot_qv7) / static_cast<double>(tot_orig);
    say("  >> at " + fixed(ratio, 1) + "x, " + general(project_tb) + " TB -> " + fixed(project_tb * kept, 0) +
        " TB stored (" + fixed(project_tb * (1 - kept), 0) + " TB saved), and still searchable");
  }
  for (const Json* r : bad)
    say("  !! FAILED " + (*r)["src"].get<std::string>() + ": " + r->value("err", std::string()));

  if (!manifest.empty()) {
    Json doc = Json::object();
    doc["wall"] = wall;
    doc["agg_mbps"] = agg_mbps;
    doc["ratio"] = ratio;
    doc["ok"] = good.size();
    doc["failed"] = bad.size();
    doc["mode"] = mode;
    doc["workers"] = workers;
    doc["results"] = Json::array();
    // Moving empties the records that good and bad point to, so the failure lines have to be
    // printed before this. The counts above stay valid, as they are vector sizes.
    for (Json& r : results) doc["results"].push_back(std::move(r));
    JsonDumpOptions o;
    o.indent = 1;
    write_file_atomic(manifest, json_dumps(doc, o));
    say("  manifest -> " + manifest);
  }
}

}  // namespace qv7::migrate
