/*
 * Turns a DICOM file into a set of named streams and rebuilds the identical bytes from them.
 * encode_bytes cuts the file into what precedes the pixel value, the value itself and what
 * follows, tries reversible transforms on the value and keeps the one with the smallest trial
 * size; a file it cannot cut goes through verbatim. split_streams records the choice, the
 * dimensions and the leftover pixel bytes in meta, so decode needs nothing else from the encoder.
 * stored_streams_ is what an encode leaves behind in the object, and it describes the last file.
 */
#include "qv7/dicom/lossless_dicom.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "qv7/common/files.h"
#include "qv7/core/varint.h"
#include "qv7/core/xz.h"
#include "qv7/dicom/image.h"
#include "qv7/dicom/parser.h"
#include "qv7/ssh/varint.h"

namespace qv7::dicom {

namespace {

// Preset of the trial compressions that rank the candidates.
constexpr uint32_t kTrialPreset = 6;

// Rounds down but never below one: 16 bits give 2, 12 bits give 1, and 1 bit gives 1.
uint64_t byte_width(uint64_t bits) { return bits / 8 > 0 ? bits / 8 : 1; }

// rows x cols x samples x byte width, or nothing beyond 64 bits.
std::optional<uint64_t> frame_bytes(const Geometry& g) {
  // Checking after each factor keeps the product exact: two values below 2^64 multiply to less
  // than 2^128. A zero dimension gives 0, which callers treat as no usable frame.
  unsigned __int128 p = 1;
  for (uint64_t f : {g.rows, g.cols, g.samples, byte_width(g.bits)}) {
    p *= f;
    if (p > UINT64_MAX) return std::nullopt;
  }
  return static_cast<uint64_t>(p);
}

// Offsets of the first occurrence of `needle` and whether a second one
// follows it without overlap.
struct Located {
  size_t first = std::string_view::npos;
  bool unique = false;
};

// The second search starts after the first hit, so "AA" in "AAA" counts as unique. The caller
// rules out an empty needle first.
Located locate(std::string_view hay, std::string_view needle) {
  Located r;
  const void* hit = memmem(hay.data(), hay.size(), needle.data(), needle.size());
  if (!hit) return r;
  r.first = static_cast<size_t>(static_cast<const char*>(hit) - hay.data());
  const size_t after = r.first + needle.size();
  r.unique = memmem(hay.data() + after, hay.size() - after, needle.data(), needle.size()) == nullptr;
  return r;
}

// A missing, empty or zero attribute gives the fallback, so callers can't tell Rows = 0 from no
// Rows. AttributeError passes through to encode_bytes.
uint64_t attribute(std::string_view raw, const DataSet& ds, const std::optional<Element>& e, uint64_t fallback) {
  if (!e) return fallback;
  std::optional<int64_t> v = single_integer(raw, *e, ds.big_endian);
  return v && *v != 0 ? static_cast<uint64_t>(*v) : fallback;
}

}  // namespace

LosslessDICOM::LosslessDICOM() {
  const char* v = std::getenv("QV7_DICOM_IMAGE_CODECS");
  // Any non-empty value turns the image step on, "0" and "false" included.
  image_codecs = v != nullptr && *v != '\0';
}

EncodeResult LosslessDICOM::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  (void)max_lines;  // a file is always encoded whole
  std::string raw = read_file(input_path);
  // verbatim does not touch this list, so without the reset it would still describe the previous
  // file.
  stored_streams_.clear();
  LinesResult r = encode_bytes(raw);
  return EncodeResult{std::move(r.streams), std::move(r.stats), std::move(raw)};
}

LinesResult LosslessDICOM::verbatim(std::string_view raw, const std::string& reason) {
  LinesResult r;
  // A lone zero byte marks this mode; decode tests it before anything else and returns raw.
  r.streams.set("meta", std::string(1, '\0'));
  r.streams.set("raw", std::string(raw));
  r.stats = Json::object();
  r.stats["mode"] = "verbatim";
  r.stats["reason"] = reason;
  return r;
}

