// A small S3 client on libcurl: ListObjectsV2 with paging, HEAD, GET, PUT and
// DELETE of objects, downloads to and uploads from files, every request signed
// (sigv4.h). Path-style addressing ("http://host/bucket/key") for any endpoint
// given explicitly; virtual-host addressing ("https://bucket.s3.region.
// amazonaws.com/key") for the default AWS endpoint when the bucket name allows
// it.
//
// Credentials never appear in an error message, a log line or a URL: they go
// only into the signature and the Authorization header. Redirects are not
// followed, so signed headers never reach another host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv7/common/errors.h"

namespace qv7::s3 {

// An access key pair. The secret is kept out of every printed form.
struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty: none
  bool empty() const { return access_key.empty() || secret_key.empty(); }
};

// The default lookup, in this order: the environment (AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), then the shared credentials file
// (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials) under the profile
// AWS_PROFILE (default "default"). Empty when neither holds a pair.
Credentials default_credentials();
// The credentials of `profile` in the INI text of a credentials file; empty
// when the profile or one of its two keys is missing.
Credentials parse_credentials_file(const std::string& text, const std::string& profile);

struct ClientConfig {
  std::string endpoint;     // "http://127.0.0.1:9000"; empty: the AWS endpoint of the region
  std::string region;       // empty: AWS_REGION, AWS_DEFAULT_REGION, else "us-east-1"
  Credentials credentials;  // empty: default_credentials()
  double timeout_seconds = 60;  // connect, and the longest stall of a transfer
};

// A failed request. kind() is "ClientError"; code() is the service's error
// code ("NoSuchKey", "AccessDenied", "PreconditionFailed", ...) or, for a
// reply without an error body, the HTTP status as text ("404"); status() is
// the HTTP status, 0 for a transport failure.
class S3Error : public Error {
 public:
  S3Error(int status, std::string code, const std::string& msg)
      : Error(msg), status_(status), code_(std::move(code)) {}
  const char* kind() const noexcept override { return "ClientError"; }
  int status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }
  bool not_found() const noexcept { return status_ == 404 || code_ == "NoSuchKey" || code_ == "NotFound"; }

 private:
  int status_;
  std::string code_;
};

struct ListEntry {
  std::string key;
  std::string last_modified;  // as the store wrote it: "2024-01-31T12:00:00.000Z"
  uint64_t size = 0;
  std::string etag;
};

struct ListPage {
  std::vector<ListEntry> contents;
  bool is_truncated = false;
  std::optional<std::string> next_continuation_token;
};

struct ObjectHead {
  uint64_t content_length = 0;
  std::string etag;  // without quotes
};

struct GetResult {
  std::string body;
  std::string etag;  // without quotes
};

// Preconditions of a PUT. The store may ignore them; one that rejects them as
// not implemented gets the write again without them.
struct PutConditions {
  std::optional<std::string> if_match;  // ETag the object must still have
  bool if_none_match_any = false;       // the object must not exist yet
};

class Client {
 public:
  explicit Client(ClientConfig config);
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& region() const { return region_; }
  const std::string& endpoint() const { return endpoint_; }

  // One page; `token` only when non-empty. `max_keys` 0: the store's default.
  virtual ListPage list_objects_v2(const std::string& bucket, const std::string& prefix,
                                   const std::optional<std::string>& token, int max_keys = 0);
  virtual ObjectHead head_object(const std::string& bucket, const std::string& key);
  virtual GetResult get_object(const std::string& bucket, const std::string& key);
  // Returns the stored ETag (without quotes).
  virtual std::string put_object(const std::string& bucket, const std::string& key, const std::string& body,
                                 const PutConditions& cond = {});
  virtual void delete_object(const std::string& bucket, const std::string& key);
  // The object's bytes into `path` (replaced); a body shorter or longer than
  // its Content-Length is an error and leaves no partial file.
  virtual void download_file(const std::string& bucket, const std::string& key, const std::string& path);
  // The file's bytes as the object, in one PUT with Content-MD5, so the store
  // checks what it received. Returns the stored ETag (without quotes).
  virtual std::string upload_file(const std::string& path, const std::string& bucket, const std::string& key);

  // The URL of an object, as this client addresses it (no credentials in it).
  std::string object_url(const std::string& bucket, const std::string& key,
                         const std::string& query = "") const;

 private:
  struct Request;
  struct Response;
  Response perform(Request& req);

  std::string endpoint_;
  std::string region_;
  Credentials creds_;
  double timeout_;
  bool virtual_host_ = false;
};

// Lower-case hex MD5 and SHA-256 of a file, read in 1 MiB chunks.
struct FileDigests {
  std::string md5;
  std::string sha256;
  uint64_t size = 0;
};
FileDigests file_digests(const std::string& path);

}  // namespace qv7::s3
