// URL ingest: the body of one http(s) URL straight into a verified
// container.
//
// A line-streamable codec takes the streaming road: the open response is
// compressed by compress_stream chunk by chunk, so the raw body is never on
// disk and never whole in memory. Any other codec (or a forced buffer) takes
// the spill road: the body is copied to "<output>.rawtmp" (created
// exclusively, owner-only, never through a symbolic link), compressed by
// compress (after auto-selection when the codec is still open) and the spill
// file removed on every way out. A body that ends early or stalls fails the
// ingest instead of becoming a container of a prefix. Credentials in the
// URL never appear in what is printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv7 {

// Seconds every blocking step of the download may take: 60, or the value
// of QV7_FETCH_TIMEOUT (a positive number) when that is set. A bad value is
// a ValueError.
double fetch_timeout_seconds();

// Returns 0 when the container was written and 1, after the line
// "error: could not open <url> (<kind>: <message>)" on standard error, when
// the URL cannot be opened. `domain` is a codec word or "auto"; `delim` is
// the delimiter as the codec takes it (one byte per character). Failures of
// the download after the open and of the compression propagate (a refused
// verification as ExitRequest{2}).
int _cli_fetch(const std::string& url, const std::string& output, const std::string& domain, int preset,
               int64_t chunk_lines, const std::string& delim, int backend, bool force_buffer);

// The codec inferred from the URL's path (lower-cased, one ".gz" cut off)
// or else from the Content-Type value; nullopt when neither tells.
std::optional<std::string> _infer_fetch_domain(const std::string& url, const std::string& content_type);

// The last segment of the URL's path, or the whole URL (credentials masked)
// when that segment is empty.
std::string fetch_input_label(const std::string& url);

}  // namespace qv7
