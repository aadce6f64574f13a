#include "qv7/container/pipeline.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "qv7/common/codec.h"
#include "qv7/common/console.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"
#include "qv7/container/backends.h"
#include "qv7/container/bundle_hook.h"
#include "qv7/container/integrity.h"
#include "qv7/container/registry.h"
#include "qv7/container/streamset.h"
#include "ordered_pool.h"

#if __has_include("qv7/container/framed.h")
#include "qv7/container/framed.h"
#define QV7_HAVE_FRAMED 1
#endif

namespace qv7 {

namespace {

// One write per report, so that reports of concurrent calls do not mix.
void print_lines(const std::string& text) { print_stdout(text); }

std::mutex& bundle_mutex() {
  static std::mutex m;
  return m;
}
BundleExtractor& bundle_extractor() {
  static BundleExtractor fn;
  return fn;
}

[[noreturn]] void refuse() {
  print_lines(std::string(REFUSAL_LINE) + "\n");
  throw ExitRequest{2};
}

std::string head_of(uint8_t id) {
  std::string h(MAGIC);
  h += static_cast<char>(id);
  return h;
}

void check_head(std::string_view core) {
  if (core.size() < 5) throw QV7Error("not an QV-7 file (only " + std::to_string(core.size()) + " bytes)");
}

}  // namespace

void set_bundle_extractor(BundleExtractor extractor) {
  std::lock_guard lock(bundle_mutex());
  bundle_extractor() = std::move(extractor);
}

bool bundle_extractor_installed() {
  std::lock_guard lock(bundle_mutex());
  return static_cast<bool>(bundle_extractor());
}

DecodedContainer decode_container(std::string_view core) {
  check_head(core);
  std::string_view magic = core.substr(0, 4);
  if (magic == MAGIC_STREAM) throw QV7Error("framed streaming container: decode it with decompress_stream");
  if (magic != MAGIC) throw QV7Error("not an QV-7 file (bad magic " + repr_bytes(magic) + ")");
  int id = static_cast<unsigned char>(core[4]);
  if (id == BUNDLE_ID) throw QV7Error("bundle container: extract it with the bundle engine");
  if (id == RAW_ID) {
    if (core.size() < 6) throw QV7Error("truncated raw container");
    return DecodedContainer{"raw", _backend_decompress(core.substr(6), static_cast<unsigned char>(core[5]))};
  }
  auto domain = domain_of(id);
  if (!domain) throw QV7Error("unknown codec id " + std::to_string(id));
  std::string d(*domain);
  StreamMap streams = unpack(core, 5);
  std::string data = make_codec(d)->decode(streams);
  return DecodedContainer{d, std::move(data)};
}

uint64_t compress(const std::string& domain, const std::string& input_path, const std::string& output_path,
                  const CompressOptions& o) {
  CodecOptions copts;
  copts.template_csv = o.template_csv;
  copts.delimiter = o.delimiter;
  copts.quote_aware = o.quote_aware;
  copts.row_group = o.row_group;
  copts.bloom = o.bloom;
  copts.block_backend = o.block_backend;
  std::unique_ptr<Codec> codec = make_codec(domain, copts);
  const uint8_t id = *codec_id_of(domain);  // make_codec knows only CODEC_ID's domains

  auto t0 = std::chrono::steady_clock::now();
  EncodeResult enc = codec->encode(input_path, o.max_lines);
  const std::string& original = enc.original;
  // The RAW payload is compressed beside the stream set when threads are
  // allowed: the two take about as long and do not depend on each other.
  Beside<std::string> raw_payload(encode_workers(),
                                  [&] { return _backend_compress(original, o.backend, o.preset); });
  PackResult packed = pack(enc.streams, o.preset, o.backend, codec->stored_streams());
  enc.streams.clear();
  codec.reset();

  std::string structured = head_of(id) + packed.body;
  packed.body.clear();
  packed.body.shrink_to_fit();

  // The gate decodes the container through the same function decompress
  // uses, with a codec built from the domain alone: what passes here is
  // what decompress will restore.
  if (decode_container(structured).data != original) refuse();

  std::string raw(MAGIC);
  raw += static_cast<char>(RAW_ID);
  raw += static_cast<char>(o.backend);
  raw += raw_payload.get();

  const bool queryable = is_queryable_domain(domain);
  std::string method;
  bool use_raw = false;
  std::string note;
  if (raw.size() < structured.size() && o.keep_queryable && queryable) {
    method = domain + " transform (kept queryable; raw would be " + grouped(static_cast<int64_t>(raw.size())) + " B)";
  } else if (raw.size() < structured.size()) {
    use_raw = true;
    method = "RAW-LZMA fallback";
    if (queryable && !o.quiet)
      print_lines(
          "  note: RAW fallback won on size -- this file will NOT be queryable in place (use "
          "keep_queryable/--keep-queryable to keep the queryable encoding)\n");
  } else {
    method = domain + " transform";
  }
  // The RAW payload is proven the same way before it is trusted.
  if (use_raw && decode_container(raw).data != original) refuse();

  std::string out = _append_integrity(use_raw ? raw : structured, original);
  {
    AtomicOutput file(output_path);
    file.write(out);
    file.commit();
  }
  double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  if (!o.quiet) {
    std::string pct = original.empty()
                          ? std::string("empty input")
                          : fixed(static_cast<double>(out.size()) / static_cast<double>(original.size()) * 100.0, 2) +
                                "% of original";
    std::string r;
    r += "[" + domain + "] " + (o.label ? *o.label : base_name(input_path)) + "\n";
    r += "  original : " + pad_left(grouped(static_cast<int64_t>(original.size())), 14) + " bytes\n";
    r += "  QV-7     : " + pad_left(grouped(static_cast<int64_t>(out.size())), 14) + " bytes  (" + pct + ")  [" +
         method + "]\n";
    r += "  vs structured " + grouped(static_cast<int64_t>(structured.size())) + " / raw-lzma " +
         grouped(static_cast<int64_t>(raw.size())) + "\n";
    r += "  stats    : " + py_repr(enc.stats) + "\n";
    r += "  LOSSLESS (byte-for-byte): True   (" + fixed(dt, 1) + "s)\n";
    print_lines(r);
  }
  return out.size();
}

namespace {

// The RAW and structured roads, once the trailer is split off.
void restore_whole(std::string_view core, const std::optional<std::string>& expected, ByteSink& out,
                   const std::string& shown) {
  // A stored RAW header and nothing after it, with no trailer to vouch for
  // it, is what a RAW container cut after its sixth byte looks like: an
  // empty result would be a silent loss. (An empty input, written with its
  // trailer, still restores as empty; the xz and zstd decoders tell a cut
  // payload by themselves.)
  if (!expected && core.size() == 6 && core.substr(0, 4) == MAGIC &&
      static_cast<unsigned char>(core[4]) == RAW_ID && static_cast<unsigned char>(core[5]) == B_STORED)
    throw QV7Error("truncated raw container");
  DecodedContainer dec = decode_container(core);
  // Checked before anything is written: a mismatch leaves the output path
  // exactly as it was.
  if (!integrity_matches(dec.data, expected)) throw QV7Error(std::string(INTEGRITY_FAILED));
  out.write(dec.data);
  out.commit();
  print_lines("[" + dec.label + "] decompressed -> " + shown + " (" + grouped(static_cast<int64_t>(dec.data.size())) +
              " bytes)\n" + integrity_line(expected) + "\n");
}

}  // namespace

void decompress(const std::string& input_path, const std::string& output_path) {
  const std::string blob = read_file(input_path);
  SplitBlob split = _split_integrity(blob);
  std::string_view core = split.core;
  check_head(core);
  if (core.substr(0, 4) == MAGIC_STREAM) {
#ifdef QV7_HAVE_FRAMED
    decompress_stream(core, output_path, split.expected);
    return;
#else
    throw QV7Error("framed streaming containers are not supported in this build");
#endif
  }
  if (core.substr(0, 4) == MAGIC && static_cast<unsigned char>(core[4]) == BUNDLE_ID) {
    BundleExtractor extract;
    {
      std::lock_guard lock(bundle_mutex());
      extract = bundle_extractor();
    }
    if (!extract) throw NotImplementedError(BUNDLE_NOT_INSTALLED);
    // The extractor opens the container by path; an input that cannot be
    // read twice (a pipe) is handed over as a private copy of what was read.
    std::unique_ptr<TempFile> copy;
    std::string path = input_path;
    if (!rereadable_path(input_path)) {
      copy = std::make_unique<TempFile>(".qv7");
      copy->write(blob);
      copy->close();
      path = copy->path();
    }
    std::vector<std::string> done = extract(path, output_path);
    print_lines("[bundle] extracted " + std::to_string(done.size()) + " entries -> " + output_path + "\n");
    return;
  }
  // Decoded (and checked) before the output is opened.
  LazyOutput out(output_path);
  restore_whole(core, split.expected, out, output_path);
}

void decompress_to(std::string_view blob, ByteSink& out, const std::string& shown) {
  SplitBlob split = _split_integrity(blob);
  std::string_view core = split.core;
  check_head(core);
  if (core.substr(0, 4) == MAGIC_STREAM) {
#ifdef QV7_HAVE_FRAMED
    decompress_stream_to(core, out, shown, split.expected);
    return;
#else
    throw QV7Error("framed streaming containers are not supported in this build");
#endif
  }
  restore_whole(core, split.expected, out, shown);
}

}  // namespace qv7
