/*
 * Measures the columnar codec by a full round trip. run passes the encoder's streams through
 * serialize and deserialize into a second ColumnarOSM, so the decoded text depends on the blob and
 * not on state left in the encoder. What it learns is gathered in a BenchReport, which is all that
 * print_report reads. bench_main leaves the arguments to the shared osm::bench_command and hands
 * it run as a callback.
 */
#include "qv7/osm2/bench.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/numparse.h"
#include "qv7/common/pyfmt.h"
#include "qv7/core/varint.h"
#include "qv7/core/xz.h"
#include "qv7/osm2/columnar_osm.h"
#include "qv7/ssh/blob.h"

namespace qv7::osm2 {

namespace {

// Here 1 MB is 2^20 bytes, so 1572864 bytes print as 1.50.
double mb(int64_t n) { return static_cast<double>(n) / 1048576.0; }

}  // namespace

Serialized serialize(const StreamMap& streams, int64_t preset) {
  Serialized s;
  core::put_varint(s.blob, streams.size());
  for (const auto& [name, raw] : streams) {
    osm::check_preset(preset);  // the stream is compressed before its name is written
    for (unsigned char c : name)
      if (c >= 0x80) throw UnicodeEncodeError("'ascii' codec can't encode stream name " + repr_str(name));
    // The preset has passed check_preset by now, so the cast cannot turn a negative number into a
    // huge one.
    std::string packed = core::xz_compress(raw, static_cast<uint32_t>(preset));
    s.sizes.set(name, {raw.size(), packed.size()});
    ssh::put_blob_record(s.blob, name, packed);
  }
  return s;
}

StreamMap deserialize(std::string_view blob, uint64_t max_total) { return osm::deserialize(blob, max_total); }

void print_report(const BenchReport& r, std::ostream& out) {
  // A limit of 0 means no limit, just like an absent one.
  std::string scope = r.max_lines && *r.max_lines != 0 ? "first " + grouped(*r.max_lines) + " lines" : "full file";
  out << "\n=== Columnar OSM v2: " << r.file_name << " (" << scope << ") ===\n";
  out << "Original (scope):    " << pad_left(grouped(static_cast<int64_t>(r.original.size())), 14) << " bytes\n";
  out << "Counts: " << py_repr(r.counts) << "\n";

  // Group totals: the name before the first '_', in order of first stream.
  std::vector<std::pair<std::string, int64_t>> groups;
  for (const auto& [name, sz] : r.sizes) {
    // A name without an underscore is its own group, because find returns npos and substr then
    // takes the whole name: n_lat goes to "n", meta to "meta".
    std::string g = name.substr(0, name.find('_'));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == g; });
    if (it == groups.end()) {
      groups.emplace_back(g, 0);
      // emplace_back may reallocate and invalidate the iterator, so it is taken again.
      it = groups.end() - 1;
    }
    it->second += static_cast<int64_t>(sz.second);
  }
  // Largest total first; the stable sort keeps groups of equal size in stream order.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  out << "\nStreams (lzma), grouped:\n";
  for (const auto& [g, total] : groups) out << "  " << pad_right(g, 12) << " " << pad_left(grouped(total), 12) << "\n";

  int64_t blob = static_cast<int64_t>(r.blob_size);
  out << "\nQV-7 v2 lossless:    " << pad_left(grouped(blob), 14) << " bytes  (" << fixed(mb(blob), 2) << " MB)\n";
  if (r.pbf_size && *r.pbf_size != 0) {
    int64_t pbf = *r.pbf_size;
    out << "PBF baseline:        " << pad_left(grouped(pbf), 14) << " bytes  (" << fixed(mb(pbf), 2) << " MB)\n";
    double b = static_cast<double>(blob), p = static_cast<double>(pbf);
    // The larger size is divided by the smaller: 800 against 1000 gives 1000 / 800 - 1 = 25.0%.
    // Equal sizes take the else branch and print 0.0%.
    if (blob < pbf)
      out << "  QV-7 v2 beats PBF by " << fixed((p / b - 1) * 100, 1) << "%\n";
    else
      out << "  PBF beats QV-7 v2 by " << fixed((b / p - 1) * 100, 1) << "%\n";
  }
  bool ok = r.lossless();
  out << "\nLOSSLESS (byte-for-byte): " << (ok ? "True" : "False") << "\n";
  out << "time: " << fixed(r.elapsed, 1) << "s\n";
  if (ok) return;
  const std::string& a = r.original;
  const std::string& d = r.decoded;
  size_t n = std::min(a.size(), d.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == d[i]) continue;
    // The excerpt starts up to 40 bytes before the difference and ends 39 after it: i = 41 shows
    // bytes 1 to 80, i = 10 shows 0 to 49. If one text is a prefix of the other, the loop finds
    // nothing and the lengths alone tell them apart.
    size_t start = i > 40 ? i - 40 : 0;
    auto excerpt = [&](const std::string& s) {
      return repr_bytes(start < s.size() ? s.substr(start, i + 40 - start) : "");
    };
    out << "  first diff @ " << i << ": orig " << excerpt(a) << "\n";
    out << "               dec  " << excerpt(d) << "\n";
    break;
  }
  out << "  len original=" << a.size() << " decoded=" << d.size() << "\n";
}

RunResult run(const std::string& input_path, int64_t preset, std::optional<int64_t> max_lines,
              std::optional<int64_t> pbf_size, std::ostream* out) {
  using Clock = std::chrono::steady_clock;
  ColumnarOSM encoder;
  BenchReport r;
  r.file_name = base_name(input_path);
  r.max_lines = max_lines;
  r.pbf_size = pbf_size;
  auto t0 = Clock::now();
  EncodeResult enc = encoder.encode(input_path, max_lines);
  Serialized ser = serialize(enc.streams, preset);
  ColumnarOSM decoder;
  r.decoded = decoder.decode(deserialize(ser.blob));
  r.original = std::move(enc.original);
  // Compared before the clock is read, so the printed time covers encoding, packing, unpacking,
  // decoding and one comparison, but not the report.
  bool lossless = r.lossless();
  r.elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  r.counts = std::move(enc.stats);
  r.sizes = std::move(ser.sizes);
  r.blob_size = ser.blob.size();
  print_report(r, out ? *out : std::cout);
  return {lossless, r.blob_size};
}

int bench_main(int argc, char** argv) {
  return osm::bench_command(argc, argv, [](const std::string& path, int64_t preset, std::optional<int64_t> max_lines,
                                           std::optional<int64_t> pbf_size) {
    return run(path, preset, max_lines, pbf_size).lossless;
  });
}

}  // namespace qv7::osm2
