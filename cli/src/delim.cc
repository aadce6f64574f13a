/*
 * Turns the typed text of --delim into delimiter bytes in two steps. decode_delim walks the text
 * once, expanding backslash escapes into code points, and delim_bytes narrows each code point to
 * one byte. Named escapes are looked up in a built-in alias table first and then, in builds with
 * ICU, in its name data. Nothing is returned for refused input: a malformed escape throws
 * UnicodeError, and a result that is empty or does not fit in bytes throws ValueError.
 */
#include "qv7/cli/delim.h"

#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"

#ifdef QV7_HAVE_ICU
#include <unicode/uchar.h>
#endif

namespace qv7::cli {

namespace {

// Gives -1 for a character that is not a hex digit; decode_delim gives the same value to a
// position past the end, so one test covers both.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Never returns, so callers need no return or break after it. The message quotes the whole typed
// text, not just the escape that failed.
[[noreturn]] void bad(std::string_view text, const std::string& why) {
  throw UnicodeError("cannot decode --delim " + repr_str(text) + ": " + why);
}

// Alias names of the characters up to U+00FF (control, abbreviation,
// correction and figment aliases); these name the delimiters a user is most
// likely to spell out ("TAB", "NUL", "RS", "NBSP").
struct Alias {
  // Must be upper case: lookup_name compares it with an upper-cased copy of the typed name.
  const char* name;
  char32_t code;
};
// Without ICU these are the only names \N{...} accepts, so {SP} works in each build while other
// names depend on ICU.
constexpr Alias kAliases[] = {
    {"NULL", 0x00},
    {"NUL", 0x00},
    {"START OF HEADING", 0x01},
    {"SOH", 0x01},
    {"START OF TEXT", 0x02},
    {"STX", 0x02},
    {"END OF TEXT", 0x03},
    {"ETX", 0x03},
    {"END OF TRANSMISSION", 0x04},
    {"EOT", 0x04},
    {"ENQUIRY", 0x05},
    {"ENQ", 0x05},
    {"ACKNOWLEDGE", 0x06},
    {"ACK", 0x06},
    {"ALERT", 0x07},
    {"BEL", 0x07},
    {"BACKSPACE", 0x08},
    {"BS", 0x08},
    {"CHARACTER TABULATION", 0x09},
    {"HORIZONTAL TABULATION", 0x09},
    {"HT", 0x09},
    {"TAB", 0x09},
    {"LINE FEED", 0x0A},
    {"NEW LINE", 0x0A},
    {"END OF LINE", 0x0A},
    {"LF", 0x0A},
    {"NL", 0x0A},
    {"EOL", 0x0A},
    {"LINE TABULATION", 0x0B},
    {"VERTICAL TABULATION", 0x0B},
    {"VT", 0x0B},
    {"FORM FEED", 0x0C},
    {"FF", 0x0C},
    {"CARRIAGE RETURN", 0x0D},
    {"CR", 0x0D},
    {"SHIFT OUT", 0x0E},
    {"LOCKING-SHIFT ONE", 0x0E},
    {"SO", 0x0E},
    {"SHIFT IN", 0x0F},
    {"LOCKING-SHIFT ZERO", 0x0F},
    {"SI", 0x0F},
    {"DATA LINK ESCAPE", 0x10},
    {"DLE", 0x10},
    {"DEVICE CONTROL ONE", 0x11},
    {"DC1", 0x11},
    {"DEVICE CONTROL TWO", 0x12},
    {"DC2", 0x12},
    {"DEVICE CONTROL THREE", 0x13},
    {"DC3", 0x13},
    {"DEVICE CONTROL FOUR", 0x14},
    {"DC4", 0x14},
    {"NEGATIVE ACKNOWLEDGE", 0x15},
    {"NAK", 0x15},
    {"SYNCHRONOUS IDLE", 0x16},
    {"SYN", 0x16},
    {"END OF TRANSMISSION BLOCK", 0x17},
    {"ETB", 0x17},
    {"CANCEL", 0x18},
    {"CAN", 0x18},
    {"END OF MEDIUM", 0x19},
    {"EOM", 0x19},
    {"SUBSTITUTE", 0x1A},
    {"SUB", 0x1A},
    {"ESCAPE", 0x1B},
    {"ESC", 0x1B},
    {"INFORMATION SEPARATOR FOUR", 0x1C},
    {"FILE SEPARATOR", 0x1C},
    {"FS", 0x1C},
    {"INFORMATION SEPARATOR THREE", 0x1D},
    {"GROUP SEPARATOR", 0x1D},
    {"GS", 0x1D},
    {"INFORMATION SEPARATOR TWO", 0x1E},
    {"RECORD SEPARATOR", 0x1E},
    {"RS", 0x1E},
    {"INFORMATION SEPARATOR ONE", 0x1F},
    {"UNIT SEPARATOR", 0x1F},
    {"US", 0x1F},
    {"SP", 0x20},
    {"DELETE", 0x7F},
    {"DEL", 0x7F},
    {"PADDING CHARACTER", 0x80},
    {"PAD", 0x80},
    {"HIGH OCTET PRESET", 0x81},
    {"HOP", 0x81},
    {"BREAK PERMITTED HERE", 0x82},
    {"BPH", 0x82},
    {"NO BREAK HERE", 0x83},
    {"NBH", 0x83},
    {"INDEX", 0x84},
    {"IND", 0x84},
    {"NEXT LINE", 0x85},
    {"NEL", 0x85},
    {"START OF SELECTED AREA", 0x86},
    {"SSA", 0x86},
    {"END OF SELECTED AREA", 0x87},
    {"ESA", 0x87},
    {"CHARACTER TABULATION SET", 0x88},
    {"HORIZONTAL TABULATION SET", 0x88},
    {"HTS", 0x88},
    {"CHARACTER TABULATION WITH JUSTIFICATION", 0x89},
    {"HORIZONTAL TABULATION WITH JUSTIFICATION", 0x89},
    {"HTJ", 0x89},
    {"LINE TABULATION SET", 0x8A},
    {"VERTICAL TABULATION SET", 0x8A},
    {"VTS", 0x8A},
    {"PARTIAL LINE FORWARD", 0x8B},
    {"PARTIAL LINE DOWN", 0x8B},
    {"PLD", 0x8B},
    {"PARTIAL LINE BACKWARD", 0x8C},
    {"PARTIAL LINE UP", 0x8C},
    {"PLU", 0x8C},
    {"REVERSE LINE FEED", 0x8D},
    {"REVERSE INDEX", 0x8D},
    {"RI", 0x8D},
    {"SINGLE SHIFT TWO", 0x8E},
    {"SINGLE-SHIFT-2", 0x8E},
    {"SS2", 0x8E},
    {"SINGLE SHIFT THREE", 0x8F},
    {"SINGLE-SHIFT-3", 0x8F},
    {"SS3", 0x8F},
    {"DEVICE CONTROL STRING", 0x90},
    {"DCS", 0x90},
    {"PRIVATE USE ONE", 0x91},
    {"PRIVATE USE-1", 0x91},
    {"PU1", 0x91},
    {"PRIVATE USE TWO", 0x92},
    {"PRIVATE USE-2", 0x92},
    {"PU2", 0x92},
    {"SET TRANSMIT STATE", 0x93},
    {"STS", 0x93},
    {"CANCEL CHARACTER", 0x94},
    {"CCH", 0x94},
    {"MESSAGE WAITING", 0x95},
    {"MW", 0x95},
    {"START OF GUARDED AREA", 0x96},
    {"START OF PROTECTED AREA", 0x96},
    {"SPA", 0x96},
    {"END OF GUARDED AREA", 0x97},
    {"END OF PROTECTED AREA", 0x97},
    {"EPA", 0x97},
    {"START OF STRING", 0x98},
    {"SOS", 0x98},
    {"SINGLE GRAPHIC CHARACTER INTRODUCER", 0x99},
    {"SGC", 0x99},
    {"SINGLE CHARACTER INTRODUCER", 0x9A},
    {"SCI", 0x9A},
    {"CONTROL SEQUENCE INTRODUCER", 0x9B},
    {"CSI", 0x9B},
    {"STRING TERMINATOR", 0x9C},
    {"ST", 0x9C},
    {"OPERATING SYSTEM COMMAND", 0x9D},
    {"OSC", 0x9D},
    {"PRIVACY MESSAGE", 0x9E},
    {"PM", 0x9E},
    {"APPLICATION PROGRAM COMMAND", 0x9F},
    {"APC", 0x9F},
    {"NBSP", 0xA0},
    {"SHY", 0xAD},
};

// Resolves the name between the braces of \N{...}; text is the full argument and serves only the
// error message.
char32_t lookup_name(std::string_view text, const std::string& name) {
  std::string upper = name;
  // Only ASCII letters are changed, so matching does not depend on the locale.
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  for (const Alias& a : kAliases)
    if (upper == a.name) return a.code;
#ifdef QV7_HAVE_ICU
  UErrorCode status = U_ZERO_ERROR;
  UChar32 c = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &status);
  if (U_FAILURE(status)) {
    // ICU functions do nothing when handed a failed status, so it has to be cleared before the
    // alias lookup.
    status = U_ZERO_ERROR;
    c = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &status);
  }
  if (U_SUCCESS(status) && c >= 0) return char32_t(c);
#endif
  bad(text, "unknown Unicode character name " + repr_str(name));
}

}  // namespace

