// The meta record, the block index with its zone maps, and bloom filters.
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "qv7/core/varint.h"
#include "qv7/qtabular/queryable_columnar.h"
#include "qv7/qtabular/zone.h"
#include "qv7/ssh/varint.h"

namespace qv7::qtabular {

namespace {

using u128 = unsigned __int128;
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Wire varints can be wider than 64 bits. Clamping keeps an oversized value huge, where a plain
// cast would wrap it to a small, plausible one.
uint64_t sat64(u128 v) { return v > kU64Max ? kU64Max : static_cast<uint64_t>(v); }

// Writes the bit pattern low byte first by shifting, so the stored bytes do not depend on the
// host's byte order. get_f64 is the inverse.
void put_f64(std::string& out, double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
}

}  // namespace

// Does no bounds check: the caller must make sure eight bytes exist from p on, as _parse_index
// does for both zone bounds at once.
double get_f64(std::string_view s, size_t p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(static_cast<unsigned char>(s[p + i])) << (8 * i);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

// A zigzag varint of up to ten bytes, saturated to int64.
int64_t read_signed_sat(std::string_view buf, size_t& pos) {
  ssh::Varint v = ssh::decode_varint(buf, pos);
  pos = v.next;
  u128 z = v.value;
  // The low bit carries the sign, the rest the magnitude: z = 6 gives 3, z = 5 gives mag 2 with
  // the sign set, so -3.
  u128 mag = z >> 1;
  bool neg = (z & 1) != 0;
  if (neg) {
    // value = -(mag) - 1
    if (mag >= static_cast<u128>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(mag) - 1;
  }
  if (mag > static_cast<u128>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(mag);
}

// Appends the smallest and largest numeric reading of a block's cells, in the order and encoding
// that _parse_index reads back. Columns that are neither T_INT nor T_DEC get no bytes. A block
// without a numeric cell stores 0 and 0, which is harmless for pruning because such cells fail
// every numeric range in row_passes.
void _encode_zonemap(uint8_t coltype, const std::vector<std::string_view>& vals, std::string& index) {
  if (coltype == T_INT) {
    bool any = false;
    int64_t lo = 0, hi = 0;
    for (auto v : vals) {
      bool has = false;
      auto small = int_reading64(v, has);
      // Cells without an integer reading can be left out of the bounds since row_passes rejects
      // them for a range too.
      if (!has) continue;
      int64_t x = small ? *small : int_reading(v)->clamp64();  // saturated beyond int64
      if (!any) {
        lo = hi = x;
        any = true;
      } else {
        if (x < lo) lo = x;
        if (x > hi) hi = x;
      }
    }
    core::put_signed_varint(index, lo);
    core::put_signed_varint(index, hi);
  } else if (coltype == T_DEC) {
    bool any = false;
    double lo = 0.0, hi = 0.0;
    for (auto v : vals) {
      auto x = try_as_float(v);
      if (!x) continue;
      if (!any) {
        lo = hi = *x;
        any = true;
      } else {
        if (*x < lo) lo = *x;
        if (*x > hi) hi = *x;
      }
    }
    put_f64(index, lo);
    put_f64(index, hi);
  }
}

// Reads runs of (block gap, cell count, then a row gap and line-feed count per cell). Gaps count
// from one past the previous number, so blocks, and rows within a block, strictly ascend and
// cannot repeat: block gaps 3 and 0 mean blocks 3 and 4.
CellBreaks _parse_cell_breaks(std::string_view s, uint64_t nblk) {
  CellBreaks out;
  size_t p = 0;
  u128 next_block = 0;
  while (p < s.size()) {
    ssh::Varint v = ssh::decode_varint(s, p);
    p = v.next;
    const u128 block = next_block + v.value;  // both below 2^71: no wrap
    if (block >= nblk) throw ValueError("qcolumnar cell breaks: block out of range");
    v = ssh::decode_varint(s, p);
    p = v.next;
    if (v.value == 0) throw ValueError("qcolumnar cell breaks: block without cells");
    // Every cell takes at least two bytes.
    if (v.value > (s.size() - p) / 2) throw ValueError("qcolumnar cell breaks truncated");
    // The check above bounds n by half the bytes left, so the cast loses nothing and the reserve
    // stays in proportion to the input.
    const size_t n = static_cast<size_t>(v.value);
    std::vector<CellBreak> list;
    list.reserve(n);
    u128 next_row = 0;
    for (size_t i = 0; i < n; ++i) {
      v = ssh::decode_varint(s, p);
      p = v.next;
      const u128 row = next_row + v.value;
      // Keeps row + 1 within 64 bits and makes the narrowing cast below exact.
      if (row >= kU64Max) throw ValueError("qcolumnar cell breaks: row out of range");
      v = ssh::decode_varint(s, p);
      p = v.next;
      if (v.value == 0) throw ValueError("qcolumnar cell breaks: cell without a line feed");
      list.push_back({static_cast<uint64_t>(row), sat64(v.value)});
      next_row = row + 1;
    }
    out.emplace(static_cast<uint64_t>(block), std::move(list));
    next_block = block + 1;
  }
  return out;
}

// Returns nullptr for a block without recorded breaks. The pointer refers into the map, so it is
// valid while the map's entry lives.
const std::vector<CellBreak>* breaks_of(const CellBreaks& all, uint64_t block) {
  auto it = all.find(block);
  return it == all.end() ? nullptr : &it->second;
}

// Writes one block's record in the form _parse_cell_breaks reads. The caller carries next from
// call to call, starting at 0, and must pass blocks in ascending order with ascending rows, or the
// unsigned gaps wrap. Blocks 3 and 5 are written as 3 and 1. An empty list writes nothing, because
// the parser rejects a zero cell count.
void put_cell_breaks(std::string& out, uint64_t& next, uint64_t block, const std::vector<CellBreak>& list) {
  if (list.empty()) return;
  core::put_varint(out, block - next);
  core::put_varint(out, list.size());
  uint64_t next_row = 0;
  for (const CellBreak& b : list) {
    core::put_varint(out, b.row - next_row);
    core::put_varint(out, b.lfs);
    next_row = b.row + 1;
  }
  next = block + 1;
}

// Walks the record in wire order: line count, one trailing byte, length-prefixed delimiter, four
// counters, then one type byte per column. Each length is compared with the bytes left before it
// is used.
Meta QueryableColumnar::_parse_meta(std::string_view meta) {
  Meta m;
  ssh::Varint v = ssh::decode_varint(meta, 0);
  m.nlines = sat64(v.value);
  size_t p = v.next;
  if (p >= meta.size()) throw ValueError("qcolumnar meta truncated");
  m.trailing = static_cast<unsigned char>(meta[p]);
  ++p;
  v = ssh::decode_varint(meta, p);
  p = v.next;
  if (v.value > meta.size() - p) throw ValueError("qcolumnar meta delimiter truncated");
  m.delim = std::string(meta.substr(p, static_cast<size_t>(v.value)));
  p += static_cast<size_t>(v.value);
  // The order of these pointers is the wire order of the four varints; rearranging them changes
  // the format.
  uint64_t* fields[] = {&m.ncols, &m.rg, &m.n_struct, &m.nrg};
  u128 ncols_exact = 0;
  for (int i = 0; i < 4; ++i) {
    v = ssh::decode_varint(meta, p);
    p = v.next;
    *fields[i] = sat64(v.value);
    if (i == 0) ncols_exact = v.value;
  }
  // Once this passes, ncols is at most the bytes left, so it was not saturated and the loop below
  // stays inside meta.
  if (ncols_exact > meta.size() - p) throw ValueError("qcolumnar meta: column-type table truncated");
  for (size_t i = 0; i < m.ncols; ++i) m.coltypes.push_back(static_cast<uint8_t>(meta[p + i]));
  return m;
}

// Returns one entry per block, row group by row group, so block (g, c) sits at g * ncols + c, the
// position query() uses. Offsets are not stored but summed from the lengths: lengths 10, 20, 5
// give offsets 0, 10, 30.
std::vector<BlockEntry> QueryableColumnar::_parse_index(std::string_view index, const Meta& m) const {
  std::vector<BlockEntry> out;
  // Every entry takes at least one byte, so a larger grid cannot be real. The 128-bit product
  // cannot wrap, and the check comes before the reserve.
  if (static_cast<u128>(m.nrg) * m.ncols > index.size())
    throw ValueError("qcolumnar index: block grid exceeds index size");
  if (m.nrg == 0 || m.ncols == 0) return out;
  out.reserve(static_cast<size_t>(m.nrg * m.ncols));
  size_t p = 0;
  uint64_t off = 0;
  for (uint64_t g = 0; g < m.nrg; ++g) {
    for (uint64_t c = 0; c < m.ncols; ++c) {
      BlockEntry e;
      ssh::Varint v = ssh::decode_varint(index, p);
      p = v.next;
      e.clen = sat64(v.value);
      e.off = off;
      // Saturates, since a wrapped sum would point later blocks back at the start of the data.
      off = e.clen > kU64Max - off ? kU64Max : off + e.clen;
      uint8_t t = m.coltypes[c];
      if (t == T_INT) {
        e.zone = BlockEntry::kInt;
        e.zmin_i = read_signed_sat(index, p);
        e.zmax_i = read_signed_sat(index, p);
      } else if (t == T_DEC) {
        if (index.size() - p < 16) throw ValueError("qcolumnar index: decimal zone map truncated");
        e.zone = BlockEntry::kDec;
        e.zmin_f = get_f64(index, p);
        e.zmax_f = get_f64(index, p + 8);
        p += 16;
      }
      out.push_back(e);
    }
  }
  return out;
}

// ---- bloom ---------------------------------------------------------------

uint64_t _bloom_m(uint64_t n) {
  // Twelve bits per distinct value, at least 64, rounded up to whole bytes: n = 33 gives 396, then
  // 400 bits.
  uint64_t x = 12 * n;
  if (x <= 64) x = 64;
  return (x + 7) / 8 * 8;
}

// The unsigned char loop variable matters: signed bytes from 0x80 up would sign-extend and change
// the hash.
uint64_t _fnv1a(std::string_view data, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char b : data) h = (h ^ b) * 1099511628211ULL;
  return h;
}

std::vector<uint64_t> _bloom_hashes(std::string_view value, uint64_t m) {
  if (m == 0) throw ZeroDivisionError("integer modulo by zero");
  uint64_t h1 = _fnv1a(value, 14695981039346656037ULL);
  // The odd step keeps the probes apart: with an even m, as _bloom_m returns, neighbouring probes
  // differ in parity and so cannot hit the same bit.
  uint64_t h2 = _fnv1a(value, 1099511628211ULL) | 1;
  std::vector<uint64_t> out(BLOOM_K);
  for (int i = 0; i < BLOOM_K; ++i) out[i] = (h1 + static_cast<uint64_t>(i) * h2) % m;
  return out;
}

// Expects m to be a multiple of 8, otherwise the highest positions fall outside the string.
// Position 10 is bit 2 of byte 1.
std::string _bloom_build(const std::vector<std::string_view>& distinct, uint64_t m) {
  std::string bits(static_cast<size_t>(m / 8), '\0');
  for (auto v : distinct)
    for (uint64_t p : _bloom_hashes(v, m)) bits[p >> 3] = static_cast<char>(bits[p >> 3] | (1 << (p & 7)));
  return bits;
}

// False proves the value was not added; true leaves it open. The probe arithmetic must stay
// identical to _bloom_hashes, or present values would be reported absent.
bool _bloom_maybe(std::string_view bits, uint64_t m, std::string_view value) {
  if (m == 0) throw ZeroDivisionError("integer modulo by zero");
  uint64_t h1 = _fnv1a(value, 14695981039346656037ULL);
  uint64_t h2 = _fnv1a(value, 1099511628211ULL) | 1;
  for (int i = 0; i < BLOOM_K; ++i) {
    uint64_t p = (h1 + static_cast<uint64_t>(i) * h2) % m;
    // m and the bit string come from the stream and may disagree: m = 12 brings one byte, yet
    // position 9 lies in a second.
    if ((p >> 3) >= bits.size()) throw IndexError("index out of range");
    if (!(static_cast<unsigned char>(bits[p >> 3]) & (1 << (p & 7)))) return false;
  }
  return true;
}

// Emits a record count, then group, column, m and the bits for each filter. With no filter to
// write it returns an empty string, which _parse_bloom_stream reads as no filters.
std::string _build_bloom_stream(const std::vector<std::vector<std::string_view>>& cols,
                               const std::vector<uint8_t>& coltypes, uint64_t nrg, uint64_t rg, uint64_t n_struct) {
  std::vector<size_t> text_cols;
  for (size_t c = 0; c < coltypes.size(); ++c)
    if (coltypes[c] == T_TEXT) text_cols.push_back(c);
  if (text_cols.empty() || nrg == 0) return {};
  std::string recs;
  uint64_t count = 0;
  for (uint64_t g = 0; g < nrg; ++g) {
    uint64_t lo = g * rg, hi = std::min((g + 1) * rg, n_struct);
    for (size_t c : text_cols) {
      if (lo >= hi) continue;
      std::set<std::string_view> uniq(cols[c].begin() + static_cast<ptrdiff_t>(lo),
                                      cols[c].begin() + static_cast<ptrdiff_t>(hi));
      uint64_t d = uniq.size(), k = hi - lo;
      // Skips blocks with few distinct values or many repeats: of 100 rows, 39 distinct gets no
      // filter and 40 does. Without a filter the group is simply not pruned on that column.
      if (d < 32 || static_cast<double>(k) * 0.4 > static_cast<double>(d)) continue;
      uint64_t m = _bloom_m(d);
      core::put_varint(recs, g);
      core::put_varint(recs, c);
      core::put_varint(recs, m);
      recs += _bloom_build(std::vector<std::string_view>(uniq.begin(), uniq.end()), m);
      ++count;
    }
  }
  if (count == 0) return {};
  return core::encode_varint(count) + recs;
}

// Keys each filter by (group, column); a repeated key keeps the last record.
std::map<std::pair<uint64_t, uint64_t>, BloomFilter> _parse_bloom_stream(std::string_view blob) {
  std::map<std::pair<uint64_t, uint64_t>, BloomFilter> out;
  if (blob.empty()) return out;
  ssh::Varint v = ssh::decode_varint(blob, 0);
  size_t pos = v.next;
  // Every record takes at least three bytes, so the count never drives more
  // work than the stream's size allows.
  for (u128 i = 0; i < v.value; ++i) {
    ssh::Varint g = ssh::decode_varint(blob, pos);
    ssh::Varint c = ssh::decode_varint(blob, g.next);
    ssh::Varint m = ssh::decode_varint(blob, c.next);
    pos = m.next;
    u128 nb = m.value / 8;
    // Clamped so that substr and pos stay within the blob. If the last record is cut short, its
    // filter keeps fewer bits than m promises, and _bloom_maybe throws when a probe falls past
    // them.
    size_t take = nb > blob.size() - pos ? blob.size() - pos : static_cast<size_t>(nb);
    BloomFilter f;
    f.m = sat64(m.value);
    f.bits = std::string(blob.substr(pos, take));
    out[{sat64(g.value), sat64(c.value)}] = std::move(f);
    pos += take;
    if (take < nb) pos = blob.size();  // the next varint read fails as truncated
  }
  return out;
}

}  // namespace qv7::qtabular
