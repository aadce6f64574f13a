// Row parsing, header detection, column typing and the column encoders.
#include <gmp.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "numbers.h"
#include "qv7/common/errors.h"
#include "qv7/common/lines.h"
#include "qv7/core/varint.h"
#include "qv7/core/xz.h"
#include "qv7/tabular/columnar_delimited.h"

namespace qv7::tabular {

using tabular::int128;
using detail::uint128;

namespace {

constexpr char kQuote = '"';
constexpr uint32_t kTrialPreset = 6;
// A trial compresses a whole column, so wider tables skip them; their integer columns are then not
// tried as byte planes and no column becomes a dictionary.
constexpr size_t kTrialMaxColumns = 512;

using Column = std::vector<std::string_view>;

bool is_delim(char c, std::string_view delim) { return delim.size() == 1 && delim[0] == c; }

void put_signed(std::string& out, int128 v) { core::put_varint128(out, detail::zigzag128(v)); }

// Integer forms of a column for the delta payloads; nullopt when a value or
// a delta is out of what the decoder reads back.
bool put_deltas(std::string& out, const Column& col, bool scaled) {
  // Starting from zero makes the first difference the first value itself: 100, 101, 99 is written
  // as 100, 1, -2.
  int128 last = 0;
  for (std::string_view v : col) {
    std::optional<int128> iv = detail::parse_digits(v, scaled);
    // On failure the differences written so far stay in out, so a caller has to drop the whole
    // string, as the encoders below do.
    if (!iv) return false;
    int128 d;
    // Two values that fit 128 bits can differ by more than 128 bits hold, hence the overflow check
    // first. The limit is 2^69, about 5.9 * 10^20, so a step from 0 to 10^21 is refused too.
    if (__builtin_sub_overflow(*iv, last, &d) || !detail::signed_varint_fits(d)) return false;
    put_signed(out, d);
    last = *iv;
  }
  return true;
}

// Compresses a candidate payload on its own and keeps just the size, by which encode_lines picks
// between two layouts of a column.
size_t trial_size(std::string_view payload) { return core::xz_compress(payload, kTrialPreset).size(); }

std::string join_lf(const Column& col) {
  size_t total = col.empty() ? 0 : col.size() - 1;
  for (std::string_view v : col) total += v.size();
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < col.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(col[i]);
  }
  return out;
}

// Adds one mode byte per column: 0 for no quoted value, 1 for all quoted, 2 for a mix, which also
// adds a bitmap starting on a new byte. Nine flags with the first and last set give the bytes 01
// 01. Flags must be exactly 0 or 1, because the count looks for 1.
void emit_quotemode(const std::vector<char>& flags, std::string& quotemodes, std::string& quotebits) {
  size_t set = static_cast<size_t>(std::count(flags.begin(), flags.end(), 1));
  if (set == 0) {
    quotemodes.push_back(0);
  } else if (set == flags.size()) {
    quotemodes.push_back(1);
  } else {
    quotemodes.push_back(2);
    std::string bits((flags.size() + 7) / 8, '\0');
    for (size_t i = 0; i < flags.size(); ++i)
      if (flags[i]) bits[i / 8] = static_cast<char>(bits[i / 8] | (1 << (i % 8)));
    quotebits += bits;
  }
}

// A parsed line: its fields in one flat list, or none (verbatim).
struct ParsedLine {
  size_t first = 0, count = 0;
  bool structured = false;
};

bool numeric_looking(std::string_view v) { return int_re(v) || dec_re(v); }

}  // namespace

