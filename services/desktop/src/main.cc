// The qv7_desktop program: options, banner, browser launch and serving.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "qv7/cli/argparse.h"
#include "qv7/common/cleanup.h"
#include "qv7/common/program.h"
#include "qv7/desktop/desktop.h"
#include "qv7/httpd/server.h"

extern char** environ;

namespace qv7::desktop {

namespace {

// Runs one browser command with `url`, its output sent nowhere, and waits
// for it (xdg-open and most launchers return at once). False when it could
// not be started or failed.
bool run_browser(const std::string& command, const std::string& url) {
  // $BROWSER entries are commands; "%s" stands for the address, else it is
  // the last word.
  std::vector<std::string> words;
  std::istringstream in(command);
  bool placed = false;
  for (std::string w; in >> w;) {
    if (size_t p = w.find("%s"); p != std::string::npos) {
      w.replace(p, 2, url);
      placed = true;
    }
    words.push_back(w);
  }
  if (words.empty()) return false;
  if (!placed) words.push_back(url);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The user's browser: each command of $BROWSER (":"-separated) in turn,
// else xdg-open. The result is not reported.
void open_browser(const std::string& url) {
  if (const char* b = std::getenv("BROWSER"); b && *b) {
    std::string list = b;
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t colon = list.find(':', pos);
      if (colon == std::string::npos) colon = list.size();
      if (run_browser(list.substr(pos, colon - pos), url)) return;
      pos = colon + 1;
    }
    return;
  }
  run_browser("xdg-open", url);
}

int serve(int argc, const char* const* argv) {
  cli::Parser parser("qv7_desktop");
  parser.value("--port", int64_t{DEFAULT_PORT}, "", true)
      .value("--key", std::monostate{}, "require this key on every API call (SME mode)")
      .value("--outdir", std::monostate{}, "where .qv7 files are written (default ~/QV7)")
      .flag("--no-browser");
  std::vector<std::string> words(argv + 1, argv + argc);
  const cli::ParsedArgs a = parser.parse(words, std::cout, std::cerr);

  Config cfg;
  cfg.key = a.str("key");
  cfg.outdir = a.str("outdir");
  cfg.dev = cfg.key.value_or("").empty();
  const int64_t port = *a.integer("port");
  if (port < 0 || port > 65535) throw OverflowError("bind(): port must be 0-65535.");

  httpd::ServerOptions opts;
  opts.methods = {"GET", "POST"};
  // cfg is complete before the first request; the handler only reads it.
  const Config* shared = &cfg;
  httpd::HttpServer server("127.0.0.1", int(port), [shared](httpd::Exchange& ex) { handle(ex, *shared); }, opts);
  cfg.port = server.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(cfg.port);
  std::cout << "QV-7 Desktop at " << url << "  (auth=" << (cfg.dev ? "dev/none" : "key") << ")" << std::endl;
  if (!a.flag("no_browser")) {
    std::thread([url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      open_browser(url);
    }).detach();
  }
  server.serve_forever();
  return 0;
}

}  // namespace

int desktop_main(int argc, const char* const* argv) {
  install_temp_cleanup();
  return run_program([&] { return serve(argc, argv); });
}

}  // namespace qv7::desktop

int main(int argc, char** argv) { return qv7::desktop::desktop_main(argc, argv); }
