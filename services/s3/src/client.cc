/*
 * Talks to S3, or a server with the same API, over libcurl. An object operation fills in a Request
 * and hands it to perform, which builds the path, signs it, sends it, and then returns a 2xx
 * Response or throws. The helpers above the client serve both sides of that call: digests and
 * encodings go in before sending, listings and error codes are read out of XML afterwards. The
 * constructor settles region, credentials and endpoint, and later calls read them without changing
 * them. Each request gets its own curl handle, so no connection state passes from one call to the
 * next.
 */
#include "qv7/s3/client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <expat.h>
#include <openssl/evp.h>

#include "qv7/common/files.h"
#include "qv7/s3/sigv4.h"

namespace qv7::s3 {
namespace {

// Also bounds the text gathered for one XML element in parse_xml, where the check comes before the
// append, so the text may pass the cap by one chunk.
constexpr size_t kErrorBodyCap = 1 << 20;   // an error reply kept for its code
// 2 GiB. The shift is done in size_t because the result does not fit a 32-bit signed int.
constexpr size_t kBodyCap = size_t{1} << 31;  // a body read into memory

// An unset variable and an empty one both give an empty string, so callers test with empty() and
// move on to the next source.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// ETags travel in double quotes but are handed to callers bare; put_object puts the quotes back
// for if-match. A lone quote character is left alone, since two characters are needed to strip a
// pair.
std::string strip_quotes(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// libcurl wants its global setup done before handles are used, and call_once makes Clients
// constructed in parallel wait for a single run of it.
void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// UTC in the basic ISO 8601 form that SigV4 asks for. The signer cuts the first 8 characters out
// as the day, so the layout has to stay as it is.
std::string amz_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string base64(const std::string& raw) {
  // Four characters for each started group of 3 bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. A 16-byte MD5 gives 4 * 6 + 1 = 25, and the resize below drops the NUL to leave 24.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Turns pairs of digits into bytes, so the 32 digits of an MD5 become 16 bytes. An odd last digit
// is dropped, and std::stoi throws when a pair does not start with a hex digit.
std::string from_hex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Leaf texts of an XML reply, in document order, each with the path of
// element names that leads to it ("ListBucketResult/Contents/Key").
struct XmlLeaves {
  // An entry is added when an element closes, so a container is listed too, after its children.
  std::vector<std::pair<std::string, std::string>> leaves;
  std::vector<std::string> starts;  // paths of every element start, in order
  bool ok = false;
};

// Runs expat over the whole body in one call, with a stack of open element names from which the
// handlers build paths. A syntax error does not throw: ok stays false and whatever was collected
// before the error is returned.
XmlLeaves parse_xml(const std::string& body) {
  struct State {
    std::vector<std::string> stack;
    std::string text;
    XmlLeaves out;
  } st;
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (!p) throw std::bad_alloc();
  XML_SetUserData(p, &st);
  XML_SetElementHandler(
      p,
      [](void* ud, const XML_Char* name, const XML_Char**) {
        auto* s = static_cast<State*>(ud);
        s->stack.emplace_back(name);
        // Drops the text that stood before a child, such as indentation, so it does not end up in
        // the child's value.
        s->text.clear();
        std::string path;
        for (const auto& n : s->stack) path += (path.empty() ? "" : "/") + n;
        s->out.starts.push_back(path);
      },
      [](void* ud, const XML_Char*) {
        auto* s = static_cast<State*>(ud);
        std::string path;
        for (const auto& n : s->stack) path += (path.empty() ? "" : "/") + n;
        s->out.leaves.emplace_back(path, s->text);
        s->text.clear();
        s->stack.pop_back();
      });
  XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char* t, int len) {
    auto* s = static_cast<State*>(ud);
    if (s->text.size() < kErrorBodyCap) s->text.append(t, static_cast<size_t>(len));
  });
  st.out.ok = XML_Parse(p, body.data(), static_cast<int>(body.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  // st.out is a member, not a whole local, so without std::move it would be copied.
  return std::move(st.out);
}

struct Endpoint {
  std::string scheme;  // "http" / "https"
  std::string host;    // with ":port" when given
  std::string base;    // path prefix without a trailing "/"
};

Endpoint parse_endpoint(const std::string& url) {
  Endpoint e;
  size_t p = url.find("://");
  if (p == std::string::npos) throw ValueError("invalid S3 endpoint (no scheme): " + url);
  e.scheme = lower(url.substr(0, p));
  if (e.scheme != "http" && e.scheme != "https") throw ValueError("invalid S3 endpoint (http or https only): " + url);
  std::string rest = url.substr(p + 3);
  size_t slash = rest.find('/');
  e.host = rest.substr(0, slash);
  if (e.host.empty() || e.host.find('@') != std::string::npos)
    throw ValueError("invalid S3 endpoint host: " + url);
  if (slash != std::string::npos) e.base = rest.substr(slash);
  while (!e.base.empty() && e.base.back() == '/') e.base.pop_back();
  return e;
}

// A bucket name that can be a host name label.
bool dns_bucket(const std::string& b) {
  // Dots and upper-case letters fail the test below, and such a bucket is then addressed in the
  // path. A dotted name would add labels that a wildcard TLS certificate does not match.
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-'))
      return false;
  return b.front() != '-' && b.back() != '-';
}

}  // namespace

// ---------------------------------------------------------------- credentials

Credentials parse_credentials_file(const std::string& text, const std::string& profile) {
  Credentials c;
  std::string section;
  size_t pos = 0;
  // The last line may lack a newline: pos is then set to size + 1, which ends the loop. Using <=
  // lets pos == size through for one empty line, which is skipped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = trim(line.substr(1, line.size() - 2));
      // Accepts the "[profile dev]" spelling as well as "[dev]"; the prefix with its space is 8
      // characters long.
      if (section.rfind("profile ", 0) == 0) section = trim(section.substr(8));
      continue;
    }
    if (section != profile) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = lower(trim(line.substr(0, eq)));
    // The split is at the first "=", so a value may contain further ones.
    std::string v = trim(line.substr(eq + 1));
    if (k == "aws_access_key_id") c.access_key = v;
    else if (k == "aws_secret_access_key") c.secret_key = v;
    else if (k == "aws_session_token") c.session_token = v;
  }
  // Returns a wholly blank set when the pair is not complete, so no stray field, such as a lone
  // session token, reaches the caller.
  if (c.empty()) return {};
  return c;
}

Credentials default_credentials() {
  // The environment is taken as a whole or not at all. Its session token belongs to its own key
  // pair and is not mixed with keys from the file.
  Credentials c{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN")};
  if (!c.empty()) return c;
  std::string file = env("AWS_SHARED_CREDENTIALS_FILE");
  if (file.empty()) {
    std::string home = env("HOME");
    if (home.empty()) return {};
    file = home + "/.aws/credentials";
  }
  std::string profile = env("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  std::string text;
  try {
    if (!path_exists(file)) return {};
    text = read_file(file);
  } catch (const std::exception&) {
    // A file that cannot be read counts as no credentials; the Client constructor then raises its
    // own error.
    return {};
  }
  return parse_credentials_file(text, profile);
}

// ---------------------------------------------------------------- digests

FileDigests file_digests(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw IOError(errno_message(errno, path));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(f, std::fclose);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free),
      sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  // One pass in 1 MiB pieces feeds both digests, so memory use does not grow with the file.
  std::vector<char> buf(1 << 20);
  FileDigests d;
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    // fread gives 0 both at the end of the file and on a read error; ferror tells them apart, so a
    // partial digest is not returned as a full one.
    if (n == 0) {
      if (std::ferror(f)) throw IOError(errno_message(errno, path));
      break;
    }
    d.size += n;
    EVP_DigestUpdate(md5.get(), buf.data(), n);
    EVP_DigestUpdate(sha.get(), buf.data(), n);
  }
  // Finishes a digest and writes it as lower-case hex, high half of each byte first: byte 0x3f
  // becomes "3f".
  auto fin = [](EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  };
  d.md5 = fin(md5.get());
  d.sha256 = fin(sha.get());
  return d;
}

// ---------------------------------------------------------------- client

struct Client::Request {
  std::string op;  // operation name for messages: "GetObject"
  std::string method;
  std::string bucket;
  std::string key;  // empty: the bucket itself
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  // Borrowed, not owned: the string has to live until perform returns. When set, it takes
  // precedence over upload_path.
  const std::string* body = nullptr;  // PUT body in memory
  std::string upload_path;            // or from this file
  uint64_t upload_size = 0;
  // Hex SHA-256 of the body. If left empty, perform hashes body, or the empty string when there is
  // none, so a caller that sends upload_path has to fill this in.
  std::string payload_hash;
  std::string download_path;  // a success body into this file
};

struct Client::Response {
  long status = 0;
  // A repeated name keeps its last value.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Counts what went into download_path; a successful download leaves body empty.
  uint64_t file_bytes = 0;
};

Client::Client(ClientConfig config) : timeout_(config.timeout_seconds) {
  curl_global();
  // The configured region wins, then the two variables in turn, then the fixed default. This comes
  // before the endpoint because the default host name contains the region.
  region_ = config.region;
  if (region_.empty()) region_ = env("AWS_REGION");
  if (region_.empty()) region_ = env("AWS_DEFAULT_REGION");
  if (region_.empty()) region_ = "us-east-1";
  creds_ = config.credentials.empty() ? default_credentials() : config.credentials;
  if (creds_.empty()) throw ValueError("Unable to locate S3 credentials");
  if (config.endpoint.empty()) {
    endpoint_ = "https://s3." + region_ + ".amazonaws.com";
    // Host addressing is turned on for the default AWS endpoint. A configured endpoint, often an
    // IP address or a single host name, keeps the bucket in the path.
    virtual_host_ = true;
  } else {
    endpoint_ = config.endpoint;
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  }
  // The result is dropped; the call is made for its exceptions, so a bad endpoint fails at
  // construction instead of at the first request.
  parse_endpoint(endpoint_);  // checks it
}

Client::~Client() = default;

// Builds an unsigned URL by the same host or path rule as perform, without network access. The
// query is appended as given, so the caller has to encode it.
std::string Client::object_url(const std::string& bucket, const std::string& key, const std::string& query) const {
  Endpoint e = parse_endpoint(endpoint_);
  std::string host = e.host, path = e.base;
  if (virtual_host_ && dns_bucket(bucket))
    host = bucket + "." + host;
  else
    path += "/" + uri_encode(bucket, false);
  path += "/" + uri_encode(key, true);
  return e.scheme + "://" + host + path + (query.empty() ? "" : "?" + query);
}

// Sends one signed request and waits for the reply. A transport failure throws S3Error with status
// 0, a status outside 2xx throws S3Error with the server's code, and local file trouble throws
// IOError. It fills in req.payload_hash if that was empty.
Client::Response Client::perform(Request& req) {
  Endpoint e = parse_endpoint(endpoint_);
  std::string host = e.host, path = e.base;
  if (virtual_host_ && dns_bucket(req.bucket))
    host = req.bucket + "." + host;
  else
    path += "/" + uri_encode(req.bucket, false);
  // A GET on a bucket with a query gets no slash after the bucket: listing "bkt" uses "/bkt" with
  // path addressing, and with host addressing an empty path that the next line turns into "/". In
  // the other cases a slash and the encoded key follow.
  if (!req.key.empty() || req.method != "GET" || req.query.empty()) path += "/" + uri_encode(req.key, true);
  if (path.empty()) path = "/";
  if (req.payload_hash.empty()) req.payload_hash = sha256_hex(req.body ? *req.body : std::string());

  SignInput in;
  in.method = req.method;
  in.path = path;
  in.query = req.query;
  in.headers = req.headers;
  in.headers.emplace_back("host", host);
  in.headers.emplace_back("x-amz-content-sha256", req.payload_hash);
  // Read once, because the x-amz-date header and the signing scope have to carry the same time.
  std::string date = amz_now();
  in.headers.emplace_back("x-amz-date", date);
  // Added before signing, so that the token is covered by the signature.
  if (!creds_.session_token.empty()) in.headers.emplace_back("x-amz-security-token", creds_.session_token);
  in.payload_hash = req.payload_hash;
  SignScope scope{date, region_, "s3"};
  std::string auth = authorization(creds_.access_key, creds_.secret_key, scope, in);

  std::vector<std::pair<std::string, std::string>> q;
  // Encoded and sorted the same way as in canonical_request, so the URL sent matches the query
  // that was signed.
  for (const auto& [k, v] : req.query) q.emplace_back(uri_encode(k, false), uri_encode(v, false));
  std::sort(q.begin(), q.end());
  std::string query;
  for (const auto& [k, v] : q) query += (query.empty() ? "" : "&") + k + "=" + v;
  std::string url = e.scheme + "://" + host + path + (query.empty() ? "" : "?" + query);

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::bad_alloc();
  CURL* h = curl.get();
  struct curl_slist* list = nullptr;
  // Host is signed but not sent from here, as curl writes that header itself from the URL.
  for (const auto& [k, v] : in.headers)
    if (k != "host") list = curl_slist_append(list, (k + ": " + v).c_str());
  list = curl_slist_append(list, ("Authorization: " + auth).c_str());
  // A name with nothing after the colon makes curl leave out a header it would add on its own.
  // Without this one, an upload could pause for a "100 Continue" reply.
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Accept:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list_guard(list, curl_slist_free_all);

  Response resp;
  // State shared by the read, header and write callbacks. curl holds its address, so it has to
  // outlive curl_easy_perform.
  struct Ctx {
    Client::Response* resp;
    CURL* h;
    std::FILE* out = nullptr;
    bool out_failed = false;
    const std::string* body = nullptr;
    size_t body_pos = 0;
    std::FILE* in = nullptr;
  } ctx{&resp, h};
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out_guard(nullptr, std::fclose), in_guard(nullptr, std::fclose);
  if (!req.download_path.empty()) {
    // Opening with "wb" empties a file that already exists at this path, before the reply is
    // known.
    ctx.out = std::fopen(req.download_path.c_str(), "wb");
    if (!ctx.out) throw IOError(errno_message(errno, req.download_path));
    out_guard.reset(ctx.out);
  }

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The signature covers host and path, so it would not fit a redirect target. A 3xx reply
  // therefore ends in the error branch below.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ * 1000));
  // There is no limit on total time, so large transfers can run long. Instead curl gives up when
  // the speed stays under 1 byte per second for the timeout, which is raised to at least 1 because
  // 0 would turn the check off.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout_ < 1 ? 1 : timeout_));
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    if (req.body) {
      ctx.body = req.body;
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    } else {
      ctx.in = std::fopen(req.upload_path.c_str(), "rb");
      if (!ctx.in) throw IOError(errno_message(errno, req.upload_path));
      in_guard.reset(ctx.in);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.upload_size));
    }
    curl_easy_setopt(h, CURLOPT_READDATA, &ctx);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning 0 tells curl that the body has ended, so a read error has
    // to return the abort code instead.
    curl_easy_setopt(h, CURLOPT_READFUNCTION, +[](char* buf, size_t sz, size_t n, void* ud) -> size_t {
      auto* c = static_cast<Ctx*>(ud);
      size_t want = sz * n;
      if (c->body) {
        size_t take = std::min(want, c->body->size() - c->body_pos);
        std::memcpy(buf, c->body->data() + c->body_pos, take);
        c->body_pos += take;
        return take;
      }
      size_t got = std::fread(buf, 1, want, c->in);
      if (got == 0 && std::ferror(c->in)) return CURL_READFUNC_ABORT;
      return got;
    });
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, +[](char* buf, size_t sz, size_t n, void* ud) -> size_t {
    auto* c = static_cast<Ctx*>(ud);
    std::string line(buf, sz * n);
    // A status line starts a new header block. An interim reply such as "100 Continue" has its
    // own, and its headers must not mix with the final ones.
    if (line.rfind("HTTP/", 0) == 0) {
      c->resp->headers.clear();
      return sz * n;
    }
    size_t colon = line.find(':');
    if (colon != std::string::npos) c->resp->headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    return sz * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* buf, size_t sz, size_t n, void* ud) -> size_t {
    auto* c = static_cast<Ctx*>(ud);
    size_t len = sz * n;
    long status = 0;
    // The body arrives while curl_easy_perform is still running, so the status is asked for here.
    // It keeps an error reply out of the download file and in memory, where its code can be read.
    curl_easy_getinfo(c->h, CURLINFO_RESPONSE_CODE, &status);
    if (c->out && status >= 200 && status < 300) {
      if (std::fwrite(buf, 1, len, c->out) != len) {
        // Marks a disk failure. Returning 0 makes curl report the same write error as for a body
        // over the cap, and the flag lets the caller's exception name the file.
        c->out_failed = true;
        return 0;
      }
      c->resp->file_bytes += len;
      return len;
    }
    size_t cap = (status >= 200 && status < 300) ? kBodyCap : kErrorBodyCap;
    if (c->resp->body.size() + len > cap) return 0;
    c->resp->body.append(buf, len);
    return len;
  });

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  // Closes the download file before removing it, so a failed request leaves no partial file. Does
  // nothing when no file was opened.
  auto fail_file = [&] {
    if (out_guard) {
      out_guard.reset();
      remove_quiet(req.download_path);
    }
  };
  if (rc != CURLE_OK) {
    fail_file();
    if (ctx.out_failed) throw IOError("cannot write " + req.download_path);
    // The URL holds no credentials, so it can be named.
    throw S3Error(0, "", "Could not complete the " + req.op + " request to " + url + ": " + curl_easy_strerror(rc));
  }
  if (resp.status < 200 || resp.status >= 300) {
    fail_file();
    // The status number stands in as the code when the body gives none. A HEAD reply has no body,
    // so a missing key there yields code "404" and message "Not Found".
    std::string code = std::to_string(resp.status), message;
    if (!resp.body.empty()) {
      XmlLeaves x = parse_xml(resp.body);
      for (const auto& [p, t] : x.leaves) {
        if (p == "Error/Code") code = t;
        if (p == "Error/Message") message = t;
      }
    }
    if (message.empty()) {
      const char* reason = resp.status == 404   ? "Not Found"
                           : resp.status == 403 ? "Forbidden"
                           : resp.status == 412 ? "Precondition Failed"
                           : resp.status == 400 ? "Bad Request"
                                                : "Error";
      message = reason;
    }
    throw S3Error(static_cast<int>(resp.status), code,
                  "An error occurred (" + code + ") when calling the " + req.op + " operation: " + message);
  }
  if (out_guard) {
    // Buffered bytes may fail to reach the disk only now, so the flush result is taken before
    // closing.
    bool bad = std::fflush(ctx.out) != 0;
    out_guard.reset();
    auto it = resp.headers.find("content-length");
    if (bad) {
      remove_quiet(req.download_path);
      throw IOError("cannot write " + req.download_path);
    }
    // Compares decimal text, so a length of 17 has to be exactly "17". A reply without the header,
    // such as a chunked one, skips this check.
    if (it != resp.headers.end() && it->second != std::to_string(resp.file_bytes)) {
      remove_quiet(req.download_path);
      throw S3Error(static_cast<int>(resp.status), "IncompleteBody",
                    "The GetObject body of " + req.key + " has " + std::to_string(resp.file_bytes) +
                        " bytes, not the announced " + it->second);
    }
  }
  return resp;
}

