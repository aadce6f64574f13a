// The clean-room data plane: SQL over one queryable container, answered
// only to callers holding a grant that the control-plane service confirms.
//
// Each request to POST /query carries "Authorization: Bearer <token>" and
// a statement of the reader SQL subset as its body. The token is checked by
// one GET to the control plane, which answers with the grant's policy (the
// columns and the rows the grant may see); the statement is checked against
// and narrowed by that policy before the container is read. docs/VAULT.md
// describes the endpoint, the validation call and the policy format.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv7::vault {

// What a grant may see: the columns by name (nullopt: every column) and a
// row filter in the WHERE grammar of the SQL subset (empty: every row).
struct Policy {
  std::optional<std::vector<std::string>> columns;
  std::string rows;
};

// Reads the control plane's answer. nullopt when the grant is not active
// or has expired at `now` (seconds since the epoch); ValueError when the
// body is not a policy.
std::optional<Policy> parse_policy(const std::string& body, double now);

// The statement that answers `query` within `policy` over the container at
// `container`: the select list limited to granted columns ("*" becomes the
// granted columns), the policy's row filter joined to the statement's own
// conditions (on a column both bound, the tighter bound holds). Throws
// Denied when the statement names a column the grant does not cover;
// ValueError/KeyError/IndexError for a malformed statement. Returns the
// empty string when no row can match (an equality the grant contradicts).
// Opens the container's directory only: no row is read.
struct Denied {
  std::string message;
};
std::string narrow_statement(const std::string& container, const std::string& query, const Policy& policy);

// The command "qv7 vault": `args` are the words after "vault". Returns the
// exit status (help without a subcommand: 1; parse errors: 2).
int cli(const std::vector<std::string>& args);

// Serves the query endpoint on host:port until SIGINT or SIGTERM; 0 then.
// 1 for a container that is not queryable, a missing control-plane URL or
// an address that cannot be listened on.
int serve(const std::string& container, const std::string& vault_url, int port = 8799,
          const std::string& host = "127.0.0.1");

}  // namespace qv7::vault
