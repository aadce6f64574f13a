/*
 * Computes SHA-256 through OpenSSL and keeps the digest of the original bytes in a trailer behind
 * the container. _append_integrity writes digest then magic, _split_integrity takes them apart
 * again, and the checks compare the recorded digest with that of decoded data. A container without
 * a trailer yields an empty optional, which the checks accept as nothing to compare.
 */
#include "qv7/container/integrity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "qv7/common/console.h"
#include "qv7/common/files.h"
#include "qv7/common/hex.h"

namespace qv7 {

struct Sha256::Ctx {
  EVP_MD_CTX* md;
};

void Sha256::CtxFree::operator()(Ctx* c) const {
  EVP_MD_CTX_free(c->md);
  delete c;
}

// ctx_ is already a complete member when this throws, so CtxFree still releases it, including a
// null md.
Sha256::Sha256() : ctx_(new Ctx{EVP_MD_CTX_new()}) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_->md, data.data(), data.size()) != 1) throw std::bad_alloc();
}

// Finishes the context: call it once per object, with no update afterwards.
std::string Sha256::digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_->md, md, &n) != 1) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.digest();
}

std::string _append_integrity(std::string_view blob, std::string_view original) {
  std::string out;
  out.reserve(blob.size() + INTEG_LEN);
  out.append(blob);
  out += sha256(original);
  out.append(INTEG_MAGIC);
  return out;
}

// The digest is the 32 bytes starting INTEG_LEN before the end. The length test comes first, since
// the subtractions would wrap on a shorter blob.
SplitBlob _split_integrity(std::string_view blob) {
  if (blob.size() >= INTEG_LEN && blob.substr(blob.size() - INTEG_MAGIC.size()) == INTEG_MAGIC) {
    return SplitBlob{blob.substr(0, blob.size() - INTEG_LEN),
                     std::string(blob.substr(blob.size() - INTEG_LEN, 32))};
  }
  return SplitBlob{blob, std::nullopt};
}

bool integrity_matches(std::string_view data, const std::optional<std::string>& expected) {
  if (!expected) return true;
  return sha256(data) == *expected;
}

std::string integrity_line(const std::optional<std::string>& expected) {
  return expected ? "  integrity: SHA-256 verified (decode == original)" : "  (no integrity hash in file)";
}

void _verify_integrity(std::string_view data, const std::optional<std::string>& expected,
                      const std::string& output_path) {
  if (!integrity_matches(data, expected)) {
    // The output is removed before the throw so that bytes failing the check do not stay under the
    // final name.
    remove_quiet(output_path);
    throw QV7Error(std::string(INTEGRITY_FAILED));
  }
  print_stdout(integrity_line(expected) + "\n");
}

std::string sha256_file_hex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IOError(errno_message(errno, path));
  Sha256 h;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read error is saved first.
      int e = errno;
      ::close(fd);
      throw IOError(errno_message(e, path));
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), size_t(n)));
  }
  ::close(fd);
  return to_hex(h.digest(), "", false);
}

}  // namespace qv7