// Fetches one page. To go on, the caller passes next_continuation_token back while is_truncated is
// set. An empty token is not sent, nor is a max_keys of 0 or less, which leaves the page size to
// the server.
ListPage Client::list_objects_v2(const std::string& bucket, const std::string& prefix,
                                 const std::optional<std::string>& token, int max_keys) {
  Request r;
  r.op = "ListObjectsV2";
  r.method = "GET";
  r.bucket = bucket;
  r.query = {{"list-type", "2"}, {"prefix", prefix}};
  if (token && !token->empty()) r.query.emplace_back("continuation-token", *token);
  if (max_keys > 0) r.query.emplace_back("max-keys", std::to_string(max_keys));
  Response resp = perform(r);
  XmlLeaves x = parse_xml(resp.body);
  if (!x.ok) throw S3Error(static_cast<int>(resp.status), "MalformedResponse", "The ListObjectsV2 reply is not XML");
  ListPage page;
  // One entry is made per opening Contents element, so the loop below can fill them by index.
  for (const auto& s : x.starts)
    if (s == "ListBucketResult/Contents") page.contents.emplace_back();
  size_t i = 0;
  bool seen_key = false;
  for (const auto& [p, t] : x.leaves) {
    if (p.rfind("ListBucketResult/Contents/", 0) == 0) {
      // 26 is the length of "ListBucketResult/Contents/", leaving the bare field name.
      std::string f = p.substr(26);
      if (i >= page.contents.size()) break;
      ListEntry& e = page.contents[i];
      if (f == "Key") e.key = t, seen_key = true;
      else if (f == "LastModified") e.last_modified = t;
      else if (f == "Size") e.size = std::strtoull(t.c_str(), nullptr, 10);
      else if (f == "ETag") e.etag = strip_quotes(t);
    } else if (p == "ListBucketResult/Contents") {
      // A Contents element closes after its fields, so this moves on to the next object: Key a,
      // Contents, Key b, Contents puts a in entry 0 and b in entry 1.
      ++i;
    } else if (p == "ListBucketResult/IsTruncated") {
      page.is_truncated = t == "true";
    } else if (p == "ListBucketResult/NextContinuationToken") {
      page.next_continuation_token = t;
    }
  }
  (void)seen_key;
  return page;
}