// Gives nullopt when a quote is not closed, when one appears inside an unquoted field, or when
// text follows a closing quote. With a comma, a,"b""c", yields a, then b"c marked as quoted, then
// an empty field. An empty line yields one empty field. The views point into line or arena, so
// both must outlive the result.
std::optional<std::vector<Field>> parse_csv_line(std::string_view line, std::string_view delim,
                                                 std::deque<std::string>& arena) {
  std::vector<Field> fields;
  const size_t n = line.size();
  size_t pos = 0;
  for (;;) {
    if (pos < n && line[pos] == kQuote) {
      size_t i = pos + 1;
      size_t start = i;
      bool doubled = false;
      for (;;) {
        if (i >= n) return std::nullopt;
        if (line[i] != kQuote) {
          ++i;
          continue;
        }
        if (i + 1 < n && line[i + 1] == kQuote) {
          doubled = true;
          i += 2;
          continue;
        }
        break;
      }
      std::string_view raw = line.substr(start, i - start);
      if (doubled) {
        std::string c;
        c.reserve(raw.size());
        for (size_t k = 0; k < raw.size(); ++k) {
          c.push_back(raw[k]);
          if (raw[k] == kQuote) ++k;  // the second quote of a pair
        }
        // The field keeps a view of this string, so it must stay put when more are added. A deque
        // leaves its elements in place on push_back; a growing vector would move them, and the
        // bytes of short strings with them.
        arena.push_back(std::move(c));
        fields.push_back({arena.back(), true});
      } else {
        fields.push_back({raw, true});
      }
      pos = i + 1;
      if (pos == n) return fields;
      if (!is_delim(line[pos], delim)) return std::nullopt;
      ++pos;
      if (pos == n) {
        fields.push_back({std::string_view(), false});
        return fields;
      }
    } else {
      size_t i = pos;
      while (i < n && !is_delim(line[i], delim)) {
        if (line[i] == kQuote) return std::nullopt;
        ++i;
      }
      fields.push_back({line.substr(pos, i - pos), false});
      if (i == n) return fields;
      pos = i + 1;
      if (pos == n) {
        fields.push_back({std::string_view(), false});
        return fields;
      }
    }
  }
}

// The inverse of parse_csv_line. Quotes come from the flags and not from the content, so a field
// that was quoted without need gets its quotes back. Extra entries in the longer list are ignored.
std::string ColumnarDelimited::serialize_row(const std::vector<std::string_view>& contents,
                                             const std::vector<bool>& flags) const {
  std::string out;
  const size_t n = std::min(contents.size(), flags.size());
  for (size_t i = 0; i < n; ++i) {
    if (i) out += delim;
    if (!flags[i]) {
      out.append(contents[i]);
      continue;
    }
    out.push_back(kQuote);
    for (char c : contents[i]) {
      out.push_back(c);
      if (c == kQuote) out.push_back(kQuote);
    }
    out.push_back(kQuote);
  }
  return out;
}

// ---- column encoders -------------------------------------------------------

// Payload: one signed varint per value, the difference to the previous one.
std::optional<std::string> ColumnarDelimited::enc_int(const Column& col) {
  std::string out;
  if (!put_deltas(out, col, false)) return std::nullopt;
  return out;
}

// Payload: D, then the differences of the values with their point removed.
std::optional<std::string> ColumnarDelimited::enc_dec(const Column& col, size_t D) {
  if (D > 255) return std::nullopt;
  std::string out(1, static_cast<char>(D));
  // Dropping the point works because the values share D digits after it, which the caller has to
  // ensure: with D = 2, 1.50 and -0.05 become 150 and -5, written as 150 and -155.
  if (!put_deltas(out, col, true)) return std::nullopt;
  return out;
}

// Payload: subtype, [D], varint count, numeric bitmap, varint exception
// count, exceptions (varint length + bytes), differences of the numbers.
std::optional<std::string> ColumnarDelimited::enc_numexc(const Column& col, int subtype, size_t D) {
  if (subtype == 1 && D > 255) return std::nullopt;
  std::string out(1, static_cast<char>(subtype));
  if (subtype == 1) out.push_back(static_cast<char>(D));
  core::put_varint(out, col.size());
  std::string bits((col.size() + 7) / 8, '\0');
  Column nums, excs;
  for (size_t i = 0; i < col.size(); ++i) {
    std::string_view v = col[i];
    bool num = subtype == 0 ? int_re(v) : (detail::dec_ok(v) && dec_digits(v) == D);
    if (num) {
      bits[i / 8] = static_cast<char>(bits[i / 8] | (1 << (i % 8)));
      nums.push_back(v);
    } else {
      excs.push_back(v);
    }
  }
  out += bits;
  core::put_varint(out, excs.size());
  for (std::string_view e : excs) {
    core::put_varint(out, e.size());
    out.append(e);
  }
  // The differences run from number to number and skip the exceptions: 12, ?, 15, empty, 9 has the
  // exceptions ? and empty and the differences 12, 3, -6. One number out of range refuses the
  // whole column; it is not moved to the exceptions.
  if (!put_deltas(out, nums, subtype == 1)) return std::nullopt;
  return out;
}

