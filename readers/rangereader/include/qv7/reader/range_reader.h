// The range reader: a queryable container read from a local file by
// position.
//
// Opening walks the stream directory itself, decodes every stream but
// "blocks" into memory and records where the "blocks" payload lies; a scan
// then reads exactly the blocks the codec asks for, each with one
// positional read of its length. The file stays open until close() or the
// end of the reader. Block reads leave the handle's position alone and
// every scan keeps its own byte counter, so scans from several threads may
// share one reader.
//
// A block range outside the blocks payload is a ValueError, a block the
// file does not fully hold (a file shorter than its directory says) a
// QV7Error: a short read never passes as fewer rows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "qv7/reader/qv7reader.h"

namespace qv7::reader {

// Reads one unsigned LEB128 varint at the handle's position. EOFError
// "truncated varint" at the end of the file; any number of continuation
// bytes is accepted, but a value beyond 64 bits is ValueError "varint too
// long".
uint64_t _read_uvarint(std::FILE* f);

class RangeReader {
 public:
  // NotQueryable: "<path> is not an QV-7 file" (wrong magic) or "<path> is
  // not a queryable (qcolumnar/qjson) file" (another codec); IndexError when
  // the file ends at the codec byte or a backend byte; EOFError "truncated
  // varint"; UnicodeError for a stream name that is not UTF-8; QV7Error for a
  // stream that the file does not hold or that does not decode; KeyError
  // "meta" / "index"; the codec parsers' errors. The handle is released on
  // every failure.
  explicit RangeReader(const std::string& path);
  ~RangeReader();
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  std::string path;
  uint64_t file_size = 0;  // taken before opening, symbolic links followed
  std::string kind;        // "qcolumnar" or "qjson"

  std::optional<std::vector<std::string>> fields() const;
  // qjson: the paths; qcolumnar: the first cells of row group 0 (read
  // through _read_block, uncounted), nullopt without row groups.
  std::optional<std::vector<std::string>> column_names() const;
  // An integer or integer-like text (unchecked), a column name, or "c<N>" /
  // "C<N>" with N below the column count; KeyError "unknown column/field
  // <ref>" otherwise.
  int64_t resolve(const ColumnRef& col) const;
  // The type code of a column; -ncols..-1 count back from the last column;
  // IndexError outside that.
  uint8_t coltype(const ColumnRef& col) const;
  // The clen bytes at off inside the blocks payload. ValueError "block range
  // [a,b) outside blocks region (len L)", ValueError after close(), QV7Error
  // when the file ends inside the range.
  std::string _read_block(int64_t off, int64_t clen) const;

  struct ScanStats : QueryStats {
    uint64_t file_size = 0;
    int64_t file_bytes_read = 0;  // bytes outside the payload + the blocks read
    uint64_t block_bytes_read = 0;
    Json to_json() const;
  };
  struct ScanResult {
    std::vector<Row> rows;
    ScanStats stats;
  };
  // Keys of `where` and entries of `select` are resolved (later keys that
  // name the same column replace earlier ones) before any block is read;
  // indexes outside the table are IndexError before any block is read.
  ScanResult scan(const RefPredicates* where = nullptr,
                  const std::optional<std::vector<ColumnRef>>& select = std::nullopt) const;
  // Closes the file; a second call does nothing.
  void close();

  const StreamMap& streams() const { return _streams; }
  const Meta& meta() const { return _meta; }
  const std::vector<BlockEntry>& entries() const { return _entries; }
  std::optional<uint64_t> blocks_off() const { return _blocks_off; }
  uint64_t blocks_len() const { return _blocks_len; }
  int64_t header_bytes() const { return _header_bytes; }

 private:
  std::FILE* _f = nullptr;
  StreamMap _streams;
  std::optional<uint64_t> _blocks_off;
  uint64_t _blocks_len = 0;
  CodecOps _codec;
  Meta _meta;
  std::vector<BlockEntry> _entries;
  int64_t _header_bytes = 0;

  void open_container();
};

}  // namespace qv7::reader
