/*
 * Turns a Y4M file into luma frames. _read_y4m takes the sizes and colour space from the stream
 * header, works out how many luma and chroma bytes each frame has, then loops over marker line,
 * luma bytes and chroma bytes until the file ends between frames. Reader holds the single file
 * position these steps share, so they must run in exactly this order: nothing but the byte counts
 * tells where the next marker starts. Bad input and read failures leave as exceptions, and no
 * partial list of frames is returned.
 */
#include "qv7/video/y4m.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "qv7/common/files.h"
#include "qv7/common/numparse.h"

namespace qv7::video {

namespace {

// Lines of a Y4M file are short; a longer one is not a Y4M line at all.
constexpr size_t kMaxLine = size_t{1} << 20;
constexpr size_t kPiece = size_t{1} << 20;

class Reader {
 public:
  // path_ is declared before f_, and the error text is built straight after fopen, while errno
  // still belongs to it.
  explicit Reader(const std::string& path) : path_(path), f_(std::fopen(path.c_str(), "rb"), std::fclose) {
    if (!f_) throw IOError(errno_message(errno, path));
  }
  // The next line without its LF; nullopt at the end of the file before
  // any byte. `complete` tells whether the LF was there.
  std::optional<std::string> line(bool* complete) {
    std::string s;
    // An int, not a char, so that EOF stays distinct from the byte 0xFF.
    int c;
    while ((c = std::getc(f_.get())) != EOF) {
      if (c == '\n') {
        *complete = true;
        return s;
      }
      if (s.size() >= kMaxLine) throw ValueError("not a Y4M file: a line longer than " + std::to_string(kMaxLine) + " bytes");
      s.push_back(char(c));
    }
    // getc returns EOF for a read failure as well, which must not pass for the end of the file.
    check_error();
    *complete = false;
    if (s.empty()) return std::nullopt;
    return s;
  }
  // Up to `n` bytes; fewer only at the end of the file. Memory follows
  // what the file really holds, whatever `n` claims.
  std::string read(unsigned __int128 n) {
    std::string out;
    while (out.size() < n) {
      const size_t want = size_t(std::min<unsigned __int128>(n - out.size(), kPiece));
      const size_t have = out.size();
      out.resize(have + want);
      const size_t got = std::fread(out.data() + have, 1, want, f_.get());
      // Drops the part fread did not fill, so size() is the count of bytes really read and callers
      // can compare it with `n`.
      out.resize(have + got);
      if (got < want) break;
    }
    check_error();
    return out;
  }
  // Skips up to `n` bytes; returns how many were there.
  unsigned __int128 skip(unsigned __int128 n) {
    // Reading instead of seeking counts the bytes that exist; a seek past the end would succeed
    // and hide a cut frame.
    char buf[65536];
    unsigned __int128 done = 0;
    while (done < n) {
      const size_t want = size_t(std::min<unsigned __int128>(n - done, sizeof buf));
      const size_t got = std::fread(buf, 1, want, f_.get());
      done += got;
      if (got < want) break;
    }
    check_error();
    return done;
  }

 private:
  void check_error() {
    if (std::ferror(f_.get())) throw IOError(errno_message(errno ? errno : EIO, path_));
  }
  std::string path_;
  std::unique_ptr<FILE, int (*)(FILE*)> f_;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int64_t size_value(std::string_view rest) {
  const std::optional<int64_t> v = parse_py_int(rest);
  if (!v) throw ValueError("invalid literal for int() with base 10: '" + std::string(rest) + "'");
  // Later casts to unsigned types would turn -1 into a huge size.
  if (*v < 0) throw ValueError("Y4M frame size must not be negative (" + std::to_string(*v) + ")");
  return *v;
}

// Chroma bytes after each luma plane of a W x H frame in colour space `cs`.
unsigned __int128 chroma_bytes(const std::string& cs, unsigned __int128 W, unsigned __int128 H) {
  // Halves round up: 45 x 35 in 420 gives w2 = 23, h2 = 18 and 2 * 23 * 18 = 828 bytes.
  const unsigned __int128 w2 = (W + 1) / 2, h2 = (H + 1) / 2;
  if (cs == "420" || cs == "420jpeg" || cs == "420paldv" || cs == "420mpeg2") return 2 * w2 * h2;
  if (cs == "411") return 2 * ((W + 3) / 4) * H;
  if (cs == "422") return 2 * w2 * H;
  if (cs == "444") return 2 * W * H;
  // Two chroma planes and the alpha plane, all at full size.
  if (cs == "444alpha") return 3 * W * H;
  if (cs == "mono") return 0;
  throw ValueError("unsupported Y4M colour space 'C" + cs + "'");
}

}  // namespace

std::vector<Frame> _read_y4m(const std::string& path) {
  Reader in(path);
  bool complete = false;
  const std::optional<std::string> header = in.line(&complete);
  if (!header || !complete) throw ValueError("not a Y4M file: the stream header has no end of line");

  std::optional<int64_t> W, H;
  // Used when the header has no C token. If a token letter repeats, the last one wins.
  std::string colour = "420";
  const std::string& h = *header;
  for (size_t i = 0; i < h.size();) {
    while (i < h.size() && is_space(h[i])) ++i;
    size_t j = i;
    while (j < h.size() && !is_space(h[j])) ++j;
    if (j > i) {
      const std::string_view tok(h.data() + i, j - i);
      if (tok[0] == 'W') W = size_value(tok.substr(1));
      else if (tok[0] == 'H') H = size_value(tok.substr(1));
      else if (tok[0] == 'C') colour = std::string(tok.substr(1));
    }
    i = j;
  }
  if (!W) throw TypeError("Y4M stream header has no W token");
  if (!H) throw TypeError("Y4M stream header has no H token");
  const unsigned __int128 ysz = (unsigned __int128)*W * uint64_t(*H);
  const unsigned __int128 csz = chroma_bytes(colour, uint64_t(*W), uint64_t(*H));

  std::vector<Frame> frames;
  for (;;) {
    const std::optional<std::string> marker = in.line(&complete);
    if (!marker) break;
    const std::string& m = *marker;
    const std::string where = "Y4M frame " + std::to_string(frames.size());
    // "FRAME" and "FRAME Ip" pass, and the parameters are ignored; "FRAMES" is refused.
    if (m.compare(0, 5, "FRAME") != 0 || (m.size() > 5 && m[5] != ' '))
      throw ValueError(where + " does not begin with a FRAME marker");
    if (!complete) throw ValueError(where + " is cut short (its FRAME line has no end)");
    std::string luma = in.read(ysz);
    // Chroma is skipped once the luma is whole; without the skip the next line() would start
    // inside this frame.
    if (luma.size() < ysz || in.skip(csz) < csz) throw ValueError(where + " is cut short");
    Frame f(static_cast<size_t>(*H), static_cast<size_t>(*W));
    // Through unsigned char, since a plain char may be signed and would turn sample 200 into -56.
    for (size_t k = 0; k < luma.size(); ++k) f.px[k] = static_cast<unsigned char>(luma[k]);
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace qv7::video
