/*
 * Serves queries on a container while leaving its block payload on disk. The constructor makes one
 * forward pass through the file, which fills the decoded streams, the payload's place and then the
 * parsed meta and index. From then on the const methods work from those fields and reach the file
 * through _read_block alone. scan turns column references into indexes, then hands the codec a
 * callback that counts and fetches blocks. Closing ends block reads only; what was decoded at
 * opening stays available.
 */
#include "qv7/reader/range_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qv7/common/files.h"
#include "qv7/common/text.h"
#include "qv7/container/backends.h"
#include "qv7/container/constants.h"
#include "qv7/container/streamset.h"

namespace qv7::reader {

// Groups of seven bits arrive lowest first, and a set top bit means another byte follows: AC 02
// gives 44 + (2 << 7) = 300.
uint64_t _read_uvarint(std::FILE* f) {
  uint64_t value = 0;
  unsigned shift = 0;
  for (;;) {
    const int c = std::fgetc(f);
    if (c == EOF) {
      if (std::ferror(f)) throw IOError(std::strerror(errno));
      throw EOFError("truncated varint");
    }
    const uint64_t bits = uint64_t(c) & 0x7F;
    // A group of zero bits skips the shift altogether, as shifting by 64 or more is undefined. The
    // test for shift > 57 likewise keeps 64 - shift below 64. At shift 63 one bit is left, so a 1
    // fits and a 2 is refused.
    if (bits) {
      // Continuation bytes without value bits may run on; set bits may not
      // pass the 64th.
      if (shift >= 64 || (shift > 57 && (bits >> (64 - shift)) != 0)) throw ValueError("varint too long");
      value |= bits << shift;
    }
    if (!(c & 0x80)) return value;
    // The shift stops growing at 70, so an endless run of empty continuation bytes cannot wrap it
    // back to a small value.
    if (shift < 64) shift += 7;
  }
}

namespace {

// Exactly `n` bytes at the handle's position, or every byte left when the
// file ends first.
std::string read_some(std::FILE* f, uint64_t n, uint64_t file_size) {
  const long long pos = ftello(f);
  // The length comes from the file, so it is capped by what is left before memory is taken: a
  // claim of a billion bytes with 10 left allocates 10. The caller has to compare sizes to notice
  // a short result.
  const uint64_t left = pos < 0 || uint64_t(pos) >= file_size ? 0 : file_size - uint64_t(pos);
  std::string out(size_t(std::min(n, left)), '\0');
  const size_t got = out.empty() ? 0 : std::fread(out.data(), 1, out.size(), f);
  if (got < out.size() && std::ferror(f)) throw IOError(std::strerror(errno));
  out.resize(got);
  return out;
}

// Works in 128 bits so that the end of a range prints unwrapped even when it passes 64 bits.
// Offset -5 with length 8 gives "[-5,3)".
std::string range_text(__int128 a, __int128 b) {
  auto s = [](__int128 v) {
    if (v >= 0) return u128_to_string((unsigned __int128)v);
    return "-" + u128_to_string((unsigned __int128)(-v));
  };
  return "[" + s(a) + "," + s(b) + ")";
}

}  // namespace

RangeReader::RangeReader(const std::string& path_) : path(path_) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw IOError(errno_message(errno, path));
  // fopen can succeed on a directory in read mode, so directories are turned away before it.
  if (S_ISDIR(st.st_mode)) throw IOError(errno_message(EISDIR, path));
  file_size = uint64_t(st.st_size);
  _f = std::fopen(path.c_str(), "rb");
  if (!_f) throw IOError(errno_message(errno, path));
  try {
    open_container();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the handle has to be
    // released here.
    close();
    throw;
  }
}

RangeReader::~RangeReader() { close(); }

void RangeReader::close() {
  if (_f) std::fclose(_f);
  // The null handle makes a second close harmless and is what _read_block tests to refuse reads.
  _f = nullptr;
}

