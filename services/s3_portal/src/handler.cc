/*
 * Answers the HTTP requests of a read-only S3 endpoint. dispatch chooses by method, and GET, HEAD
 * and select POSTs then meet in _handle, which works through a fixed sequence: local status pages,
 * signature, bucket, listing, key checks, select, object bytes. A step either sends its reply
 * through _reply and returns or lets the next one run, so later steps rely on what earlier ones
 * have ruled out. Counters and object data live in the shared gateway gw, while ex carries the
 * single exchange being answered.
 */
#include "qv7/s3_portal/handler.h"

#include <ctime>

#include <openssl/evp.h>

#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"
#include "qv7/common/text.h"
#include "qv7/common/pyfmt.h"
#include "qv7/httpd/server.h"
#include "qv7/iceberg_portal/byte_range.h"
#include "qv7/iceberg_portal/gateway.h"
#include "qv7/s3/sigv4.h"
#include "qv7/s3_portal/gateway.h"
#include "qv7/s3_portal/select.h"
#include "qv7/s3_portal/ticker.h"
#include "qv7/s3_portal/xml_error.h"
#include "numbers.h"

namespace qv7::s3_portal {
namespace {

constexpr std::string_view kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// Gives lower-case hex, high half of each byte first, so a byte 0xAF becomes "af". A failed digest
// throws instead of returning an empty text that could be compared by mistake.
std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &len, md, nullptr)) throw Error("digest failed");
  static const char* d = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += d[out[i] >> 4];
    hex += d[out[i] & 15];
  }
  return hex;
}

// Changes ASCII letters only, whatever the locale. _handle uses it on header names so that its
// lookup of "x-amz-content-sha256" works for any spelling of the case.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