// Payload: varint count, signed varint minimum, width byte W, then W planes
// of count bytes each: plane p holds byte p (little-endian) of every
// value's offset from the minimum.
std::optional<std::string> ColumnarDelimited::enc_shuf(const Column& col) {
  const size_t n = col.size();
  if (n == 0) return std::nullopt;
  std::vector<int128> small;
  small.reserve(n);
  bool fits = true;
  for (std::string_view v : col) {
    std::optional<int128> iv = detail::parse_digits(v, false);
    if (!iv) {
      fits = false;
      break;
    }
    small.push_back(*iv);
  }
  std::string out;
  core::put_varint(out, n);
  if (fits) {
    auto [lo, hi] = std::minmax_element(small.begin(), small.end());
    const int128 mn = *lo;
    if (!detail::signed_varint_fits(mn)) return std::nullopt;
    // The spread of two int128 values can reach 2^128 - 1, so it is taken in unsigned arithmetic,
    // where it is exact.
    const uint128 rng = static_cast<uint128>(*hi) - static_cast<uint128>(mn);
    unsigned bits = 0;
    for (uint128 r = rng; r != 0; r >>= 1) ++bits;
    // 5, 7, 300 has a spread of 295, which takes 9 bits and so 2 planes. Equal values have a
    // spread of 0 and still get one plane.
    const size_t W = std::max<size_t>(1, (bits + 7) / 8);
    put_signed(out, mn);
    out.push_back(static_cast<char>(W));
    const size_t base = out.size();
    out.resize(base + W * n, '\0');
    for (size_t i = 0; i < n; ++i) {
      uint128 x = static_cast<uint128>(small[i]) - static_cast<uint128>(mn);
      // Byte p of value i lands at p * n + i, so bytes of equal weight lie together: 5, 7, 300
      // gives the planes 00 02 27 and 00 00 01.
      for (size_t p = 0; p < W; ++p, x >>= 8) out[base + p * n + i] = static_cast<char>(x & 0xFF);
    }
    return out;
  }
  // Values beyond 128 bits: exact arithmetic in GMP.
  std::vector<mpz_t> vals(n);
  std::string digits;
  for (size_t i = 0; i < n; ++i) {
    digits.assign(col[i]);
    mpz_init_set_str(vals[i], digits.c_str(), 10);
  }
  size_t lo = 0, hi = 0;
  for (size_t i = 1; i < n; ++i) {
    if (mpz_cmp(vals[i], vals[lo]) < 0) lo = i;
    if (mpz_cmp(vals[i], vals[hi]) > 0) hi = i;
  }
  std::optional<std::string> result;
  // The minimum is stored as a signed varint and has to fit its range. The other values can be
  // larger, as long as the spread takes at most 255 bytes, the most that the width byte can hold.
  std::optional<int128> mn = detail::parse_digits(col[lo], false);
  mpz_t x;
  mpz_init(x);
  mpz_sub(x, vals[hi], vals[lo]);
  const size_t rbits = mpz_sgn(x) == 0 ? 0 : mpz_sizeinbase(x, 2);
  const size_t W = std::max<size_t>(1, (rbits + 7) / 8);
  if (mn && detail::signed_varint_fits(*mn) && W <= 255) {
    put_signed(out, *mn);
    out.push_back(static_cast<char>(W));
    const size_t base = out.size();
    out.resize(base + W * n, '\0');
    std::vector<unsigned char> le(W);
    for (size_t i = 0; i < n; ++i) {
      mpz_sub(x, vals[i], vals[lo]);
      std::fill(le.begin(), le.end(), 0);
      size_t written = 0;
      // mpz_export writes just the bytes that the offset needs, and none for zero. The remaining
      // planes keep the zeros from resize.
      mpz_export(le.data(), &written, -1, 1, 0, 0, x);
      for (size_t p = 0; p < written; ++p) out[base + p * n + i] = static_cast<char>(le[p]);
    }
    result = std::move(out);
  }
  // Accepted and refused columns both pass through here. The vector does not free GMP numbers, so
  // a return before this point would leak them.
  mpz_clear(x);
  for (auto& v : vals) mpz_clear(v);
  return result;
}

