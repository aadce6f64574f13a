// s3_portal serve ROOT: the read-only S3 gateway from the command line.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"
#include "qv7/common/program.h"
#include "qv7/s3_portal/gateway.h"

namespace {

constexpr const char* kUsage = "usage: s3_portal [-h] {serve} ...\n";
constexpr const char* kServeUsage =
    "usage: s3_portal serve [-h] [--bucket BUCKET] [--host HOST] [--port PORT] [--access-key ACCESS_KEY]\n"
    "                       [--secret-key SECRET_KEY] [--region REGION] [--cache CACHE]\n"
    "                       [--max-cache-mb MAX_CACHE_MB]\n"
    "                       root\n";

// Never returns. Callers depend on that: integer_option dereferences its result and run uses
// a.root right after a check that ends here.
void usage_error(const char* usage, const std::string& msg) {
  std::fprintf(stderr, "%ss3_portal: error: %s\n", usage, msg.c_str());
  throw qv7::ExitRequest{2};
}

// Keys of opts are the full names from option_name, so an abbreviation and its long form share one
// entry and the last one given wins.
struct ServeArgs {
  std::optional<std::string> root;
  std::map<std::string, std::string> opts;
};

// Each entry takes exactly one value. "--help" is not listed because run handles it before looking
// names up.
const std::vector<std::string> kOptions = {"--bucket", "--host",   "--port",  "--access-key",
                                           "--secret-key", "--region", "--cache", "--max-cache-mb"};

// The full option name of `word` (exact, or an unambiguous abbreviation).
std::string option_name(const std::string& word) {
  // An exact match returns at once. Otherwise "--ho" finds only "--host", while "--" is a prefix
  // of all eight names and is reported as ambiguous.
  std::vector<std::string> hits;
  for (const auto& o : kOptions) {
    if (o == word) return o;
    if (o.starts_with(word)) hits.push_back(o);
  }
  if (hits.size() == 1) return hits[0];
  if (hits.empty()) usage_error(kServeUsage, "unrecognized arguments: " + word);
  std::string list;
  for (const auto& h : hits) list += (list.empty() ? "" : ", ") + h;
  usage_error(kServeUsage, "ambiguous option: " + word + " could match " + list);
  // Not reached, since usage_error throws; it is there because that function's signature does not
  // tell the compiler so.
  return {};
}

// Unlike the request parameters, a value that does not parse is an error here and is not
// saturated.
int64_t integer_option(const std::string& name, const std::string& v) {
  auto n = qv7::parse_py_int(v);
  if (!n) usage_error(kServeUsage, "argument " + name + ": invalid int value: '" + v + "'");
  return *n;
}

// Expects a.root to be set, which run checks before calling; it is dereferenced here without a
// test.
int serve(const ServeArgs& a) {
  auto opt = [&](const std::string& name) -> std::optional<std::string> {
    auto it = a.opts.find(name);
    if (it == a.opts.end()) return std::nullopt;
    return it->second;
  };
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  qv7::s3_portal::GatewaySettings s;
  s.bucket = opt("--bucket").value_or("qv7");
  s.host = opt("--host").value_or("127.0.0.1");
  s.port = int(integer_option("--port", opt("--port").value_or("9000")));
  // The command line goes before the environment. An option given with an empty value still counts
  // as given and hides the variable.
  s.access_key = opt("--access-key") ? opt("--access-key") : env("QV7_S3_ACCESS_KEY");
  s.secret_key = opt("--secret-key") ? opt("--secret-key") : env("QV7_S3_SECRET_KEY");
  s.region = opt("--region").value_or("us-east-1");
  s.cache_dir = opt("--cache");
  s.max_cache_mb = integer_option("--max-cache-mb", opt("--max-cache-mb").value_or("2048"));

  // SIGINT is taken by sigwait on this thread only: block it before any
  // server thread exists, so they all inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  qv7::s3_portal::S3Gateway gw(*a.root, s);
  // start() throws when a non-loopback host has no verifier, so the banner below appears only once
  // the listener is up. It also stores the server's actual port in gw.port, which is why the
  // banner reads that and not s.port.
  const std::string url = gw.start();
  const bool signed_requests = s.access_key && !s.access_key->empty();
  std::cout << "QV-7 S3 gateway: bucket '" << s.bucket << "' over " << *a.root << " at " << url
            << " (auth=" << (signed_requests ? "SigV4" : "OFF (anonymous, loopback only)") << ")\n"
            << "  DuckDB: CREATE SECRET (TYPE S3, KEY_ID ..., SECRET ..., ENDPOINT '" << s.host << ":" << gw.port
            << "', USE_SSL false, URL_STYLE 'path');\n"
            << std::flush;
  int sig = 0;
  // The main thread sleeps here while the server works on other threads; a failed wait or another
  // signal number simply waits again.
  while (sigwait(&set, &sig) != 0 || sig != SIGINT) {
  }
  // The server's callback holds a pointer to gw, so the listener is shut down before gw goes out
  // of scope.
  gw.stop();
  std::cout << "\nstopped\n" << std::flush;
  return 0;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) usage_error(kUsage, "the following arguments are required: cmd");
  if (args[0] == "-h" || args[0] == "--help") {
    std::cout << kUsage << "\nread-only S3 API over the QV-7 cold tier\n\npositional arguments:\n  {serve}\n\n"
              << "options:\n  -h, --help  show this help message and exit\n";
    return 0;
  }
  if (args[0] != "serve")
    usage_error(kUsage, "argument cmd: invalid choice: '" + args[0] + "' (choose from 'serve')");
  ServeArgs a;
  // Words are judged strictly from left to right: "serve --bogus -h" fails on the first word and
  // never reaches the help.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "-h" || w == "--help") {
      std::cout << kServeUsage
                << "\npositional arguments:\n  root\n\noptions:\n  -h, --help            show this help message and exit\n"
                   "  --bucket BUCKET\n  --host HOST           bind address; non-loopback requires credentials\n"
                   "  --port PORT\n  --access-key ACCESS_KEY\n  --secret-key SECRET_KEY\n  --region REGION\n"
                   "  --cache CACHE\n  --max-cache-mb MAX_CACHE_MB\n";
      return 0;
    }
    if (w.starts_with("--")) {
      const size_t eq = w.find('=');
      // Only the first "=" splits, so "--secret-key=ab=c" keeps "ab=c" as its value, and
      // "--cache=" stores an empty one.
      const std::string name = option_name(w.substr(0, eq));
      if (eq != std::string::npos) {
        a.opts[name] = w.substr(eq + 1);
      } else {
        if (i + 1 >= args.size()) usage_error(kServeUsage, "argument " + name + ": expected one argument");
        // Advancing i consumes the value, which would otherwise be read as the root on the next
        // turn.
        a.opts[name] = args[++i];
      }
    } else if (w.starts_with("-") && w.size() > 1) {
      // A lone "-" is too short for this branch and is taken as the root.
      usage_error(kServeUsage, "unrecognized arguments: " + w);
    } else if (!a.root) {
      a.root = w;
    } else {
      usage_error(kServeUsage, "unrecognized arguments: " + w);
    }
  }
  if (!a.root) usage_error(kServeUsage, "the following arguments are required: root");
  // The results are dropped; the calls are made for their error, so that bad numbers end the
  // program before serve begins. serve parses the same texts again.
  if (a.opts.count("--port")) integer_option("--port", a.opts["--port"]);
  if (a.opts.count("--max-cache-mb")) integer_option("--max-cache-mb", a.opts["--max-cache-mb"]);
  return serve(a);
}

}  // namespace

// The ExitRequest thrown by usage_error passes through run uncaught and is left to run_program.
int main(int argc, char** argv) {
  return qv7::run_program([&] { return run(argc, argv); });
}