LinesResult LosslessDICOM::split_streams(std::string_view prefix, std::string_view suffix, uint8_t tid, uint8_t dc,
                                         const Geometry& g, std::string_view pad, std::string pix, bool store_pix,
                                         Stats stats) {
  std::string meta;
  meta += '\x01';
  meta += static_cast<char>(tid);
  meta += static_cast<char>(dc);
  // The pad bytes follow their own length at the end of meta, not in a stream of their own. For
  // 512 x 512 x 1 x 16 with one pad byte, the varints take 80 04 80 04 01 10 01.
  for (uint64_t v : {g.rows, g.cols, g.samples, g.bits, static_cast<uint64_t>(pad.size())}) core::put_varint(meta, v);
  meta += pad;
  LinesResult r;
  r.streams.set("meta", std::move(meta));
  r.streams.set("pre", std::string(prefix));
  r.streams.set("suf", std::string(suffix));
  r.streams.set("pix", std::move(pix));
  stored_streams_ = store_pix ? std::vector<std::string>{"pix"} : std::vector<std::string>{};
  r.stats = std::move(stats);
  return r;
}

LinesResult LosslessDICOM::encode_bytes(std::string_view raw) {
  DataSet ds;
  try {
    ds = parse(raw);
  } catch (const DicomParseError& e) {
    return verbatim(raw, std::string("not-dicom-or-no-pixeldata:") + e.kind());
  }
  const std::string_view pd = raw.substr(ds.pixel_data.value_offset, ds.pixel_data.value_length);
  if (pd.empty()) return verbatim(raw, "empty-pixeldata");
  // Any occurrence of the value's bytes would give prefix + value + suffix equal to the file; a
  // value that repeats elsewhere is refused all the same.
  const Located at = locate(raw, pd);
  if (at.first == std::string_view::npos || !at.unique) return verbatim(raw, "pixeldata-not-uniquely-locatable");
  const std::string_view prefix = raw.substr(0, at.first);
  const std::string_view suffix = raw.substr(at.first + pd.size());
  const bool native = ds.transfer_syntax && is_native_syntax(*ds.transfer_syntax);

  Geometry g;
  // Names the attribute being read, so the handler below can put it in the reason.
  const char* which = "Rows";
  try {
    g.rows = attribute(raw, ds, ds.rows, 0);
    which = "Columns";
    g.cols = attribute(raw, ds, ds.columns, 0);
    which = "SamplesPerPixel";
    g.samples = attribute(raw, ds, ds.samples_per_pixel, 1);
    which = "BitsAllocated";
    g.bits = attribute(raw, ds, ds.bits_allocated, 8);
  } catch (const AttributeError&) {
    // Such a file cannot be described by its dimensions; it is kept whole.
    return verbatim(raw, std::string("image-attribute-not-one-integer:") + which);
  }

  // The value is kept as it stands, with whatever item framing it holds, and pix is listed as
  // stored.
  if (!native) {
    Stats st = Json::object();
    st["mode"] = "encapsulated-verbatim";
    return split_streams(prefix, suffix, T_RAW, DC_BYTELEVEL, g, {}, std::string(pd), true, std::move(st));
  }

  // A frame size beyond 64 bits is larger than any value.
  const uint64_t expected = frame_bytes(g).value_or(UINT64_MAX);
  std::string_view region = pd, pad;
  // Only the first frame is transformed; the rest of the value becomes pad. A 32 x 64 frame of 8
  // bits in a 4096-byte value gives a 2048-byte region and 2048 bytes of pad. If the value is too
  // short, or the size is zero or overflowed, region stays the whole value and pad stays empty.
  if (expected != 0 && expected <= pd.size()) {
    region = pd.substr(0, expected);
    pad = pd.substr(expected);
  }
  // The byte-level inverse needs the exact frame: without it only T_RAW can
  // be decoded, so only T_RAW competes.
  const bool whole_frame = expected != 0 && region.size() == expected;

  uint8_t best_tid = T_RAW, best_dc = DC_BYTELEVEL;
  std::string best_payload;
  std::optional<size_t> best_size;
  Candidates cands(region, g, !whole_frame);
  while (auto c = cands.next()) {
    const size_t size = core::xz_compress(c->second, kTrialPreset).size();
    // The strict comparison lets the earlier candidate win a tie, and T_RAW comes first. The
    // compressed trial is dropped; only its size counts, and the uncompressed payload is what gets
    // kept.
    if (!best_size || size < *best_size) {
      best_tid = c->first;
      best_payload = std::move(c->second);
      best_size = size;
    }
  }
  if (image_codecs && whole_frame) {
    // An image payload is measured by its own length, not by a trial compression, because it is
    // stored as it is. It must beat the best trial size outright.
    if (auto img = image_candidate(region, g); img && (!best_size || img->payload.size() < *best_size)) {
      best_tid = img->tid;
      // The size has to be read before the payload is moved out in the next statement.
      best_size = img->payload.size();
      best_payload = std::move(img->payload);
      best_dc = DC_IMAGE;
    }
  }
  Stats st = Json::object();
  st["mode"] = "native";
  st["transform"] = best_tid;
  st["decode_class"] = best_dc;
  st["pad"] = pad.size();
  return split_streams(prefix, suffix, best_tid, best_dc, g, pad, std::move(best_payload), best_dc == DC_IMAGE,
                       std::move(st));
}

