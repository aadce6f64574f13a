// The queryable columnar codec (domain "qcolumnar", codec id 7).
//
// A delimited table becomes these streams, in this order:
//   "meta"       qcolumnar meta record: varint nlines, trailing byte, varint
//                delimiter length + delimiter bytes, varints ncols, rg,
//                n_struct, nrg, then one type byte per column;
//   "row_modes"  one byte per line: 1 structured row, 0 verbatim line;
//   "verbatim"   the lines whose field count is not the modal one, joined
//                with "\n";
//   "index"      per block (row group major, column minor): varint clen and,
//                for integer columns two zigzag varints (zmin, zmax), for
//                decimal columns 16 bytes (two little-endian binary64);
//   "blocks"     the tagged blocks back to back (tag 0 xz, tag 1 zstd);
//                kept unchanged by the container (stored_streams);
//   "bloom"      optional filters for high-cardinality text blocks;
//   "cell_breaks" written only when a cell holds a line feed (see below).
// A block holds one column of one row group: its cells joined with "\n".
//
// Quote-aware encoding cuts records, not lines: a line that ends inside a
// quoted field goes on with the next line until the field closes (at most
// MAX_RECORD_BYTES; an unclosed quote leaves the lines as they are). Such
// a record with the modal field count is one structured row whose cells
// hold their line feeds; any other such record is taken line by line as
// before. A block with such cells is listed in "cell_breaks", so that its
// cells are read back whole:
//   repeated per listed block, blocks ascending:
//     varint block number - (previous listed block + 1), the first as is;
//     varint n >= 1, the cells of the block that hold line feeds;
//     n times: varint row - (previous row + 1), the first as is, and
//              varint k >= 1, the line feeds inside that cell.
// A listed cell takes k + 1 of the block's "\n"-separated pieces. Without
// the stream every piece is one cell, so files without such cells keep
// exactly the five (or six) streams above.
//
// Everything is bytes: a cell is its input bytes (Latin-1 one byte per
// character), quotes included. The object is read-only once constructed,
// so one object may encode, decode and query from several threads.
//
// Integer zone maps saturate at the int64 range; a saturated bound means
// "unknown on that side" and never prunes. Cells reading "nan" never match
// a decimal range. Column indexes outside 0..ncols-1 are refused with
// IndexError before any block is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/codec.h"
#include "qv7/common/errors.h"
#include "qv7/common/ordered_map.h"
#include "qv7/common/pyfmt.h"

namespace qv7::qtabular {

inline constexpr uint8_t T_TEXT = 0;
inline constexpr uint8_t T_INT = 1;
inline constexpr uint8_t T_DEC = 2;
inline constexpr int BLOOM_K = 8;
inline constexpr uint8_t B_BLK_XZ = 0;
inline constexpr uint8_t B_BLK_ZSTD = 1;
// The largest content one block may decode to.
inline constexpr uint64_t MAX_BLOCK_OUT = uint64_t{1} << 32;
// xz decoder memory limit for one block (blocks are written at preset 6,
// which needs about 9 MiB to decode).
inline constexpr uint64_t BLOCK_XZ_MEMLIMIT = uint64_t{128} << 20;
// Default ceiling on the bytes one decode or query call may decompress in
// total, whatever the container claims.
inline constexpr uint64_t DEFAULT_DECODE_BUDGET = uint64_t{1} << 34;

// Worker counts: QV7_ENCODE_WORKERS / QV7_DECODE_WORKERS when set (a base-10
// integer, white space around it allowed), else min(processors, 8), with 2
// when the processor count is unknown. Read once, at the first call; a value
// that is no integer makes every call throw ValueError. Below 2: no pool.
int64_t encode_workers();
int64_t decode_workers();

// ---- Cell text ----------------------------------------------------------

// Exact integer of any size, as a cell or a predicate spells it.
struct BigInt {
  bool neg = false;
  std::string mag = "0";  // decimal digits without leading zeros
  static BigInt of(int64_t v);
  // Saturated to the int64 range.
  int64_t clamp64() const;
  bool fits64() const;
  std::string str() const;
};
int compare(const BigInt& a, const BigInt& b);

// Cells joined with the delimiter give the line back. Empty delimiter:
// ValueError.
std::vector<std::string_view> split_plain(std::string_view line, std::string_view delim);
std::vector<std::string_view> _split_quote_aware(std::string_view line, std::string_view delim);
// One layer of surrounding double quotes removed.
std::string_view _unquote(std::string_view v);
bool _is_canonical_int(std::string_view v);
// Integer reading: white space (09-0D, 20, 85, A0) trimmed, optional sign,
// digits with single '_' between digits, leading zeros allowed.
std::optional<BigInt> int_reading(std::string_view v);
// Fast path of int_reading for values that fit int64 (nullopt otherwise or
// when there is no reading; `has_reading` tells the two apart).
std::optional<int64_t> int_reading64(std::string_view v, bool& has_reading);
// Number text of _unquote(v); nullopt when it is none (_as_float throws
// ValueError instead).
std::optional<double> try_as_float(std::string_view v);
double _as_float(std::string_view v);
// Number text without unquoting (predicate texts).
std::optional<double> parse_number_text(std::string_view v);
uint8_t _col_type(const std::vector<std::string_view>& vals);

// ---- Tagged blocks -------------------------------------------------------

std::string _block_compress(std::string_view raw, uint32_t xz_preset, const std::string& block_backend = "auto");

// Shared per-call budget of decompressed bytes.
class DecodeBudget {
 public:
  explicit DecodeBudget(uint64_t limit = DEFAULT_DECODE_BUDGET) : limit_(limit) {}
  uint64_t remaining() const;
  // Throws ValueError when the total passes the limit.
  void charge(uint64_t n);

