// The data plane's server, its validation call and the policy checks.
#include "qv7/vault/vault.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/container/constants.h"
#include "qv7/container/ops_http.h"
#include "qv7/reader/range_reader.h"
#include "qv7/sql/sql.h"

namespace qv7::vault {

namespace {

using nlohmann::json;

constexpr size_t kMaxStatement = 64 * 1024;   // request body
constexpr size_t kMaxPolicy = 64 * 1024;      // control plane's answer
constexpr size_t kMaxRowsAnswered = 10000;    // rows in one response
constexpr double kDefaultValidateTimeout = 5;  // seconds per blocking step
constexpr time_t kIdleTimeout = 10;            // seconds, client sockets

void out_line(const std::string& s) { print_stdout(s + "\n"); }
void err_line(const std::string& s) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", s.c_str());
  std::fflush(stderr);
}

// ---- statement narrowing ------------------------------------------------

// A column reference as the container resolves it; negative or unknown
// references are refused rather than counted from the end.
int64_t column_index(const reader::RangeReader& r, const std::string& token) {
  const int64_t i = r.resolve(reader::ColumnRef(token));
  if (i < 0) throw KeyError("unknown column/field " + token);
  r.coltype(reader::ColumnRef(i));  // IndexError past the last column
  return i;
}

std::string render_literal(const sql::Literal& l) {
  if (l.kind == "num") return l.text;
  // The tokenizer has no escapes, so a text never holds both quote marks.
  const char q = l.text.find('\'') == std::string::npos ? '\'' : '"';
  return std::string(1, q) + l.text + q;
}

// -1, 0 or 1 as the number a is below, equal to or above b. The reader
// takes every range bound as a number, whatever its quoting; nullopt when
// one is not a number, or when two different texts meet at one double (so
// which is tighter cannot be told).
std::optional<int> compare(const sql::Literal& a, const sql::Literal& b) {
  auto number = [](const std::string& t) -> std::optional<double> {
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (t.empty() || *end != '\0' || std::isnan(v)) return std::nullopt;
    return v;
  };
  const auto x = number(a.text), y = number(b.text);
  if (!x || !y) return std::nullopt;
  if (*x < *y) return -1;
  if (*x > *y) return 1;
  if (a.text != b.text) return std::nullopt;
  return 0;
}

struct Bounds {
  std::string token;  // how the statement names the column
  sql::Condition cond;
  bool empty = false;  // no row can match
};

// Joins `add` to `into`: each side's rows must match both.
void tighten(Bounds& into, const sql::Condition& add, const std::string& column) {
  auto conflict = [&]() -> Denied {
    return Denied{"the conditions on " + column + " cannot be combined with the grant's row policy"};
  };
  sql::Condition& c = into.cond;
  if (add.eq) {
    if (c.eq) {
      // The reader matches an equality by the cell's text.
      if (c.eq->text != add.eq->text) into.empty = true;
    } else {
      c.eq = add.eq;
    }
  }
  if (add.lo) {
    const bool excl = add.lo_excl.value_or(false);
    if (!c.lo) {
      c.lo = add.lo;
      c.lo_excl = excl;
    } else {
      auto k = compare(*add.lo, *c.lo);
      if (!k) throw conflict();
      if (*k > 0) {
        c.lo = add.lo;
        c.lo_excl = excl;
      } else if (*k == 0) {
        c.lo_excl = c.lo_excl.value_or(false) || excl;
      }
    }
  }
  if (add.hi) {
    const bool excl = add.hi_excl.value_or(false);
    if (!c.hi) {
      c.hi = add.hi;
      c.hi_excl = excl;
    } else {
      auto k = compare(*add.hi, *c.hi);
      if (!k) throw conflict();
      if (*k < 0) {
        c.hi = add.hi;
        c.hi_excl = excl;
      } else if (*k == 0) {
        c.hi_excl = c.hi_excl.value_or(false) || excl;
      }
    }
  }
}

// The reader answers an equality alone, ignoring bounds on the same column;
// so an equality is kept only once it is known to lie within them.
void settle_equality(Bounds& b) {
  sql::Condition& c = b.cond;
  if (!c.eq || (!c.lo && !c.hi)) return;
  const Denied conflict{"the conditions on " + b.token + " cannot be combined with the grant's row policy"};
  if (c.lo) {
    auto k = compare(*c.eq, *c.lo);
    if (!k) throw conflict;
    if (*k < 0 || (*k == 0 && c.lo_excl.value_or(false))) b.empty = true;
  }
  if (c.hi) {
    auto k = compare(*c.eq, *c.hi);
    if (!k) throw conflict;
    if (*k > 0 || (*k == 0 && c.hi_excl.value_or(false))) b.empty = true;
  }
  c.lo.reset();
  c.hi.reset();
}

// A statement whose rows can only be none: an equality no value meets.
constexpr const char* kNoRows = "";

}  // namespace

