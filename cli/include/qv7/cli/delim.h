// Decoding of the --delim text typed on the command line.
//
// The text is taken as UTF-8 bytes and read left to right: a backslash starts
// an escape (\\ \' \" \a \b \f \n \r \t \v, backslash-newline, one to three
// octal digits, \xHH, \uHHHH, \UHHHHHHHH, \N{NAME}); an unknown escape keeps
// the backslash and the character; every other byte becomes the character
// of that byte's value, so "§" (C2 A7) gives the two characters U+00C2 U+00A7.
// A malformed escape is a UnicodeError naming the problem.
#pragma once

#include <string>
#include <string_view>

namespace qv7::cli {

std::u32string decode_delim(std::string_view text);

// The decoded delimiter as the byte string the codecs split on: one byte
// per character. A character above U+00FF cannot be such a delimiter and is
// refused with a ValueError, as is an empty delimiter.
std::string delim_bytes(std::string_view text);

}  // namespace qv7::cli