// Payload: varint count, varint entry count, entries (varint length +
// bytes) in first-occurrence order, one varint entry index per value.
std::string ColumnarDelimited::enc_dict(const Column& col) {
  std::unordered_map<std::string_view, size_t> seen;
  Column order;
  std::vector<size_t> idx;
  idx.reserve(col.size());
  for (std::string_view v : col) {
    // order.size() is the index that a new text is about to get. GET, POST, GET, GET gives the
    // entries GET and POST and the indexes 0, 1, 0, 0.
    auto [it, fresh] = seen.emplace(v, order.size());
    if (fresh) order.push_back(v);
    idx.push_back(it->second);
  }
  std::string out;
  core::put_varint(out, col.size());
  core::put_varint(out, order.size());
  for (std::string_view d : order) {
    core::put_varint(out, d.size());
    out.append(d);
  }
  for (size_t i : idx) core::put_varint(out, i);
  return out;
}

// Payload: varint determinant index, varint entry count, entries (varint
// length + bytes) for the determinant's distinct texts in first-occurrence
// order.
std::string ColumnarDelimited::enc_derived(size_t a, const Column& mapvals) {
  // No row data is written: entry i belongs to the i-th distinct text of column a, so a reader
  // must have column a before this one.
  std::string out;
  core::put_varint(out, a);
  core::put_varint(out, mapvals.size());
  for (std::string_view m : mapvals) {
    core::put_varint(out, m.size());
    out.append(m);
  }
  return out;
}

