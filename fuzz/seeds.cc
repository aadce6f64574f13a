// qv7_fuzz_seeds <out-dir>: writes valid inputs for every fuzz target built
// here into <out-dir>/<target>/seed-<n>, made with the real encoders from
// small synthetic samples, so that mutation starts from inputs that decode.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "qv7/common/files.h"

#if defined(QV7_FUZZ_HAVE_backend)
#include "qv7/container/backends.h"
#include "qv7/container/integrity.h"
#include "qv7/container/registry.h"
#include "qv7/container/streamset.h"
#endif
#if defined(QV7_FUZZ_HAVE_container_decode)
#include "qv7/container/pipeline.h"
#endif
#if defined(QV7_FUZZ_HAVE_framed)
#include "qv7/container/framed.h"
#endif
#if defined(QV7_FUZZ_HAVE_ssh_decode)
#include "qv7/ssh/blob.h"
#include "qv7/ssh/lossless_ssh.h"
#include "qv7/ssh/streams.h"
#endif
#if defined(QV7_FUZZ_HAVE_log_decode)
#include "qv7/log/bench.h"
#include "qv7/log/log_codec.h"
#endif
#if defined(QV7_FUZZ_HAVE_json3_decode)
#include "qv7/json3/bench.h"
#include "qv7/json3/shred_derive_json.h"
#endif
#if defined(QV7_FUZZ_HAVE_json2_decode)
#include "qv7/json2/bench.h"
#include "qv7/json2/shred_json.h"
#endif
#if defined(QV7_FUZZ_HAVE_osm_decode)
#include "qv7/osm/bench.h"
#include "qv7/osm/lossless_osm.h"
#endif
#if defined(QV7_FUZZ_HAVE_osm2_decode)
#include "qv7/osm2/columnar_osm.h"
#endif
#if defined(QV7_FUZZ_HAVE_dicom_decode)
#include "qv7/core/varint.h"
#include "qv7/dicom/image.h"
#include "qv7/dicom/lossless_dicom.h"
#endif
#if defined(QV7_FUZZ_HAVE_vcf_decode)
#include "qv7/vcf/lossless_vcf.h"
#endif
#if defined(QV7_FUZZ_HAVE_tabular_decode)
#include "qv7/tabular/columnar_delimited.h"
#endif
#if defined(QV7_FUZZ_HAVE_qtabular_decode) || defined(QV7_FUZZ_HAVE_qtabular_text)
#include "qv7/qtabular/queryable_columnar.h"
#endif
#if defined(QV7_FUZZ_HAVE_qjson_decode)
#include "qv7/qjson/queryable_json.h"
#endif
#if defined(QV7_FUZZ_HAVE_qjson2_decode)
#include "qv7/qjson2/multi_template_json.h"
#endif
#if defined(QV7_FUZZ_HAVE_video_decode)
#include "qv7/video/codec.h"
#endif
#if defined(QV7_FUZZ_HAVE_optimize_decode)
#include "qv7/optimize/optimize.h"
#endif
#include "qv7/core/frame_file.h"
#include "qv7/core/varint.h"
#include "qv7/core/xz.h"

namespace fs = std::filesystem;

