// Format sniffing: the structural family of a file from its first 64 KiB.
//
// detect_family() reads at most 65,536 bytes and never looks at the file's
// name. It tests, in this order: DICOM (bytes 128..131 are "DICM"), an NPY
// array ("\x93NUMPY" at the start), a VCF header, JSON (newline-delimited
// objects or one document), a delimited table (with its delimiter), and
// otherwise calls the file a line log. Only a file that cannot be read makes
// it fail (IOError); no content does. Text tests work on the head decoded
// as UTF-8 with U+FFFD for undecodable bytes. Every function here is
// reentrant.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv7 {

struct Family {
  std::string name;                      // "dicom", "embed", "vcf", "ndjson", "jsondoc", "table", "log"
  std::optional<std::string> delimiter;  // one character, for "table" only
};

// At most `n` bytes from the start of the file (fewer when it is shorter).
// Throws IOError when the file cannot be opened or read.
std::string _read_head(const std::string& path, size_t n);

// The delimiter of a table among ",", "\t", ";", "|", scored over the first
// 200 non-blank lines of `sample_text` (UTF-8); absent for fewer than three
// such lines or when no candidate fits.
std::optional<std::string> _detect_delim(std::string_view sample_text);

// Whether `stripped` (UTF-8, leading white space removed) parses as one JSON
// text, or failing that holds a quoted key followed by a colon within its
// first 8,192 characters.
bool _looks_like_json(std::string_view stripped);

Family detect_family(const std::string& path);

}  // namespace qv7
