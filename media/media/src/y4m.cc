/*
 * Reads the luma samples of 8-bit Y4M streams and passes over the other planes. The constructor
 * parses the header line into plane sizes, and every frame is then taken to have those sizes. Both
 * next() and skip() consume one marker line and one frame's planes, which leaves the file at the
 * next marker. When remaining_ is not negative it counts the unread bytes of a regular file, so
 * truncation is noticed before a read or seek; other sources are simply read until they end.
 */
#include "qv7/media/y4m.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>

#include "qv7/common/files.h"

namespace qv7::media {
namespace {

// With both sides at most 2^31 - 1, their product fits easily in 64 bits.
constexpr int64_t kMaxSide = std::numeric_limits<int32_t>::max();
// Largest piece read at once when the file's size is unknown.
constexpr uint64_t kPiece = 1 << 20;
// Longest stream header or frame marker line accepted.
constexpr size_t kMaxLine = 1 << 16;

// Ten digits are enough for kMaxSide and cannot overflow the int64_t sum, so the range test can
// wait until after the loop.
int64_t parse_side(std::string_view token, char name) {
  std::string_view digits = token.substr(1);
  if (digits.empty() || digits.size() > 10) throw Y4MHeaderError(std::string("Y4M header: bad ") + name + " field '" + std::string(token) + "'");
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw Y4MHeaderError(std::string("Y4M header: bad ") + name + " field '" + std::string(token) + "'");
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > kMaxSide) throw Y4MHeaderError(std::string("Y4M header: ") + name + " out of range in '" + std::string(token) + "'");
  return v;
}

// Subsampled planes round up, so a width of 5 has 3 chroma samples at half width and 2 at quarter
// width.
uint64_t half_up(int64_t v) { return uint64_t(v / 2 + v % 2); }
uint64_t quarter_up(int64_t v) { return uint64_t((v + 3) / 4); }

}  // namespace

// Splits the line at blanks and picks out the W, H and C fields. Other fields are passed over, a
// repeated field's last value wins, and a line without C is taken as 420jpeg.
Y4MFormat parse_y4m_header(std::string_view line) {
  Y4MFormat fmt;
  std::string colour = "420jpeg";
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    std::string_view tok = line.substr(i, j - i);
    i = j;
    // Blanks at the end of the line leave an empty token, which has no first character to test.
    if (tok.empty()) continue;
    if (tok[0] == 'W') fmt.width = parse_side(tok, 'W');
    else if (tok[0] == 'H') fmt.height = parse_side(tok, 'H');
    else if (tok[0] == 'C') colour = std::string(tok.substr(1));
  }
  if (!fmt.width) throw Y4MHeaderError("Y4M header has no W (width) field");
  if (!fmt.height) throw Y4MHeaderError("Y4M header has no H (height) field");
  const int64_t w = fmt.width, h = fmt.height;
  const uint64_t luma = uint64_t(w) * uint64_t(h);  // < 2^62
  uint64_t chroma;
  if (colour == "420jpeg" || colour == "420paldv" || colour == "420mpeg2" || colour == "420") {
    // A 5 x 3 frame has 15 luma bytes and 2 * 3 * 2 = 12 chroma bytes.
    chroma = 2 * half_up(w) * half_up(h);
  } else if (colour == "422") {
    chroma = 2 * half_up(w) * uint64_t(h);
  } else if (colour == "411") {
    chroma = 2 * quarter_up(w) * uint64_t(h);
  } else if (colour == "444") {
    chroma = 2 * luma;
  } else if (colour == "444alpha") {
    // Two full-size chroma planes and an alpha plane of the same size.
    chroma = 3 * luma;
  } else if (colour == "mono") {
    chroma = 0;
  } else {
    throw Y4MHeaderError("Y4M colour space 'C" + colour + "' is not supported (8-bit 420, 422, 411, 444, 444alpha, mono)");
  }
  // Subtracting from the maximum tests the sum without letting it wrap.
  if (chroma > std::numeric_limits<uint64_t>::max() - luma) throw Y4MHeaderError("Y4M frame size too large");
  fmt.colour = colour;
  fmt.luma_bytes = luma;
  fmt.chroma_bytes = chroma;
  return fmt;
}

Y4MReader::Y4MReader(const std::string& path) : path_(path) {
  f_ = std::fopen(path.c_str(), "rb");
  if (!f_) throw IOError(errno_message(errno, path));
  struct stat st;
  // Only a regular file has a size that tells how many bytes are left; pipes and the like skip
  // this.
  if (fstat(fileno(f_), &st) == 0 && S_ISREG(st.st_mode)) remaining_ = int64_t(st.st_size);
  try {
    std::string line;
    for (;;) {
      int c = std::fgetc(f_);
      if (c == EOF) {
        if (std::ferror(f_)) throw IOError(errno_message(errno, path));
        throw Y4MHeaderError("Y4M stream header has no end of line");
      }
      // The guard stops the count at 0, because a negative value would mean that the size is
      // unknown.
      if (remaining_ > 0) --remaining_;
      if (c == '\n') break;
      if (line.size() >= kMaxLine) throw Y4MHeaderError("Y4M stream header is too long");
      line += char(c);
    }
    format_ = parse_y4m_header(line);
  } catch (...) {
    // The destructor won't run after a throwing constructor, so the file is closed here.
    std::fclose(f_);
    f_ = nullptr;
    throw;
  }
}

