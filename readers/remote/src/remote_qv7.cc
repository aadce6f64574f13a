/*
 * Opens a container over HTTP and answers queries by fetching single blocks. The constructor
 * fetches the first chunk, picks the codec from the byte after the magic, then has the directory
 * walk unpack the small streams and note where the blocks payload begins. A query passes those
 * streams to the codec with a callback that turns block offsets into object offsets. Opening and
 * querying share one fetch method, so the byte and request counters and the known object size stay
 * in step.
 */
#include "qv7/remote/remote_qv7.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "qv7/common/errors.h"
#include "qv7/common/text.h"
#include "qv7/container/backends.h"
#include "qv7/container/constants.h"
#include "qv7/container/ops_fetch.h"
#include "qv7/qjson/queryable_json.h"
#include "qv7/ssh/varint.h"

namespace qv7::remote {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Caps the sum at 2^64 - 1 so that a huge declared length does not wrap to a small offset: 5 plus
// 2^64 - 1 gives the cap. The directory walk treats a capped name or stream end as truncation.
uint64_t add_sat(uint64_t a, ssh::uint128 b) {
  ssh::uint128 s = ssh::uint128(a) + b;
  return s > kU64Max ? kU64Max : uint64_t(s);
}

}  // namespace

RemoteQV7::RemoteQV7(std::string url_in, const std::optional<Headers>& headers_in, uint64_t header_chunk)
    : url(std::move(url_in)) {
  if (headers_in) headers = *headers_in;
  // The time-out and headers must be in place before the first fetch, which already uses them.
  http_.timeout_seconds = fetch_timeout_seconds();
  for (const auto& [k, v] : headers) http_.headers.emplace_back(k, v);

  std::string buf = _fetch(0, header_chunk);
  if (buf.size() < MAGIC.size() || std::string_view(buf).substr(0, MAGIC.size()) != MAGIC)
    throw QV7Error(mask_url_credentials(url) + ": not an QV-7 file");
  if (buf.size() <= MAGIC.size()) throw IndexError("index out of range");
  codec_byte_ = static_cast<uint8_t>(buf[4]);
  if (codec_byte_ == *codec_id_of("qcolumnar")) {
    columnar_ = std::make_unique<qtabular::QueryableColumnar>();
  } else if (codec_byte_ == *codec_id_of("qjson")) {
    json_ = std::make_unique<qjson::QueryableJSON>();
  } else {
    throw QV7Error(mask_url_credentials(url) + ": codec " + std::to_string(codec_byte_) +
                   " is not queryable (qcolumnar/qjson only)");
  }
  _parse_header(std::move(buf), header_chunk);
  // The lookup cannot fail, since the directory walk throws when "meta" is absent.
  const std::string& meta = streams_.at("meta");
  meta_ = columnar_ ? qtabular::QueryableColumnar::_parse_meta(meta) : qjson::QueryableJSON::_parse_meta(meta);
}

RemoteQV7::~RemoteQV7() = default;

std::string RemoteQV7::_fetch(uint64_t start, uint64_t length) {
  RangeReply r = fetch_range(url, http_, start, length);
  // A reply without a total keeps the size learnt earlier, which the directory walk uses as its
  // bound.
  if (r.total) _file_size = r.total;
  http_bytes += r.body.size();
  http_requests += 1;
  return std::move(r.body);
}