 private:
  uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// The block content. ValueError: "empty qcolumnar block", "unknown qcolumnar
// block codec N", "corrupt qcolumnar block (LZMAError)" (also for an xz
// stream that ends early), "corrupt qcolumnar block (MemoryError)", "corrupt
// zstd block" (also for a cut frame), "xz/zstd block exceeds decode ceiling",
// and the budget message.
std::string _block_decompress(std::string_view blk, DecodeBudget* budget = nullptr);

// A fixed set of threads running tasks; results come back through futures
// in submission order. The destructor waits for every queued task.
class ThreadPool;
struct PoolDeleter {
  void operator()(ThreadPool* p) const;
};
using Pool = std::unique_ptr<ThreadPool, PoolDeleter>;
// An encode pool of min(encode_workers(), nblocks) threads when
// encode_workers() >= 2 and nblocks >= 32, else none.
Pool _make_pool(uint64_t nblocks);
size_t pool_threads(const ThreadPool& p);
// Element i is _block_compress(payloads[i]); the earliest failure in list
// order is rethrown after every task has ended.
std::vector<std::string> _compress_many(const std::vector<std::string>& payloads, uint32_t preset, ThreadPool* pool,
                                       const std::string& block_backend = "auto");
// Runs fn(0..n-1) on a decode pool (decode pool rule) or in order on the
// calling thread; results in index order, earliest failure rethrown.
std::vector<std::string> run_indexed(size_t n, const std::function<std::string(size_t)>& fn);

// ---- Zone maps, meta, index -----------------------------------------------

void _encode_zonemap(uint8_t coltype, const std::vector<std::string_view>& vals, std::string& index);

struct Meta {
  uint64_t nlines = 0;
  unsigned trailing = 0;
  std::string delim;
  uint64_t ncols = 0, rg = 0, n_struct = 0, nrg = 0;  // saturated at 2^64-1
  std::vector<uint8_t> coltypes;
};

struct BlockEntry {
  uint64_t off = 0, clen = 0;  // saturated at 2^64-1
  enum Zone : uint8_t { kNone, kInt, kDec } zone = kNone;
  int64_t zmin_i = 0, zmax_i = 0;  // saturated: INT64_MIN / INT64_MAX mean open
  double zmin_f = 0, zmax_f = 0;
};

// The bytes of entry e inside "blocks": fewer (possibly none) when the
// stream ends first; never wraps.
std::string_view block_bytes(std::string_view blocks, const BlockEntry& e);

// ---- Bloom filters ----------------------------------------------------------

uint64_t _bloom_m(uint64_t n);
uint64_t _fnv1a(std::string_view data, uint64_t seed);
std::vector<uint64_t> _bloom_hashes(std::string_view value, uint64_t m);
std::string _bloom_build(const std::vector<std::string_view>& distinct, uint64_t m);
// IndexError for a probe past the stored bytes, ZeroDivisionError for m 0.
bool _bloom_maybe(std::string_view bits, uint64_t m, std::string_view value);
std::string _build_bloom_stream(const std::vector<std::vector<std::string_view>>& cols,
                               const std::vector<uint8_t>& coltypes, uint64_t nrg, uint64_t rg, uint64_t n_struct);
struct BloomFilter {
  uint64_t m = 0;
  std::string bits;
};
// Key: (row group, column), saturated to 64 bits.
std::map<std::pair<uint64_t, uint64_t>, BloomFilter> _parse_bloom_stream(std::string_view blob);

// ---- Predicates ------------------------------------------------------------

// A predicate value: absent, integer (any size), binary64 or text (bytes).
struct PredValue {
  enum Kind { kNone, kInt, kFloat, kText } kind = kNone;
  BigInt i;
  double f = 0;
  std::string s;
  static PredValue none() { return {}; }
  static PredValue integer(int64_t v);
  static PredValue integer(BigInt v);
  static PredValue real(double v);
  static PredValue text(std::string v);
};
// The items of one spec: ("=", v) is an equality, (lo, hi) a range.
using PredSpec = std::vector<PredValue>;
// Column index to spec, in the caller's order.
using Predicates = OrderedMap<int64_t, PredSpec>;

struct IntBound {
  enum Kind : uint8_t { kNegInf, kFinite, kPosInf } kind = kNegInf;
  BigInt v;
  bool small = false;  // v fits int64
  int64_t v64 = 0;
};

struct Matcher {
  enum Kind : uint8_t { kRange, kFRange, kEqText } kind = kRange;
  IntBound lo, hi;                                  // kRange
  double flo = 0, fhi = 0;                          // kFRange
  std::string s;                                    // kEqText
};
using Matchers = OrderedMap<int64_t, Matcher>;

struct QueryStats {
  uint64_t groups_scanned = 0, total_groups = 0, groups_skipped = 0, blocks_read = 0, bytes_read = 0,
           total_block_bytes = 0, matched = 0;
  Json to_json() const;
};

struct QueryResult {
  std::vector<std::vector<std::string>> rows;  // cells in projection order
  QueryStats stats;
};

// Returns the clen bytes of "blocks" at off.
using ReadBlock = std::function<std::string(uint64_t off, uint64_t clen)>;

// ---- Line reader -----------------------------------------------------------

// The pieces of a file split at every "\n" (k newlines give k + 1 pieces;
// an empty file one empty piece), read `chunk` bytes at a time, so memory
// stays within a few chunks plus the longest line. The file is opened at
// the first call (IOError there when it cannot be); a piece stays valid
// until the next call.
class LineReader {
 public:
  explicit LineReader(std::string path, size_t chunk = size_t{1} << 20);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  bool next(std::string_view& piece);