Y4MReader::~Y4MReader() {
  if (f_) std::fclose(f_);
}

// The marker line of the next frame: "FRAME", then LF or parameters and LF.
bool Y4MReader::read_marker() {
  int c = std::fgetc(f_);
  if (c == EOF) {
    if (std::ferror(f_)) throw IOError(errno_message(errno, path_));
    // The end of the file is a normal end only here, before any byte of a marker.
    return false;
  }
  std::string line(1, char(c));
  for (;;) {
    c = std::fgetc(f_);
    if (c == EOF) {
      if (std::ferror(f_)) throw IOError(errno_message(errno, path_));
      throw Y4MTruncated("Y4M frame " + std::to_string(frames_) + ": the file ends inside its marker line");
    }
    if (c == '\n') break;
    if (line.size() >= kMaxLine) break;
    line += char(c);
    // Giving up at the fifth character avoids reading far into data that is not a marker.
    if (line.size() == 5 && line != "FRAME") break;
  }
  if (line.size() < 5 || line.compare(0, 5, "FRAME") != 0 || (line.size() > 5 && line[5] != ' ') ||
      line.size() >= kMaxLine)
    throw ValueError("Y4M frame " + std::to_string(frames_) + ": expected a FRAME marker line");
  // The extra 1 is the line feed, which is not kept in line: a plain marker takes 6 bytes.
  if (remaining_ >= 0) remaining_ -= int64_t(line.size() + 1);
  return true;
}

// Reads n bytes into the string, or discards them when it is null. The size test comes before
// reserve(), so a large frame size in the header does not claim memory that a short file could
// never fill.
void Y4MReader::read_exact(std::string* into, uint64_t n, const char* what) {
  auto truncated = [&] {
    return Y4MTruncated("Y4M frame " + std::to_string(frames_) + ": the file ends inside its " + what);
  };
  if (remaining_ >= 0 && uint64_t(remaining_) < n) throw truncated();
  if (into) {
    into->clear();
    if (remaining_ >= 0) into->reserve(n);
  }
  char buf[1 << 16];
  uint64_t left = n;
  while (left) {
    size_t want = size_t(std::min<uint64_t>(left, into ? kPiece : sizeof buf));
    size_t got;
    if (into) {
      size_t at = into->size();
      into->resize(at + want);
      got = std::fread(into->data() + at, 1, want, f_);
      // A short read is cut back to what arrived, and the loop asks for the rest.
      into->resize(at + got);
    } else {
      got = std::fread(buf, 1, std::min(want, sizeof buf), f_);
    }
    if (!got) {
      if (std::ferror(f_)) throw IOError(errno_message(errno, path_));
      throw truncated();
    }
    left -= got;
  }
  if (remaining_ >= 0) remaining_ -= int64_t(n);
}

bool Y4MReader::next(std::string& luma) {
  if (!read_marker()) return false;
  std::string plane;
  read_exact(&plane, format_.luma_bytes, "luma plane");
  if (remaining_ >= 0 && format_.chroma_bytes) {
    // Seeking past the end of a file can succeed, so a shortage is caught first; read_exact() then
    // throws without reading.
    if (uint64_t(remaining_) < format_.chroma_bytes) read_exact(nullptr, format_.chroma_bytes, "chroma planes");
    // If the seek fails the bytes are read instead, and read_exact() lowers remaining_ itself.
    if (std::fseek(f_, long(format_.chroma_bytes), SEEK_CUR) != 0) read_exact(nullptr, format_.chroma_bytes, "chroma planes");
    else remaining_ -= int64_t(format_.chroma_bytes);
  } else {
    read_exact(nullptr, format_.chroma_bytes, "chroma planes");
  }
  // The swap comes last, so the caller's string keeps its old content if any plane is cut short.
  luma.swap(plane);
  ++frames_;
  return true;
}

bool Y4MReader::skip() {
  if (!read_marker()) return false;
  const uint64_t n = format_.frame_bytes();
  if (remaining_ >= 0) {
    if (uint64_t(remaining_) < n) read_exact(nullptr, n, "planes");
    if (std::fseek(f_, long(n), SEEK_CUR) != 0) read_exact(nullptr, n, "planes");
    else remaining_ -= int64_t(n);
  } else {
    read_exact(nullptr, n, "planes");
  }
  // Skipped frames count too, so error messages give a frame's position in the file.
  ++frames_;
  return true;
}

}  // namespace qv7::media