void RemoteQV7::_parse_header(std::string first, uint64_t chunk) {
  // The bytes of the object from `base` on, without gaps. The walk jumps
  // over the "blocks" payload, so a window may start after it.
  uint64_t base = 0;
  std::string buf = std::move(first);
  auto end = [&] { return base + buf.size(); };

  // Grows the window until it reaches object offset n. Past the stated end
  // of the object there is nothing to fetch.
  auto ensure = [&](uint64_t n) {
    while (end() < n) {
      // With a known size, a target past the end fails before any request is made.
      if (_file_size && (end() >= *_file_size || n > *_file_size)) throw QV7Error("truncated container");
      std::string got;
      try {
        // Asks for at least a whole chunk: with 65536 bytes held and 70000 needed, 4464 are
        // missing but 65536 are requested. A shorter reply just makes the loop run again.
        got = _fetch(end(), std::max(n - end(), chunk));
      } catch (const HttpOpenError& e) {
        // Status 416 means that the range starts at or past the end of the object.
        if (e.status() == 416) throw QV7Error("truncated container");
        throw;
      }
      // An empty reply would make no progress and keep the loop running for ever.
      if (got.empty()) throw QV7Error("truncated container");
      buf += got;
    }
  };
  // A look-ahead that may run past the end of the object: up to that end.
  auto ensure_margin = [&](uint64_t n) { ensure(_file_size ? std::min(n, *_file_size) : n); };

  uint64_t pos = 5;
  auto varint = [&]() -> ssh::uint128 {
    // Ten bytes hold the longest varint of a 64-bit value.
    ensure_margin(add_sat(pos, 10));
    if (pos < base) throw QV7Error("truncated container");
    std::string_view w(buf);
    const size_t at = size_t(pos - base);
    bool ends = false;
    for (size_t i = at; i < w.size() && i < at + 10; ++i)
      if (!(static_cast<unsigned char>(w[i]) & 0x80)) ends = true;
    // With no final byte in sight and fewer than ten bytes left, the object has ended inside the
    // number. Ten or more bytes without an end are left to the decoder to judge.
    if (!ends && w.size() - std::min(w.size(), at) < 10) throw QV7Error("truncated container");
    ssh::Varint v = ssh::decode_varint(w, at);
    // The decoder counts from the start of the window, so the base is added to get back to an
    // object offset.
    pos = base + v.next;
    return v.value;
  };

  const ssh::uint128 nstreams = varint();
  if (nstreams > MAX_STREAMS) throw QV7Error("bad stream count");
  std::optional<uint64_t> blocks_abs;
  for (uint64_t i = 0; i < uint64_t(nstreams); ++i) {
    ensure_margin(add_sat(pos, 20));
    const ssh::uint128 nl = varint();
    // Beyond the name, 11 covers the backend byte and a length of up to ten bytes, which saves
    // separate requests.
    ensure_margin(add_sat(pos, nl + 11));
    const uint64_t name_end = add_sat(pos, nl);
    if (name_end == kU64Max) throw QV7Error("truncated container");
    // The look-ahead may have stopped at the end of the object; this call insists on the name and
    // backend byte, which are read without further checks.
    ensure(name_end + 1);
    std::string name = buf.substr(size_t(pos - base), size_t(nl));
    if (!utf8_valid(name)) {
      utf8_decode(name);  // throws the decoder's own message
      throw UnicodeError("'utf-8' codec can't decode stream name");
    }
    pos = name_end;
    const int backend = static_cast<unsigned char>(buf[size_t(pos - base)]);
    pos += 1;
    const ssh::uint128 clen = varint();
    if (name == "blocks") {
      blocks_abs = pos;
      pos = add_sat(pos, clen);
      // Say the payload starts at 9000 and is 1000000 long, with 65536 bytes held: the window
      // restarts empty at 1009000, and the next fetch, if another entry follows, begins there.
      if (pos > end()) {  // skip the payload: nothing of it is fetched
        base = pos;
        buf.clear();
      }
      continue;
    }
    const uint64_t stop = add_sat(pos, clen);
    if (stop == kU64Max) throw QV7Error("truncated container");
    ensure(stop);
    streams_.set(name, _backend_decompress(std::string_view(buf).substr(size_t(pos - base), size_t(clen)), backend));
    pos = stop;
  }
  // Checked only after the walk because the entries may come in any order.
  if (!blocks_abs || !streams_.contains("meta") || !streams_.contains("index"))
    throw QV7Error("not a queryable container (missing meta/index/blocks)");
  blocks_abs_ = *blocks_abs;
}

Json RemoteQV7::schema() const {
  Json s = Json::object();
  s["rows"] = meta_.nlines;
  s["structured"] = meta_.n_struct;
  s["columns"] = meta_.ncols;
  s["row_groups"] = meta_.nrg;
  s["row_group"] = meta_.rg;
  return s;
}

RemoteResult RemoteQV7::query(const Predicates* predicates, const std::optional<std::vector<int64_t>>& select) {
  const uint64_t before_b = http_bytes, before_r = http_requests;
  StreamMap streams = streams_;
  // The entry is present but empty; the block bytes come from the callback below.
  streams.set("blocks", "");
  qtabular::ReadBlock read_block = [this](uint64_t off, uint64_t clen) -> std::string {
    // An HTTP byte range names its last byte, so it cannot ask for nothing; no request is made.
    if (clen == 0) return "";
    if (off > kU64Max - blocks_abs_) throw ValueError("byte range beyond 2^64");
    std::string b = _fetch(blocks_abs_ + off, clen);
    // A fetch may return less at the end of the object, but a partial block cannot be used, so it
    // becomes an error.
    if (b.size() != clen)
      throw IOError("block at offset " + std::to_string(off) + " cut short by the end of the object: got " +
                    std::to_string(b.size()) + " of " + std::to_string(clen) + " bytes");
    return b;
  };
  qtabular::QueryResult q = columnar_ ? columnar_->query(streams, predicates, select, read_block)
                                      : json_->query(streams, predicates, select, read_block);
  RemoteResult out;
  out.rows = std::move(q.rows);
  out.stats = q.stats.to_json();
  out.stats["http_bytes_fetched"] = http_bytes - before_b;
  out.stats["http_requests"] = http_requests - before_r;
  out.stats["file_bytes"] = _file_size ? Json(*_file_size) : Json(nullptr);
  return out;
}

std::string row_repr(const std::vector<std::string>& row) {
  std::string s = "(";
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) s += ", ";
    s += repr_str(latin1_to_utf8(row[i]));
  }
  // Python writes a one-cell tuple with a trailing comma, ('x',), and an empty one as ().
  if (row.size() == 1) s += ",";
  return s + ")";
}

}  // namespace qv7::remote