 private:
  std::string path_;
  size_t chunk_;
  std::FILE* f_ = nullptr;
  bool opened_ = false, eof_ = false, done_ = false;
  std::string buf_;
  size_t pos_ = 0;
};

// ---- Records spanning lines --------------------------------------------------

inline constexpr const char* CELL_BREAKS = "cell_breaks";
// Longest record that a quote-aware encoder joins from several lines.
inline constexpr uint64_t MAX_RECORD_BYTES = uint64_t{1} << 24;

// Whether the quote-aware scan of `text` (the one _split_quote_aware makes)
// ends inside a quoted field; `inside` continues a field opened before.
bool quote_open_after(std::string_view text, std::string_view delim, bool inside);

// Tells, line after line, where a quote-aware record ends.
class RecordCutter {
 public:
  enum Step : uint8_t {
    kSingle,    // the line is a record by itself
    kOpen,      // the line opens a record that goes on
    kContinue,  // the record goes on after this line too
    kClosed,    // this line ends the record opened before
    kAbandon,   // the record grew past the limit: its lines, this one
                // included, are records by themselves
  };
  RecordCutter(std::string_view delim, uint64_t max_bytes) : delim_(delim), max_(max_bytes) {}
  Step push(std::string_view line);
  // A record still open at the end of the input is abandoned.
  bool open() const { return open_; }