// Unescaped bytes are widened one by one, not decoded as UTF-8. A typed two-byte character C3 A9
// becomes U+00C3 U+00A9, which delim_bytes turns back into the same two bytes.
std::u32string decode_delim(std::string_view text) {
  std::u32string out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= n) bad(text, "\\ at end of string");
    char e = text[i + 1];
    // From here i points just past the escape letter, and the cases with operands read from there.
    i += 2;
    switch (e) {
      case '\\': out.push_back(U'\\'); break;
      case '\'': out.push_back(U'\''); break;
      case '"': out.push_back(U'"'); break;
      case 'a': out.push_back(0x07); break;
      case 'b': out.push_back(0x08); break;
      case 'f': out.push_back(0x0C); break;
      case 'n': out.push_back(0x0A); break;
      case 'r': out.push_back(0x0D); break;
      case 't': out.push_back(0x09); break;
      case 'v': out.push_back(0x0B); break;
      // A backslash before a newline adds nothing, so text holding only that pair decodes to an
      // empty result.
      case '\n': break;
      case 'x':
      case 'u':
      case 'U': {
        // The digit count is exact: \x9 is refused as truncated, while \x1F gives 1 * 16 + 15 =
        // 31. Eight digits just fill the 32 bits of v, so it cannot overflow.
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t v = 0;
        for (size_t k = 0; k < digits; ++k) {
          int h = i + k < n ? hex_value(text[i + k]) : -1;
          if (h < 0) bad(text, std::string("truncated \\") + e + std::string(digits, 'X') + " escape");
          v = v * 16 + uint32_t(h);
        }
        i += digits;
        // Only the eight-digit form can exceed this limit.
        if (v > 0x10FFFF) bad(text, "illegal Unicode character");
        out.push_back(v);
        break;
      }
      case 'N': {
        // In \N{TAB} i is 2, at the brace, and close is 6, so the name is the 3 characters from
        // offset 3 and scanning resumes at 7. A missing brace and an empty {} are both refused.
        size_t close = i < n && text[i] == '{' ? text.find('}', i + 1) : std::string_view::npos;
        if (close == std::string_view::npos || close == i + 1) bad(text, "malformed \\N character escape");
        out.push_back(lookup_name(text, std::string(text.substr(i + 1, close - i - 1))));
        i = close + 1;
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          uint32_t v = uint32_t(e - '0');
          // Takes up to two more octal digits: \101 goes 1, 8, 65. \777 gives 511, which passes
          // here and is refused by delim_bytes.
          for (int k = 0; k < 2 && i < n && text[i] >= '0' && text[i] <= '7'; ++k) v = v * 8 + uint32_t(text[i++] - '0');
          out.push_back(v);
        } else {
          // An unrecognised escape keeps its backslash, so \d yields two characters.
          out.push_back(U'\\');
          out.push_back(static_cast<unsigned char>(e));
        }
    }
  }
  return out;
}

// The result may be several bytes long and may contain NUL, as \0 gives, so callers must rely on
// its size. Emptiness is tested after decoding because non-empty text can decode to nothing.
std::string delim_bytes(std::string_view text) {
  std::u32string d = decode_delim(text);
  if (d.empty()) throw ValueError("--delim must not be empty (got " + repr_str(text) + ")");
  std::string out;
  for (char32_t c : d) {
    // Without this check the cast below would keep only the low byte, and U+20AC would silently
    // become AC.
    if (c > 0xFF)
      throw ValueError("--delim " + repr_str(text) + " decodes to a character outside one byte (U+" +
                       [c] {
                         char b[16];
                         snprintf(b, sizeof b, "%04X", unsigned(c));
                         return std::string(b);
                       }() +
                       ")");
    out.push_back(char(c));
  }
  return out;
}

}  // namespace qv7::cli