std::string narrow_statement(const std::string& container, const std::string& query, const Policy& policy) {
  const sql::Compiled user = sql::compile_sql(query);
  sql::Compiled rows;
  if (!policy.rows.empty()) rows = sql::compile_sql("SELECT * WHERE " + policy.rows);

  reader::RangeReader r(container);
  std::optional<std::vector<int64_t>> granted;
  if (policy.columns) {
    granted.emplace();
    for (const auto& name : *policy.columns) {
      try {
        granted->push_back(column_index(r, name));
      } catch (const Error&) {
        // A granted column the container does not have grants nothing.
      }
    }
  }
  auto is_granted = [&](int64_t i) {
    return !granted || std::find(granted->begin(), granted->end(), i) != granted->end();
  };

  std::vector<std::string> select;
  if (user.select) {
    for (const auto& tok : *user.select)
      if (!is_granted(column_index(r, tok))) throw Denied{"column " + tok + " is not covered by the grant"};
    select = *user.select;
  } else if (policy.columns) {
    // "*" means what the grant may see, in the grant's order.
    for (const auto& name : *policy.columns) {
      try {
        column_index(r, name);
        select.push_back(name);
      } catch (const Error&) {
      }
    }
    if (select.empty()) throw Denied{"the grant covers no column of this container"};
  }

  // Conditions keyed by column index: a filter on a column the grant does
  // not show would reveal its values, so it is refused like a selection.
  std::map<int64_t, Bounds> where;
  std::vector<int64_t> order;
  auto join = [&](const sql::ConditionMap& conds, bool from_policy) {
    for (const auto& [tok, cond] : conds) {
      const int64_t i = column_index(r, tok);
      if (!from_policy && !is_granted(i)) throw Denied{"column " + tok + " is not covered by the grant"};
      auto it = where.find(i);
      if (it == where.end()) {
        it = where.emplace(i, Bounds{tok, {}, false}).first;
        order.push_back(i);
      }
      tighten(it->second, cond, tok);
    }
  };
  join(user.where, false);
  join(rows.where, true);

  std::string out = "SELECT ";
  if (select.empty()) {
    out += "*";
  } else {
    for (size_t k = 0; k < select.size(); ++k) out += (k ? ", " : "") + select[k];
  }
  std::vector<std::string> conds;
  for (int64_t i : order) {
    Bounds& b = where.at(i);
    settle_equality(b);
    if (b.empty) return kNoRows;
    if (b.cond.eq) conds.push_back(b.token + " = " + render_literal(*b.cond.eq));
    if (b.cond.lo) conds.push_back(b.token + (b.cond.lo_excl.value_or(false) ? " > " : " >= ") + render_literal(*b.cond.lo));
    if (b.cond.hi) conds.push_back(b.token + (b.cond.hi_excl.value_or(false) ? " < " : " <= ") + render_literal(*b.cond.hi));
  }
  for (size_t k = 0; k < conds.size(); ++k) out += (k ? " AND " : " WHERE ") + conds[k];
  return out;
}

std::optional<Policy> parse_policy(const std::string& body, double now) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw ValueError("the control plane's answer is not a JSON object");
  auto active = j.find("active");
  if (active == j.end() || !active->is_boolean()) throw ValueError("the policy has no \"active\" flag");
  if (!active->get<bool>()) return std::nullopt;
  if (auto e = j.find("expires_at"); e != j.end() && !e->is_null()) {
    if (!e->is_number()) throw ValueError("\"expires_at\" is not a number");
    if (e->get<double>() <= now) return std::nullopt;
  }
  Policy p;
  auto cols = j.find("columns");
  if (cols == j.end()) throw ValueError("the policy has no \"columns\"");
  if (cols->is_string() && cols->get<std::string>() == "*") {
    p.columns = std::nullopt;
  } else if (cols->is_array()) {
    p.columns.emplace();
    for (const auto& c : *cols) {
      if (!c.is_string()) throw ValueError("a granted column is not a name");
      p.columns->push_back(c.get<std::string>());
    }
  } else {
    throw ValueError("\"columns\" is neither \"*\" nor a list of names");
  }
  if (auto rows = j.find("rows"); rows != j.end() && !rows->is_null()) {
    if (!rows->is_string()) throw ValueError("\"rows\" is not a filter");
    p.rows = rows->get<std::string>();
    if (!p.rows.empty()) sql::compile_sql("SELECT * WHERE " + p.rows);  // checked now, not per query
  }
  return p;
}

