// File helpers: whole-file reads, atomic replacement, temporary files.
//
// Outputs are written to a temporary file in the target's directory and
// renamed into place, so a reader never sees a half-written file and a
// failed operation never destroys what was there before.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv7 {

// Reads a whole file; throws IOError with the system's message.
std::string read_file(const std::string& path);
// Reads at most `max_bytes` from the start of a file.
std::string read_head(const std::string& path, size_t max_bytes);
// Size in bytes; throws IOError.
uint64_t file_size(const std::string& path);
bool path_exists(const std::string& path);
// Removes a file, ignoring every error.
void remove_quiet(const std::string& path);
// Last path element (text after the last '/').
std::string base_name(std::string_view path);
std::string dir_name(std::string_view path);

// IOError text in the system's form: "[Errno 2] No such file or directory: 'x'".
std::string errno_message(int err, const std::string& path);

// Writes `data` to `path` through a temporary file and a rename.
void write_file_atomic(const std::string& path, std::string_view data);

// An output file built incrementally in a temporary file beside the target
// and renamed over it by commit(). Destroyed uncommitted, it leaves nothing.
class AtomicOutput {
 public:
  explicit AtomicOutput(const std::string& target);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  void write(std::string_view data);
  uint64_t bytes_written() const { return written_; }
  // Flushes, syncs and renames over the target.
  void commit();
  void discard();
  const std::string& temp_path() const { return tmp_; }

 private:
  std::string target_;  // final path
  std::string tmp_;     // temporary file in the same directory
  int fd_ = -1;
  uint64_t written_ = 0;
  bool done_ = false;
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
  int fd_ = -1;
  bool keep_ = false;
};

std::string system_temp_dir();

}  // namespace qv7
