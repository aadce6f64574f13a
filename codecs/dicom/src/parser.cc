/*
 * Walks the elements of a DICOM file just far enough to find the pixel value and the few
 * attributes that give its dimensions, recording offsets into the file instead of copying values.
 * parse checks the magic, reads the file meta group, fixes the byte order and VR form from the
 * transfer syntax, then steps from header to header until PixelData. Values of undefined length
 * are walked item by item to find their end. Every read goes through the bounds check in Reader or
 * a length test made beforehand, and bad input ends in DicomParseError. single_integer later reads
 * one recorded attribute from the same bytes.
 */
#include "qv7/dicom/parser.h"

#include <cstring>

namespace qv7::dicom {

namespace {

constexpr size_t kPreamble = 128;
// Limits the recursion that undefined lengths cause. skip_items and skip_item_body each add one,
// so a sequence inside an item starts two levels deeper than the one around it.
constexpr int kMaxDepth = 64;
constexpr uint32_t kUndefined = 0xFFFFFFFFu;
constexpr uint32_t kItem = 0xFFFEE000u;
constexpr uint32_t kItemEnd = 0xFFFEE00Du;
constexpr uint32_t kSequenceEnd = 0xFFFEE0DDu;
constexpr uint32_t kPixelData = 0x7FE00010u;

[[noreturn]] void fail(const char* kind, const std::string& msg) { throw DicomParseError(kind, "dicom: " + msg); }

// A cursor over the file with the byte order and VR form of the part being read.
struct Reader {
  std::string_view raw;
  bool big = false;
  bool explicit_vr = true;