// Looks for columns that are a function of an earlier one: equal texts in column a come with equal
// texts in column b on the same rows. Rows must line up for that, so a single column of another
// length ends the search for all. The pairs come out in ascending order of b, which encode_lines
// relies on. A determinant may itself be derived.
std::vector<std::pair<size_t, ColumnarDelimited::Derivation>> ColumnarDelimited::detect_derivations(
    const std::vector<Column>& columns) {
  std::vector<std::pair<size_t, Derivation>> derived;
  const size_t ncols = columns.size();
  if (ncols < 2 || ncols > 256) return derived;
  const size_t nrows = columns[0].size();
  if (nrows < 8) return derived;
  for (const Column& c : columns)
    if (c.size() != nrows) return derived;
  // The cap is 64 up to 6,499 rows and then grows by one per hundred rows; 10,000 rows allow 100
  // distinct texts.
  const size_t cap = std::max<size_t>(64, nrows / 100);

  // Per column: its cardinality (counting stops past the cap, beyond which a
  // column can neither determine nor be determined), and for the columns
  // within the cap the id of every value's text and the texts by id.
  constexpr size_t kBig = SIZE_MAX;
  std::vector<size_t> cards(ncols);
  std::vector<std::vector<uint32_t>> ids(ncols);
  std::vector<Column> texts(ncols);
  for (size_t k = 0; k < ncols; ++k) {
    std::unordered_map<std::string_view, uint32_t> seen;
    std::vector<uint32_t> id;
    id.reserve(nrows);
    bool big = false;
    for (std::string_view v : columns[k]) {
      auto [it, fresh] = seen.emplace(v, static_cast<uint32_t>(texts[k].size()));
      if (fresh) {
        texts[k].push_back(v);
        if (texts[k].size() > cap) {
          big = true;
          break;
        }
      }
      id.push_back(it->second);
    }
    if (big) {
      cards[k] = kBig;
      texts[k].clear();
    } else {
      cards[k] = texts[k].size();
      if (cards[k] > 1) ids[k] = std::move(id);
    }
  }
  std::vector<size_t> determinants;
  for (size_t k = 0; k < ncols; ++k)
    if (cards[k] != kBig && cards[k] > 1) determinants.push_back(k);

  std::vector<uint32_t> m;
  for (size_t b = 0; b < ncols; ++b) {
    if (cards[b] <= 1 || cards[b] == kBig) continue;
    for (size_t a : determinants) {
      if (a >= b) break;
      // Two texts cannot determine three, so a needs at least as many distinct texts as b.
      if (cards[a] < cards[b]) continue;
      m.assign(cards[a], UINT32_MAX);
      const auto& ia = ids[a];
      const auto& ib = ids[b];
      bool ok = true;
      for (size_t i = 0; i < nrows; ++i) {
        // The first row with a given text in a fixes its partner, and later rows must agree. x, y,
        // x against 1, 2, 1 passes; against 1, 2, 3 it fails on the third row.
        uint32_t& slot = m[ia[i]];
        if (slot == UINT32_MAX) {
          slot = ib[i];
        } else if (slot != ib[i]) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      Derivation d{a, {}};
      d.mapvals.reserve(cards[a]);
      // Each id of a came from some row, so a full pass has left no slot unset and kb is a valid
      // index.
      for (uint32_t kb : m) d.mapvals.push_back(texts[b][kb]);
      derived.emplace_back(b, std::move(d));
      break;
    }
  }
  return derived;
}

// ---- driver ----------------------------------------------------------------

EncodeResult ColumnarDelimited::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  return encode_file_lines(*this, input_path, max_lines);
}

