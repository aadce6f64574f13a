#include "qv7/core/frame_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"
#include "qv7/common/text.h"
#include "qv7/core/xz.h"

namespace qv7::core {
namespace {

void put_u32(std::string& out, uint64_t v, const char* field) {
  if (v > 0xFFFFFFFFu) {
    throw OverflowError(std::string(field) + " " + std::to_string(v) + " does not fit in 32 bits");
  }
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t get_u32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

// Sequential reads of one open file whose size is known, so every length can
// be checked against what is left before it is allocated.
class FrameReader {
 public:
  explicit FrameReader(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw IOError(errno_message(errno, path));
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
      int e = errno;
      ::close(fd_);
      throw IOError(errno_message(e, path));
    }
    left_ = static_cast<uint64_t>(st.st_size);
  }
  ~FrameReader() { ::close(fd_); }
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  uint64_t left() const { return left_; }

  // Up to `n` bytes; fewer only at the end of the file.
  std::string read_some(uint64_t n) {
    std::string buf(static_cast<size_t>(std::min(n, left_)), '\0');
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t r = ::read(fd_, buf.data() + got, buf.size() - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw IOError(errno_message(errno, path_));
      }
      if (r == 0) break;  // the file shrank under us
      got += static_cast<size_t>(r);
    }
    buf.resize(got);
    left_ -= std::min<uint64_t>(left_, got);
    return buf;
  }

  uint32_t read_u32(const char* field) {
    std::string b = read_some(4);
    if (b.size() != 4) throw EOFError(std::string("frame file ends inside the ") + field + " field");
    return get_u32(b);
  }

 private:
  std::string path_;  // for messages
  int fd_ = -1;
  uint64_t left_ = 0;  // bytes not yet read
};

}  // namespace

void write_qv7_file(const std::string& output_path, const std::vector<Component>& components) {
  AtomicOutput out(output_path);
  std::string head(MAGIC);
  put_u32(head, components.size(), "component count");
  out.write(head);
  for (const Component& c : components) {
    if (!utf8_valid(c.name)) throw UnicodeEncodeError("component name is not valid UTF-8");
    if (!c.compressed) throw TypeError("component " + repr_str(c.name) + " was never compressed");
    std::string rec;
    put_u32(rec, c.name.size(), "name length");
    rec += c.name;
    put_u32(rec, c.comp_size(), "compressed length");
    put_u32(rec, c.raw_size(), "raw length");  // checked here, written after the data
    out.write(std::string_view(rec).substr(0, rec.size() - 4));
    out.write(*c.compressed);
    out.write(std::string_view(rec).substr(rec.size() - 4));
  }
  out.commit();
}

std::vector<std::pair<std::string, std::string>> read_qv7_file(const std::string& input_path) {
  FrameReader in(input_path);
  std::string magic = in.read_some(MAGIC.size());
  if (magic != MAGIC) throw AssertionError("Bad magic: " + repr_bytes(magic));
  uint32_t n = in.read_u32("component count");

  std::vector<std::pair<std::string, std::string>> result;
  // Every record takes at least 12 bytes, which bounds a forged count.
  result.reserve(std::min<uint64_t>(n, in.left() / 12));
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t name_len = in.read_u32("name length");
    if (name_len > in.left()) throw EOFError("frame file ends inside a component name");
    std::string name = in.read_some(name_len);
    if (!utf8_valid(name)) {
      utf8_decode(name);  // throws UnicodeError with the details
      throw UnicodeError("component name is not valid UTF-8");
    }

    uint32_t comp_len = in.read_u32("compressed length");
    if (comp_len > in.left()) {
      // The data is cut short by the end of the file: no stream can be whole.
      throw LZMAError("Compressed data ended before the end-of-stream marker was reached");
    }
    std::string data = in.read_some(comp_len);
    uint32_t raw_len = in.read_u32("raw length");

    std::string raw;
    XzDecodeOptions opt;
    opt.concatenated = true;
    try {
      // One byte beyond R is enough to know the length is wrong.
      raw = xz_decompress(data, raw_len, opt);
    } catch (const XzOutputLimitError&) {
      throw AssertionError(name + ": size mismatch");
    } catch (const EOFError& e) {
      throw LZMAError(e.what());
    }
    if (raw.size() != raw_len) throw AssertionError(name + ": size mismatch");
    result.emplace_back(std::move(name), std::move(raw));
  }
  return result;
}

}  // namespace qv7::core
