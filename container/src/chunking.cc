/*
 * Cuts input into chunks of whole lines while holding just one read buffer and the chunk being
 * built. LineChunks::next takes bytes from the buffer and calls fill when it is used up; fill
 * reads from a ByteSource, either the caller's or a FileSource opened on the first next. Once the
 * input ends or a read fails, later calls return false. _chunk_to_lines then splits a chunk into
 * its lines.
 */
#include "qv7/container/chunking.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"

namespace qv7 {

namespace {

constexpr size_t kReadSize = 256 * 1024;

[[noreturn]] void throw_io(int err, const std::string& path) { throw IOError(errno_message(err, path)); }

}  // namespace

FileSource::FileSource(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_io(errno, path);
  struct stat st;
  int e = 0;
  // Opening a directory read-only succeeds, so it is turned into EISDIR here and not left to the
  // first read.
  if (::fstat(fd_, &st) != 0)
    e = errno;
  else if (S_ISDIR(st.st_mode))
    e = EISDIR;
  if (e) {
    // The destructor does not run when a constructor throws, so the descriptor is closed by hand.
    close();
    throw_io(e, path);
  }
}

FileSource::~FileSource() { close(); }

void FileSource::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

size_t FileSource::read(char* buf, size_t n) {
  if (fd_ < 0) return 0;
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw_io(errno, path_);
  }
}

size_t MemorySource::read(char* buf, size_t n) {
  size_t k = n < data_.size() ? n : data_.size();
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

LineChunks::LineChunks(std::string path, int64_t chunk_lines)
    : path_(std::move(path)), lines_per_chunk_(chunk_lines < 1 ? 1 : static_cast<uint64_t>(chunk_lines)) {}

LineChunks::LineChunks(ByteSource& src, int64_t chunk_lines)
    : src_(&src), lines_per_chunk_(chunk_lines < 1 ? 1 : static_cast<uint64_t>(chunk_lines)) {
  // Keeps next from opening the empty path_; the source is borrowed and must outlive this object.
  started_ = true;
}

LineChunks::LineChunks(LineChunks&& o) noexcept
    : path_(std::move(o.path_)),
      owned_(std::move(o.owned_)),
      src_(o.src_),
      lines_per_chunk_(o.lines_per_chunk_),
      buf_(std::move(o.buf_)),
      pos_(o.pos_),
      started_(o.started_),
      eof_(o.eof_) {
  // The copied src_ stays valid because moving owned_ does not relocate the FileSource; the
  // moved-from object now reports the end.
  o.src_ = nullptr;
  o.eof_ = true;
}

LineChunks::~LineChunks() { release(); }

void LineChunks::release() {
  owned_.reset();
  src_ = nullptr;
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = 0;
}

// Refills buf_ after it was consumed whole; false at the end of the input.
bool LineChunks::fill() {
  buf_.resize(kReadSize);
  pos_ = 0;
  size_t got;
  try {
    got = src_->read(buf_.data(), buf_.size());
  } catch (...) {
    eof_ = true;
    release();
    throw;
  }
  buf_.resize(got);
  if (got == 0) {
    eof_ = true;
    release();
    return false;
  }
  return true;
}

bool LineChunks::next(std::string& chunk) {
  chunk.clear();
  if (eof_) return false;
  if (!started_) {
    started_ = true;
    try {
      owned_ = std::make_unique<FileSource>(path_);
    } catch (...) {
      eof_ = true;
      throw;
    }
    src_ = owned_.get();
  }
  uint64_t lines = 0;
  for (;;) {
    // At the end of input, a last line without a line feed still comes out: with two lines per
    // chunk, "a\nb\nc" gives "a\nb\n", then "c", then false.
    if (pos_ >= buf_.size() && !fill()) return !chunk.empty();
    const char* base = buf_.data() + pos_;
    size_t avail = buf_.size() - pos_;
    while (avail) {
      const void* nl = std::memchr(base, '\n', avail);
      if (!nl) {
        chunk.append(base, avail);
        pos_ = buf_.size();
        break;
      }
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
      chunk.append(base, len);
      pos_ += len;
      base += len;
      avail -= len;
      if (++lines >= lines_per_chunk_) return true;
    }
  }
}

LineChunks _line_chunks(const std::string& path, int64_t chunk_lines) { return LineChunks(path, chunk_lines); }

LineChunks _line_chunks(ByteSource& src, int64_t chunk_lines) { return LineChunks(src, chunk_lines); }

ChunkLines _chunk_to_lines(std::string_view chunk) {
  ChunkLines out;
  size_t start = 0;
  for (;;) {
    size_t nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) {
      out.lines.push_back(chunk.substr(start));
      break;
    }
    out.lines.push_back(chunk.substr(start, nl - start));
    start = nl + 1;
  }
  // "a\nb\n" splits into "a", "b" and an empty piece, which is dropped and recorded as trailing;
  // an empty chunk keeps its one empty line.
  out.trailing = !chunk.empty() && chunk.back() == '\n';
  if (out.trailing) out.lines.pop_back();
  return out;
}

}  // namespace qv7
