#include "qv7/container/framed.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "qv7/common/codec.h"
#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"
#include "qv7/container/backends.h"
#include "qv7/container/integrity.h"
#include "qv7/container/registry.h"
#include "qv7/container/streamset.h"
#include "qv7/core/varint.h"
#include "qv7/ssh/varint.h"
#include "ordered_pool.h"

namespace qv7 {

namespace {

constexpr char kStructuredFrame = 0;
constexpr char kRawFrame = 1;

void print_line(const std::string& line) { print_stdout(line + "\n"); }

std::string streamable_list() {
  std::vector<std::string> names(STREAMABLE.begin(), STREAMABLE.end());
  std::sort(names.begin(), names.end());
  return repr_str_list(names);
}

// One chunk's frame, as written: the length, the kind byte (and backend
// byte) and the payload.
struct EncodedFrame {
  std::string bytes;
  uint64_t input = 0;
  bool raw = false;
  bool lossless = true;
};

EncodedFrame encode_frame(Codec& encoder, Codec& verifier, const std::string& chunk, const StreamOptions& opt) {
  EncodedFrame f;
  f.input = chunk.size();
  std::string body;
  {
    ChunkLines cl = _chunk_to_lines(chunk);
    body = pack(encoder.encode_lines(cl.lines, cl.trailing).streams, opt.preset, opt.backend).body;
  }
  // The stream set is checked whichever frame is kept: a codec that does
  // not rebuild its chunk is not trusted with the rest of the input.
  if (verifier.decode(unpack(body)) != chunk) f.lossless = false;
  // The raw frame is kept only when body.size() > raw.size() + 1, so the
  // trial is given up as soon as it grows past body.size() - 2 bytes.
  std::optional<std::string> raw;
  if (body.size() >= 2) raw = _backend_compress_within(chunk, opt.backend, opt.preset, body.size() - 2);

  std::string prefix;
  std::string_view payload;
  if (!raw) {
    prefix.push_back(kStructuredFrame);
    payload = body;
  } else {
    // The raw frame is checked the way the decoder will read it.
    if (_backend_decompress(*raw, opt.backend) != chunk) f.lossless = false;
    prefix.push_back(kRawFrame);
    prefix.push_back(static_cast<char>(opt.backend));
    payload = *raw;
    f.raw = true;
  }
  core::put_varint(f.bytes, prefix.size() + payload.size());
  f.bytes += prefix;
  f.bytes += payload;
  return f;
}

// Input bytes of the chunks being encoded at once, beyond the first: the
// encoders take up to about ten times their input.
constexpr uint64_t kInFlightInput = uint64_t{128} << 20;

uint64_t run_compress(const std::string& domain, LineChunks chunks, const std::string& name,
                      const std::string& output_path, const StreamOptions& opt) {
  if (!is_streamable(domain))
    throw ValueError("domain '" + domain + "' does not support streaming (use " + streamable_list() + ")");
  if (opt.chunk_lines < 0) throw ValueError("chunk_lines must not be negative");

  CodecOptions enc_opt;
  enc_opt.delimiter = opt.delimiter;
  enc_opt.quote_aware = opt.quote_aware;
  // Frames are encoded on a few threads, each with codecs of its own; the
  // frames are written in input order, so the file is the same whatever the
  // number of threads.
  const int workers = encode_workers();
  std::vector<std::unique_ptr<Codec>> encoders(std::max(workers, 1)), verifiers(std::max(workers, 1));
  encoders[0] = make_codec(domain, enc_opt);
  // The gate decodes with a codec built exactly as decompress_stream builds
  // its own, so a frame that passes here decodes there.
  verifiers[0] = make_codec(domain);

  auto start = std::chrono::steady_clock::now();
  uint64_t input_bytes = 0, frames = 0, raw_frames = 0;
  bool lossless = true;
  Sha256 digest;

  AtomicOutput out(output_path);
  std::string header(MAGIC_STREAM);
  header.push_back(static_cast<char>(*codec_id_of(domain)));
  core::put_varint(header, static_cast<uint64_t>(opt.chunk_lines));
  out.write(header);

  run_in_order<std::string, EncodedFrame>(
      workers, static_cast<size_t>(std::max(workers, 1)) * 2, kInFlightInput,
      [&](std::string& chunk, uint64_t& weight) {
        if (!chunks.next(chunk)) return false;
        digest.update(chunk);
        weight = chunk.size();
        return true;
      },
      [&](std::string& chunk, size_t slot) {
        if (!encoders[slot]) {
          encoders[slot] = make_codec(domain, enc_opt);
          verifiers[slot] = make_codec(domain);
        }
        EncodedFrame f = encode_frame(*encoders[slot], *verifiers[slot], chunk, opt);
        std::string().swap(chunk);
        return f;
      },
      [&](EncodedFrame& f) {
        out.write(f.bytes);
        if (!f.lossless) lossless = false;
        if (f.raw) ++raw_frames;
        input_bytes += f.input;
        ++frames;
      });
  std::string trailer = digest.digest();
  trailer.append(INTEG_MAGIC);
  out.write(trailer);

  uint64_t size = out.bytes_written();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (lossless) out.commit();

  print_line("[" + domain + "/stream] " + name);
  print_line("  original : " + pad_left(grouped(static_cast<int64_t>(input_bytes)), 14) + " bytes   (" +
             std::to_string(frames) + " frames x " + grouped(opt.chunk_lines) + " lines, " +
             std::to_string(raw_frames) + " raw-fallback)");
  std::string ratio = input_bytes ? fixed(static_cast<double>(size) / static_cast<double>(input_bytes) * 100.0, 2) +
                                        "% of original)"
                                  : std::string("empty input)");
  print_line("  QV-7     : " + pad_left(grouped(static_cast<int64_t>(size)), 14) + " bytes  (" + ratio);
  print_line(std::string("  LOSSLESS (byte-for-byte): ") + (lossless ? "True" : "False") + "   (" + fixed(elapsed, 1) +
             "s, peak memory ~ one chunk)");
  if (!lossless) {
    print_line("  !! REFUSING TO TRUST THIS OUTPUT");
    out.discard();
    throw ExitRequest{2};
  }
  return size;
}

}  // namespace

uint64_t compress_stream(const std::string& domain, const std::string& input_path, const std::string& output_path,
                         const StreamOptions& options) {
  std::string name = options.label && !options.label->empty() ? *options.label : base_name(input_path);
  return run_compress(domain, _line_chunks(input_path, options.chunk_lines), name, output_path, options);
}

uint64_t compress_stream(const std::string& domain, ByteSource& input, const std::string& output_path,
                         const StreamOptions& options) {
  std::string name = options.label && !options.label->empty() ? *options.label : std::string("stream");
  return run_compress(domain, _line_chunks(input, options.chunk_lines), name, output_path, options);
}

namespace {
constexpr size_t kOverlapFrom = size_t{1} << 20;  // bytes of a frame worth a writer thread
}  // namespace

void decompress_stream(std::string_view blob, const std::string& output_path,
                       const std::optional<std::string>& expected) {
  LazyOutput out(output_path);
  decompress_stream_to(blob, out, output_path, expected);
}

void decompress_stream_to(std::string_view blob, ByteSink& out, const std::string& output_path,
                          const std::optional<std::string>& expected) {
  if (blob.size() < 5 || blob.substr(0, 4) != MAGIC_STREAM) throw QV7Error("not a framed stream container");
  int id = static_cast<unsigned char>(blob[4]);
  std::optional<std::string_view> dom = domain_of(id);
  if (!dom) throw QV7Error("unknown codec id " + std::to_string(id));
  std::string domain(*dom);
  // The writer always ends the container with the trailer; without it the
  // file was cut and would decode to a silent prefix of the input.
  if (!expected)
    throw QV7Error("framed stream has no integrity trailer (truncated or damaged container); refusing to decode");
  size_t pos = ssh::decode_varint(blob, 5).next;

  // Frames decode on a few threads, each with a codec of its own, and are
  // written in order.
  const int workers = decode_workers();
  std::vector<std::unique_ptr<Codec>> codecs(std::max(workers, 1));
  codecs[0] = make_codec(domain);
  Sha256 digest;
  run_in_order<std::string_view, std::string>(
      workers, static_cast<size_t>(std::max(workers, 1)), UINT64_MAX,
      [&](std::string_view& frame, uint64_t& weight) {
        if (pos >= blob.size()) return false;
        ssh::Varint len = ssh::decode_varint(blob, pos);
        pos = len.next;
        if (len.value == 0 || len.value > blob.size() - pos) throw QV7Error("frame length out of range");
        frame = blob.substr(pos, static_cast<size_t>(len.value));
        pos += frame.size();
        weight = 1;
        return true;
      },
      [&](std::string_view& frame, size_t slot) {
        if (frame[0] == kRawFrame) {
          if (frame.size() < 2) throw QV7Error("truncated raw frame");
          return _backend_decompress(frame.substr(2), static_cast<unsigned char>(frame[1]));
        }
        // The stream set is the frame without its kind byte, read on its
        // own: its bounds (the stream count among them) are those of that set.
        if (!codecs[slot]) codecs[slot] = make_codec(domain);
        return codecs[slot]->decode(unpack(frame.substr(1)));
      },
      [&](std::string& data) {
        // A large frame is written while it is hashed: the two take about
        // as long (SHA-256 runs at a few hundred MB/s without hardware help).
        if (data.size() >= kOverlapFrom) {
          std::exception_ptr write_error;
          std::thread writer([&] {
            try {
              out.write(data);
            } catch (...) {
              write_error = std::current_exception();
            }
          });
          digest.update(data);
          writer.join();
          if (write_error) std::rethrow_exception(write_error);
        } else {
          digest.update(data);
          out.write(data);
        }
        std::string().swap(data);
      });
  bool match = digest.digest() == *expected;
  if (match) out.commit();
  print_line("[" + domain + "/stream] decompressed -> " + output_path);
  if (!match) {
    out.discard();
    throw QV7Error("INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; output discarded");
  }
  print_line(integrity_line(expected));
}

}  // namespace qv7