std::string LosslessDICOM::decode(const StreamMap& streams) {
  const std::string& meta = streams.at("meta");
  if (!meta.empty() && meta[0] == '\0') return streams.at("raw");
  if (meta.empty() || meta[0] != '\x01') throw ValueError("dicom: bad meta mode");
  // Guards the reads of the transform id and decode class at positions 1 and 2.
  if (meta.size() < 3) throw IndexError("dicom: meta record too short");
  const uint8_t tid = static_cast<uint8_t>(meta[1]);
  const uint8_t dc = static_cast<uint8_t>(meta[2]);
  size_t pos = 3;
  ssh::uint128 v[5];
  for (auto& x : v) {
    ssh::Varint r = ssh::decode_varint(meta, pos);
    x = r.value;
    pos = r.next;
  }
  const size_t avail = meta.size() - pos;
  // The comparison is made in 128 bits before narrowing, so a pad length of 2^64 is cut to the
  // bytes left in meta instead of wrapping to 0.
  const size_t padlen = v[4] < avail ? static_cast<size_t>(v[4]) : avail;
  const std::string_view pad = std::string_view(meta).substr(pos, padlen);
  const std::string& region = streams.at("pix");

  // The exact frame size of the record's dimensions (a value beyond 64 bits
  // never matches).
  std::optional<uint64_t> expected;
  if (v[0] <= UINT64_MAX && v[1] <= UINT64_MAX && v[2] <= UINT64_MAX && v[3] <= UINT64_MAX) {
    Geometry g{static_cast<uint64_t>(v[0]), static_cast<uint64_t>(v[1]), static_cast<uint64_t>(v[2]),
               static_cast<uint64_t>(v[3])};
    expected = frame_bytes(g);
  }
  // Saturated dimensions never reach untransform: expected is empty in that case, and the
  // byte-level branch throws first.
  const auto as64 = [](ssh::uint128 x) { return x <= UINT64_MAX ? static_cast<uint64_t>(x) : UINT64_MAX; };
  const Geometry g{as64(v[0]), as64(v[1]), as64(v[2]), as64(v[3])};

  std::string pix;
  if (dc == DC_IMAGE) {
    if (tid != T_IMG_J2K && tid != T_IMG_JLS) throw ValueError("dicom: unknown image transform id " + std::to_string(tid));
    if (!expected || *expected == 0) throw ValueError("dicom: pixel size mismatch");
    // Checked before decode_image is called, so an oversized record is refused from its dimensions
    // alone.
    if (*expected > max_image_bytes_) throw ValueError("dicom: image too large");
    pix = decode_image(tid, region, *expected);
  } else if (dc != DC_BYTELEVEL) {
    throw ValueError("dicom: unknown decode class " + std::to_string(dc));
  } else if (tid == T_RAW) {
    // No size check here: the encoder also picks T_RAW for values that don't hold a whole frame.
    pix = region;
  } else {
    if (tid != T_HDELTA && tid != T_VDELTA && tid != T_BYTEPLANE)
      throw ValueError("dicom: unknown transform id " + std::to_string(tid));
    // The zero tests are needed besides the size test, since an empty pix would match an expected
    // size of 0.
    if (!expected || g.rows == 0 || g.cols == 0 || g.samples == 0 || *expected != region.size())
      throw ValueError("dicom: pixel size mismatch");
    try {
      pix = untransform(tid, region, g);
    } catch (const std::bad_alloc&) {
      throw ValueError("dicom: pixel reconstruction too large");
    }
  }
  const std::string& pre = streams.at("pre");
  const std::string& suf = streams.at("suf");
  std::string out;
  out.reserve(pre.size() + pix.size() + pad.size() + suf.size());
  // The pad came from the end of the pixel value, so it goes between the pixels and the suffix.
  out += pre;
  out += pix;
  out += pad;
  out += suf;
  return out;
}

}  // namespace qv7::dicom