// Parses the lines, sets a header aside, turns the structured rows into columns, gives each column
// a type and a payload, and collects the results in named streams. Fields are views into lines or
// arena until the payloads copy them, so the caller's text must stay in place during the call.
LinesResult ColumnarDelimited::encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl) {
  const std::string d = delim;
  // With an empty separator, find would hit at pos each time without moving on, and the splitting
  // loop below would not end.
  if (!quote_aware && d.empty()) throw ValueError("empty separator");

  // Parse every line once.
  std::vector<Field> fields;
  std::vector<ParsedLine> parsed(lines.size());
  std::deque<std::string> arena;  // unescaped quoted contents; stable addresses
  std::vector<std::string_view> tmp_contents;
  std::vector<bool> tmp_flags;
  for (size_t li = 0; li < lines.size(); ++li) {
    std::string_view line = lines[li];
    ParsedLine& p = parsed[li];
    p.first = fields.size();
    if (!quote_aware) {
      size_t pos = 0;
      for (;;) {
        size_t hit = line.find(d, pos);
        if (hit == std::string_view::npos) break;
        fields.push_back({line.substr(pos, hit - pos), false});
        pos = hit + d.size();
      }
      fields.push_back({line.substr(pos), false});
      p.count = fields.size() - p.first;
      p.structured = true;
      continue;
    }
    std::optional<std::vector<Field>> rec = parse_csv_line(line, d, arena);
    if (!rec) continue;
    tmp_contents.clear();
    tmp_flags.clear();
    for (const Field& f : *rec) {
      tmp_contents.push_back(f.content);
      tmp_flags.push_back(f.quoted);
    }
    // The fields are kept when writing them back gives the same bytes; otherwise the line stays
    // verbatim, as after a failed parse.
    if (serialize_row(tmp_contents, tmp_flags) != line) continue;
    fields.insert(fields.end(), rec->begin(), rec->end());
    p.count = fields.size() - p.first;
    p.structured = true;
  }

  // Header: a label above two numbers at some field position.
  bool has_header = false;
  if (lines.size() >= 3 && parsed[0].structured && parsed[1].structured && parsed[2].structured) {
    const size_t m = std::min({parsed[0].count, parsed[1].count, parsed[2].count});
    for (size_t j = 0; j < m && !has_header; ++j) {
      // One position is enough: name,qty over pen,3 and cup,4 makes the first line a header
      // through its second field. An empty field counts as a label.
      if (!numeric_looking(fields[parsed[0].first + j].content) &&
          numeric_looking(fields[parsed[1].first + j].content) &&
          numeric_looking(fields[parsed[2].first + j].content))
        has_header = true;
    }
  }
  const size_t body0 = has_header ? 1 : 0;
  const size_t nbody = lines.size() - body0;

  std::string row_modes, fieldcounts, verbatim;
  row_modes.reserve(nbody);
  std::vector<Column> columns;
  std::vector<std::vector<char>> colflags;
  uint64_t n_verbatim = 0;
  for (size_t li = body0; li < lines.size(); ++li) {
    const ParsedLine& p = parsed[li];
    if (!p.structured) {
      row_modes.push_back(0);
      if (n_verbatim++) verbatim.push_back('\n');
      verbatim.append(lines[li]);
      continue;
    }
    row_modes.push_back(1);
    core::put_varint(fieldcounts, p.count);
    for (size_t j = 0; j < p.count; ++j) {
      // Short rows add nothing to later columns, so lengths can differ: rows of 3, 1 and 3 fields
      // give columns of 3, 2 and 2 values. A reader needs fieldcounts to know which rows take from
      // which column.
      if (j == columns.size()) {
        columns.emplace_back();
        colflags.emplace_back();
      }
      columns[j].push_back(fields[p.first + j].content);
      colflags[j].push_back(fields[p.first + j].quoted ? 1 : 0);
    }
  }
  {
    std::vector<Field>().swap(fields);
  }
  const size_t ncols = columns.size();

  std::string meta;
  core::put_varint(meta, nbody);
  meta.push_back(trailing_nl ? 1 : 0);
  meta.push_back(has_header ? 1 : 0);
  core::put_varint(meta, d.size());
  meta += d;
  core::put_varint(meta, ncols);

  auto derived = detect_derivations(columns);
  size_t next_derived = 0;

  std::string coltypes, col_index, values, quotemodes, quotebits;
  uint64_t n_int = 0, n_dec = 0, n_numexc = 0, n_deriv = 0, n_dict = 0;
  const bool trials = ncols <= kTrialMaxColumns;
  for (size_t j = 0; j < ncols; ++j) {
    const Column& col = columns[j];
    int type = T_TEXT;
    std::optional<std::string> chunk;

    // The derived list is sorted by column, so one cursor that moves on a match is enough.
    if (next_derived < derived.size() && derived[next_derived].first == j) {
      const Derivation& dv = derived[next_derived++].second;
      type = T_DERIVED;
      chunk = enc_derived(dv.a, dv.mapvals);
      ++n_deriv;
    } else {
      const size_t n = col.size();
      size_t n_int_full = 0;
      std::vector<std::pair<size_t, size_t>> dcount;  // digit count, values; first-seen order
      for (std::string_view v : col) {
        if (int_re(v)) {
          ++n_int_full;
        } else if (detail::dec_ok(v)) {
          size_t dd = dec_digits(v);
          auto it = std::find_if(dcount.begin(), dcount.end(), [dd](const auto& e) { return e.first == dd; });
          if (it == dcount.end())
            dcount.emplace_back(dd, 1);
          else
            ++it->second;
        }
      }
      size_t D = 0, n_dec_uniform = 0;
      // The most frequent digit count wins and, on a tie, the one seen first: 1.5, 2.25, 3.5 gives
      // D = 1 with two values.
      for (const auto& [dd, c] : dcount)
        if (c > n_dec_uniform) {
          D = dd;
          n_dec_uniform = c;
        }

      // The tests from here on go from the narrowest type to the widest. An encoder that refuses
      // leaves chunk empty, and the column falls to the next test; text takes what is left.
      if (n_int_full == n) {
        std::optional<std::string> as_int = enc_int(col);
        std::optional<std::string> as_shuf;
        if (n >= 16 && trials) as_shuf = enc_shuf(col);
        if (as_int && as_shuf) {
          if (trial_size(*as_shuf) < trial_size(*as_int)) {
            type = T_SHUF;
            chunk = std::move(as_shuf);
          } else {
            type = T_INT;
            chunk = std::move(as_int);
          }
        } else if (as_int) {
          type = T_INT;
          chunk = std::move(as_int);
        } else if (as_shuf) {
          // Planes can work where differences fail, as when the minimum is small but a step
          // exceeds 2^69.
          type = T_SHUF;
          chunk = std::move(as_shuf);
        }
        if (chunk) ++n_int;
      }
      if (!chunk && n_dec_uniform == n && n > 0) {
        chunk = enc_dec(col, D);
        if (chunk) {
          type = T_DEC;
          ++n_dec;
        }
      }
      // Ten values with five of D = 2, three integers and two words qualify: the five are half of
      // the column and outnumber the integers, and the rest become exceptions.
      if (!chunk && n_dec_uniform >= n_int_full && 2 * n_dec_uniform >= n && n_dec_uniform > 0) {
        chunk = enc_numexc(col, 1, D);
        if (chunk) {
          type = T_NUMEXC;
          ++n_numexc;
        }
      }
      if (!chunk && 2 * n_int_full >= n && n_int_full > 0) {
        chunk = enc_numexc(col, 0, 0);
        if (chunk) {
          type = T_NUMEXC;
          ++n_numexc;
        }
      }
      if (!chunk) {
        std::string raw = join_lf(col);
        type = T_TEXT;
        if (trials) {
          // Cardinality, stopping once it reaches half the column.
          std::unordered_set<std::string_view> seen;
          bool few = true;
          for (std::string_view v : col) {
            seen.insert(v);
            if (2 * seen.size() >= n) {
              few = false;
              break;
            }
          }
          if (few && seen.size() > 1) {
            std::string cand = enc_dict(col);
            if (trial_size(cand) < trial_size(raw)) {
              type = T_DICT;
              ++n_dict;
              raw = std::move(cand);
            }
          }
        }
        chunk = std::move(raw);
      }
    }
    // The payloads are joined without separators, so coltypes and col_index have to stay in the
    // same column order as values.
    coltypes.push_back(static_cast<char>(type));
    core::put_varint(col_index, chunk->size());
    values += *chunk;
    emit_quotemode(colflags[j], quotemodes, quotebits);
  }

  LinesResult r;
  r.streams.set("meta", std::move(meta));
  r.streams.set("row_modes", std::move(row_modes));
  r.streams.set("fieldcounts", std::move(fieldcounts));
  r.streams.set("coltypes", std::move(coltypes));
  r.streams.set("col_index", std::move(col_index));
  r.streams.set("values", std::move(values));
  r.streams.set("quotemodes", std::move(quotemodes));
  r.streams.set("quotebits", std::move(quotebits));
  r.streams.set("verbatim", std::move(verbatim));
  r.streams.set("header", has_header ? std::string(lines[0]) : std::string());

  const uint64_t nstruct = nbody - n_verbatim;
  r.stats = Json::object();
  r.stats["rows"] = static_cast<uint64_t>(nbody);
  r.stats["structured"] = nstruct;
  r.stats["verbatim"] = n_verbatim;
  r.stats["columns"] = static_cast<uint64_t>(ncols);
  r.stats["int_cols"] = n_int;
  r.stats["dec_cols"] = n_dec;
  r.stats["numexc_cols"] = n_numexc;
  r.stats["derived_cols"] = n_deriv;
  r.stats["dict_cols"] = n_dict;
  // Each column raised at most one of these counters, so the unsigned difference cannot go below
  // zero. Byte-plane columns are counted under int_cols.
  r.stats["text_cols"] = static_cast<uint64_t>(ncols) - n_int - n_dec - n_numexc - n_deriv - n_dict;
  return r;
}

}  // namespace qv7::tabular
