/*
 * Compresses a file with a codec that offers a streaming encoder, and writes the result only after
 * decoding it back to the same bytes. The streams are packed behind the magic and the domain's id,
 * decoded by decode_container, compared with the input, and then stored with an integrity trailer.
 * Unlike compress, there is no RAW alternative here, so the output keeps the domain's own encoding
 * even when that is larger.
 */
#include "qv7/container/queryable_stream.h"

#include <chrono>
#include <cstdio>

#include "qv7/common/codec.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"
#include "qv7/container/integrity.h"
#include "qv7/container/pipeline.h"
#include "qv7/container/registry.h"
#include "qv7/container/streamset.h"

namespace qv7 {

uint64_t compress_queryable_streaming(const std::string& domain, const std::string& input_path,
                                      const std::string& output_path, int preset, const std::string& delimiter,
                                      int backend, std::optional<int64_t> row_group) {
  CodecOptions co;
  co.delimiter = delimiter;
  co.row_group = row_group;
  std::unique_ptr<Codec> codec = make_codec(domain, co);
  // Checked before any encoding, so a codec without this ability fails early and leaves the output
  // path alone.
  if (!codec->has_encode_streaming())
    throw NotImplementedError("codec '" + domain + "' has no bounded-memory encoder");
  // Safe to dereference because make_codec has already rejected unknown domains.
  const uint8_t id = *codec_id_of(domain);

  auto t0 = std::chrono::steady_clock::now();
  EncodeResult enc = codec->encode_streaming(input_path, row_group);
  PackResult packed = pack(enc.streams, preset, backend, codec->stored_streams());
  enc.streams.clear();
  std::string container(MAGIC);
  container += static_cast<char>(id);
  container += packed.body;
  packed.body.clear();
  packed.body.shrink_to_fit();

  // The input is read again by path after encoding, so it must be a file that can be opened more
  // than once and does not change meanwhile; a change makes the comparison below refuse.
  const std::string original = read_file(input_path);
  // The gate decodes through the same function decompress uses, with a
  // codec built from the domain alone.
  if (decode_container(container).data != original) {
    std::string line = std::string(REFUSAL_LINE) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    throw ExitRequest{2};
  }
  std::string out = _append_integrity(container, original);
  {
    // Opened after the gate, so a refusal never touches an existing output file.
    AtomicOutput file(output_path);
    file.write(out);
    file.commit();
  }
  const uint64_t in_size = file_size(input_path);
  double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // An empty input has no ratio; the test avoids a division by zero.
  std::string pct = in_size == 0 ? std::string("empty input")
                                 : fixed(static_cast<double>(out.size()) / static_cast<double>(in_size) * 100.0, 2) +
                                       "% of original";
  std::string r;
  r += "[" + domain + " stream] " + base_name(input_path) + "\n";
  r += "  original : " + pad_left(grouped(static_cast<int64_t>(in_size)), 14) + " bytes\n";
  r += "  QV-7     : " + pad_left(grouped(static_cast<int64_t>(out.size())), 14) + " bytes  (" + pct +
       ")  [bounded-memory]\n";
  r += "  stats    : " + py_repr(enc.stats) + "\n";
  r += "  LOSSLESS (byte-for-byte): True   (" + fixed(dt, 1) + "s)\n";
  std::fwrite(r.data(), 1, r.size(), stdout);
  std::fflush(stdout);
  return out.size();
}

}  // namespace qv7