bool has_control(std::string_view s) {
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass as below 0x20; the cast
    // keeps UTF-8 names from being refused.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// Query key to value, split at "&" and the first "="; nothing decoded; a
// later key replaces an earlier one.
std::map<std::string, std::string, std::less<>> query_map(std::string_view raw) {
  std::map<std::string, std::string, std::less<>> q;
  size_t start = 0;
  // The "<=" lets start equal the size, as after "a=1&" or for an empty query: the part is then
  // empty, nothing is stored and the missing "&" ends the loop.
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view part = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      // Without "=", eq is npos and the whole part becomes the key with an empty value, so
      // "location" alone is still found by q.count.
      q[std::string(part.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return q;
}

}  // namespace

void Handler::_reply(int code, std::string_view body, std::string_view ctype, const HeaderList& headers,
                     bool include_body) {
  ex.send_response(code);
  ex.send_header("Content-Type", ctype);
  // The length is that of the full body even when no body is written, so a HEAD reply announces
  // the size a GET would deliver.
  ex.send_header("Content-Length", std::to_string(body.size()));
  for (const auto& [k, v] : headers) ex.send_header(k, v);
  ex.end_headers();
  // The method test holds the body back on HEAD whatever include_body says, which covers the error
  // and listing replies that do not pass it.
  if (include_body && !body.empty() && ex.request().method != "HEAD") ex.write(body);
}

void Handler::_denied(std::string_view reason) { _reply(403, _xml_error("AccessDenied", reason)); }

void Handler::_read_only() { _reply(405, _xml_error("MethodNotAllowed", "this gateway is a read-only cold tier")); }

void Handler::dispatch() {
  const std::string& m = ex.request().method;
  if (ex.request().header("Transfer-Encoding")) {
    // Bodies come with Content-Length only; a coded body is never parsed,
    // so the connection ends with this reply.
    ex.close_after_reply();
    _reply(501, _xml_error("NotImplemented", "Transfer-Encoding"));
    return;
  }
  if (m == "GET")
    do_GET();
  else if (m == "HEAD")
    do_HEAD();
  else if (m == "POST")
    do_POST();
  else
    _read_only();
  // A body left unread would be taken for the next request.
  if (!ex.body_fully_read()) ex.close_after_reply();
}

void Handler::do_GET() { _handle("GET", true); }

void Handler::do_HEAD() { _handle("HEAD", false); }

void Handler::do_POST() {
  const std::string& target = ex.request().target;
  const size_t qm = target.find('?');
  const std::string_view query = qm == std::string::npos ? std::string_view{} : std::string_view(target).substr(qm + 1);
  if (query.find("select") == std::string_view::npos) return _read_only();
  // A missing or blank Content-Length counts as zero, which leads to a select with an empty body.
  std::string cl = ex.request().header("Content-Length").value_or("");
  int64_t length = 0;
  if (!py_strip_utf8(cl).empty()) {
    std::optional<Saturated> n = parse_int_saturating(cl);
    if (!n) return _reply(400, _xml_error("InvalidArgument", "content-length"));
    length = n->value;
  }
  // The bound is tested before anything is read. A number too long for 64 bits has saturated and
  // lands here as well, and the sign test comes first so that the unsigned cast never sees a
  // negative value. The refused body stays unread, which makes dispatch close the connection.
  if (length < 0 || uint64_t(length) > MAX_SELECT_BODY) return _reply(413, _xml_error("EntityTooLarge", "select body"));
  std::string body;
  if (length > 0) body = ex.read_body(size_t(length));
  _handle("POST", true, body);
}

void Handler::_handle(std::string_view method, bool include_body, std::string_view body) {
  const httpd::Request& req = ex.request();
  const std::string& target = req.target;
  const size_t qm = target.find('?');
  const std::string raw_path = target.substr(0, qm);
  const std::string raw_query = qm == std::string::npos ? std::string() : target.substr(qm + 1);

  // These pages are matched on the undecoded path and answered ahead of the signature check, so
  // the peer address alone decides who sees them.
  if (raw_path.starts_with("/_qv7/")) {
    if (req.peer_host != "127.0.0.1" && req.peer_host != "::1") return _denied("ticker is loopback-only");
    if (raw_path == "/_qv7/stats") return _reply(200, json_dumps(gw.stats_answer()), "application/json");
    if (raw_path == "/_qv7/ticker") return _reply(200, TICKER_HTML, "text/html; charset=utf-8");
    return _reply(404, _xml_error("NoSuchKey", raw_path));
  }

  // Without a verifier requests go on unsigned; S3Gateway::start() accepts that only for a
  // loopback host. Path and query are handed over as received, because decoding them first would
  // change the text that was signed.
  if (gw.verifier) {
    HeaderMap hdrs;
    for (const auto& [k, v] : req.headers) hdrs[lower(k)] = v;
    auto [ok, reason] = gw.verifier->verify(method, raw_path, raw_query, hdrs);
    if (!ok) return _denied(reason);
    auto c = hdrs.find("x-amz-content-sha256");
    const std::string claimed = c == hdrs.end() ? std::string("UNSIGNED-PAYLOAD") : c->second;
    // Ties the body to the hash the client declared. The comparison is skipped when the header is
    // missing, empty or "UNSIGNED-PAYLOAD".
    if (claimed != "UNSIGNED-PAYLOAD" && !claimed.empty() &&
        !httpd::constant_time_equals(claimed, digest_hex(EVP_sha256(), body)))
      return _denied("payload hash mismatch");
  }

  // Decoding comes before the split, so an encoded slash separates like a plain one. "/qv7/a%20b"
  // gives bucket "qv7" and key "a b"; "/qv7" and "/qv7/" both give an empty key and so reach the
  // listing.
  std::string path = httpd::percent_decode(raw_path);
  size_t lead = path.find_first_not_of('/');
  path = lead == std::string::npos ? std::string() : path.substr(lead);
  const size_t slash = path.find('/');
  const std::string bucket = path.substr(0, slash);
  const std::string key = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  if (bucket != gw.bucket) return _reply(404, _xml_error("NoSuchBucket", bucket));

  const auto q = query_map(raw_query);
  if (key.empty()) {
    if (q.count("location")) {
      std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint xmlns=\"";
      doc.append(kNamespace).append("\">").append(::qv7::xml_escape(gw.region)).append("</LocationConstraint>");
      return _reply(200, doc);
    }
    auto get = [&](std::string_view name) -> std::optional<std::string> {
      auto it = q.find(name);
      if (it == q.end()) return std::nullopt;
      return it->second;
    };
    const std::string prefix = httpd::percent_decode(get("prefix").value_or(""));
    std::optional<Saturated> mk = parse_int_saturating(get("max-keys").value_or("1000"));
    if (!mk) return _reply(400, _xml_error("InvalidArgument", "max-keys"));
    // "5000" becomes 1000 and "-3" becomes 0. A number of thirty digits has saturated in
    // parse_int_saturating and also ends at 1000, while text that is no integer was refused above.
    const int64_t max_keys = std::clamp<int64_t>(mk->value, 0, 1000);
    S3Gateway::ListPosition pos;
    if (auto v = get("start-after")) pos.start_after = httpd::percent_decode(*v);
    if (auto v = get("continuation-token")) pos.continuation_token = httpd::percent_decode(*v);
    if (auto v = get("marker")) pos.marker = httpd::percent_decode(*v);
    std::string doc;
    try {
      doc = gw._list_objects_xml(prefix, max_keys, pos);
    } catch (const ValueError& e) {
      return _reply(400, _xml_error("InvalidArgument", e.what()));
    }
    return _reply(200, doc);
  }

  // Runs on the decoded key, so "%2e%2e" is caught too. The test is for the substring, which means
  // a name like "a..b" is also refused.
  if (key.find("..") != std::string::npos || key.find('\\') != std::string::npos ||
      key.find(':') != std::string::npos)
    return _denied("path traversal");
  // A NUL would cut the file name short and name another file.
  if (has_control(key)) return _reply(400, _xml_error("InvalidArgument", "key holds a control character"));
  if (key.find('/') != std::string::npos) return _reply(404, _xml_error("NoSuchKey", key));

  if (q.count("select")) {
    if (method != "POST") return _reply(405, _xml_error("MethodNotAllowed", "select requires POST"));
    Json rq;
    try {
      // An empty body means an empty request object: no filter, all columns, default limit. Valid
      // JSON that is not an object is treated the same way below.
      rq = body.empty() ? Json::object() : Json::parse(body);
    } catch (const Json::exception&) {
      return _reply(400, _xml_error("MalformedJSON", "select body"));
    }
    auto [code, resp] = gw.select(key, rq.is_object() ? rq : Json::object());
    if (code == 200) {
      // A statistic that is absent or not an unsigned number counts as 0, so an odd answer cannot
      // make the counter updates throw after the select has succeeded.
      auto num = [&](const char* name) -> uint64_t {
        auto s = resp.find("stats");
        if (s == resp.end() || !s->is_object()) return 0;
        auto v = s->find(name);
        return v != s->end() && v->is_number_unsigned() ? v->get<uint64_t>() : 0;
      };
      gw.stats.selects += 1;
      gw.stats.select_rows += num("matched");
      gw.stats.select_bytes_read += num("bytes_read");
      gw.stats.select_block_bytes_total += num("total_block_bytes");
    }
    return _reply(code, json_dumps(resp), "application/json");
  }

  iceberg::Bytes data = gw.core->_materialize(key);
  if (!data) return _reply(404, _xml_error("NoSuchKey", key));
  const std::string etag = gw.etag_of(key, data);
  const uint64_t total = data->size();
  HeaderList common = {{"ETag", "\"" + etag + "\""},
                       {"Last-Modified", httpd::http_date(std::time(nullptr))},
                       {"Accept-Ranges", "bytes"}};
  std::optional<iceberg::ByteRange> rng;
  try {
    auto value = req.header("Range");
    rng = iceberg::parse_byte_range(value ? std::optional<std::string_view>(*value) : std::nullopt, total);
  } catch (const RangeNotSatisfiable&) {
    return _reply(416, _xml_error("InvalidRange", "unsatisfiable"), "application/xml",
                  {{"Content-Range", "bytes */" + std::to_string(total)}});
  } catch (const ValueError&) {
    return _reply(400, _xml_error("InvalidRange", "malformed Range"));
  }
  // Both ends of the range are inclusive: first 0 and last 99 of 1000 bytes give 99 - 0 + 1 = 100
  // bytes and "bytes 0-99/1000". HEAD requests add to the counters as well, although no body is
  // written.
  const uint64_t served = rng ? rng->second - rng->first + 1 : total;
  gw.stats.objects_served += 1;
  gw.stats.bytes_served += served;
  if (!rng) return _reply(200, *data, "binary/octet-stream", common, include_body);
  common.emplace_back("Content-Range", "bytes " + std::to_string(rng->first) + "-" + std::to_string(rng->second) +
                                           "/" + std::to_string(total));
  _reply(206, std::string_view(*data).substr(rng->first, served), "binary/octet-stream", common, include_body);
}

}  // namespace qv7::s3_portal
