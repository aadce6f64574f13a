// Event templates and the syslog prefix of an sshd line.
//
// A template text is literal text with variable slots written "<*>". It
// accepts a message when the message is the text with every slot replaced
// by one or more characters other than the line feed. When several
// divisions fit, the first value is as short as possible, then the second,
// and so on; the last value takes the rest ('x <*> y <*>' on 'x 1 y 2 y 3'
// gives '1' and '2 y 3'). Matching works on bytes taken as Latin-1
// characters and costs time linear in the message for each literal piece,
// whatever the message holds.
//
// The template CSV is UTF-8: field 1 is the event id (a record is used only
// when it begins with 'E'), field 2 the template text, stripped of white
// space at both ends. Texts are kept in Latin-1; a text that has a
// character above U+00FF or a line feed can never match a line nor travel
// in the stream set, so its record is skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv7::ssh {

// The literal pieces of a template text, split at every "<*>" from left to
// right: k slots give k + 1 pieces, some possibly empty.
std::vector<std::string> split_slots(std::string_view text);

// A template compiled for matching: "^piece0(.+?)piece1...(.+?)piecek$".
class SlotPattern {
 public:
  explicit SlotPattern(std::string_view text);

  size_t slots() const { return pieces_.size() - 1; }

  // On a match fills `values` with views into `msg`, one per slot, in
  // slot order, and returns true. `values` is cleared in every case.
  bool match(std::string_view msg, std::vector<std::string_view>& values) const;

 private:
  std::vector<std::string> pieces_;  // literal pieces, never empty as a list
  size_t literal_len_ = 0;           // total length of the pieces
};

struct Template {
  std::string text;     // Latin-1 template text
  SlotPattern pattern;  // compiled from `text`
};

// Reads the template CSV. Throws IOError when the file cannot be read,
// UnicodeError when it is not valid UTF-8, CsvError from the reader.
std::vector<Template> load_templates(const std::string& csv_path);

// The six fields of a line that the sshd prefix pattern accepts; views
// into the line.
struct PrefixMatch {
  std::string_view month;    // [A-Z][a-z]{2}
  std::string_view day;      // [ \d]\d
  std::string_view time;     // \d\d:\d\d:\d\d
  std::string_view host;     // \S+, the maximal run of non-white space
  std::string_view pid;      // \d+ as written
  std::string_view message;  // the rest, possibly empty
};

// The sshd line pattern, matched by hand so that lines of any length cost
// linear time.
class PrefixPattern {
 public:
  static constexpr std::string_view pattern() {
    return "^([A-Z][a-z]{2}) ([ \\d]\\d) (\\d\\d:\\d\\d:\\d\\d) (\\S+) sshd\\[(\\d+)\\]: (.*)$";
  }
  // Whole-line match; a line holding a line feed never matches.
  std::optional<PrefixMatch> match(std::string_view line) const;
};

inline constexpr PrefixPattern PREFIX_RE{};

}  // namespace qv7::ssh
