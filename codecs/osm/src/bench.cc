/*
 * Measures the element codec on one file and reports whether the round trip is lossless. run
 * encodes the input, packs the streams with xz into one container, then unpacks and decodes that
 * same container, so the container format is tested along with the codec. serialize and
 * deserialize are the two halves of that format, and print_report shows sizes, timings and the
 * first difference. bench_command turns positional arguments into typed ones and takes the runner
 * as a parameter, so another codec can use the same command line.
 */
#include "qv7/osm/bench.h"

#include <array>
#include <chrono>
#include <iostream>

#include "qv7/common/command.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/numparse.h"
#include "qv7/common/pyfmt.h"
#include "qv7/core/varint.h"
#include "qv7/core/xz.h"
#include "qv7/osm/lossless_osm.h"
#include "qv7/ssh/blob.h"
#include "qv7/ssh/varint.h"

namespace qv7::osm {

// The test is made on the 64-bit value because serialize narrows it to 32 bits afterwards:
// 4294967305 would otherwise arrive at the compressor as 9.
void check_preset(int64_t preset) {
  if (preset < 0 || preset > 9) throw LZMAError("Invalid compression preset: " + std::to_string(preset));
}

namespace {

double mb(uint64_t n) { return static_cast<double>(n) / 1048576.0; }

}  // namespace

// Writes the stream count as a varint, then one record of name and packed bytes per stream, in the
// order of kElementStreams. A bad preset throws before the first stream is compressed.
Serialized serialize(const StreamMap& streams, int64_t preset) {
  Serialized s;
  core::put_varint(s.blob, kElementStreams.size());
  for (std::string_view name : kElementStreams) {
    const std::string& raw = streams.at(std::string(name));
    check_preset(preset);
    std::string packed = core::xz_compress(raw, static_cast<uint32_t>(preset));
    // The pair is raw size, then packed size; print_report relies on that order.
    s.sizes.set(std::string(name), {raw.size(), packed.size()});
    ssh::put_blob_record(s.blob, name, packed);
  }
  return s;
}

// max_total limits the sum of all unpacked streams, not each one. With a limit of 100 and a first
// stream of 70 bytes, the second may unpack to at most 30.
StreamMap deserialize(std::string_view blob, uint64_t max_total) {
  ssh::BlobReader reader(blob);
  StreamMap out;
  uint64_t total = 0;
  core::XzDecodeOptions opts;
  opts.concatenated = true;
  // Each entry reads two varints, so the loop ends within the blob.
  for (ssh::uint128 i = 0; i < reader.count(); ++i) {
    std::string_view name = reader.read_name();
    for (unsigned char c : name)
      if (c >= 0x80) throw UnicodeError("'ascii' codec can't decode stream name");
    std::string data;
    try {
      data = core::xz_decompress(reader.read_data(), max_total - total, opts);
    } catch (const EOFError& e) {
      // A data field cut short (or empty) is bad compressed data like any
      // other: the xz decoder's error.
      throw LZMAError(e.what());
    }
    // Must follow every entry, since the next limit is max_total - total; that unsigned
    // subtraction relies on the decompressor keeping to the limit it was given.
    total += data.size();
    out.set(std::string(name), std::move(data));
  }
  return out;
}

void print_report(const BenchReport& r, std::ostream& out) {
  std::string scope = r.max_lines && *r.max_lines != 0 ? "first " + grouped(*r.max_lines) + " lines" : "full file";
  out << "\n=== Lossless OSM: " << r.file_name << " (" << scope << ") ===\n";
  out << "Original (scope):    " << pad_left(grouped(static_cast<int64_t>(r.original.size())), 14) << " bytes\n";
  out << "Counts: " << py_repr(r.counts) << "\n";
  out << "\nStreams (raw -> lzma):\n";
  for (const auto& [name, sz] : r.sizes)
    out << "  " << pad_right(name, 12) << " " << pad_left(grouped(static_cast<int64_t>(sz.first)), 14) << " -> "
        << pad_left(grouped(static_cast<int64_t>(sz.second)), 12) << "\n";
  int64_t blob = static_cast<int64_t>(r.blob_size);
  out << "\nQV-7 lossless:       " << pad_left(grouped(blob), 14) << " bytes  (" << fixed(mb(r.blob_size), 2)
      << " MB)\n";
  // A size of zero counts as no baseline, which also keeps it from being a divisor below. A blob
  // of 80 against a PBF of 100 prints 25.0%, as 100 / 80 - 1; equal sizes take the else branch and
  // print 0.0%.
  if (r.pbf_size && *r.pbf_size != 0) {
    int64_t pbf = *r.pbf_size;
    out << "PBF baseline:        " << pad_left(grouped(pbf), 14) << " bytes  ("
        << fixed(static_cast<double>(pbf) / 1048576.0, 2) << " MB)\n";
    double b = static_cast<double>(blob), p = static_cast<double>(pbf);
    if (blob < pbf)
      out << "  QV-7 beats PBF by " << fixed((p / b - 1) * 100, 1) << "%\n";
    else
      out << "  PBF beats QV-7 by " << fixed((b / p - 1) * 100, 1) << "%\n";
  }
  bool ok = r.lossless();
  out << "\nLOSSLESS (byte-for-byte): " << (ok ? "True" : "False") << "\n";
  // The three times are all measured from the same start, so each later phase is the difference
  // from the one before.
  out << "timings: encode " << fixed(r.t_enc, 1) << "s, +serialize " << fixed(r.t_ser - r.t_enc, 1)
      << "s, +decode/verify " << fixed(r.t_dec - r.t_ser, 1) << "s\n";
  if (ok) return;
  const std::string& a = r.original;
  const std::string& d = r.decoded;
  // Only the common length is compared. When one text is a prefix of the other, no difference is
  // printed and the lengths alone show it.
  size_t n = std::min(a.size(), d.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == d[i]) continue;
    // The excerpt covers up to 40 bytes before the difference and 40 from it on: for i = 100 it is
    // bytes 60 to 139, for i = 10 bytes 0 to 49.
    size_t lo = i > 40 ? i - 40 : 0;
    auto excerpt = [&](const std::string& s) { return repr_bytes(lo < s.size() ? s.substr(lo, i + 40 - lo) : ""); };
    out << "  first diff at byte " << i << ":\n";
    out << "    orig: " << excerpt(a) << "\n";
    out << "    dec : " << excerpt(d) << "\n";
    break;
  }
  out << "  len original=" << a.size() << " decoded=" << d.size() << "\n";
}