ObjectHead Client::head_object(const std::string& bucket, const std::string& key) {
  Request r;
  r.op = "HeadObject";
  r.method = "HEAD";
  r.bucket = bucket;
  r.key = key;
  Response resp = perform(r);
  ObjectHead hd;
  auto it = resp.headers.find("content-length");
  // The size comes from the header, since a HEAD reply carries no body to measure.
  if (it != resp.headers.end()) hd.content_length = std::strtoull(it->second.c_str(), nullptr, 10);
  it = resp.headers.find("etag");
  if (it != resp.headers.end()) hd.etag = strip_quotes(it->second);
  return hd;
}

GetResult Client::get_object(const std::string& bucket, const std::string& key) {
  Request r;
  r.op = "GetObject";
  r.method = "GET";
  r.bucket = bucket;
  r.key = key;
  Response resp = perform(r);
  auto it = resp.headers.find("content-length");
  // A body that does not match the announced length is refused here, because perform makes that
  // comparison just for downloads into a file.
  if (it != resp.headers.end() && it->second != std::to_string(resp.body.size()))
    throw S3Error(static_cast<int>(resp.status), "IncompleteBody", "The GetObject body of " + key + " is incomplete");
  GetResult g{std::move(resp.body), ""};
  it = resp.headers.find("etag");
  if (it != resp.headers.end()) g.etag = strip_quotes(it->second);
  return g;
}

