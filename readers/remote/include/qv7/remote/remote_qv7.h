// Queries over HTTP range requests: a queryable container (codec byte 7,
// qcolumnar, or 8, qjson) served by any web server or object store that
// honours single byte ranges, read in place.
//
// Opening fetches the first `header_chunk` bytes, walks the stream
// directory, decompresses every small stream and records where the
// "blocks" payload starts; the payload itself is never downloaded, also
// not when a stream ("bloom") is listed after it: the walk jumps over it.
// A query hands the small streams to the codec with a block reader that
// fetches each needed block by one range request of exactly its length.
//
// Every request goes through the system's HTTP client (ops_http.h): http
// and https only, the fetch time-out (QV7_FETCH_TIMEOUT) on every blocking
// step, the caller's credential headers never sent to another origin, and
// every reply checked to be the exact range asked for.
//
// A reader serves one operation at a time; it holds no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv7/common/codec.h"
#include "qv7/common/ordered_map.h"
#include "qv7/common/pyfmt.h"
#include "qv7/container/ops_http.h"
#include "qv7/qtabular/queryable_columnar.h"

namespace qv7::qjson {
class QueryableJSON;
}

namespace qv7::remote {

using qtabular::Predicates;

// Bytes of the first range request, and the least of every later request
// that grows the header buffer.
inline constexpr uint64_t HEADER_CHUNK = 65536;
// Most entries a stream directory may list.
inline constexpr uint64_t MAX_STREAMS = 64;

// Header name to value, in the order they are sent.
using Headers = OrderedMap<std::string, std::string>;

struct RemoteResult {
  std::vector<std::vector<std::string>> rows;  // cells (Latin-1) in projection order
  // The codec's seven scan stats, then "http_bytes_fetched",
  // "http_requests" and "file_bytes" (null when no reply stated a size).
  Json stats;
};

class RemoteQV7 {
 public:
  // Opens the container at `url`. Errors: the HTTP client's (HttpOpenError,
  // IOError for a reply that is not the range asked for); QV7Error
  // "<url>: not an QV-7 file", "<url>: codec N is not queryable
  // (qcolumnar/qjson only)", "bad stream count", "truncated container",
  // "not a queryable container (missing meta/index/blocks)" and those of
  // the backends; IndexError when the object is only the magic; the
  // codec's meta errors; ValueError for a bad QV7_FETCH_TIMEOUT or header.
  explicit RemoteQV7(std::string url, const std::optional<Headers>& headers = std::nullopt,
                     uint64_t header_chunk = HEADER_CHUNK);
  ~RemoteQV7();
  RemoteQV7(const RemoteQV7&) = delete;
  RemoteQV7& operator=(const RemoteQV7&) = delete;

  // One range request for bytes start .. start + length - 1; the body is
  // exactly the bytes asked for, or fewer only where the object ends.
  // Counts the body in http_bytes and the request in http_requests and
  // records the object size the reply states; a failed request changes
  // none of them.
  std::string _fetch(uint64_t start, uint64_t length);

  // "rows", "structured", "columns", "row_groups", "row_group".
  Json schema() const;

  // The codec's query over the small streams, blocks fetched one request
  // each; `select` is the codec's projection (absent: every column).
  RemoteResult query(const Predicates* predicates = nullptr,
                     const std::optional<std::vector<int64_t>>& select = std::nullopt);

  const std::string url;
  Headers headers;
  uint64_t http_bytes = 0;
  uint64_t http_requests = 0;
  std::optional<uint64_t> _file_size;  // as the latest reply with a numeric total stated

  uint8_t codec_byte() const { return codec_byte_; }
  const StreamMap& _streams() const { return streams_; }
  uint64_t _blocks_abs() const { return blocks_abs_; }
  const qtabular::Meta& _meta() const { return meta_; }

 private:
  void _parse_header(std::string buf, uint64_t chunk);

  HttpOptions http_;  // time-out and the caller's headers, fixed at opening
  uint8_t codec_byte_ = 0;
  std::unique_ptr<qtabular::QueryableColumnar> columnar_;  // codec byte 7
  std::unique_ptr<qjson::QueryableJSON> json_;             // codec byte 8
  StreamMap streams_;        // every entry but "blocks", decompressed
  uint64_t blocks_abs_ = 0;  // object offset of the first byte of "blocks"
  qtabular::Meta meta_;
};

// The command line: `qv7remote <url> [predicates-json]`. Returns the exit
// status: 2 with the description on standard output without a URL, 1 with
// the error on standard error, 0 after the report.
int remote_main(int argc, char** argv);

// Predicates from the command line's JSON text: an object from column
// index (an integer text) to an array; a value that counts as false means
// none. ValueError for anything else.
std::optional<Predicates> parse_cli_predicates(const std::string& text);

// Python's textual form of a row: a tuple of quoted cells.
std::string row_repr(const std::vector<std::string>& row);

}  // namespace qv7::remote