namespace {

// Set once from argv[1] before the first emit, which builds its paths under it.
fs::path g_out;

// Takes the first free number, so an existing seed is not overwritten: with seed-0 and seed-1
// present it writes seed-2. Running again into the same directory therefore adds a second set
// instead of replacing the first.
void emit(const std::string& target, const std::string& bytes) {
  const fs::path dir = g_out / target;
  fs::create_directories(dir);
  size_t n = 0;
  while (fs::exists(dir / ("seed-" + std::to_string(n)))) ++n;
  std::ofstream(dir / ("seed-" + std::to_string(n)), std::ios::binary) << bytes;
}

// Returns the path so that the call can stand as the argument of an encoder. The stream is a
// temporary that closes at the end of its statement, so the text is on disk before the path is
// handed out. The caller must keep `f` alive while the path is in use.
std::string write_temp(qv7::TempFile& f, const std::string& text) {
  std::ofstream(f.path(), std::ios::binary) << text;
  return f.path();
}

// Mixes regular lines with exceptions: a pid with leading zeros (0077), a space-padded day next to
// a two-digit one, a line without the prefix, and a last line without a newline.
const std::string kSshLog =
    "Jan  3 10:00:01 gate1 sshd[1234]: Accepted password for alice from 192.0.2.5 port 52211 ssh2\n"
    "Jan  3 10:00:02 gate1 sshd[1235]: Failed password for invalid user bob from 192.0.2.7 port 4242 ssh2\n"
    "Jan  3 10:00:03 gate1 sshd[1236]: Connection closed by 192.0.2.9 [preauth]\n"
    "Jan 13 10:00:04 gate1 sshd[0077]: Connection closed by 192.0.2.9 [preauth]\n"
    "Jan 13 10:00:05 gate1 sshd[1237]: Received disconnect from 192.0.2.9: 11: Bye Bye\n"
    "a line without the syslog prefix\n"
    "Jan 13 10:00:06 gate1 sshd[1238]: Accepted password for carol from 192.0.2.8 port 1 ssh2";

// The "Received disconnect" line of kSshLog fits none of these three templates, so encoding with
// them also meets a message that has no template.
const std::string kSshTemplates =
    "EventId,EventTemplate\n"
    "E1,Accepted password for <*> from <*> port <*> ssh2\n"
    "E2,Failed password for invalid user <*> from <*> port <*> ssh2\n"
    "E3,Connection closed by <*> [preauth]\n";

const std::string kGenericLog =
    "2024-05-01 12:00:00 INFO worker 7 started job 1042 in 35 ms\n"
    "2024-05-01 12:00:01 INFO worker 8 started job 1043 in 36 ms\n"
    "2024-05-01 12:00:02 WARN disk /dev/sda1 at 91% full\n"
    "line with a \x00 byte\n"
    "\n"
    "2024-05-01 12:00:03 INFO worker 7 finished job 1042\n";

const std::string kOsm =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<osm version=\"0.6\" generator=\"seed\">\n"
    "  <node id=\"1\" version=\"2\" timestamp=\"2020-01-02T03:04:05Z\" lat=\"51.5000000\" lon=\"-0.1200000\">\n"
    "    <tag k=\"name\" v=\"A &amp; B\"/>\n"
    "  </node>\n"
    "  <node id=\"2\" version=\"1\" timestamp=\"2020-01-02T03:04:06Z\" lat=\"51.5000001\" lon=\"-0.1200002\"/>\n"
    "  <way id=\"10\" version=\"1\" timestamp=\"2020-01-02T03:05:00Z\">\n"
    "    <nd ref=\"1\"/>\n"
    "    <nd ref=\"2\"/>\n"
    "    <tag k=\"highway\" v=\"residential\"/>\n"
    "  </way>\n"
    "  <relation id=\"100\" version=\"3\" timestamp=\"2020-01-02T03:06:00Z\">\n"
    "    <member type=\"way\" ref=\"10\" role=\"outer\"/>\n"
    "    <member type=\"node\" ref=\"1\" role=\"\"/>\n"
    "    <tag k=\"type\" v=\"multipolygon\"/>\n"
    "  </relation>\n"
    "  <bounds minlat=\"51\" minlon=\"0\" maxlat=\"52\" maxlon=\"1\"/>\n"
    "</osm>\n";

// Genotypes are phased, unphased and missing, and one row has two alternate alleles, so that 1|2
// is valid there. The positions are not sorted: chromosome 1 comes back at 5 after chromosome 2.
// One row ends in CR LF.
const std::string kVcf =
    "##fileformat=VCFv4.2\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tC\n"
    "1\t100\trs1\tA\tG\t50\tPASS\tAC=1\tGT\t0|0\t0|1\t0|0\n"
    "1\t150\t.\tC\tT,G\t.\tPASS\t.\tGT\t1|2\t0|0\t./.\n"
    "2\t7\t.\tA\tG\t.\tq10\t.\tGT\t0/0\t0/0\t0/1\r\n"
    "1\t5\t.\tA\tG\t.\t.\t.\tGT\t0|0\n";

const std::string kNdjson = "{\"a\": 1, \"b\": \"x\"}\n{\"a\": 2, \"b\": \"y\"}\n";
// The last row has a quoted comma in its name and a score without decimals, unlike the rows before
// it.
const std::string kCsv = "id,name,score\n1,alice,3.5\n2,bob,4.0\n3,\"c, d\",5\n";

// Writes nothing when a stream contains the separator itself: split_streams would cut inside that
// stream and give the pieces after it the wrong names. The check covers all streams of the set,
// also those that `names` leaves out. The order of `names` fixes the position of each piece, so a
// reader has to split with the same list.
void emit_split(const std::string& target, const qv7::StreamMap& streams, const std::vector<std::string>& names) {
  for (const auto& [name, bytes] : streams)
    if (bytes.find(qv7::fuzz::kStreamSeparator) != std::string::npos) return;
  emit(target, qv7::fuzz::join_streams(streams, names));
}

}  // namespace