 private:
  std::string_view delim_;
  uint64_t max_;
  bool open_ = false;
  uint64_t bytes_ = 0;
};

struct CellBreak {
  uint64_t row = 0;  // within the block
  uint64_t lfs = 0;  // line feeds inside the cell, at least 1
};
// Block number to its cells with line feeds, rows ascending.
using CellBreaks = std::map<uint64_t, std::vector<CellBreak>>;

// ValueError "qcolumnar cell breaks: ..." for a block number not below
// `nblk`, an empty list, a cell without line feeds, a row past 2^64 or a
// cut stream; varint errors pass.
CellBreaks _parse_cell_breaks(std::string_view s, uint64_t nblk);
// The breaks listed for `block`, or null.
const std::vector<CellBreak>* breaks_of(const CellBreaks& all, uint64_t block);
// The cells of a block's content: split at "\n", with each listed cell
// taking its k + 1 pieces. ValueError when the list does not fit the
// content.
std::vector<std::string_view> block_cells(std::string_view content, const std::vector<CellBreak>* breaks);
// The appended form of one listed block; `next` is the number after the
// previously listed block (0 at first) and is updated.
void put_cell_breaks(std::string& out, uint64_t& next, uint64_t block, const std::vector<CellBreak>& list);

// ---- The codec object -----------------------------------------------------

class QueryableColumnar : public Codec {
 public:
  static constexpr uint32_t block_preset = 6;
  static constexpr int64_t default_row_group = 16384;

  explicit QueryableColumnar(std::string delimiter = ",", std::optional<int64_t> row_group = std::nullopt,
                             bool bloom = false, std::string block_backend = "auto", bool quote_aware = false);

  std::string delim;
  int64_t row_group;
  std::string block_backend;
  bool bloom;
  bool quote_aware;
  // Most bytes one decode or query call decompresses (ValueError beyond).
  uint64_t decode_budget = DEFAULT_DECODE_BUDGET;
  // Longest record a quote-aware encoding joins from several lines.
  uint64_t max_record_bytes = MAX_RECORD_BYTES;

  std::vector<std::string_view> _split(std::string_view line) const;

  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines,
                      std::optional<int64_t> row_group_override) const;
  std::string decode(const StreamMap& streams) override;
  std::string decode_streams(const StreamMap& streams) const;

  bool has_encode_streaming() const override { return true; }
  // Three passes over the file, one row group of cells in memory, no pool
  // and no bloom stream; `original` stays empty (the caller rereads).
  EncodeResult encode_streaming(const std::string& input_path, std::optional<int64_t> row_group) override;
  EncodeResult encode_streaming_const(const std::string& input_path, std::optional<int64_t> row_group) const;
  std::vector<std::string> stored_streams() const override { return {"blocks"}; }
  void set_block_backend(const std::string& backend) override { block_backend = backend; }

  // ValueError: "truncated varint", "varint too long", "qcolumnar meta
  // truncated", "qcolumnar meta delimiter truncated", "qcolumnar meta:
  // column-type table truncated".
  static Meta _parse_meta(std::string_view meta);
  // nrg x ncols entries; ValueError "qcolumnar index: block grid exceeds
  // index size", "qcolumnar index: decimal zone map truncated", varint
  // errors. Integer zone values wider than 64 bits saturate.
  std::vector<BlockEntry> _parse_index(std::string_view index, const Meta& m) const;

  // Column index -> matcher. A fractional bound on an integer reading rounds
  // inward (lower up, upper down; a fractional equality holds no integer).
  // IndexError for a key outside 0..len-1 (negative
  // keys included), ValueError for a spec of other than two items or an
  // unconvertible value, OverflowError for an infinite integer bound,
  // TypeError for an absent numeric equality value.
  static Matchers _norm_predicates(const Predicates* predicates, const std::vector<uint8_t>& coltypes);

  // Predicate and projection pushdown over one container's streams. Reads
  // "meta" and "index" (KeyError when missing), "bloom" and "blocks" when
  // present. Without `read_block`, blocks come from "blocks" (decode pool
  // rule); with it, it is called once per needed block, on this thread, in
  // ascending offset order. Projection and predicate columns outside
  // 0..ncols-1 are IndexError before anything is fetched. `prune` false
  // fetches every row group (the same rows; for tests and measurements).
  QueryResult query(const StreamMap& streams, const Predicates* predicates = nullptr,
                    const std::optional<std::vector<int64_t>>& projection = std::nullopt,
                    const ReadBlock& read_block = {}, bool prune = true) const;

 private:
  EncodeResult encode_lines_impl(std::vector<std::string_view> lines, bool trailing, int64_t rg) const;
  // Whether records may span lines: quote-aware, with a delimiter that holds
  // no line feed.
  bool joins_lines() const;
};

}  // namespace qv7::qtabular
