// The command line "qv7-cloud serve": settings from options and the
// environment, a three-line banner, then serving until Ctrl-C.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "qv7/cli/argparse.h"
#include "qv7/cloud/service.h"
#include "qv7/common/errors.h"

namespace qv7::cloud {

namespace {

// The result becomes an option's default, so a value on the command line takes precedence. An
// unset variable gives no value; an empty one gives "", which the service treats as absent.
cli::Value env_or_none(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::monostate{};
  return std::string(v);
}

}  // namespace

int cloud_main(const std::vector<std::string>& argv) {
  cli::Parser parser("qv7-cloud", "managed cloud: S3-compatible write + transparent read + SQL REST");
  parser.require_subcommand("cmd");
  cli::Parser& serve = parser.subcommand("serve");
  serve.positional("root")
      .value("--bucket", std::string("qv7"))
      .value("--host", std::string("127.0.0.1"), "bind address; non-loopback requires credentials")
      .value("--port", int64_t{9100}, "", true)
      .value("--access-key", env_or_none("QV7_CLOUD_ACCESS_KEY"))
      .value("--secret-key", env_or_none("QV7_CLOUD_SECRET_KEY"))
      .value("--sql-token", env_or_none("QV7_CLOUD_TOKEN"))
      .value("--region", std::string("us-east-1"));
  cli::ParsedArgs a;
  try {
    a = parser.parse(argv, std::cout, std::cerr);
  } catch (const ExitRequest& e) {
    // The parser asks for an exit by throwing; its output is flushed before the status is
    // returned.
    std::cout.flush();
    std::cerr.flush();
    return e.status;
  }
  ServiceOptions o;
  const std::string root = *a.str("root");
  o.bucket = a.str_or("bucket", "qv7");
  o.host = a.str_or("host", "127.0.0.1");
  int64_t port = *a.integer("port");
  // Checked as 64 bits before the narrowing to int. Port 0 is allowed and lets the system choose.
  if (port < 0 || port > 65535) throw ValueError("port must be 0-65535");
  o.port = int(port);
  o.access_key = a.str("access_key");
  o.secret_key = a.str("secret_key");
  o.sql_token = a.str("sql_token");
  o.region = a.str_or("region", "us-east-1");

  // Ctrl-C is taken by this thread alone: every thread the service starts
  // inherits the blocked mask, and sigwait below receives the signal.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  // This must stay ahead of the service. A thread created earlier would keep SIGINT unblocked, and
  // the default action there would end the process without svc.stop().
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  CloudService svc(root, o);
  const std::string url = svc.start();
  // An empty value counts as off, the same rule the service applies.
  const bool s3_auth = o.access_key && !o.access_key->empty();
  const bool sql_auth = o.sql_token && !o.sql_token->empty();
  std::cout << "QV-7 cloud: bucket '" << o.bucket << "' over " << root << " at " << url
            << " (S3 auth=" << (s3_auth ? "SigV4" : "OFF (loopback only)")
            << ", SQL auth=" << (sql_auth ? "bearer" : "OFF") << ")\n"
            << "  PUT  s3://" << o.bucket << "/<key>   (writes land compressed+verified)\n"
            << "  POST /sql  {\"sql\": \"SELECT ... FROM <key> WHERE ... LIMIT ...\"}" << std::endl;
  int sig = 0;
  // sigwait returns an error number on failure, so the wait is repeated until SIGINT itself has
  // arrived.
  while (sigwait(&interrupt, &sig) != 0 || sig != SIGINT) {
  }
  // Stopped here so that "stopped" is printed after the shutdown; the destructor's own stop()
  // follows.
  svc.stop();
  std::cout << "\nstopped" << std::endl;
  return 0;
}

}  // namespace qv7::cloud