std::string Client::put_object(const std::string& bucket, const std::string& key, const std::string& body,
                               const PutConditions& cond) {
  // Builds the request from scratch on each call, so a second try gets its own date and signature.
  // The body is borrowed from the caller's argument and not copied into the request.
  auto attempt = [&](bool with_conditions) {
    Request r;
    r.op = "PutObject";
    r.method = "PUT";
    r.bucket = bucket;
    r.key = key;
    r.body = &body;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(body.data(), body.size(), md, &len, EVP_md5(), nullptr);
    r.headers.emplace_back("content-md5", base64(std::string(reinterpret_cast<char*>(md), len)));
    if (with_conditions && cond.if_match) r.headers.emplace_back("if-match", "\"" + *cond.if_match + "\"");
    if (with_conditions && cond.if_none_match_any) r.headers.emplace_back("if-none-match", "*");
    Response resp = perform(r);
    auto it = resp.headers.find("etag");
    return it == resp.headers.end() ? std::string() : strip_quotes(it->second);
  };
  bool conditional = cond.if_match || cond.if_none_match_any;
  try {
    return attempt(conditional);
  } catch (const S3Error& e) {
    // A 501 or NotImplemented reply to a conditional PUT leads to one more PUT without the
    // condition headers. Other errors, 412 among them, go to the caller.
    if (!conditional || (e.status() != 501 && e.code() != "NotImplemented")) throw;
  }
  return attempt(false);
}