RunResult run(const std::string& input_path, int64_t preset, std::optional<int64_t> max_lines,
              std::optional<int64_t> pbf_size, std::ostream* out) {
  using Clock = std::chrono::steady_clock;
  LosslessOSM codec;
  BenchReport r;
  r.file_name = base_name(input_path);
  r.max_lines = max_lines;
  r.pbf_size = pbf_size;
  auto t0 = Clock::now();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  EncodeResult enc = codec.encode(input_path, max_lines);
  r.t_enc = since();
  Serialized ser = serialize(enc.streams, preset);
  r.t_ser = since();
  r.decoded = codec.decode(deserialize(ser.blob));
  r.original = std::move(enc.original);
  // Both original and decoded must be in place by now. The comparison runs before t_dec is taken,
  // so its time is part of the decode/verify figure.
  bool lossless = r.lossless();
  r.t_dec = since();
  r.counts = std::move(enc.stats);
  r.sizes = std::move(ser.sizes);
  r.blob_size = ser.blob.size();
  print_report(r, out ? *out : std::cout);
  return {lossless, r.blob_size};
}

int bench_command(int argc, char** argv, const BenchRunner& runner) {
  return run_bench_command([&] {
    std::string path = argc > 1 ? argv[1] : "data_sets/luxembourg.osm";
    int64_t preset = argc > 2 ? int_arg(argv[2]) : 9;
    std::optional<int64_t> max_lines;
    if (argc > 3) max_lines = int_arg(argv[3]);
    // A line limit of 0 on the command line means no limit, so the runner gets nullopt for it.
    if (max_lines && *max_lines == 0) max_lines.reset();
    std::optional<int64_t> pbf_size;
    if (argc > 4) pbf_size = int_arg(argv[4]);
    return runner(path, preset, max_lines, pbf_size);
  });
}

int bench_main(int argc, char** argv) {
  return bench_command(argc, argv, [](const std::string& path, int64_t preset, std::optional<int64_t> max_lines,
                                      std::optional<int64_t> pbf_size) {
    return run(path, preset, max_lines, pbf_size).lossless;
  });
}

}  // namespace qv7::osm