namespace {

// ---- the validation call ------------------------------------------------

struct Verdict {
  int status = 0;  // HTTP status for the caller when no policy
  std::string message;
  std::optional<Policy> policy;
};

double validate_timeout() {
  if (const char* v = std::getenv("QV7_VAULT_TIMEOUT")) {
    char* end = nullptr;
    const double t = std::strtod(v, &end);
    if (end != v && *end == '\0' && t > 0 && t <= 600) return t;
  }
  return kDefaultValidateTimeout;
}

std::string validation_url(const std::string& base) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/v1/grants/current";
}

// One GET to the control plane with the caller's token. Nothing of the
// token reaches a message.
Verdict validate(const std::string& vault_url, const std::string& token) {
  HttpOptions o;
  o.timeout_seconds = validate_timeout();
  o.user_agent = "qv7-vault";
  o.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  std::string body;
  try {
    auto resp = HttpResponse::open(validation_url(vault_url), o);
    char buf[8192];
    while (size_t got = resp->read(buf, sizeof buf)) {
      body.append(buf, got);
      if (body.size() > kMaxPolicy) return {503, "the control plane's answer is too large", std::nullopt};
    }
  } catch (const HttpOpenError& e) {
    if (std::string(e.kind()) == "HTTPError" && e.status() >= 400 && e.status() < 500)
      return {401, "the grant is not valid", std::nullopt};
    return {503, "the control plane is unavailable", std::nullopt};
  } catch (const Error&) {
    return {503, "the control plane is unavailable", std::nullopt};
  }
  try {
    auto p = parse_policy(body, double(std::time(nullptr)));
    if (!p) return {401, "the grant is not valid", std::nullopt};
    return {200, "", std::move(p)};
  } catch (const Error&) {
    return {503, "the control plane sent a malformed policy", std::nullopt};
  }
}

// The token of "Authorization: Bearer <token>", or empty.
std::string bearer_token(const httplib::Request& req) {
  const std::string h = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (h.size() <= kScheme.size() || h.compare(0, kScheme.size(), kScheme) != 0) return "";
  std::string t = h.substr(kScheme.size());
  for (unsigned char ch : t)
    if (ch <= 0x20 || ch >= 0x7f) return "";
  return t;
}

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", "application/json");
}
void reply_error(httplib::Response& res, int status, const std::string& message) {
  reply(res, status, json{{"error", message}});
}

void answer_query(const std::string& container, const std::string& vault_url, const httplib::Request& req,
                  httplib::Response& res) {
  const std::string token = bearer_token(req);
  if (token.empty()) return reply_error(res, 401, "a grant token is required (Authorization: Bearer)");
  Verdict v = validate(vault_url, token);
  if (!v.policy) return reply_error(res, v.status, v.message);
  std::string statement;
  try {
    statement = narrow_statement(container, req.body, *v.policy);
  } catch (const Denied& d) {
    return reply_error(res, 403, d.message);
  } catch (const Error& e) {
    return reply_error(res, 400, std::string(e.kind()) + ": " + e.what());
  }
  json out;
  out["rows"] = json::array();
  if (statement.empty()) {
    out["matched"] = 0;
    out["truncated"] = false;
    return reply(res, 200, out);
  }
  try {
    sql::SqlResult r = sql::run_sql(container, statement);
    const size_t n = std::min(r.rows.size(), kMaxRowsAnswered);
    for (size_t i = 0; i < n; ++i) out["rows"].push_back(r.rows[i]);
    out["matched"] = r.rows.size();
    out["truncated"] = r.rows.size() > n;
  } catch (const Error& e) {
    return reply_error(res, 400, std::string(e.kind()) + ": " + e.what());
  }
  reply(res, 200, out);
}

const char* kNotQueryable =
    "error: container is not a queryable .qv7 (compress with keep_queryable=True / --optimize query)";

}  // namespace

