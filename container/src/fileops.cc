/*
 * Checks, measures and describes containers. verify and bench share round_trip, which encodes,
 * packs, unpacks and decodes in memory; the first then reports where the bytes differ, the second
 * ranks the packed size against general compressors. The info command works from the head and tail
 * of a file, plus a schema reader that an optional library registers under a mutex, while the
 * integrity command decodes the content into a hash. In verify and the two commands a bad verdict
 * prints its message first and then leaves as ExitRequest with status 1 or 2.
 */
#include "qv7/container/fileops.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>
#ifdef QV7_HAVE_BROTLI
#include <brotli/encode.h>
#endif

#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/container/backends.h"
#include "qv7/container/chunking.h"
#include "qv7/container/constants.h"
#include "qv7/container/integrity.h"
#include "qv7/container/ops_loader.h"
#include "qv7/container/pipeline.h"
#include "qv7/container/registry.h"
#include "qv7/container/streamset.h"

namespace qv7 {

namespace {

void out_line(const std::string& s) { print_stdout(s + "\n"); }

// Stdout is flushed first so that lines already printed come before the error when both streams go
// to one terminal.
void err_line(const std::string& s) {
  std::fflush(stdout);
  std::string line = s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

struct RoundTrip {
  std::string original;  // the encoded input bytes
  std::string body;      // the packed stream set
  bool ok = false;
  std::string decoded;
};

// The comparison is against the bytes the codec reports as its input, so a run limited by
// max_lines is judged on that portion and not on the entire file. A mismatch is returned in ok
// rather than thrown, which leaves the reaction to the caller.
RoundTrip round_trip(const std::string& domain, const std::string& input_path, const RoundTripOptions& o) {
  CodecOptions enc_opts;
  enc_opts.template_csv = o.template_csv;
  enc_opts.delimiter = o.delimiter;
  enc_opts.quote_aware = o.quote_aware;
  auto codec = make_codec(domain, enc_opts);
  EncodeResult enc = codec->encode(input_path, o.max_lines);
  RoundTrip rt;
  rt.body = pack(enc.streams, o.preset).body;
  // The decoder is built the way decompression builds it, from the domain
  // alone, so a lossless verdict means the container would really decode.
  rt.decoded = make_codec(domain)->decode(unpack(rt.body));
  rt.original = std::move(enc.original);
  rt.ok = rt.decoded == rt.original;
  return rt;
}

std::string gzip9(const std::string& data) {
  z_stream zs{};
  // 15 is zlib's largest window; the added 16 asks for a gzip header and trailer in place of the
  // zlib wrapper.
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw Error("zlib init failed");
  // A single deflate call has to finish the stream, so the buffer is sized for the worst case
  // beforehand. Any result but Z_STREAM_END counts as failure below.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw Error("gzip compression failed");
  out.resize(n);
  return out;
}

std::string bzip2_9(const std::string& data) {
  // cap goes in as the room available and comes back as the compressed length. Data that will not
  // shrink needs slack: 10,000 bytes of input get 10,000 + 100 + 1,024 = 11,124.
  unsigned int cap = unsigned(data.size() + data.size() / 100 + 1024);
  std::string out(cap, '\0');
  int rc = BZ2_bzBuffToBuffCompress(out.data(), &cap, const_cast<char*>(data.data()), unsigned(data.size()), 9, 0, 0);
  if (rc != BZ_OK) throw Error("bzip2 compression failed");
  out.resize(cap);
  return out;
}

std::string zstd19(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  // zstd returns either a length or an error code in the same size_t, so n must pass ZSTD_isError
  // before it is used as a size.
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 19);
  if (ZSTD_isError(n)) throw Error(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

#ifdef QV7_HAVE_BROTLI
std::string brotli11(const std::string& data) {
  size_t n = BrotliEncoderMaxCompressedSize(data.size());
  // The bound is 0 when it cannot be represented, hence the fallback. n is then the room offered
  // to the encoder and, on return, the length written.
  if (n == 0) n = data.size() + 1024;
  std::string out(n, '\0');
  if (!BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw Error("brotli compression failed");
  out.resize(n);
  return out;
}
#endif

// Head (at most `n` bytes) and tail (the last `n`) of a file and its size.
struct HeadTail {
  uint64_t size = 0;
  std::string head, tail;
};

// A seekable file costs two positioned reads whatever its size; a pipe has to be read through.
// Head and tail overlap when the file is shorter than 2 * n, and both hold the entire file when it
// has n bytes or fewer.
HeadTail read_head_tail(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IOError(errno_message(errno, path));
  // Closes the descriptor on the normal returns and on the throws below alike.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // pread may deliver less than asked, so it is repeated from the offset reached. If the file ends
  // early, for instance because it shrank after its size was taken, buf comes back shorter than
  // len; callers must check its size.
  auto pread_all = [&](std::string& buf, uint64_t off, size_t len) {
    buf.assign(len, '\0');
    size_t got = 0;
    while (got < len) {
      ssize_t r = ::pread(fd, buf.data() + got, len - got, off_t(off + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        throw IOError(errno_message(errno, path));
      }
      if (r == 0) break;
      got += size_t(r);
    }
    buf.resize(got);
  };
  HeadTail ht;
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0 && errno == ESPIPE) {
    // A pipe or FIFO: read once to its end, keeping the first and the
    // last `n` bytes.
    std::string buf(1 << 16, '\0');
    for (;;) {
      ssize_t r = ::read(fd, buf.data(), buf.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        throw IOError(errno_message(errno, path));
      }
      if (r == 0) break;
      std::string_view got(buf.data(), size_t(r));
      ht.size += uint64_t(r);
      // Takes just the bytes the head still lacks: with n = 40 and 30 already held, the next read
      // adds at most 10.
      if (ht.head.size() < n) ht.head.append(got.substr(0, n - ht.head.size()));
      ht.tail.append(got);
      // Trimming waits until the tail is well over n, so that small reads do not shift the buffer
      // each time. With n = 40 the limit is 80 + 65,536 = 65,616: one full read stays untrimmed, a
      // second brings 131,072 bytes and cuts back to the last 40.
      if (ht.tail.size() > 2 * n + buf.size()) ht.tail.erase(0, ht.tail.size() - n);
    }
    // The loop can end with more than n bytes held, so the exact length is settled here.
    if (ht.tail.size() > n) ht.tail.erase(0, ht.tail.size() - n);
    return ht;
  }
  if (end < 0) throw IOError(errno_message(errno, path));
  ht.size = uint64_t(end);
  pread_all(ht.head, 0, size_t(std::min<uint64_t>(n, ht.size)));
  size_t tail_len = size_t(std::min<uint64_t>(n, ht.size));
  pread_all(ht.tail, ht.size - tail_len, tail_len);
  return ht;
}

// Guards g_schema_reader, which is written by set_schema_reader and read by schema_reader.
std::mutex g_schema_mu;
SchemaReader g_schema_reader = nullptr;

// Loads the library on first need. The lock is dropped before loading because registration goes
// through set_schema_reader, which takes the same non-recursive mutex and would deadlock. The
// pointer is then read again under the lock, and if it is still null the load counts as an
// ImportFailure.
SchemaReader schema_reader() {
  {
    std::lock_guard<std::mutex> lock(g_schema_mu);
    if (g_schema_reader) return g_schema_reader;
  }
  OptionalLibrary lib("qv7reader");  // registers its reader while loading
  std::lock_guard<std::mutex> lock(g_schema_mu);
  if (!g_schema_reader) throw ImportFailure(lib.path() + " registers no schema reader");
  return g_schema_reader;
}

// Tolerates schema values that are not integers: a string is shown as it is and other kinds
// through py_repr, so an odd field does not stop the report. Grouping applies to integers alone.
std::string json_int_text(const Json& v, bool group) {
  if (v.is_number_integer()) return group ? grouped(v.get<int64_t>()) : std::to_string(v.get<int64_t>());
  if (v.is_string()) return v.get<std::string>();
  return py_repr(v);
}

}  // namespace

// The last registration wins. Passing null clears the reader, and the next schema_reader call then
// turns to the library again.
void set_schema_reader(SchemaReader reader) {
  std::lock_guard<std::mutex> lock(g_schema_mu);
  g_schema_reader = reader;
}

// Returns true or throws; there is no false result. A mismatch ends in ExitRequest 2 after the
// summary and, where one exists within the common length, the first differing position.
bool verify(const std::string& domain, const std::string& input_path, const RoundTripOptions& options) {
  RoundTrip rt = round_trip(domain, input_path, options);
  // The extra 5 is the container head, four magic bytes and the codec id, which body does not
  // include.
  out_line("[" + domain + "] " + base_name(input_path) + ": original=" + grouped(int64_t(rt.original.size())) +
           "  qv7=" + grouped(int64_t(rt.body.size() + 5)) + "  LOSSLESS=" + (rt.ok ? "True" : "False"));
  if (rt.ok) return true;
  const std::string& a = rt.original;
  const std::string& b = rt.decoded;
  // If one string is a prefix of the other, the loop finds no difference and the summary line
  // alone shows the failure.
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    // The window runs from 30 bytes before the difference to 30 from it, clipped at both ends: i =
    // 100 shows bytes 70 to 129, i = 10 shows 0 to 39. Since lo <= i < common, substr cannot start
    // past the end of either string.
    size_t lo = i >= 30 ? i - 30 : 0;
    auto window = [&](const std::string& s) {
      return repr_bytes(std::string_view(s).substr(lo, std::min(s.size(), i + 30) - lo));
    };
    out_line("  first diff @ " + std::to_string(i) + ": " + window(a) + " vs " + window(b));
    break;
  }
  std::fflush(stdout);
  throw ExitRequest{2};
}

void bench(const std::string& domain, const std::string& input_path, const RoundTripOptions& options) {
  RoundTrip rt = round_trip(domain, input_path, options);
  // Sizes of a codec that loses data would be meaningless, so the comparison stops before any
  // compressor is run.
  if (!rt.ok) throw AssertionError("QV-7 not lossless -- aborting bench");
  const std::string& data = rt.original;
  const uint64_t n = data.size();
  // The QV-7 figure is the smaller of the packed body and plain xz over the input, plus the 5-byte
  // head. A body of 900 bytes against 850 from xz is reported as 855.
  uint64_t own = std::min<uint64_t>(_backend_compress(data, B_XZ, options.preset).size(), rt.body.size()) + 5;

  std::vector<std::pair<std::string, uint64_t>> rows;
  rows.emplace_back("QV-7 (structure-aware)", own);
  rows.emplace_back("gzip -9", gzip9(data).size());
  rows.emplace_back("bzip2 -9", bzip2_9(data).size());
  rows.emplace_back("xz/lzma -9", _backend_compress(data, B_XZ, 9).size());
  rows.emplace_back("zstd -19", zstd19(data).size());
#ifdef QV7_HAVE_BROTLI
  rows.emplace_back("brotli q11", brotli11(data).size());
#endif
  // The sort is stable, so on equal sizes the QV-7 row, which was added first, stays ahead.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.second < y.second; });

  std::string scope = options.max_lines ? grouped(*options.max_lines) + " lines" : "full";
  out_line("");
  out_line("=== QV-7 bench: " + domain + " / " + base_name(input_path) + " (" + scope + ") ===");
  out_line("original: " + grouped(int64_t(n)) + " bytes   |   QV-7 lossless verified: True");
  out_line(pad_right("method", 26) + " " + pad_left("size", 14) + " " + pad_left("ratio", 8) + " " +
           pad_left("vs QV-7", 9));
  out_line(std::string(62, '-'));
  for (const auto& [label, size] : rows) {
    // An empty input has no meaningful share; it is shown as "--".
    std::string share = n ? fixed(double(size) / double(n) * 100.0, 2) : "--";
    // Above 1 means larger than QV-7: 1,200 bytes against 800 is a factor of 1.5. own is at least
    // 5, so the division is defined even for empty input.
    std::string cmp = label == "QV-7 (structure-aware)" ? "--" : fixed(double(size) / double(own), 2) + "x";
    // The share is padded to 7 because the percent sign fills the eighth column of the ratio
    // heading.
    out_line(pad_right(label, 26) + " " + pad_left(grouped(int64_t(size)), 14) + " " + pad_left(share, 7) + "% " +
             pad_left(cmp, 9));
  }
  std::fflush(stdout);
}

// Describes a file without decoding its body here. A wrong magic exits with 2, whereas a schema
// that cannot be read becomes one line of the report and the command still returns normally.
void _cli_info(const std::string& path) {
  HeadTail ht = read_head_tail(path, INTEG_LEN);
  // The trailer, when there is one, is the last INTEG_LEN bytes; the body
  // is everything before it.
  bool trailer = ht.size >= INTEG_LEN && ht.tail.size() == INTEG_LEN &&
                 std::string_view(ht.tail).substr(INTEG_LEN - INTEG_MAGIC.size()) == INTEG_MAGIC;
  uint64_t body_size = trailer ? ht.size - INTEG_LEN : ht.size;
  // The head is cut to the body so that trailer bytes are not taken for magic or codec id: with 3
  // bytes ahead of the trailer, head holds 3 bytes and the magic test fails.
  std::string head = ht.head.substr(0, size_t(std::min<uint64_t>(5, body_size)));
  std::string_view magic = std::string_view(head).substr(0, std::min<size_t>(4, head.size()));
  if (magic != MAGIC && magic != MAGIC_STREAM) {
    err_line(path + ": not an QV-7 file");
    throw ExitRequest{2};
  }
  // A body of just the four magic bytes has no id; -1 marks that, and is printed as id-1 if
  // domain_of has no name for it.
  int id = head.size() > 4 ? static_cast<unsigned char>(head[4]) : -1;
  auto dom = domain_of(id);
  std::string name = dom ? std::string(*dom) : "id" + std::to_string(id);
  out_line("file        : " + path + "  (" + grouped(int64_t(ht.size)) + " bytes)");
  out_line(std::string("format      : ") + (magic == MAGIC_STREAM ? "framed/streaming" : "container"));
  out_line("codec       : " + name + " (" + std::to_string(id) + ")");
  out_line(std::string("integrity   : ") + (trailer ? "SHA-256 trailer present" : "none"));
  if (id == *codec_id_of("qcolumnar") || id == *codec_id_of("qjson")) {
    try {
      Json s = schema_reader()(path);
      out_line("queryable   : yes (" + json_int_text(s.at("kind"), false) + ")");
      const Json& rows = s.at("rows");
      // Schemas without a structured count fall back to the row count, so both figures then agree.
      const Json& structured = s.contains("structured") ? s.at("structured") : rows;
      out_line("rows        : " + json_int_text(rows, true) + "  (structured " + json_int_text(structured, true) +
               ")");
      out_line("columns     : " + json_int_text(s.at("columns"), false) +
               "   row-groups: " + json_int_text(s.at("row_groups"), false) + " (size " +
               json_int_text(s.at("row_group"), false) + ")");
      std::string types;
      size_t i = 0;
      for (const auto& t : s.at("coltypes")) {
        // i is both the separator test and the column number: types int and str give "c0:int,
        // c1:str".
        if (i) types += ", ";
        types += "c" + std::to_string(i++) + ":" + (t.is_string() ? t.get<std::string>() : py_repr(t));
      }
      out_line("coltypes    : " + types);
    } catch (const std::exception& e) {
      out_line(std::string("queryable   : yes, but schema read failed (") + error_kind(e) + ": " + e.what() + ")");
    }
  } else {
    out_line("queryable   : no (decompress to reconstruct the original)");
  }
  std::fflush(stdout);
}

// Returns when the digest matches, exits with 1 when there is no trailer to compare with, and with
// 2 when decoding fails or the digest differs. The trailer is looked up first, so a file without
// one is not decoded.
void _cli_integrity(const std::string& path) {
  // Read once: the input may be a pipe.
  const std::string blob = read_file(path);
  const std::optional<std::string> expected = _split_integrity(blob).expected;
  if (!expected) {
    out_line(path + ": no integrity trailer (cannot verify)");
    throw ExitRequest{1};
  }
  // The restored bytes go straight into the digest: no decoded copy is
  // ever written to disk, so nothing of it can be left behind, and a full
  // or unwritable temporary directory cannot make a good file look bad.
  struct DigestSink : ByteSink {
    Sha256 h;
    void write(std::string_view d) override { h.update(d); }
  } sink;
  std::string digest;
  // Throws on every call, so no handler below falls through to the digest comparison with an empty
  // digest.
  auto fail = [&](const std::exception& e) {
    err_line(path + ": INTEGRITY FAIL \u2014 file is corrupt or not decodable (" + error_kind(e) + ")");
    throw ExitRequest{2};
  };
  // Only faults of the file are verdicts; an error of the machine (out of
  // memory, an I/O error) is reported as such by the caller.
  try {
    decompress_to(blob, sink, "(digest only, nothing stored)");
    // Taken after decompress_to returns, because reading the digest finishes the hash and no more
    // data may be added.
    digest = sink.h.digest();
  } catch (const ValueError& e) {  // QV7Error, UnicodeError included
    fail(e);
  } catch (const LZMAError& e) {
    fail(e);
  } catch (const IndexError& e) {
    fail(e);
  } catch (const KeyError& e) {
    fail(e);
  } catch (const EOFError& e) {
    fail(e);
  }
  if (digest != *expected) {
    err_line(path + ": INTEGRITY MISMATCH \u2014 reconstructed bytes do not match the recorded digest");
    throw ExitRequest{2};
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 8; ++i) {
    // Prints the first 8 digest bytes as 16 digits, high half first: 0xA7 gives "a" then "7".
    // Without the unsigned cast a byte above 127 could be negative and index before the table.
    hex += kHex[static_cast<unsigned char>(digest[size_t(i)]) >> 4];
    hex += kHex[static_cast<unsigned char>(digest[size_t(i)]) & 15];
  }
  out_line(path + ": integrity OK  (sha256 " + hex + "\u2026, byte-for-byte)");
  std::fflush(stdout);
}

// Builds the message without throwing for a file whose head cannot be read: the empty id does not
// equal BUNDLE_ID, so the general text is used.
std::string _friendly_not_queryable(const std::string& path) {
  std::string name = base_name(path);
  if (qv7_codec_id(path) == BUNDLE_ID)
    return name +
           " is a bundle of files. To search the PDFs/Word docs inside it, export a pocket-database (.html) "
           "from it (Pocket DB tab / 'qv7 page'). To get the original files back, use 'decompress'.";
  return name +
         " can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a queryable "
         "(qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to restore the "
         "originals, or export a pocket-database to full-text search documents.";
}

}  // namespace qv7
