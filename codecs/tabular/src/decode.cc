// The decode driver and the column decoders.
//
// Every count read from the streams is checked against the bytes behind it
// before it sizes anything. A column keeps only the values that the rows
// can take from it (the number of structured rows reaching that column), so
// dictionary and derived columns cannot multiply memory beyond the rows;
// the output is capped.
#include <gmp.h>

#include <deque>
#include <unordered_map>

#include "numbers.h"
#include "qv7/common/errors.h"
#include "qv7/ssh/varint.h"
#include "qv7/tabular/columnar_delimited.h"

namespace qv7::tabular {

using tabular::int128;
using detail::uint128;

namespace {

// Builds the digits from the last to the first; the do-while makes zero print as "0" instead of an
// empty text.
std::string u128_text(uint128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<unsigned>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

const std::string& stream(const StreamMap& streams, const char* name) {
  const std::string* s = streams.find(name);
  if (s == nullptr) throw KeyError(name);
  return *s;
}

// Throws at the end of the buffer, unlike Reader::field, which clips; `what` names the absent item
// in the error.
uint8_t byte_at(std::string_view buf, size_t pos, const char* what) {
  if (pos >= buf.size()) throw IndexError(std::string(what) + " is missing");
  return static_cast<uint8_t>(buf[pos]);
}

// A cursor over one stream or payload. It does not own the bytes, so the buffer must outlive the
// reader and the views it hands out.
struct Reader {
  std::string_view buf;
  size_t pos = 0;
  uint128 varint() {
    ssh::Varint v = ssh::decode_varint(buf, pos);
    pos = v.next;
    return v.value;
  }
  int128 signed_varint() { return detail::unzigzag128(varint()); }
  // A field of `len` bytes, cut at the end of the buffer; the position moves
  // by `len` in any case (so the next read past the end fails).
  std::string_view field(uint128 len) {
    std::string_view f = pos < buf.size() ? buf.substr(pos) : std::string_view();
    if (len < f.size()) f = f.substr(0, static_cast<size_t>(len));
    // Lengths are compared as 128-bit values before narrowing, so a huge one cannot wrap. With 5
    // bytes and pos 3, a length of 10 returns 2 bytes and sets pos to 6, one past the end, where a
    // varint read reports truncation.
    pos = len > buf.size() - std::min(pos, buf.size()) ? buf.size() + 1 : pos + static_cast<size_t>(len);
    return f;
  }
};

// One decoded column: its value count and its first `keep` values.
struct Col {
  // May exceed vals.size(). It sizes the column's quote bitmap, which also covers values that were
  // dropped.
  uint128 count = 0;
  // Views into the stream bytes or the arena, both of which must outlive the column.
  std::vector<std::string_view> vals;
  // Parallel to vals, 1 where the value is written in quotes. The decode driver fills it, not
  // ColumnDecoder.
  std::vector<char> flags;
};

// Decodes one column payload into Col::count and Col::vals. Values beyond keep_ are not stored,
// yet count still includes them because the quote bitmap depends on it.
class ColumnDecoder {
 public:
  ColumnDecoder(std::deque<std::string>& arena, size_t keep) : arena_(arena), keep_(keep) {}

  // LF separates values, so n LFs mean n + 1 values: "a\n\nb" holds three, and an empty payload is
  // one empty value, not none.
  void text(Col& c, std::string_view data, uint128 clen) {
    if (clen == 0) {
      c.count = 1;
      if (keep_) c.vals.push_back(std::string_view());
      return;
    }
    size_t pos = 0;
    for (;;) {
      size_t nl = data.find('\n', pos);
      if (c.vals.size() < keep_) c.vals.push_back(data.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
      ++c.count;
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }

  // Running sum of zigzag deltas with no stored count; the payload's end stops it. As a decimal
  // with D = 2, deltas 125 and 25 give 125 and 150, written "1.25" and "1.50".
  void integers(Col& c, std::string_view data, bool decimal) {
    Reader r{data};
    unsigned D = 0;
    if (decimal) D = byte_at(data, r.pos++, "decimal digit count");
    std::string& arena = fresh();
    // Offsets, not views, because the arena string may reallocate while it grows; bind makes the
    // views once writing is over.
    std::vector<std::pair<size_t, size_t>> spans;
    int128 last = 0;
    while (r.pos < data.size()) {
      last += r.signed_varint();
      ++c.count;
      if (spans.size() < keep_) spans.push_back(number(arena, last, decimal, D));
    }
    bind(c, arena, spans);
  }

  // Numbers mixed with exception texts. The payload holds the subtype, a digit count for subtype
  // 1, the value count, a bitmap, the exception texts and last the deltas. Bits 1, 0, 1 with
  // exception "N/A" and deltas 7 and 1 give "7", "N/A", "8".
  void numexc(Col& c, std::string_view data) {
    Reader r{data};
    const uint8_t subtype = byte_at(data, r.pos++, "numeric subtype");
    unsigned D = 0;
    if (subtype == 1) D = byte_at(data, r.pos++, "numeric digit count");
    const uint128 cnt = r.varint();
    const uint128 nbytes = (cnt + 7) / 8;
    std::string_view bits = r.field(nbytes);
    const uint128 nexc = r.varint();
    std::vector<std::string_view> excs;
    for (uint128 i = 0; i < nexc; ++i) excs.push_back(r.field(r.varint()));  // >= 1 byte each
    // Every value is a delta (>= 1 byte) or an exception, so the loop is
    // bounded by the payload.
    std::string& arena = fresh();
    std::vector<std::pair<size_t, size_t>> spans;
    std::vector<std::string_view> direct;
    std::vector<char> is_num;
    size_t ei = 0;
    int128 last = 0;
    for (uint128 i = 0; i < cnt; ++i) {
      const size_t byte = static_cast<size_t>(i / 8);
      // Bits are read lowest first. One beyond a clipped bitmap counts as 0, so its value needs an
      // exception text and the loop throws when those run out.
      const bool num = byte < bits.size() && ((static_cast<uint8_t>(bits[byte]) >> (i % 8)) & 1);
      const bool kept = i < keep_;
      if (num) {
        // Exceptions leave `last` alone, so a delta is relative to the previous number, not the
        // previous row.
        last += r.signed_varint();
        if (kept) {
          spans.push_back(number(arena, last, subtype == 1, D));
          is_num.push_back(1);
        }
      } else {
        if (ei >= excs.size()) throw IndexError("numeric column has too few exception texts");
        if (kept) {
          direct.push_back(excs[ei]);
          is_num.push_back(0);
        }
        ++ei;
      }
    }
    c.count = cnt;
    // Merges numbers and exceptions back into row order by replaying is_num. Views into the arena
    // are taken only now that it has stopped growing.
    size_t si = 0, di = 0;
    for (char f : is_num) {
      if (f) {
        c.vals.push_back(std::string_view(arena).substr(spans[si].first, spans[si].second));
        ++si;
      } else {
        c.vals.push_back(direct[di++]);
      }
    }
  }

  // Entry texts come first, then one index per value. Indexes past keep_ are still read and
  // range-checked, so a bad one throws even if no row uses it.
  void dict(Col& c, std::string_view data) {
    Reader r{data};
    const uint128 nvals = r.varint();
    const uint128 nentries = r.varint();
    std::vector<std::string_view> entries;
    for (uint128 i = 0; i < nentries; ++i) entries.push_back(r.field(r.varint()));
    for (uint128 i = 0; i < nvals; ++i) {
      const uint128 ix = r.varint();
      if (ix >= entries.size())
        throw IndexError("dictionary index " + u128_text(ix) + " beyond " + std::to_string(entries.size()) +
                         " entries");
      if (c.vals.size() < keep_) c.vals.push_back(entries[static_cast<size_t>(ix)]);
    }
    c.count = nvals;
  }

  // Offsets from a minimum, stored as W byte planes: plane p holds byte p of the offsets for all
  // cnt values, lowest byte first.
  void shuf(Col& c, std::string_view data) {
    Reader r{data};
    const uint128 cnt = r.varint();
    const int128 mn = r.signed_varint();
    const unsigned W = byte_at(data, r.pos++, "byte-plane width");
    c.count = cnt;
    const size_t kept = cnt < keep_ ? static_cast<size_t>(cnt) : keep_;
    std::string& arena = fresh();
    std::vector<std::pair<size_t, size_t>> spans;
    if (W == 0) {
      // No plane bytes: every value is the minimum.
      if (kept) {
        // The text is written to the arena once and the kept spans share it, so a large count does
        // not repeat the digits.
        std::pair<size_t, size_t> one = number(arena, mn, false, 0);
        spans.assign(kept, one);
      }
      bind(c, arena, spans);
      return;
    }
    const uint128 left = data.size() - r.pos;
    // The planes need W * cnt bytes; the raw indexing below relies on this check.
    if (cnt != 0 && (cnt > left || static_cast<uint128>(W) * cnt > left))
      throw IndexError("byte planes run past the end of the column");
    const size_t n = static_cast<size_t>(cnt);
    const char* planes = data.data() + r.pos;
    if (W <= 8) {
      for (size_t i = 0; i < kept; ++i) {
        uint64_t x = 0;
        // With n = 3 and W = 2, value 1 takes planes[1] as its low byte and planes[4] as its high
        // byte; 0x2c and 0x01 make 300, to which the minimum is added.
        for (unsigned p = 0; p < W; ++p) x |= static_cast<uint64_t>(static_cast<uint8_t>(planes[p * n + i])) << (8 * p);
        spans.push_back(number(arena, static_cast<int128>(x) + mn, false, 0));
      }
      bind(c, arena, spans);
      return;
    }
    // Wider offsets: exact in GMP.
    mpz_t x, m;
    mpz_init(x);
    mpz_init(m);
    std::string mtext = detail::int128_text(mn);
    mpz_set_str(m, mtext.c_str(), 10);
    std::vector<unsigned char> le(W);
    std::vector<char> text;
    for (size_t i = 0; i < kept; ++i) {
      for (unsigned p = 0; p < W; ++p) le[p] = static_cast<unsigned char>(planes[static_cast<size_t>(p) * n + i]);
      // Order -1 with one-byte words reads `le` lowest byte first, matching the planes.
      mpz_import(x, W, -1, 1, 0, 0, le.data());
      mpz_add(x, x, m);
      // mpz_sizeinbase counts digits only; the two extra bytes hold a minus sign and the
      // terminator.
      text.resize(mpz_sizeinbase(x, 10) + 2);
      mpz_get_str(text.data(), 10, x);
      const size_t off = arena.size();
      arena.append(text.data());
      spans.emplace_back(off, arena.size() - off);
    }
    mpz_clear(x);
    mpz_clear(m);
    bind(c, arena, spans);
  }

  // Maps the distinct values of an earlier column, in order of first appearance, to the map texts.
  // Source x, y, x with map A, B gives A, B, A.
  void derived(Col& c, std::string_view data, const std::vector<Col>& cols) {
    Reader r{data};
    const uint128 a = r.varint();
    const uint128 nmap = r.varint();
    std::vector<std::string_view> mapvals;
    for (uint128 i = 0; i < nmap; ++i) mapvals.push_back(r.field(r.varint()));
    if (a >= cols.size()) throw IndexError("derived column refers to column " + u128_text(a) + " not decoded yet");
    const Col& ca = cols[static_cast<size_t>(a)];
    std::unordered_map<std::string_view, std::string_view> seen;
    // The source lies further left, so at least as many rows reach it as reach this column, and
    // its kept prefix is long enough unless its own payload was short.
    const size_t n = std::min(ca.vals.size(), keep_);
    for (size_t i = 0; i < n; ++i) {
      auto it = seen.find(ca.vals[i]);
      if (it == seen.end()) {
        if (seen.size() >= mapvals.size()) throw IndexError("derived column map has too few entries");
        // The number of distinct values seen so far is the next map index; the check above keeps
        // it in range.
        it = seen.emplace(ca.vals[i], mapvals[seen.size()]).first;
      }
      c.vals.push_back(it->second);
    }
    c.count = ca.count;
  }

 private:
  // A deque keeps references to its elements valid when it grows at the end, so views into earlier
  // columns' strings survive.
  std::string& fresh() {
    arena_.emplace_back();
    return arena_.back();
  }

  static std::pair<size_t, size_t> number(std::string& arena, int128 v, bool decimal, unsigned D) {
    const size_t off = arena.size();
    if (decimal)
      arena += fmt_fixed(v, D);
    else
      detail::append_int128(arena, v);
    return {off, arena.size() - off};
  }

  // Call only after the last write to `arena`; a later append could move the text under the views.
  static void bind(Col& c, const std::string& arena, const std::vector<std::pair<size_t, size_t>>& spans) {
    std::string_view a(arena);
    c.vals.reserve(spans.size());
    for (const auto& [off, len] : spans) c.vals.push_back(a.substr(off, len));
  }

  std::deque<std::string>& arena_;
  size_t keep_;
};

}  // namespace

std::string ColumnarDelimited::decode(const StreamMap& streams) { return decode(streams, kMaxDecodedBytes); }

std::string ColumnarDelimited::decode(const StreamMap& streams, uint64_t max_output) {
  Reader meta{stream(streams, "meta")};
  const uint128 nrows = meta.varint();
  const bool trailing_nl = byte_at(meta.buf, meta.pos++, "final-newline flag of meta") != 0;
  const bool has_header = byte_at(meta.buf, meta.pos++, "header flag of meta") != 0;
  const uint128 dlen = meta.varint();
  delim.assign(meta.field(dlen));
  const uint128 ncols128 = meta.varint();

  const std::string& coltypes = stream(streams, "coltypes");
  Reader col_index{stream(streams, "col_index")};
  const std::string& values = stream(streams, "values");
  const std::string& quotemodes = stream(streams, "quotemodes");
  const std::string& quotebits = stream(streams, "quotebits");
  const std::string& row_modes = stream(streams, "row_modes");
  const std::string& verbatim_s = stream(streams, "verbatim");
  Reader fieldcounts{stream(streams, "fieldcounts")};

  // Every column needs its type byte.
  if (ncols128 > coltypes.size())
    throw IndexError("coltypes holds " + std::to_string(coltypes.size()) + " types for " + u128_text(ncols128) +
                     " columns");
  const size_t ncols = static_cast<size_t>(ncols128);

  // The rows first: how many rows reach each column, checked against the
  // output ceiling before any column is built.
  if (nrows > row_modes.size())
    throw IndexError("row_modes holds " + std::to_string(row_modes.size()) + " modes for " + u128_text(nrows) +
                     " rows");
  const size_t n = static_cast<size_t>(nrows);
  std::vector<size_t> nfs;
  std::vector<uint64_t> reach(ncols + 1, 0);
  uint64_t nverb = 0;
  // Estimates the output from separators alone, before columns are built: three rows of four
  // fields with a one-byte delimiter count 2 + 3 * 3 = 11.
  uint128 min_out = n > 0 ? n - 1 : 0;
  // An empty delimiter is charged as one byte, so rows with huge numbers of empty fields still
  // meet the ceiling.
  const uint128 dcost = std::max<uint128>(dlen, 1);
  for (size_t r = 0; r < n; ++r) {
    if (row_modes[r] == 0) {
      ++nverb;
      continue;
    }
    const uint128 nf = fieldcounts.varint();
    if (nf > ncols)
      throw IndexError("row of " + u128_text(nf) + " fields in a table of " + std::to_string(ncols) + " columns");
    nfs.push_back(static_cast<size_t>(nf));
    // For now reach[nf] counts the rows with exactly nf fields.
    ++reach[static_cast<size_t>(nf)];
    if (nf > 1) min_out += (nf - 1) * dcost;
    if (min_out > max_output) throw QV7Error("columnar output exceeds decode ceiling");
  }
  // reach[k] = rows with more than k fields.
  {
    // Turns the counts into suffix sums in place, from the right. Two columns and rows of 2, 2 and
    // 1 fields: {0, 1, 2} becomes {3, 2, 0}.
    uint64_t acc = 0;
    for (size_t k = ncols + 1; k-- > 0;) {
      uint64_t here = reach[k];
      reach[k] = acc;
      acc += here;
    }
  }

  std::deque<std::string> arena;
  std::vector<Col> cols;
  cols.reserve(ncols);
  size_t voff = 0, qboff = 0;
  for (size_t k = 0; k < ncols; ++k) {
    const uint128 clen = col_index.varint();
    std::string_view data;
    if (voff < values.size()) data = std::string_view(values).substr(voff);
    // A payload cut by the end of `values` is passed on clipped; if the column then comes out
    // short, the row loop throws when it needs the absent value.
    if (clen < data.size()) data = data.substr(0, static_cast<size_t>(clen));
    voff = clen > values.size() - std::min(voff, values.size()) ? values.size() : voff + static_cast<size_t>(clen);
    const uint8_t t = static_cast<uint8_t>(coltypes[k]);
    ColumnDecoder dec(arena, static_cast<size_t>(reach[k]));
    Col c;
    switch (t) {
      case T_INT: dec.integers(c, data, false); break;
      case T_DEC: dec.integers(c, data, true); break;
      case T_NUMEXC: dec.numexc(c, data); break;
      case T_DERIVED: dec.derived(c, data, cols); break;
      case T_DICT: dec.dict(c, data); break;
      case T_SHUF: dec.shuf(c, data); break;
      // Type bytes without a case of their own are read as text too.
      default: dec.text(c, data, clen); break;
    }
    const uint8_t qm = k < quotemodes.size() ? static_cast<uint8_t>(quotemodes[k]) : 0;
    if (qm == 0 || qm == 1) {
      c.flags.assign(c.vals.size(), static_cast<char>(qm));
    } else {
      // Sized by count, not by the kept values, so the next column's bitmap starts at the right
      // byte: 10 values occupy 2 bytes even if only 3 are kept.
      const uint128 nb = (c.count + 7) / 8;
      if (nb > quotebits.size() - qboff)
        throw IndexError("quotebits ends inside the flags of column " + std::to_string(k));
      c.flags.resize(c.vals.size());
      for (size_t i = 0; i < c.vals.size(); ++i)
        c.flags[i] = static_cast<char>((static_cast<uint8_t>(quotebits[qboff + i / 8]) >> (i % 8)) & 1);
      qboff += static_cast<size_t>(nb);
    }
    cols.push_back(std::move(c));
  }

  // Splitting an empty stream yields one empty line, the same bytes as a single empty verbatim
  // row. The check below therefore allows more lines than rows.
  std::vector<std::string_view> verbatim;
  {
    std::string_view v(verbatim_s);
    size_t pos = 0;
    for (;;) {
      size_t nl = v.find('\n', pos);
      verbatim.push_back(v.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }
  if (nverb > verbatim.size())
    throw IndexError(std::to_string(nverb) + " verbatim rows but " + std::to_string(verbatim.size()) +
                     " verbatim lines");

  std::string out;
  auto append = [&](std::string_view s) {
    // out.size() never passes max_output, so the subtraction cannot wrap.
    if (s.size() > max_output - out.size()) throw QV7Error("columnar output exceeds decode ceiling");
    out.append(s);
  };
  if (has_header) {
    append(stream(streams, "header"));
    // LF goes between lines, not after them; a final one comes only from trailing_nl.
    if (n > 0) append("\n");
  }
  // Next unread value of each column. A short row leaves the columns to its right untouched: with
  // rows of 2, 1 and 2 fields, the second value of column 1 belongs to the third row.
  std::vector<size_t> cursors(ncols, 0);
  size_t vbi = 0, si = 0;
  std::string line;
  for (size_t r = 0; r < n; ++r) {
    if (r) append("\n");
    if (row_modes[r] == 0) {
      append(verbatim[vbi++]);
      continue;
    }
    const size_t nf = nfs[si++];
    line.clear();
    for (size_t i = 0; i < nf; ++i) {
      Col& c = cols[i];
      const size_t at = cursors[i]++;
      if (at >= c.vals.size()) throw IndexError("column " + std::to_string(i) + " has no value left");
      if (i) line += delim;
      std::string_view v = c.vals[at];
      if (!c.flags[at]) {
        line.append(v);
        continue;
      }
      // Quoted values get their inner quotes doubled, so a"b is written as "a""b".
      line.push_back('"');
      for (char ch : v) {
        line.push_back(ch);
        if (ch == '"') line.push_back('"');
      }
      line.push_back('"');
    }
    append(line);
  }
  if (trailing_nl) append("\n");
  return out;
}

}  // namespace qv7::tabular
