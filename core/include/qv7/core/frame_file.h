// The legacy frame file: the adapter framework's output format.
//
//   "QV7FRM1" | N:u32 | N records of  L:u32 name[L] C:u32 xz[C] R:u32
//
// All integers are unsigned 32-bit little-endian. The name is UTF-8 without a
// terminator, the data one xz stream, R its length before compression. No
// padding, checksum or trailer; bytes after the N-th record are never read.
// Names need not be distinct.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv7/core/component.h"

namespace qv7::core {

inline constexpr std::string_view MAGIC = "QV7FRM1";

// Writes the file from compressed components, replacing `output_path`
// atomically: after a failure the previous file (or none) is left in place.
// Errors: TypeError for a component that was never compressed, OverflowError
// for a count or length beyond 32 bits, UnicodeEncodeError for a name that is
// not UTF-8, IOError when the file cannot be written.
void write_qv7_file(const std::string& output_path, const std::vector<Component>& components);

// (name, raw data) of every record, in file order. Errors:
//   IOError          the file cannot be opened or read;
//   AssertionError   "Bad magic: b'...'" (the first 7 bytes, however few), or
//                    "<name>: size mismatch" when the data does not decode to
//                    exactly R bytes (decoding stops at R + 1);
//   EOFError         the file ends inside a count, a length or a name;
//   UnicodeError     a name that is not UTF-8;
//   LZMAError        data that does not decode, also data cut short.
// Lengths are checked against what is left of the file before anything is
// allocated for them.
std::vector<std::pair<std::string, std::string>> read_qv7_file(const std::string& input_path);

}  // namespace qv7::core