// Each block is compiled only when its QV7_FUZZ_HAVE_ macro is defined, and has a scope of its
// own, so its temporary files and codecs end with it. The result is 2 for a wrong argument count,
// 1 when an exception ends the run early, and 0 otherwise. Seeds written before an exception stay
// on disk.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qv7_fuzz_seeds <out-dir>\n";
    return 2;
  }
  g_out = argv[1];
  try {
#if defined(QV7_FUZZ_HAVE_ssh_decode)
    {
      qv7::TempFile log(".log"), csv(".csv");
      qv7::ssh::LosslessSSH codec(write_temp(csv, kSshTemplates));
      const auto enc = codec.encode(write_temp(log, kSshLog));
      const std::vector<std::string> names(qv7::ssh::kStreamNames.begin(), qv7::ssh::kStreamNames.end());
      emit_split("ssh_decode", enc.streams, names);
      // A second codec without the template file encodes the same log. It reads log.path()
      // directly, so it must come after the write_temp call above that filled the file.
      qv7::ssh::LosslessSSH plain;
      emit_split("ssh_decode", plain.encode(log.path()).streams, names);
      // The serialized blob is one byte string and not a set of streams, so it goes through emit
      // without the separator check.
      emit("ssh_blob", qv7::ssh::serialize(enc.streams, 0).blob);
    }
#endif
#if defined(QV7_FUZZ_HAVE_log_decode)
    {
      qv7::TempFile log(".log");
      qv7::log::LosslessLog codec;
      const auto enc = codec.encode(write_temp(log, kGenericLog));
      emit_split("log_decode", enc.streams, {"meta", "templates", "flags", "tids", "vars", "verbatim"});
      emit("log_blob", qv7::log::serialize(enc.streams, 0).blob);
    }
#endif
#if defined(QV7_FUZZ_HAVE_json3_decode)
    {
      qv7::TempFile nd(".ndjson");
      qv7::json3::ShredDeriveJSON codec;
      const std::string sample = kNdjson +
                                 "{\"repo\":{\"name\":\"a/b\",\"url\":\"https://api.github.com/repos/a/b\"},"
                                 "\"n\":[1.5,-0.0,NaN,\"\\u0000\\\"\",{\"k\":null}]}\n{}\n";
      const auto enc = codec.encode(write_temp(nd, sample));
      const std::vector<std::string> names(qv7::json3::kStreamNames.begin(), qv7::json3::kStreamNames.end());
      emit_split("json3_decode", enc.streams, names);
      emit("json3_blob", qv7::json3::serialize(enc.streams, 0).blob);
      emit("json3_text", sample);
      // A deep tape: nested arrays that never close.
      qv7::StreamMap deep = enc.streams;
      std::string tape;
      // Two bytes per round give a tape of 10,000 bytes. Only the tape is replaced, in a copy; the
      // other streams stay as the encoder made them.
      for (int i = 0; i < 5000; ++i) tape += std::string("\x02\x01", 2);
      deep.set("tape", tape);
      emit_split("json3_decode", deep, names);
    }
#endif
#if defined(QV7_FUZZ_HAVE_json2_decode)
    {
      qv7::TempFile nd(".ndjson");
      // The added lines hold UTF-8 in a value and in a key, an empty array, empty objects, and a
      // line that is not JSON and ends in CR LF.
      const std::string sample = kNdjson +
                                 "{\"k\":[1.5,\"caf\xc3\xa9\",{\"k\":null},[]],\"\xe6\x97\xa5\":{}}\n{}\nplain\r\n";
      const auto enc = qv7::json2::ShredJSON().encode(write_temp(nd, sample));
      const std::vector<std::string> names(qv7::json2::kStreamNames.begin(), qv7::json2::kStreamNames.end());
      emit_split("json2_decode", enc.streams, names);
      emit("json2_blob", qv7::json2::serialize(enc.streams, 0).blob);
      // A deep tape: nested arrays that never close.
      qv7::StreamMap deep = enc.streams;
      std::string tape;
      for (int i = 0; i < 5000; ++i) tape += std::string("\x02\x01", 2);
      deep.set("tape", tape);
      emit_split("json2_decode", deep, names);
    }
#endif
#if defined(QV7_FUZZ_HAVE_osm_decode)
    {
      qv7::TempFile osm(".osm");
      qv7::osm::LosslessOSM codec;
      const auto enc = codec.encode(write_temp(osm, kOsm));
      emit_split("osm_decode", enc.streams,
                 std::vector<std::string>(qv7::osm::kElementStreams.begin(), qv7::osm::kElementStreams.end()));
      emit("osm_blob", qv7::osm::serialize(enc.streams, 0).blob);
    }
#endif
#if defined(QV7_FUZZ_HAVE_osm2_decode)
    {
      qv7::TempFile osm(".osm");
      qv7::osm2::ColumnarOSM codec;
      const auto enc = codec.encode(write_temp(osm, kOsm));
      emit_split("osm2_decode", enc.streams,
                 std::vector<std::string>(qv7::osm2::kColumnarStreams.begin(), qv7::osm2::kColumnarStreams.end()));
    }
#endif
#if defined(QV7_FUZZ_HAVE_dicom_decode)
    {
      // A small native image: 16 x 12, 16 bits, a ramp.
      std::string px;
      // Each sample is two bytes, low byte first, so the 192 pixels take 384 bytes.
      for (int i = 0; i < 16 * 12; ++i) {
        px += static_cast<char>((i * 5) & 0xFF);
        px += static_cast<char>(i >> 6);
      }
      // Builds one explicit-VR element of group 0028 with type US, length 2 and the value low byte
      // first: el(0x0010, 12) gives 28 00 10 00 'U' 'S' 02 00 0C 00. The brace list keeps the zero
      // bytes, at which a plain C string would end.
      auto el = [](uint16_t e, uint16_t v) {
        return std::string{'\x28', '\0', static_cast<char>(e & 0xFF), static_cast<char>(e >> 8), 'U', 'S', 2, 0,
                           static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
      };
      // A DICOM file starts with a 128-byte preamble followed by the letters DICM.
      std::string f(128, '\0');
      f += "DICM";
      // The transfer syntax element, here explicit VR little endian. Its UID has 19 characters and
      // a zero pads it to the even length 20 (0x14); with the 8 header bytes that makes the 28
      // passed as length. The literal is split because the "1" after \x00 would otherwise be read
      // as a further hex digit.
      f += std::string("\x02\x00\x10\x00UI\x14\x00" "1.2.840.10008.1.2.1\0", 28);
      // One sample per pixel, 12 rows, 16 columns and 16 bits, in ascending tag order. These have
      // to agree with the 384 bytes built above: 12 * 16 * 2.
      f += el(0x0002, 1) + el(0x0010, 12) + el(0x0011, 16) + el(0x0100, 16);
      // Pixel data header: the tag, type OW and two reserved bytes. The length follows as four
      // bytes, low byte first, so 384 becomes 80 01 00 00.
      f += std::string("\xE0\x7F\x10\x00OW\0\0", 8);
      const uint32_t n = static_cast<uint32_t>(px.size());
      for (int i = 0; i < 4; ++i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
      // The four bytes of "tail" lie beyond the declared pixel length, so the pixels do not reach
      // the end of the file.
      f += px + "tail";
      const std::vector<std::string> names{"meta", "pre", "suf", "pix", "raw"};
      {
        qv7::TempFile dcm(".dcm");
        emit_split("dicom_decode", qv7::dicom::LosslessDICOM().encode(write_temp(dcm, f)).streams, names);
      }
      // Both image codestreams of a noisy 16 x 12 image, each in the stream
      // set that would carry it.
      std::string noise;
      uint32_t lcg = 1;
      for (int i = 0; i < 16 * 12; ++i) {
        // The generator starts from a fixed value and wraps at 32 bits, so each run gives the same
        // noise. Six of its bits are added to 1000, which keeps samples within 1000 to 1063; the
        // first one is 1006.
        lcg = lcg * 1103515245u + 12345u;
        const uint32_t v = 1000 + ((lcg >> 16) & 63);
        noise += static_cast<char>(v & 0xFF);
        noise += static_cast<char>(v >> 8);
      }
      // 12 rows, 16 columns, one sample and 16 bits must match the noise buffer, and the same four
      // numbers are written into meta below.
      const qv7::dicom::Geometry g{12, 16, 1, 16};
      for (uint8_t tid : {qv7::dicom::T_IMG_J2K, qv7::dicom::T_IMG_JLS}) {
        // A codestream whose encoder is not available in this build is skipped, so the number of
        // seeds can differ between builds.
        if (tid == qv7::dicom::T_IMG_J2K ? !qv7::dicom::have_j2k() : !qv7::dicom::have_jls()) continue;
        // Meta is written by hand here: three single bytes with the codestream id in the middle,
        // then the geometry and a final 0 as varints. The id must be the one that selects the
        // encoder for "pix" below.
        std::string meta{'\x01', static_cast<char>(tid), '\x01'};
        for (uint64_t v : {uint64_t{12}, uint64_t{16}, uint64_t{1}, uint64_t{16}, uint64_t{0}}) qv7::core::put_varint(meta, v);
        qv7::StreamMap s;
        s.set("meta", meta);
        s.set("pre", "head");
        s.set("suf", "tail");
        s.set("pix", tid == qv7::dicom::T_IMG_J2K ? qv7::dicom::encode_j2k(noise, g) : qv7::dicom::encode_jls(noise, g));
        emit_split("dicom_decode", s, names);
      }
      qv7::TempFile txt(".txt");
      const qv7::StreamMap whole = qv7::dicom::LosslessDICOM().encode(write_temp(txt, "not dicom\n")).streams;
      qv7::StreamMap padded;  // the file stream comes last, after three empty ones
      // join_streams stops at the first name that is missing, so a gap before the last stream
      // would drop it from the seed. Filling the gaps with empty strings keeps each stream at its
      // place in `names`.
      for (const auto& name : names) padded.set(name, whole.contains(name) ? whole.at(name) : std::string());
      emit_split("dicom_decode", padded, names);
    }
#endif
#if defined(QV7_FUZZ_HAVE_vcf_decode)
    {
      const std::vector<std::string> names(std::begin(qv7::vcf::kStreamNames), std::end(qv7::vcf::kStreamNames));
      qv7::TempFile vcf(".vcf");
      emit_split("vcf_decode", qv7::vcf::LosslessVCF().encode(write_temp(vcf, kVcf)).streams, names);
      // POS "007" keeps the POS column as text.
      qv7::TempFile text_pos(".vcf");
      emit_split("vcf_decode", qv7::vcf::LosslessVCF().encode(write_temp(text_pos, kVcf + "1\t007\t.\tA\tG\t.\t.\t.\tGT\t0|0\t1|1\t0|0\n")).streams,
                 names);
    }
#endif
#if defined(QV7_FUZZ_HAVE_tabular_decode)
    {
      const std::vector<std::string> names(qv7::tabular::kColumnarStreams.begin(),
                                           qv7::tabular::kColumnarStreams.end());
      std::string table = "id,code,label,v,q\n";
      // The columns have different patterns: ids jump about without repeating (0, 39, 78, 20),
      // code and label change together, each fifth v is NA, and q is quoted in two rows out of
      // three. Row 1 is 39,A,one,1.25,"x,y".
      for (int i = 0; i < 40; ++i)
        table += std::to_string(i * 1009 % 97) + "," + (i % 2 ? "A" : "B") + "," + (i % 2 ? "one" : "two") + "," +
                 (i % 5 ? std::to_string(i) + ".25" : "NA") + "," + (i % 3 ? "\"x,y\"" : "z") + "\n";
      // Counted by commas alone, a row with "x,y" has six pieces against five in the header, so
      // the two settings see different row shapes.
      for (bool quoted : {false, true}) {
        qv7::TempFile csv(".csv");
        emit_split("tabular_decode", qv7::tabular::ColumnarDelimited(",", quoted).encode(write_temp(csv, table)).streams,
                   names);
      }
      qv7::TempFile small(".csv");
      // This codec is built without a delimiter argument. Its sample uses semicolons, has a line
      // with only a quote character, and ends a negative zero with CR LF.
      emit_split("tabular_decode",
                 qv7::tabular::ColumnarDelimited().encode(write_temp(small, "a;b\n\"\n1;-0.0\r\n")).streams, names);
    }
#endif
#if defined(QV7_FUZZ_HAVE_qtabular_decode)
    {
      std::string table = "id,key,score\n";
      for (int i = 0; i < 120; ++i)
        table += std::to_string(i) + ",k" + std::to_string(i) + "," + std::to_string(i % 7) + ".5\n";
      // After 120 regular rows come a row with a single cell and one with a quoted comma and a nan
      // score, where the rows above have a number.
      table += "ragged\n1,\"q,q\",nan\n";
      for (const char* backend : {"auto", "zstd"}) {
        qv7::TempFile csv(".csv");
        qv7::qtabular::QueryableColumnar codec(",", 40, true, backend, true);
        const auto enc = codec.encode(write_temp(csv, table));
        // The first byte picks the query's predicate.
        for (char pick : {'\x00', '\x09', '\x61'}) {
          // No separator follows this byte, so a reader has to take it off before split_streams,
          // or it would become the first byte of "meta".
          std::string joined(1, pick);
          // The names that may be absent belong at the end of the list, because joining stops at
          // the first missing one.
          joined += qv7::fuzz::join_streams(enc.streams, {"meta", "row_modes", "verbatim", "index", "blocks", "bloom"});
          emit("qtabular_decode", joined);
        }
      }
      // Quoted cells holding commas, quotes and CR LF / LF line breaks.
      std::string notes = "id,\"note\nhead\",n\n";
      // The note cell cycles through three forms: a plain LF break, a comma with doubled quotes
      // and a CR LF break, and an unquoted word. Of the 30 rows, 20 therefore span two lines.
      for (int i = 0; i < 30; ++i)
        notes += std::to_string(i) + "," +
                 (i % 3 == 0 ? "\"two\nlines\"" : i % 3 == 1 ? "\"a,\"\"b\"\"\r\nc\"" : "plain") + "," +
                 std::to_string(i % 4) + "\n";
      // The quote opened here has no end, so a quote-aware reader takes the line "8,9" as part of
      // the same cell.
      notes += "7,\"never closed\n8,9\n";
      qv7::TempFile csv(".csv");
      const auto enc = qv7::qtabular::QueryableColumnar(",", 8, false, "zstd", true).encode(write_temp(csv, notes));
      for (char pick : {'\x00', '\x21'}) {
        std::string joined(1, pick);
        joined += qv7::fuzz::join_streams(
            enc.streams, {"meta", "row_modes", "verbatim", "index", "blocks", "bloom", "cell_breaks"});
        emit("qtabular_decode", joined);
      }
    }
#endif
#if defined(QV7_FUZZ_HAVE_qtabular_text)
    {
      // In order: LF and CR LF breaks inside cells with doubled quotes; an empty line inside a
      // cell and a quote left open; and a quoted cell of 27 bytes, which is over the 24-byte
      // record limit that its pick sets. The last text also lacks a final newline.
      const std::string texts[] = {
          "id,note\n1,\"two\nlines\"\n2,\"crlf\r\nx\"\r\n3,\"a,\"\"q\"\"\"\n",
          "a;b\n1;\"x\n\ny\"\n2;\"open\n3;4\n",
          "h,\"multi\nline header\"\n1,\"0123456789\n0123456789012345\"\n2,z",
      };
      // First byte: ",", ";" or "," with a record limit of 24 bytes; a few rows per group.
      const char picks[] = {'\x02', '\x03', '\x12'};
      // Texts and picks are paired by index, so a new text needs a pick at the same position.
      for (size_t i = 0; i < std::size(texts); ++i) emit("qtabular_text", std::string(1, picks[i]) + texts[i]);
    }
#endif
#if defined(QV7_FUZZ_HAVE_qjson_decode)
    {
      std::string text;
      for (int i = 0; i < 120; ++i)
        text += "{\"id\": " + std::to_string(i) + ", \"k\": \"k" + std::to_string(i) + "\", \"s\": " +
                std::to_string(i % 7) + ".5, \"t\": [" + std::to_string(i) + "]}\n";
      // Two lines that break the pattern: one is not JSON and ends in CR LF, the other has a
      // number with leading zeros and lacks two of the keys.
      text += "not json\r\n{\"id\": 007, \"k\": null}\n";
      for (const char* backend : {"auto", "zstd"}) {
        qv7::TempFile nd(".ndjson");
        qv7::qjson::QueryableJSON codec(40);
        // The backend is a member and not a constructor argument, so it must be set before encode
        // to have an effect.
        codec.block_backend = backend;
        const auto enc = codec.encode(write_temp(nd, text));
        // The first byte picks the query's predicate.
        for (char pick : {'\x00', '\x09', '\x61'}) {
          std::string joined(1, pick);
          joined += qv7::fuzz::join_streams(enc.streams,
                                            {"meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"});
          emit("qjson_decode", joined);
        }
      }
    }
#endif
#if defined(QV7_FUZZ_HAVE_qjson2_decode)
    {
      // Three templates of 12, 10 and 9 lines, empty lines and odd ones.
      std::string text;
      // The conditions set how often each kind of line occurs: 12 of the first object shape, 10 of
      // the second, 9 empty lines, and "not json" at i = 0, 5 and 10. They are interleaved, so
      // equal shapes do not lie next to each other.
      for (int i = 0; i < 12; ++i) {
        text += "{\"id\": " + std::to_string(i) + ", \"s\": \"n" + std::to_string(i % 4) + "\"}\n";
        if (i < 10) text += "{\"a\": " + std::to_string(i) + ".5, \"b\": [" + std::to_string(i) + "]}\n";
        if (i < 9) text += "\n";
        if (i % 5 == 0) text += "not json\r\n";
      }
      std::vector<std::string> names = {"meta", "line_map", "verbatim"};
      // Adds seven names per template, "t0:meta" to "t2:blocks", for 24 names in all. If an
      // encoding has fewer templates, joining stops at the first name it lacks.
      for (int t = 0; t < 3; ++t)
        for (const char* n : {"meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"})
          names.push_back("t" + std::to_string(t) + ":" + n);
      for (const char* backend : {"auto", "zstd"}) {
        qv7::TempFile nd(".ndjson");
        qv7::qjson2::MultiTemplateJSON codec(4);
        codec.block_backend = backend;
        const auto enc = codec.encode(write_temp(nd, text));
        // The first byte picks the queried template and its predicate.
        for (char pick : {'\x10', '\x25', '\x32'})
          emit("qjson2_decode", pick + qv7::fuzz::join_streams(enc.streams, names));
      }
    }
#endif
#if defined(QV7_FUZZ_HAVE_osm_values)
    emit("osm_values", qv7::core::encode_vocab({"highway", "name", "caf\xc3\xa9"}));
    // Two values in one seed. INT64_MIN is the edge case, since its magnitude does not fit a
    // signed 64-bit integer.
    emit("osm_values", qv7::core::encode_signed_varint(-1234567) + qv7::core::encode_signed_varint(INT64_MIN));
#endif
#if defined(QV7_FUZZ_HAVE_xz)
    {
      const std::string a = qv7::core::xz_compress(kGenericLog, 0);
      const std::string b = qv7::core::xz_compress("second stream", 1);
      emit("xz", std::string(1, '\0') + a);
      // Two xz streams back to back, compressed separately; the seed before it has a single stream
      // behind a different first byte.
      emit("xz", std::string(1, '\1') + a + b);
      std::vector<qv7::core::Component> comps{{"meta", "\x03\x01"}, {"text", kGenericLog}, {"empty", ""}};
      // Compresses the components in place, hence the reference, before write_qv7_file gets them.
      // The empty one covers a component of length zero.
      for (auto& c : comps) c.compress(0);
      qv7::TempFile frm(".frm");
      qv7::core::write_qv7_file(frm.path(), comps);
      emit("frame_file", qv7::read_file(frm.path()));
    }
#endif
#if defined(QV7_FUZZ_HAVE_backend)
    {
      const std::string text = kSshLog + kGenericLog;
      // The first byte names the backend that made the rest, so both must come from the same id.
      for (int id : {qv7::B_XZ, qv7::B_ZSTD, qv7::B_STORED})
        emit("backend", std::string(1, static_cast<char>(id)) + qv7::_backend_compress(text, id, 1));

      // Stream sets and the registry: every domain whose codec encodes one
      // of the samples, packed stored (mutations reach the codec) and with
      // the default backend.
      const std::vector<std::string> samples{kSshLog, kGenericLog, kOsm, kNdjson, kCsv};
      for (const auto& entry : qv7::CODEC_ID) {
        const std::string domain(entry.domain);
        if (!qv7::codec_available(domain)) continue;
        // Samples are tried in order until one survives the round trip, so a domain contributes
        // seeds from at most one sample.
        for (const auto& sample : samples) {
          qv7::TempFile in(".in");
          write_temp(in, sample);
          qv7::StreamMap streams;
          try {
            auto codec = qv7::make_codec(domain);
            streams = codec->encode(in.path()).streams;
            // Being accepted by the encoder is not enough: a sample whose decoded form differs is
            // passed over and the next one is tried.
            if (codec->decode(streams) != sample) continue;
          } catch (const qv7::Error&) {
            continue;
          }
          // Collects the names of all streams for the pack call that stores them; the other calls
          // leave that argument out.
          std::vector<std::string> all;
          for (const auto& [name, bytes] : streams) all.push_back(name);
          const std::string id(1, static_cast<char>(entry.id));
          emit("registry_decode", id + qv7::pack(streams, 0, qv7::B_STORED, all).body);
          emit("registry_decode", id + qv7::pack(streams, 0, qv7::B_XZ).body);
          // This seed has no id byte in front, unlike the registry seeds.
          emit("streamset", qv7::pack(streams, 0, qv7::B_ZSTD).body);
#if defined(QV7_FUZZ_HAVE_container_decode)
          const std::string core = std::string(qv7::MAGIC) + id + qv7::pack(streams, 0, qv7::B_XZ).body;
          // The sample is passed beside the container bytes, so it has to be the text that these
          // streams decode to, which the round trip above has established.
          emit("container_decode", qv7::_append_integrity(core, sample));
#endif
          break;
        }
      }
    }
#endif
#if defined(QV7_FUZZ_HAVE_container_decode)
    {
      // What compress writes for such small inputs (RAW containers), and a
      // RAW container stored as is. Structured ones come from the registry
      // loop above.
      struct Case {
        const char* domain;
        // Points to one of the samples at namespace scope, so the text is not copied and outlives
        // the cases.
        const std::string* text;
        int backend;
      };
      const Case cases[] = {{"log", &kGenericLog, qv7::B_STORED}, {"ssh", &kSshLog, qv7::B_ZSTD}};
      for (const auto& c : cases) {
        if (!qv7::codec_available(c.domain)) continue;
        qv7::TempFile in(".in"), out(".qv7");
        write_temp(in, *c.text);
        qv7::CompressOptions o;
        o.preset = 0;
        o.quiet = true;
        o.backend = c.backend;
        qv7::compress(c.domain, in.path(), out.path(), o);
        // compress works on paths, so its result is read back from the output file to get the
        // exact container bytes.
        emit("container_decode", qv7::read_file(out.path()));
      }
      // RAW: an input the codecs cannot shrink below one backend stream.
      std::string raw("QV7\x02\xff\x02", 6);
      raw += "bytes kept as they are";
      // The text after the six header bytes and the one passed as the original must be the same,
      // so a change to one needs the same change in the other.
      emit("container_decode", qv7::_append_integrity(raw, "bytes kept as they are"));
    }
#endif
#if defined(QV7_FUZZ_HAVE_framed)
    {
      const std::pair<const char*, const std::string*> cases[] = {{"log", &kGenericLog}, {"ssh", &kSshLog}};
      for (const auto& [domain, text] : cases) {
        if (!qv7::codec_available(domain)) continue;
        qv7::TempFile in(".in"), out(".qv7");
        write_temp(in, *text);
        qv7::StreamOptions o;
        o.preset = 0;
        // Small on purpose of size: the SSH sample has seven lines, more than two chunks of three
        // can hold.
        o.chunk_lines = 3;
        qv7::compress_stream(domain, in.path(), out.path(), o);
        emit("framed", qv7::read_file(out.path()));
      }
    }
#endif
#if defined(QV7_FUZZ_HAVE_video_decode)
    {
      // Small sequences that use every mode: raw, intra and inter frames.
      using qv7::video::Frame;
      Frame a(20, 18), b(20, 18), flat(20, 18);
      for (size_t r = 0; r < 20; ++r)
        for (size_t c = 0; c < 18; ++c) {
          // Pixel (1, 2) is 59 in `a` and 60 in `b`. The second frame adds 0, 1 or 2 by row, so it
          // stays close to the first without being equal.
          a.at(r, c) = int64_t((r * 37 + c * 11) % 251);
          b.at(r, c) = a.at(r, c) + int64_t(r % 3);
        }
      // The second frame is near the first and the third repeats the second exactly.
      emit("video_decode", qv7::video::encode_frames({a, b, b}));
      emit("video_decode", qv7::video::encode_frames({flat, a}));
      Frame tiny(3, 5);
      // Covers a negative pixel value, and a frame size smaller than the 20 x 18 used above.
      tiny.at(1, 2) = -7;
      emit("video_decode", qv7::video::encode_frames({tiny, tiny}));
    }
#endif
#if defined(QV7_FUZZ_HAVE_optimize_decode)
    {
      // One container per transform (and a bounded one), each with a codec of its own.
      namespace opt = qv7::optimize;
      opt::Column x;
      // A rising line with a small periodic deviation: 500, 508, 518, 525, 529.
      for (int i = 0; i < 60; ++i) x.push_back(500 + 7 * i + (i * i) % 5);
      // The counter has 8 bits, so METHODS must have at most 255 entries; with more, it would wrap
      // to 0 and the loop would not end.
      for (uint8_t mid = 0; mid < opt::METHODS.size(); ++mid) {
        const opt::Encoded e = opt::METHODS[mid].encode(x);
        // Walks through the codecs in turn and starts over when there are more transforms than
        // codecs: with three codecs, transform 4 would get codec 1.
        const uint8_t cid = static_cast<uint8_t>(mid % opt::CODECS.size());
        // The residuals are turned into varints first and then compressed. The ids packed here
        // must be those of the transform and codec that were really applied.
        emit("optimize_decode",
             opt::_pack(0, mid, cid, e.params, opt::CODECS[cid].compress(opt::_varint(e.resid)), x.size(), 0, x));
      }
      emit("optimize_decode", opt::compress_column(x, 0.05));
    }
#endif
  } catch (const std::exception& e) {
    std::cerr << "qv7_fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
