/*
 * Cuts a region out of a compressed VCF by decompressing it to a temporary file, copying the
 * wanted lines to a second one and compressing that. The region is parsed once and each line is
 * then classified against it: headers stay, records stay when chromosome and position match, and
 * the rest is dropped. Positions remain digit strings throughout, so numbers of any length compare
 * without overflow.
 */
#include "qv7/container/vcf_region.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/container/chunking.h"
#include "qv7/container/pipeline.h"

namespace qv7 {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space as integer parsing strips it (ASCII, with the separators
// 0x1C-0x1F).
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

std::string_view strip_zeros(std::string_view digits) {
  // The last digit is kept even when it is a zero: "007" gives "7" and "000" gives "0".
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return digits.substr(i);
}

// Compares two digit strings without leading zeros by value.
int compare_digits(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger one, so "99" is below "100" although it
  // sorts after it as text. Both arguments must have gone through strip_zeros.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Buffered writes to a file opened by path (truncated), with the system's
// error on failure.
class FileSink {
 public:
  explicit FileSink(const std::string& path) : path_(path), f_(std::fopen(path.c_str(), "wb")) {
    if (!f_) throw IOError(errno_message(errno, path));
  }
  ~FileSink() {
    if (f_) std::fclose(f_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void write(std::string_view s) {
    if (!s.empty() && std::fwrite(s.data(), 1, s.size(), f_) != s.size()) throw IOError(errno_message(errno, path_));
  }
  void close() {
    FILE* f = f_;
    // Cleared before fclose, so that the destructor does not close the handle a second time when
    // the line below throws.
    f_ = nullptr;
    // Buffered bytes may reach the disk only here, so a full disk can show up as late as this
    // call. The destructor drops that error, which is why a successful run has to call close
    // itself.
    if (std::fclose(f) != 0) throw IOError(errno_message(errno, path_));
  }

 private:
  std::string path_;
  FILE* f_;
};

}  // namespace

std::optional<VcfRegion> parse_vcf_region(std::string_view text) {
  // One trailing line feed is tolerated; a second one fails the digit check on END.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view start = rest.substr(0, dash), end = rest.substr(dash + 1);
  auto all_digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (!is_digit(c)) return false;
    return true;
  };
  if (!all_digits(start) || !all_digits(end)) return std::nullopt;
  // "chr1:00100-200" gives chr1, "100" and "200". START above END is accepted and matches no
  // record, since a position is then below the one or above the other.
  return VcfRegion{std::string(text.substr(0, colon)), std::string(strip_zeros(start)), std::string(strip_zeros(end))};
}

RegionLine classify_region_line(std::string_view line, const VcfRegion& region) {
  if (!line.empty() && line[0] == '#') return RegionLine::Header;
  size_t tab1 = line.find('\t');
  if (tab1 == std::string_view::npos) return RegionLine::Drop;
  if (line.substr(0, tab1) != region.chrom) return RegionLine::Drop;
  size_t tab2 = line.find('\t', tab1 + 1);
  // When POS is the last field the view runs to the end of the line, and the trimming below
  // removes the line feed.
  std::string_view pos = line.substr(tab1 + 1, tab2 == std::string_view::npos ? std::string_view::npos : tab2 - tab1 - 1);
  while (!pos.empty() && is_space(pos.front())) pos.remove_prefix(1);
  while (!pos.empty() && is_space(pos.back())) pos.remove_suffix(1);
  bool negative = false;
  if (!pos.empty() && (pos[0] == '+' || pos[0] == '-')) {
    negative = pos[0] == '-';
    pos.remove_prefix(1);
  }
  if (pos.empty()) return RegionLine::Drop;
  for (char c : pos)
    if (!is_digit(c)) return RegionLine::Drop;
  // Zeros go before the sign is judged, so "-0" counts as zero while "-5" is dropped.
  pos = strip_zeros(pos);
  // START is never negative, so a negative POS other than zero is below it.
  if (negative && pos != "0") return RegionLine::Drop;
  if (compare_digits(pos, region.start) < 0 || compare_digits(pos, region.end) > 0) return RegionLine::Drop;
  return RegionLine::Record;
}

uint64_t extract_vcf_region(const std::string& input_qv7, const std::string& region, const std::string& out_qv7,
                            int backend, int preset) {
  std::optional<VcfRegion> r = parse_vcf_region(region);
  if (!r) throw QV7Error("bad region '" + region + "', expected CHR:START-END");

  // Both files exist (empty, owner-only) before the work starts and are
  // removed by their destructors on every way out.
  TempFile decoded(".vcf"), kept(".vcf");
  // Only the paths are needed from here on; the files are reopened by name.
  decoded.close();
  kept.close();

  decompress(input_qv7, decoded.path());

  uint64_t count = 0;
  {
    FileSource in(decoded.path());
    FileSink out(kept.path());
    std::string buf(size_t{1} << 20, '\0');
    std::string carry;  // the start of a line that runs past the buffer
    auto take = [&](std::string_view line) {
      RegionLine k = classify_region_line(line, *r);
      if (k == RegionLine::Drop) return;
      // Headers are written but not counted, so the result is the number of records alone.
      if (k == RegionLine::Record) ++count;
      out.write(line);
    };
    while (size_t got = in.read(buf.data(), buf.size())) {
      std::string_view data(buf.data(), got);
      size_t p = 0;
      for (;;) {
        const void* hit = std::memchr(data.data() + p, '\n', data.size() - p);
        if (hit == nullptr) break;
        size_t nl = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
        // A line that lies wholly in the buffer is passed on without a copy. Otherwise its pieces
        // are joined first: reads of "ab\ncd" and "ef\n" leave "cd" in carry and then deliver
        // "cdef\n".
        if (carry.empty()) {
          take(data.substr(p, nl + 1 - p));
        } else {
          carry.append(data.substr(p, nl + 1 - p));
          take(carry);
          carry.clear();
        }
        p = nl + 1;
      }
      carry.append(data.substr(p));
    }
    if (!carry.empty()) take(carry);  // a last line without a line feed
    in.close();
    // This has to come before compress, which reads the file by path and would otherwise miss
    // bytes still held in the buffer.
    out.close();
  }

  CompressOptions co;
  co.preset = preset;
  co.delimiter.assign(1, '\t');
  co.backend = backend;
  // This runs even when no record matched; the output then holds the headers alone and the count
  // is 0.
  compress("vcf", kept.path(), out_qv7, co);
  return count;
}

}  // namespace qv7
