/*
 * Reads whole files or their heads, and writes outputs so that a regular target changes only once
 * its new content is complete. AtomicOutput collects the bytes in a temporary file beside the
 * target and commit renames it into place; devices, pipes and named descriptors are written
 * directly instead. LazyOutput puts off that set-up until the first write or commit, and TempFile
 * owns a scratch file until it is released. Temporary names are registered for removal on a fatal
 * signal, and failed system calls become IOError through errno.
 */
#include "qv7/common/files.h"
#include "qv7/common/workdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"

namespace qv7 {

std::string errno_message(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + repr_str(path);
}

namespace {

// Callers must have errno still set by the failed call; it is copied before the message is built,
// which could change it.
[[noreturn]] void throw_io(const std::string& path) {
  int e = errno;
  throw IOError(errno_message(e, path));
}

// write may take only part of the data, so the loop advances by what was accepted and repeats a
// call that a signal interrupted.
void write_all(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io(path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The process umask, read without changing it (umask(2) can only be read by
// setting it, which would race with other threads creating files).
mode_t process_umask() {
  // Read once, on first use, so a later change of the umask is not seen. Without a readable
  // "Umask:" line, 022 stands.
  static const mode_t mask = [] {
    mode_t m = 022;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f)) {
        unsigned v;
        if (std::sscanf(line, "Umask: %o", &v) == 1) {
          m = static_cast<mode_t>(v);
          break;
        }
      }
      std::fclose(f);
    }
    return m;
  }();
  return mask;
}

// `target` names the file the caller is making, for error messages.
int open_unique(const std::string& dir, const std::string& prefix, const std::string& suffix,
                std::string& out_path, const std::string& target) {
  // For dir "out", prefix ".a.txt." and suffix ".tmp" the template is "out/.a.txt.XXXXXX.tmp".
  // mkstemps overwrites the six X in place, hence the writable copy, and needs the suffix length
  // to find them.
  std::string base = (dir.empty() ? std::string(".") : dir) + "/" + prefix + "XXXXXX" + suffix;
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw_io(target.empty() ? base : target);
  out_path.assign(buf.data());
  return fd;
}

}  // namespace

std::string read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_io(path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the error is carried across it.
    int e = errno;
    ::close(fd);
    errno = e;
    throw_io(path);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    throw_io(path);
  }
  std::string out;
  // The size is only a hint for the allocation; a pipe or a /proc file can report 0, and the loop
  // reads until end of file regardless.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      errno = e;
      throw_io(path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Returns fewer than max_bytes when the file ends sooner; a short read alone does not end the
// loop.
std::string read_head(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_io(path);
  std::string out(max_bytes, '\0');
  size_t got = 0;
  while (got < max_bytes) {
    ssize_t n = ::read(fd, out.data() + got, max_bytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      errno = e;
      throw_io(path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

uint64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_io(path);
  return static_cast<uint64_t>(st.st_size);
}

// lstat looks at the entry itself, so a dangling link counts as existing.
bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool rereadable_path(const std::string& path) {
  struct stat st;
  // A path that cannot be examined is not known to be a pipe or device, so it counts as
  // rereadable.
  if (::stat(path.c_str(), &st) != 0) return true;
  return !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
}

void remove_quiet(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

std::string base_name(std::string_view path) {
  size_t p = path.rfind('/');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

// "a.txt" gives ".", "/a" gives "/" and "d/a" gives "d".
std::string dir_name(std::string_view path) {
  size_t p = path.rfind('/');
  if (p == std::string_view::npos) return ".";
  if (p == 0) return "/";
  return std::string(path.substr(0, p));
}

// If the write or commit throws, the destructor of out discards the temporary file.
void write_file_atomic(const std::string& path, std::string_view data) {
  AtomicOutput out(path);
  out.write(data);
  out.commit();
}

namespace {

// The descriptor a name such as /dev/stdout or /dev/fd/3 stands for, or -1.
int named_descriptor(const std::string& path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (std::string_view p : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
    // At most nine digits are accepted, so the number built below cannot overflow an int.
    if (path.rfind(p, 0) != 0 || path.size() == p.size() || path.size() > p.size() + 9) continue;
    int fd = 0;
    for (size_t i = p.size(); i < path.size(); ++i) {
      if (path[i] < '0' || path[i] > '9') return -1;
      fd = fd * 10 + (path[i] - '0');
    }
    return fd;
  }
  return -1;
}

// The path a chain of symbolic links ends at (the path itself when it is no
// link); the end need not exist. Gives up after 40 links, as the kernel does.
std::string follow_links(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    // Some links, such as those in /proc, report size 0, hence the fallback of 255.
    std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : 255) + 2);
    ssize_t n = ::readlink(cur.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return cur;
    std::string to(buf.data(), size_t(n));
    // A relative link counts from the directory that holds it: "a/b" pointing to "c" becomes
    // "a/c". An absolute one replaces the path outright.
    cur = (!to.empty() && to[0] == '/') || cur.find('/') == std::string::npos ? to : dir_name(cur) + "/" + to;
  }
  errno = ELOOP;
  throw_io(path);
}

}  // namespace

// The temporary file is made in the target's own directory because rename cannot cross file
// systems. With kReplaceEntry links are not followed, so a link at the target is itself replaced.
AtomicOutput::AtomicOutput(const std::string& target, Placement placement) : target_(target) {
  if (placement == Placement::kReplaceEntry) {
    fd_ = open_unique(dir_name(target_), "." + base_name(target_) + ".", ".tmp", tmp_, target);
    registered_ = TempRegistration(tmp_);
    return;
  }
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (int n = named_descriptor(target); n >= 0 && exists && !S_ISDIR(st.st_mode)) {
    // The open descriptor itself, whatever it leads to: the bytes go where
    // the descriptor's other writes go (a shell's redirection), in order.
    fd_ = ::fcntl(n, F_DUPFD_CLOEXEC, 3);
    // The duplicate is numbered 3 or higher, and closing it later leaves descriptor n open.
    if (fd_ < 0) throw_io(target);
    in_place_ = true;
    return;
  }
  if (exists && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    // A device, FIFO or socket is written where it is.
    do fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw_io(target);
    in_place_ = true;
    return;
  }
  // The file at the end of the links is replaced and the links stay. A dangling link also comes
  // here, since stat fails on it, and its missing end is created.
  target_ = follow_links(target);
  std::string prefix = ".";
  prefix += base_name(target_);
  prefix += '.';
  fd_ = open_unique(dir_name(target_), prefix, ".tmp", tmp_, target);
  registered_ = TempRegistration(tmp_);
}

AtomicOutput::~AtomicOutput() { discard(); }

void AtomicOutput::write(std::string_view data) {
  if (done_) throw IOError("write to a finished output: " + target_);
  write_all(fd_, data, in_place_ ? target_ : tmp_);
  written_ += data.size();
}

// The order matters: the data is synced and the mode set while the descriptor is open, and the
// rename comes last. If a step before it fails, done_ is still false, so discard removes the
// temporary file and the old target remains.
void AtomicOutput::commit() {
  if (done_) return;
  if (in_place_) {
    int rc = ::close(fd_);
    // Both fields are set before the possible throw, so the destructor does not close the
    // descriptor again.
    fd_ = -1;
    done_ = true;
    if (rc != 0 && errno != EINTR) throw_io(target_);
    return;
  }
  // EINVAL means that this kind of file cannot be synced, which is no loss of data.
  if (::fsync(fd_) != 0 && errno != EINVAL) throw_io(tmp_);
  // Outputs get the usual permissions for a new file, not mkstemp's 0600.
  ::fchmod(fd_, 0666 & ~process_umask());
  if (::close(fd_) != 0) {
    fd_ = -1;
    throw_io(tmp_);
  }
  fd_ = -1;
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) throw_io(target_);
  // Given up only after the rename, so a signal before it still removes the temporary file.
  registered_.reset();
  done_ = true;
}

// Does nothing after a successful commit or an earlier discard. Bytes already written in place
// stay where they went.
void AtomicOutput::discard() {
  if (done_) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!in_place_) remove_quiet(tmp_);
  registered_.reset();
  done_ = true;
}

void LazyOutput::write(std::string_view data) {
  // A run that fails before its first write creates no file at all.
  if (!file_) file_ = std::make_unique<AtomicOutput>(target_);
  file_->write(data);
}

void LazyOutput::commit() {
  // With nothing written, this commits an empty file.
  if (!file_) file_ = std::make_unique<AtomicOutput>(target_);
  file_->commit();
}

void LazyOutput::discard() {
  if (file_) file_->discard();
}

std::string system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (t && *t) return t;
  return "/tmp";
}

TempFile::TempFile(const std::string& suffix, const std::string& dir) {
  fd_ = open_unique(dir.empty() ? system_temp_dir() : dir, "qv7-", suffix, path_, "");
  registered_ = TempRegistration(path_);
}

TempFile::~TempFile() {
  close();
  if (!keep_) remove_quiet(path_);
  registered_.reset();
}

void TempFile::write(std::string_view data) {
  if (fd_ < 0) throw IOError("write to a closed temporary file: " + path_);
  write_all(fd_, data, path_);
}

void TempFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The file now outlives the object, but its descriptor stays open until close or the destructor.
std::string TempFile::release() {
  keep_ = true;
  registered_.reset();
  return path_;
}

// "/a/./b/../c" pushes a and b, drops b at "..", then pushes c, giving "/a/c".
std::string abspath(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    const std::string cwd = current_dir();
    full = path.empty() ? cwd : cwd + "/" + path;
  }
  size_t lead = full.find_first_not_of('/');
  // A path of slashes alone has no components, so only the prefix is returned.
  if (lead == std::string::npos) lead = full.size();
  // Exactly two leading slashes keep their own meaning; more collapse.
  const std::string prefix = lead == 2 ? "//" : "/";
  std::vector<std::string> comps;
  size_t i = lead;
  while (i < full.size()) {
    size_t e = full.find('/', i);
    if (e == std::string::npos) e = full.size();
    const std::string c = full.substr(i, e - i);
    if (c == "..") {
      // At the root there is nothing to drop, and ".." is ignored.
      if (!comps.empty()) comps.pop_back();
    } else if (!c.empty() && c != ".") {
      comps.push_back(c);
    }
    i = e + 1;
  }
  std::string out = prefix;
  for (size_t k = 0; k < comps.size(); ++k) out += (k ? "/" : "") + comps[k];
  return out;
}

}  // namespace qv7
