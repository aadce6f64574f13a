/*
 * Runs the columnar codec through the shared ssh blob round trip and prints one summary line. The
 * map functions only forward to ssh, so the blob layout lives there.
 */
#include "qv7/tabular/bench.h"

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"
#include "qv7/core/xz.h"
#include "qv7/ssh/blob.h"
#include "qv7/tabular/columnar_delimited.h"

namespace qv7::tabular {
Serialized serialize(const StreamMap& streams, int64_t preset) { return ssh::serialize_map(streams, preset); }

StreamMap deserialize(std::string_view blob, uint64_t max_stream) {
  return ssh::deserialize_map(blob, max_stream, true);
}

RunResult run(const std::string& input_path, const std::string& delimiter, int64_t preset,
              std::optional<int64_t> max_lines, bool quote_aware, std::ostream& out, Codec* decoder) {
  // The decoder gets no quote_aware setting because decode takes its quoting from the streams and
  // its delimiter from "meta".
  ColumnarDelimited encoder(delimiter, quote_aware), fresh(delimiter);
  ssh::BlobRoundTrip rt =
      ssh::blob_round_trip(encoder, decoder ? *decoder : fresh, input_path, max_lines, preset, true);
  const EncodeResult& enc = rt.enc;
  const Serialized& ser = rt.ser;
  const bool lossless = rt.lossless;
  const uint64_t lzma_size = rt.lzma_size;
  const uint64_t blob = ser.blob.size();
  // The line is built in full before anything reaches `out`, so an exception on the way leaves no
  // partial result. The ratio is xz size over blob size: 300 against 150 prints 2.00x.
  std::string line = base_name(input_path) + ": orig=" + grouped(static_cast<int64_t>(enc.original.size())) +
                     " QV-7=" + grouped(static_cast<int64_t>(blob)) + " LZMA=" +
                     grouped(static_cast<int64_t>(lzma_size)) + " (" +
                     fixed(static_cast<double>(lzma_size) / static_cast<double>(blob), 2) +
                     "x) lossless=" + (lossless ? "True" : "False") + " qa=" + (quote_aware ? "True" : "False") +
                     " " + py_repr(enc.stats) + "\n";
  out << line << std::flush;
  return {lossless, blob, lzma_size};
}

}  // namespace qv7::tabular
