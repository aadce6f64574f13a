// A small reader of DICOM files (preamble, "DICM", file meta group, data
// set) that works on the bytes in memory and never copies or converts a
// value: it reports where each top-level value it needs stands in the file.
//
// It understands explicit and implicit VR, little and big endian, values and
// sequences of undefined length (nested items and delimiters) and
// encapsulated pixel data. Reading ends at the first top-level PixelData
// element; what follows it is not examined. A deflated data set cannot be
// read this way and is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv7/common/errors.h"

namespace qv7::dicom {

// A file this reader refuses. kind() is a short stable name of the cause:
// "NotDicom" (no preamble and "DICM"), "Truncated" (a header or value runs
// past the end), "Malformed" (an impossible header, nesting too deep),
// "DeflatedDataSet", "NoPixelData".
class DicomParseError : public Error {
 public:
  DicomParseError(const char* kind, const std::string& msg) : Error(msg), kind_(kind) {}
  const char* kind() const noexcept override { return kind_; }

 private:
  const char* kind_;
};

// One top-level element as it stands in the file.
struct Element {
  size_t value_offset = 0;  // first byte of the value
  size_t value_length = 0;  // bytes of the value (for an undefined length, up to the closing delimiter)
  char vr[2] = {0, 0};      // as written (explicit VR) or from the element's standard type (implicit VR)
};

struct DataSet {
  std::optional<std::string> transfer_syntax;  // (0002,0010), trailing NUL and spaces removed
  bool big_endian = false;                     // byte order of the data set
  bool explicit_vr = true;
  std::optional<Element> rows, columns, samples_per_pixel, bits_allocated;
  Element pixel_data;
};

// Reads `raw`; throws DicomParseError. The result points into `raw`.
DataSet parse(std::string_view raw);

// Whether `uid` is one of the transfer syntaxes that keep pixel data native:
// implicit and explicit little endian, explicit big endian and deflated
// explicit little endian.
bool is_native_syntax(std::string_view uid);

// The value of an image attribute (US, SS, UL, SL, IS, or a value of unknown
// type read as US) in the data set's byte order: nothing for an empty value,
// the integer for one value, and AttributeError for anything else.
std::optional<int64_t> single_integer(std::string_view raw, const Element& e, bool big_endian);

// An image attribute that is present but not one integer.
class AttributeError : public ValueError {
 public:
  using ValueError::ValueError;
};
}  // namespace qv7::dicom
