/*
 * Turns command words into one of three operations on lossless video containers: pack, unpack or
 * check. Packing sends the input path through the loader, the encoder and an atomic file write;
 * unpacking runs the decoder and writes an NPY array; checking runs the same decoder and writes no
 * file. The words come from the caller, or from the process's own command line when none are
 * given. Failures leave as exceptions, so a returned 1 means an unknown command word.
 */
#include "qv7/video/cli.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "qv7/common/console.h"
#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"
#include "qv7/video/codec.h"
#include "qv7/video/npy.h"
#include "qv7/video/y4m.h"

namespace qv7::video {

// Printed whole for an empty word list, with status 0, and for an unknown command, with status 1.
const char* const USAGE =
    "qv7_video \u2014 lossless video / frame-sequence codec (intra + temporal motion comp).\n"
    "\n"
    "The compression-lab sweep showed a real lossless win on natural video from temporal\n"
    "prediction. This productionises it: each frame is coded by the cheapest of\n"
    "\n"
    "    raw          \u2014 store the frame (fallback / scene cut),\n"
    "    intra_grad   \u2014 2-D gradient predictor (left+up-upleft), vectorizable both ways,\n"
    "    inter_motion \u2014 block motion compensation from the previous (exact) frame,\n"
    "\n"
    "residuals are entropy-coded once (brotli/xz/zstd), and the whole container carries a\n"
    "SHA-256 integrity trailer. Bit-exact lossless \u2014 for archival/scientific/medical/\n"
    "forensic master video, NOT perceptual streaming (that's H.265/AV1's job).\n"
    "\n"
    "This is standard signal processing (gradient prediction + block matching + entropy\n"
    "coding); it imports NO patent-pending engine.\n"
    "\n"
    "CLI:  qv7 video compress  in.y4m|in.npy  out.qv7v\n"
    "      qv7 video decompress in.qv7v       out.npy\n"
    "      qv7 video verify     in.qv7v\n";

namespace {

// Words of the process after the program name.
std::vector<std::string> process_words() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> words;
  size_t start = 0;
  while (start < all.size()) {
    // A NUL ends each word; a last word without one runs to the end of the data. The bytes a, NUL,
    // NUL, b, NUL give three words, the middle one empty, so empty arguments keep their position.
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    words.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!words.empty()) words.erase(words.begin());
  return words;
}

// Checked access: a command given too few words ends in an IndexError instead of a read past the
// vector.
const std::string& word(const std::vector<std::string>& w, size_t i) {
  if (i >= w.size()) throw IndexError("list index out of range");
  return w[i];
}

bool ends_with(const std::string& s, std::string_view suffix) {
  // The size test must come first, because the subtraction would wrap for a string shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// The suffix test is case-sensitive, and a path that fails it is read as NPY whatever its name.
std::vector<Frame> _load(const std::string& path) {
  if (ends_with(path, ".y4m")) return _read_y4m(path);
  NpyArray a = read_npy(path);
  if (a.shape.size() != 3) throw ValueError("expect .y4m or a 3-D .npy (frames x H x W)");
  const uint64_t n = a.shape[0], H = a.shape[1], W = a.shape[2];
  // A container records at most 2^32 - 1 frames; frames without samples
  // cost memory the data does not account for, so their count is bounded.
  if (n > 0xFFFFFFFFu || (H * W == 0 && n > (uint64_t{1} << 20)))
    throw ValueError("an NPY array of " + std::to_string(n) + " frames of " + shape_text(H, W) +
                     " is more than a video container holds");
  std::vector<Frame> frames;
  frames.reserve(size_t(n));
  // With at least one frame this product cannot wrap, since parse_npy bounds the product of the
  // three dimensions to 64 bits.
  const size_t per = size_t(H * W);
  for (uint64_t i = 0; i < n; ++i) {
    // Values are in C order, so frame i is one contiguous run: with 4 x 5 frames, frame 2 takes
    // values 40 to 59.
    const auto first = a.values.begin() + ptrdiff_t(i * per);
    frames.emplace_back(size_t(H), size_t(W), std::vector<int64_t>(first, first + ptrdiff_t(per)));
  }
  return frames;
}

int main(const std::optional<std::vector<std::string>>& argv) {
  const std::vector<std::string> w = argv ? *argv : process_words();
  if (w.empty()) {
    print_stdout(std::string(USAGE) + "\n");
    return 0;
  }
  const std::string& op = w[0];
  if (op == "compress") {
    const std::vector<Frame> frames = _load(word(w, 1));
    const std::string blob = encode_frames(frames);
    // Looked up after encoding, so a missing output word throws late but before a file is written.
    const std::string& out = word(w, 2);
    write_file_atomic(out, blob);
    uint64_t px = 0;
    for (const Frame& f : frames) px += f.px.size();
    const size_t n = frames.size();
    // The encoder puts one mode byte per frame straight after the fixed header, so the count can
    // be taken from the finished container.
    const auto modes = std::string_view(blob).substr(HEADER_SIZE, n);
    const auto m = std::count(modes.begin(), modes.end(), char(M_INTER));
    // The divisor is at least 1, which keeps frames without samples from dividing by zero.
    print_stdout("wrote " + out + "  " + std::to_string(blob.size()) + " bytes  " + std::to_string(n) +
                 " frames (" + std::to_string(m) + " motion-compensated)  " +
                 fixed(double(blob.size()) / double(std::max<uint64_t>(px, 1)), 3) + " bytes/px\n");
    return 0;
  }
  if (op == "decompress") {
    const std::vector<Frame> frames = decode_frames(read_file(word(w, 1)));
    // npy_encode throws on an empty frame list, which is what makes frames[0] valid in the message
    // below.
    const std::string npy = npy_encode(frames);
    const std::string& out = word(w, 2);
    write_file_atomic(out, npy);
    print_stdout("wrote " + out + "  " + std::to_string(frames.size()) + " frames " +
                 shape_text(frames[0].rows, frames[0].cols) + "\n");
    return 0;
  }
  if (op == "verify") {
    // decode_frames throws unless the digest matches, so reaching the message is itself the result
    // of the check.
    const std::vector<Frame> frames = decode_frames(read_file(word(w, 1)));
    if (frames.empty()) throw IndexError("list index out of range");
    print_stdout("OK  integrity verified  " + std::to_string(frames.size()) + " frames " +
                 shape_text(frames[0].rows, frames[0].cols) + "\n");
    return 0;
  }
  print_stdout(std::string(USAGE) + "\n");
  return 1;
}

}  // namespace qv7::video