void Client::delete_object(const std::string& bucket, const std::string& key) {
  Request r;
  r.op = "DeleteObject";
  r.method = "DELETE";
  r.bucket = bucket;
  r.key = key;
  perform(r);
}

void Client::download_file(const std::string& bucket, const std::string& key, const std::string& path) {
  Request r;
  r.op = "GetObject";
  r.method = "GET";
  r.bucket = bucket;
  r.key = key;
  // With a path set, perform streams the body to disk, so the 2 GiB memory cap does not apply.
  r.download_path = path;
  perform(r);
}

std::string Client::upload_file(const std::string& path, const std::string& bucket, const std::string& key) {
  // The file is read twice, here and while sending. It must not change in between, since the size
  // and both hashes sent come from this first pass.
  FileDigests d = file_digests(path);
  constexpr uint64_t kSinglePutMax = uint64_t{5} << 30;
  // Exactly 5 GiB still passes; one byte more is refused before a request is made.
  if (d.size > kSinglePutMax)
    throw ValueError("cannot upload " + path + ": larger than a single PUT allows (5 GiB)");
  Request r;
  r.op = "PutObject";
  r.method = "PUT";
  r.bucket = bucket;
  r.key = key;
  r.upload_path = path;
  r.upload_size = d.size;
  r.payload_hash = d.sha256;
  // Content-MD5 is the base64 of the 16 raw bytes, not of the 32 hex digits.
  r.headers.emplace_back("content-md5", base64(from_hex(d.md5)));
  Response resp = perform(r);
  auto it = resp.headers.find("etag");
  return it == resp.headers.end() ? std::string() : strip_quotes(it->second);
}

}  // namespace qv7::s3