void RangeReader::open_container() {
  char magic[4];
  const size_t got = std::fread(magic, 1, 4, _f);
  // Comparing only the bytes obtained makes a file shorter than the magic fail here as well.
  if (std::string_view(magic, got) != MAGIC) throw NotQueryable(repr_str(path) + " is not an QV-7 file");
  const int id = std::fgetc(_f);
  if (id == EOF) throw IndexError("index out of range");
  if (id != *codec_id_of("qcolumnar") && id != *codec_id_of("qjson"))
    throw NotQueryable(repr_str(path) + " is not a queryable (qcolumnar/qjson) file");
  kind = id == *codec_id_of("qjson") ? "qjson" : "qcolumnar";

  const uint64_t n = _read_uvarint(_f);
  uint64_t decoded = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t name_len = _read_uvarint(_f);
    const std::string name = read_some(_f, name_len, file_size);
    if (!utf8_valid(name)) throw UnicodeError("'utf-8' codec can't decode stream name " + repr_bytes(name));
    const int backend = std::fgetc(_f);
    if (backend == EOF) throw IndexError("index out of range");
    const uint64_t len = _read_uvarint(_f);
    const long long pos = ftello(_f);
    if (pos < 0) throw IOError(std::strerror(errno));
    if (name == "blocks") {
      // A later "blocks" entry overwrites both fields, so the last one counts. With a size of 1000
      // and a payload at 900, a length of 50 moves on to 950 and a length of 500 stops at 1000.
      _blocks_off = uint64_t(pos);
      _blocks_len = len;
      // Passed over: a payload that runs past the end leaves the position
      // at the end, where a further entry meets "truncated varint".
      const uint64_t target = len > file_size - std::min<uint64_t>(file_size, uint64_t(pos))
                                  ? std::max<uint64_t>(file_size, uint64_t(pos))
                                  : uint64_t(pos) + len;
      if (fseeko(_f, off_t(target), SEEK_SET) != 0) throw IOError(std::strerror(errno));
      continue;
    }
    const std::string payload = read_some(_f, len, file_size);
    if (payload.size() < len) throw QV7Error("stream body out of range");
    // All compressed streams share one ceiling: each may use only what the earlier ones left.
    const uint64_t budget = UNPACK_MAX_TOTAL - decoded;
    std::string data;
    try {
      data = _backend_decompress_limited(payload, backend, budget);
    } catch (const DecodeCeilingError&) {
      // A reduced budget means the streams together went over the limit; with the full budget this
      // stream did so alone, and its own error is passed on.
      if (budget < UNPACK_MAX_TOTAL) throw QV7Error("stream set exceeds decode ceiling");
      throw;
    }
    // Stored streams are not counted, as they cannot be larger than the file that holds them.
    if (backend != B_STORED) decoded += data.size();
    _streams.set(name, std::move(data));
  }
  _codec.qjson = kind == "qjson";
  // Parsing waits for the end of the walk because streams may come in any order, and the index
  // needs the parsed meta.
  _meta = _codec.parse_meta(_streams.at("meta"));
  _entries = _codec.parse_index(_streams.at("index"), _meta);
  // The directory may claim more payload than the file has: 1000 bytes with a claimed 1500 gives
  // -500, which unsigned arithmetic would turn into a huge number.
  const __int128 hb = __int128(file_size) - __int128(_blocks_len);
  _header_bytes = hb < INT64_MIN ? INT64_MIN : int64_t(hb);
}

std::optional<std::vector<std::string>> RangeReader::fields() const {
  if (kind != "qjson") return std::nullopt;
  return _codec.field_names(_streams);
}

std::optional<std::vector<std::string>> RangeReader::column_names() const {
  if (kind == "qjson") return _codec.field_names(_streams);
  if (_meta.nrg == 0) return std::nullopt;
  return header_names(_meta, _entries, [&](const BlockEntry& e) {
    // Index values above INT64_MAX are clamped, since a plain cast could make them negative.
    return _read_block(e.off > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(e.off),
                       e.clen > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(e.clen));
  }, _streams);
}

