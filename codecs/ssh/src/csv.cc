/*
 * Splits CSV text into records of fields with a state machine fed one character at a time.
 * parse_csv reduces each line end to '\n', passes the characters to Reader::put and calls finish
 * to close a last record without a line end. Text gathers in field_, finished fields in current_
 * and finished records in records. Odd quoting is accepted; the error raised here is for a field
 * over kCsvFieldLimit.
 */
#include "qv7/ssh/csv.h"

#include "qv7/common/errors.h"

namespace qv7::ssh {
namespace {

enum class State { kStartRecord, kStartField, kInField, kInQuoted, kQuoteInQuoted };

class Reader {
 public:
  std::vector<CsvRecord> records;

  // One character of the input; line ends are already a single '\n'.
  void put(char c) {
    switch (state_) {
      case State::kStartRecord:
        if (c == '\n') {  // empty line
          records.emplace_back();
          return;
        }
        state_ = State::kStartField;
        [[fallthrough]];
      case State::kStartField:
        if (c == '\n') {
          end_record();
        } else if (c == '"') {
          state_ = State::kInQuoted;
        } else if (c == ',') {
          save_field();
        } else {
          add(c);
          state_ = State::kInField;
        }
        return;
      case State::kInField:
        if (c == '\n') {
          end_record();
        } else if (c == ',') {
          save_field();
          state_ = State::kStartField;
        } else {
          add(c);
        }
        return;
      case State::kInQuoted:
        if (c == '"')
          state_ = State::kQuoteInQuoted;
        else
          add(c);
        return;
      case State::kQuoteInQuoted:
        // The character after a quote decides its meaning: a second quote is a literal one, a
        // comma or line end closes the field, and other text continues it unquoted, so "ab"c gives
        // abc.
        if (c == '"') {
          add(c);
          state_ = State::kInQuoted;
        } else if (c == ',') {
          save_field();
          state_ = State::kStartField;
        } else if (c == '\n') {
          end_record();
        } else {
          add(c);
          state_ = State::kInField;
        }
        return;
    }
  }

  // End of input: a record cut short by the end is kept as it stands.
  void finish() {
    if (state_ == State::kStartRecord) return;
    end_record();
  }

 private:
  void add(char c) {
    // Count code points: continuation bytes of UTF-8 do not start one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      if (field_chars_ >= kCsvFieldLimit)
        throw CsvError("field larger than field limit (" + std::to_string(kCsvFieldLimit) + ")");
      ++field_chars_;
    }
    field_ += c;
  }
  void save_field() {
    current_.push_back(std::move(field_));
    // A moved-from string has no specified content, so it is cleared before the next field
    // gathers.
    field_.clear();
    field_chars_ = 0;
  }
  void end_record() {
    save_field();
    records.push_back(std::move(current_));
    current_.clear();
    state_ = State::kStartRecord;
  }

  State state_ = State::kStartRecord;
  CsvRecord current_;
  std::string field_;
  size_t field_chars_ = 0;
};

}  // namespace

std::vector<CsvRecord> parse_csv(std::string_view text) {
  Reader r;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // This also applies inside quotes, so a quoted "\r\n" is stored as "\n".
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      c = '\n';
    }
    r.put(c);
  }
  r.finish();
  return std::move(r.records);
}

}  // namespace qv7::ssh