int serve(const std::string& container, const std::string& vault_url, int port, const std::string& host) {
  if (!is_queryable_qv7(container)) {
    out_line(kNotQueryable);
    return 1;
  }
  std::string url = vault_url;
  if (url.empty())
    if (const char* e = std::getenv("QV7_VAULT_URL")) url = e;
  if (url.empty()) {
    err_line("error: no control-plane URL: pass --vault-url URL or set QV7_VAULT_URL");
    return 1;
  }
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    err_line("error: the control-plane URL must be http:// or https://: " + mask_url_credentials(url));
    return 1;
  }
  if (port < 0 || port > 65535) {
    err_line("error: port out of range: " + std::to_string(port));
    return 1;
  }

  httplib::Server svr;
  svr.set_payload_max_length(kMaxStatement);
  svr.set_read_timeout(kIdleTimeout, 0);
  svr.set_write_timeout(kIdleTimeout, 0);
  svr.set_keep_alive_timeout(kIdleTimeout / 2);
  svr.Post("/query", [&](const httplib::Request& req, httplib::Response& res) {
    answer_query(container, url, req, res);
  });
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) reply_error(res, res.status, res.status == 413 ? "statement too large" : "not found");
  });
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    reply_error(res, 500, "internal error");
  });

  if (!svr.bind_to_port(host, port)) {
    err_line("error: cannot listen on " + host + ":" + std::to_string(port));
    return 1;
  }
  out_line("qv7 vault: serving " + container + " at http://" + host + ":" + std::to_string(port) +
           "/query (control plane " + mask_url_credentials(url) + "); Ctrl-C to stop");

  // The server's threads start with the interrupt blocked; this thread
  // waits for it and stops the server.
  sigset_t stop_signals, previous;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  std::atomic<bool> ended{false};
  std::thread listener([&] {
    svr.listen_after_bind();
    ended = true;
  });
  const timespec tick{0, 200 * 1000 * 1000};
  while (!ended) {
    if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) break;
  }
  svr.stop();
  listener.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  out_line("qv7 vault: stopped");
  return 0;
}

namespace {

const char* kUsage = "usage: qv7 vault [-h] {serve} ...\n";
const char* kServeUsage = "usage: qv7 vault serve [-h] [--vault-url VAULT_URL] [--port PORT] [--host HOST] container\n";

int parse_error(const char* usage, const std::string& prog, const std::string& msg) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s%s: error: %s\n", usage, prog.c_str(), msg.c_str());
  return 2;
}

}  // namespace

int cli(const std::vector<std::string>& args) {
  const std::string help =
      std::string(kUsage) +
      "\nClean-room data plane: grant-checked SQL over one queryable container.\n\n"
      "positional arguments:\n  {serve}\n    serve     serve the query endpoint for one container\n\n"
      "options:\n  -h, --help  show this help message and exit\n";
  if (args.empty()) {
    print_stdout(help);
    return 1;
  }
  size_t i = 0;
  if (args[0] == "-h" || args[0] == "--help") {
    print_stdout(help);
    return 0;
  }
  if (args[0] != "serve") {
    if (!args[0].empty() && args[0][0] == '-')
      return parse_error(kUsage, "qv7 vault", "unrecognized arguments: " + args[0]);
    return parse_error(kUsage, "qv7 vault", "argument command: invalid choice: '" + args[0] + "' (choose from 'serve')");
  }
  ++i;
  std::optional<std::string> container;
  std::string vault_url, host = "127.0.0.1";
  int port = 8799;
  const std::string prog = "qv7 vault serve";
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const std::string& name, std::string& into) -> bool {
      if (a == name) {
        if (i + 1 >= args.size()) return false;
        into = args[++i];
        return true;
      }
      into = a.substr(name.size() + 1);
      return true;
    };
    auto is_opt = [&](const std::string& name) { return a == name || a.rfind(name + "=", 0) == 0; };
    if (a == "-h" || a == "--help") {
      print_stdout(std::string(kServeUsage) +
                   "\npositional arguments:\n  container             queryable .qv7 container to serve\n\n"
                   "options:\n  -h, --help            show this help message and exit\n"
                   "  --vault-url VAULT_URL control-plane base URL (else QV7_VAULT_URL)\n"
                   "  --port PORT           port to listen on (default 8799)\n"
                   "  --host HOST           address to listen on (default 127.0.0.1)\n");
      return 0;
    }
    std::string v;
    if (is_opt("--vault-url")) {
      if (!value("--vault-url", vault_url)) return parse_error(kServeUsage, prog, "argument --vault-url: expected one argument");
    } else if (is_opt("--host")) {
      if (!value("--host", host)) return parse_error(kServeUsage, prog, "argument --host: expected one argument");
    } else if (is_opt("--port")) {
      if (!value("--port", v)) return parse_error(kServeUsage, prog, "argument --port: expected one argument");
      char* end = nullptr;
      errno = 0;
      const long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || errno == ERANGE || p < 0 || p > 65535)
        return parse_error(kServeUsage, prog, "argument --port: invalid port value: '" + v + "'");
      port = int(p);
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return parse_error(kServeUsage, prog, "unrecognized arguments: " + a);
    } else if (!container) {
      container = a;
    } else {
      return parse_error(kServeUsage, prog, "unrecognized arguments: " + a);
    }
  }
  if (!container) return parse_error(kServeUsage, prog, "the following arguments are required: container");
  return serve(*container, vault_url, port, host);
}

}  // namespace qv7::vault

// Entry of the qv7 program's "vault" subcommand (opened at run time).
extern "C" __attribute__((visibility("default"))) int qv7_engine_cli(int argc, const char* const* argv) {
  std::vector<std::string> words(argv, argv + argc);
  return qv7::vault::cli(words);
}