std::string RangeReader::_read_block(int64_t off, int64_t clen) const {
  // The sum is taken in 128 bits, so a large offset and length cannot wrap round and pass the
  // check. The range is tested before the handle, so a bad range is reported as such even after
  // close().
  const __int128 end = __int128(off) + clen;
  if (off < 0 || clen < 0 || end > __int128(_blocks_len))
    throw ValueError("block range " + range_text(off, end) + " outside blocks region (len " +
                     std::to_string(_blocks_len) + ")");
  if (!_f) throw ValueError("I/O operation on closed file");
  if (clen == 0 || !_blocks_off) return std::string();
  const __int128 abs_end = __int128(*_blocks_off) + end;
  // Checked before the buffer is allocated, so a false length in the directory costs no memory.
  // The size is the one taken at opening.
  if (abs_end > __int128(file_size))
    throw QV7Error("truncated container: block range " + range_text(off, end) + " ends past the end of the file (" +
                   std::to_string(file_size) + " bytes)");
  std::string out(size_t(clen), '\0');
  const int fd = fileno(_f);
  size_t done = 0;
  // pread may return fewer bytes than asked, so reading goes on until the block is full. A return
  // of 0 means the file has shrunk since it was opened.
  while (done < out.size()) {
    const ssize_t r = ::pread(fd, out.data() + done, out.size() - done, off_t(*_blocks_off + uint64_t(off) + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw IOError(errno_message(errno, path));
    }
    if (r == 0)
      throw QV7Error("truncated container: block range " + range_text(off, end) + " ends past the end of the file");
    done += size_t(r);
  }
  return out;
}

int64_t RangeReader::resolve(const ColumnRef& col) const {
  // Integers win over names, so a column headed "7" cannot be reached by its name.
  if (auto i = integer_reference(col)) return *i;
  const std::string& s = std::get<std::string>(col.v);
  // For qcolumnar this reads header blocks from the file on each call. Real names are tried before
  // the "c<N>" form, so a column headed "c1" hides the positional meaning; among equal names the
  // first wins.
  const std::vector<std::string> names = column_names().value_or(std::vector<std::string>{});
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return int64_t(i);
  if (s.size() >= 2 && (s[0] == 'c' || s[0] == 'C')) {
    bool digits = true;
    uint64_t n = 0;
    bool big = false;
    for (size_t k = 1; k < s.size() && digits; ++k) {
      if (s[k] < '0' || s[k] > '9') {
        digits = false;
        break;
      }
      // Below this limit n * 10 + 9 still fits in 64 bits. An oversized number ends as an unknown
      // column.
      if (n > (UINT64_MAX - 9) / 10) big = true;
      if (!big) n = n * 10 + uint64_t(s[k] - '0');
    }
    if (digits && !big && n < _meta.ncols && n <= uint64_t(INT64_MAX)) return int64_t(n);
  }
  throw KeyError("unknown column/field " + col.quoted());
}

uint8_t RangeReader::coltype(const ColumnRef& col) const {
  int64_t i = resolve(col);
  const int64_t n = int64_t(_meta.coltypes.size());
  // With 3 columns, -1 becomes 2, while -4 stays negative and is refused.
  if (i < 0 && i >= -n) i += n;
  if (i < 0 || i >= n) throw IndexError("list index out of range");
  return _meta.coltypes[size_t(i)];
}

Json RangeReader::ScanStats::to_json() const {
  Json s = QueryStats::to_json();
  s["file_size"] = file_size;
  s["file_bytes_read"] = file_bytes_read;
  s["block_bytes_read"] = block_bytes_read;
  return s;
}

RangeReader::ScanResult RangeReader::scan(const RefPredicates* where,
                                          const std::optional<std::vector<ColumnRef>>& select) const {
  Predicates preds;
  if (where)
    for (const auto& [key, spec] : *where) preds.set(resolve(key), spec);
  std::optional<std::vector<int64_t>> proj;
  if (select) {
    // An empty `select` must stay an empty projection, distinct from none given, so the optional
    // is filled before the loop.
    proj.emplace();
    for (const auto& c : *select) proj->push_back(resolve(c));
  }
  uint64_t counter = 0;
  qtabular::ReadBlock read_block = [&](uint64_t off, uint64_t clen) {
    // Counts a block when it is asked for, and saturates instead of wrapping.
    counter = clen > UINT64_MAX - counter ? UINT64_MAX : counter + clen;
    return _read_block(off > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(off),
                       clen > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(clen));
  };
  QueryResult r = _codec.query(_streams, &preds, proj, read_block);
  ScanResult out;
  out.rows = std::move(r.rows);
  static_cast<QueryStats&>(out.stats) = r.stats;
  // The payload is not among the decoded streams, so its size is set from the directory after the
  // codec's statistics are copied.
  out.stats.total_block_bytes = _blocks_len;
  out.stats.file_size = file_size;
  // With 200 bytes outside the payload and two blocks of 100 read, this gives 400.
  const __int128 fbr = __int128(_header_bytes) + counter;
  out.stats.file_bytes_read = fbr > INT64_MAX ? INT64_MAX : int64_t(fbr);
  out.stats.block_bytes_read = counter;
  return out;
}

}  // namespace qv7::reader