  void need(size_t pos, size_t n) const {
    // The first test keeps the subtraction in the second from wrapping, so an offset past the end
    // is refused like any other short read.
    if (pos > raw.size() || raw.size() - pos < n) fail("Truncated", "file ends inside an element at offset " + std::to_string(pos));
  }
  uint16_t u16(size_t pos) const {
    need(pos, 2);
    auto b0 = static_cast<uint8_t>(raw[pos]), b1 = static_cast<uint8_t>(raw[pos + 1]);
    return big ? static_cast<uint16_t>(b0 << 8 | b1) : static_cast<uint16_t>(b1 << 8 | b0);
  }
  uint32_t u32(size_t pos) const {
    need(pos, 4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      // The most significant byte is taken first: in little endian the bytes 10 00 00 00 are read
      // from the last to the first and give 16.
      uint32_t b = static_cast<uint8_t>(raw[pos + (big ? i : 3 - i)]);
      v = v << 8 | b;
    }
    return v;
  }
  // A tag is two 16-bit numbers, each in the file's byte order, so it can't be read with u32.
  // Little endian 28 00 10 00 gives 0x00280010.
  uint32_t tag(size_t pos) const { return static_cast<uint32_t>(u16(pos)) << 16 | u16(pos + 2); }
};

// These types have two reserved bytes after the VR and then a 32-bit length, so their value starts
// 12 bytes in; the others have a 16-bit length and start at 8.
bool long_length_vr(const char* vr) {
  static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UR", "UT", "UN", "UV"};
  for (const char* v : kLong)
    if (vr[0] == v[0] && vr[1] == v[1]) return true;
  return false;
}

struct Header {
  uint32_t tag;
  char vr[2];
  uint32_t length;
  size_t value_offset;
};

// The element header at `pos`.
Header read_header(const Reader& r, size_t pos) {
  Header h{};
  h.tag = r.tag(pos);
  // Item and delimiter tags carry no VR, so reading one as an element would misplace its length.
  if ((h.tag >> 16) == 0xFFFE) fail("Malformed", "item tag where an element was expected at offset " + std::to_string(pos));
  if (r.explicit_vr) {
    r.need(pos + 4, 2);
    h.vr[0] = r.raw[pos + 4];
    h.vr[1] = r.raw[pos + 5];
    if (h.vr[0] < 'A' || h.vr[0] > 'Z' || h.vr[1] < 'A' || h.vr[1] > 'Z')
      fail("Malformed", "bad value representation at offset " + std::to_string(pos + 4));
    if (long_length_vr(h.vr)) {
      // Reading the length also proves that value_offset is inside the file or at its end. Whether
      // the value itself fits is left to the caller, which must first rule out kUndefined.
      h.length = r.u32(pos + 8);
      h.value_offset = pos + 12;
    } else {
      h.length = r.u16(pos + 6);
      h.value_offset = pos + 8;
    }
  } else {
    h.length = r.u32(pos + 4);
    h.value_offset = pos + 8;
    const uint32_t t = h.tag;
    const bool us = t == 0x00280010u || t == 0x00280011u || t == 0x00280002u || t == 0x00280100u;
    h.vr[0] = 'U';  // the image attributes are US; nothing else needs its type
    h.vr[1] = us ? 'S' : 'N';
  }
  return h;
}

size_t skip_items(const Reader& r, size_t pos, int depth);

// Elements of an item of undefined length, up to and past its delimiter.
size_t skip_item_body(const Reader& r, size_t pos, int depth) {
  for (;;) {
    // A delimiter is a tag and a 4-byte length, hence the 8. The length is not read, and if it is
    // cut off the next read fails in need.
    if (r.tag(pos) == kItemEnd) return pos + 8;
    Header h = read_header(r, pos);
    if (h.length == kUndefined) {
      Reader inner = r;
      if (h.vr[0] == 'U' && h.vr[1] == 'N' && r.explicit_vr) {  // contents of an unknown sequence: implicit VR
        inner.explicit_vr = false;
        inner.big = false;
      }
      pos = skip_items(inner, h.value_offset, depth + 1);
    } else {
      r.need(h.value_offset, h.length);
      pos = h.value_offset + h.length;
    }
  }
}

// The items of a value of undefined length starting at `pos`; returns the
// offset of its sequence delimiter.
size_t skip_items(const Reader& r, size_t pos, int depth) {
  if (depth > kMaxDepth) fail("Malformed", "sequences nested too deep");
  for (;;) {
    const uint32_t t = r.tag(pos);
    // Stops at the delimiter, not past it, so parse can get the value's length by subtraction.
    if (t == kSequenceEnd) return pos;
    if (t != kItem) fail("Malformed", "expected an item at offset " + std::to_string(pos));
    const uint32_t len = r.u32(pos + 4);
    if (len == kUndefined) {
      pos = skip_item_body(r, pos + 8, depth + 1);
    } else {
      r.need(pos + 8, len);
      pos = pos + 8 + len;
    }
  }
}

// Removes the trailing NUL or space that pads a UID to even length; the comparisons with UIDs are
// exact.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

}  // namespace

// parse refuses the deflated syntax before encode_bytes can ask about it here.
bool is_native_syntax(std::string_view uid) {
  return uid == "1.2.840.10008.1.2" || uid == "1.2.840.10008.1.2.1" || uid == "1.2.840.10008.1.2.2" ||
         uid == "1.2.840.10008.1.2.1.99";
}

DataSet parse(std::string_view raw) {
  // The size test comes first so that memcmp stays inside the buffer. The content of the preamble
  // is not looked at.
  if (raw.size() < kPreamble + 4 || std::memcmp(raw.data() + kPreamble, "DICM", 4) != 0)
    fail("NotDicom", "no DICM preamble");
  DataSet ds;
  Reader r{raw, false, true};
  size_t pos = kPreamble + 4;
  // File meta information: explicit VR little endian, group 0002.
  while (raw.size() - pos >= 4 && r.u16(pos) == 0x0002) {
    Header h = read_header(r, pos);
    if (h.length == kUndefined) fail("Malformed", "file meta element of undefined length");
    r.need(h.value_offset, h.length);
    if (h.tag == 0x00020010u) ds.transfer_syntax = std::string(trimmed(raw.substr(h.value_offset, h.length)));
    pos = h.value_offset + h.length;
  }
  if (ds.transfer_syntax) {
    const std::string& ts = *ds.transfer_syntax;
    if (ts == "1.2.840.10008.1.2.1.99") fail("DeflatedDataSet", "deflated data set");
    // A syntax that matches none of these keeps the starting values, explicit VR and little
    // endian.
    if (ts == "1.2.840.10008.1.2") r.explicit_vr = false;
    if (ts == "1.2.840.10008.1.2.2") r.big = true;
  } else if (raw.size() - pos >= 6) {
    // No transfer syntax named: explicit VR when the first element carries a VR.
    const char a = raw[pos + 4], b = raw[pos + 5];
    // In the implicit form these two bytes are the low half of the length. A first element of 2
    // bytes has 02 00 there, which are not letters, so implicit VR is chosen.
    r.explicit_vr = a >= 'A' && a <= 'Z' && b >= 'A' && b <= 'Z';
  }
  ds.big_endian = r.big;
  ds.explicit_vr = r.explicit_vr;

  while (pos < raw.size()) {
    Header h = read_header(r, pos);
    Element e;
    e.value_offset = h.value_offset;
    e.vr[0] = h.vr[0];
    e.vr[1] = h.vr[1];
    size_t end;
    if (h.length == kUndefined) {
      Reader inner = r;
      // An unknown value of undefined length holds implicit little endian items. The switch is
      // made on a copy, so the elements after it are still read in the file's own form.
      if (h.vr[0] == 'U' && h.vr[1] == 'N' && r.explicit_vr && h.tag != kPixelData) {
        inner.explicit_vr = false;
        inner.big = false;
      }
      const size_t delim = skip_items(inner, h.value_offset, 0);
      // The delimiter is left out of the value, so for PixelData it ends up in the suffix that
      // encode_bytes cuts off.
      e.value_length = delim - h.value_offset;
      end = delim + 8;
    } else {
      r.need(h.value_offset, h.length);
      e.value_length = h.length;
      end = h.value_offset + h.length;
    }
    switch (h.tag) {
      case 0x00280010u: ds.rows = e; break;
      case 0x00280011u: ds.columns = e; break;
      case 0x00280002u: ds.samples_per_pixel = e; break;
      case 0x00280100u: ds.bits_allocated = e; break;
      // The walk ends here, so attributes placed after PixelData are never seen. Those inside
      // sequences are skipped with their sequence and don't stand in for the top-level ones.
      case kPixelData: ds.pixel_data = e; return ds;
      default: break;
    }
    pos = end;
  }
  fail("NoPixelData", "no PixelData element");
}

std::optional<int64_t> single_integer(std::string_view raw, const Element& e, bool big_endian) {
  const std::string_view v = raw.substr(e.value_offset, e.value_length);
  if (v.empty()) return std::nullopt;
  const std::string vr(e.vr, 2);
  auto number = [&](size_t width, bool is_signed) -> int64_t {
    // An exact width is what makes it one number: a US value of 4 bytes holds two and is refused.
    if (v.size() != width) throw AttributeError("value of " + std::to_string(v.size()) + " bytes is not one " + vr + " value");
    uint64_t x = 0;
    // Takes the most significant byte first; little endian 00 02 reads 02, then 00, and gives 512.
    for (size_t i = 0; i < width; ++i) x = x << 8 | static_cast<uint8_t>(v[big_endian ? i : width - 1 - i]);
    if (is_signed && (x >> (8 * width - 1))) throw AttributeError("negative " + vr + " value");
    return static_cast<int64_t>(x);
  };
  if (vr == "UL" || vr == "SL") return number(4, vr == "SL");
  if (vr == "SS") return number(2, true);
  if (vr == "IS" || vr == "DS") {
    std::string_view t = v;
    while (!t.empty() && (t.front() == ' ')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.remove_suffix(1);
    if (t.empty()) return std::nullopt;
    if (t.front() == '+') t.remove_prefix(1);
    // Ten digits at most keep the sum below far from 64-bit overflow. The limit counts characters,
    // so eleven digits are refused even with leading zeros.
    if (t.empty() || t.size() > 10) throw AttributeError("'" + std::string(v) + "' is not one integer");
    uint64_t x = 0;
    for (char c : t) {
      // Also refuses a minus sign, a decimal point and the backslash between several values.
      if (c < '0' || c > '9') throw AttributeError("'" + std::string(v) + "' is not one integer");
      x = x * 10 + static_cast<uint64_t>(c - '0');
    }
    if (x > 0xFFFFFFFFu) throw AttributeError("'" + std::string(v) + "' is out of range");
    return static_cast<int64_t>(x);
  }
  return number(2, false);  // US, and any other type read as US
}

}  // namespace qv7::dicom
