// File helpers: whole-file reads, atomic replacement, temporary files.
//
// Outputs are written to a temporary file in the target's directory and
// renamed into place, so a reader never sees a half-written file and a
// failed operation never destroys what was there before. That holds for
// regular files (and new names); a device, a FIFO or a name for an open
// descriptor (/dev/stdout) is written in place, and a symbolic link has its
// target replaced, never the link itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "qv7/common/cleanup.h"

namespace qv7 {

// Reads a whole file; throws IOError with the system's message.
std::string read_file(const std::string& path);
// Reads at most `max_bytes` from the start of a file.
std::string read_head(const std::string& path, size_t max_bytes);
// Size in bytes; throws IOError.
uint64_t file_size(const std::string& path);
bool path_exists(const std::string& path);
// Whether reading `path` again gives the same bytes: a regular file or a
// block device. A pipe, a FIFO, a terminal or a socket can be read once
// only. A path that cannot be examined counts as rereadable, so that the
// ordinary open reports what is wrong with it.
bool rereadable_path(const std::string& path);
// Removes a file, ignoring every error.
void remove_quiet(const std::string& path);
// Last path element (text after the last '/').
std::string base_name(std::string_view path);
std::string dir_name(std::string_view path);

// IOError text in the system's form: "[Errno 2] No such file or directory: 'x'".
std::string errno_message(int err, const std::string& path);

// Writes `data` to `path` through a temporary file and a rename.
void write_file_atomic(const std::string& path, std::string_view data);

// Where restored bytes go, in order. commit() ends a complete output;
// discard() drops an incomplete one as far as the sink can.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(std::string_view data) = 0;
  virtual void commit() {}
  virtual void discard() {}
};

// An output file built incrementally in a temporary file beside the target
// and renamed over it by commit(). Destroyed uncommitted, it leaves nothing.
// A target that is not a regular file (a character device, a FIFO, a
// socket, /dev/stdout and the other names of open descriptors) is opened and
// written in place instead: there is nothing to rename, and what was
// written cannot be taken back. A symbolic link is followed: its target is
// replaced (or created) and the link stays.
class AtomicOutput : public ByteSink {
 public:
  // How an existing path is treated. kFollowTarget: a symbolic link has its
  // target replaced, and a device, FIFO, socket or open descriptor is
  // written in place (what a user naming an output expects). kReplaceEntry:
  // whatever sits at the path, a link or a special file included, is
  // replaced by the new regular file and never written through (extracting
  // into a directory that others may have planted entries in).
  enum class Placement { kFollowTarget, kReplaceEntry };
  explicit AtomicOutput(const std::string& target, Placement placement = Placement::kFollowTarget);
  ~AtomicOutput() override;
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  void write(std::string_view data) override;
  uint64_t bytes_written() const { return written_; }
  // Flushes, syncs and renames over the target.
  void commit() override;
  void discard() override;
  // Empty when writing in place.
  const std::string& temp_path() const { return tmp_; }
  bool in_place() const { return in_place_; }

 private:
  std::string target_;  // final path (a symbolic link resolved)
  std::string tmp_;     // temporary file in the same directory
  TempRegistration registered_;
  int fd_ = -1;
  uint64_t written_ = 0;
  bool done_ = false;
  bool in_place_ = false;
};

// An AtomicOutput opened at the first write (or at commit, for an empty
// output), so that a failure before any byte is ready leaves no trace and
// never opens a FIFO or device target.
class LazyOutput : public ByteSink {
 public:
  explicit LazyOutput(std::string target) : target_(std::move(target)) {}
  void write(std::string_view data) override;
  void commit() override;
  void discard() override;

 private:
  std::string target_;
  std::unique_ptr<AtomicOutput> file_;
};

// A temporary file created exclusively (0600, no symlink followed), removed
// when the object dies unless released.
class TempFile {
 public:
  // `dir` empty: the system temporary directory ($TMPDIR or /tmp).
  explicit TempFile(const std::string& suffix = "", const std::string& dir = "");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  void write(std::string_view data);
  void close();
  // Keeps the file on destruction.
  std::string release();

 private:
  std::string path_;
  TempRegistration registered_;
  int fd_ = -1;
  bool keep_ = false;
};

// Removes a file when it goes out of scope (ignoring errors), and on a
// fatal signal before that.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)), registered_(path_) {}
  ~RemoveOnExit() {
    remove_quiet(path_);
    registered_.reset();
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
  TempRegistration registered_;
};

std::string system_temp_dir();

}  // namespace qv7
