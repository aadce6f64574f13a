// Line chunking for the streaming pipeline.
//
// An input (a file by path, or any open byte source such as an HTTP body) is
// cut into chunks of whole lines: a line ends just after its line feed, a
// carriage return is an ordinary byte, only the input's last line may lack
// the line feed. Every chunk but the last holds exactly `chunk_lines` lines
// (one line when `chunk_lines` is below 1); concatenating the chunks gives the
// input byte for byte; no chunk is empty. At most one chunk (plus the read
// buffer) is held in memory.
//
// A chunk then becomes the Latin-1 line list and trailing-newline flag that a
// line-streamable codec's encode_lines() takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv7 {

// A forward-only source of bytes. read() fills up to `n` bytes and returns
// how many it gave; 0 means the end. Failures are thrown (IOError for the
// operating system's). Sources are not thread-safe.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t read(char* buf, size_t n) = 0;
};

// A file opened for reading by path, closed by the destructor.
class FileSource : public ByteSource {
 public:
  // Throws IOError when the file cannot be opened (or is a directory).
  explicit FileSource(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  size_t read(char* buf, size_t n) override;
  void close();

 private:
  std::string path_;  // for error messages
  int fd_ = -1;
};

// Bytes held by the caller; the caller keeps them alive while reading.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  size_t read(char* buf, size_t n) override;

 private:
  std::string_view data_;  // what is left to read
};

// The lazy sequence of chunks of one input. Consumed once, by next().
// Over a path the file is opened at the first next() and closed when the
// input ends, when a read fails (before the error reaches the caller) or
// when the sequence is destroyed. A borrowed source is never closed.
class LineChunks {
 public:
  LineChunks(std::string path, int64_t chunk_lines);
  // REQUIRES: `src` outlives this object.
  LineChunks(ByteSource& src, int64_t chunk_lines);
  ~LineChunks();
  LineChunks(LineChunks&&) noexcept;
  LineChunks& operator=(LineChunks&&) = delete;
  LineChunks(const LineChunks&) = delete;

  // Replaces `chunk` with the next chunk and returns true, or returns false
  // (leaving `chunk` empty) once the input is exhausted.
  bool next(std::string& chunk);

 private:
  bool fill();
  void release();

  std::string path_;                    // owned input, opened lazily
  std::unique_ptr<FileSource> owned_;   // the open owned file
  ByteSource* src_ = nullptr;           // where bytes come from
  uint64_t lines_per_chunk_;            // at least 1
  std::string buf_;                     // bytes read but not yet handed out
  size_t pos_ = 0;                      // first unconsumed byte of buf_
  bool started_ = false;
  bool eof_ = false;
};

LineChunks _line_chunks(const std::string& path, int64_t chunk_lines);
LineChunks _line_chunks(ByteSource& src, int64_t chunk_lines);

// One chunk as Latin-1 lines without their line feeds (views into `chunk`,
// valid while it is) and whether it ended with a line feed. Joining the
// lines with "\n" and appending one more when `trailing` gives the chunk.
struct ChunkLines {
  std::vector<std::string_view> lines;
  bool trailing = false;
};

ChunkLines _chunk_to_lines(std::string_view chunk);

}  // namespace qv7
