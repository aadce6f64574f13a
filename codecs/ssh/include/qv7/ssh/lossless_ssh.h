// LosslessSSH: the codec for sshd logs in syslog form.
//
// A line "Mmm dd hh:mm:ss host sshd[pid]: message" is split into its prefix
// fields and message; the message is stored as a template id and its
// variable values when an event template rebuilds it exactly, else whole.
// Lines that do not have that form, or whose prefix would not be rebuilt
// byte for byte (a pid with leading zeros, a pid above kMaxPid), are kept
// verbatim. The stream set (qv7/ssh/streams.h) carries the template texts,
// so any LosslessSSH object decodes any SSH stream set.
//
// Lines are bytes taken as Latin-1 characters; nothing is ever refused.
// Encoding does not change the object; decoding replaces template_strs()
// with the texts of the stream set, so one object is never used by two
// calls at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/codec.h"
#include "qv7/ssh/templates.h"

namespace qv7::ssh {

struct TemplateMatch {
  size_t id;                             // template id
  std::vector<std::string_view> values;  // views into the message, in slot order
};

class LosslessSSH : public Codec {
 public:
  // No path or an empty one: no templates. Otherwise load_templates(path)
  // and its errors.
  explicit LosslessSSH(const std::optional<std::string>& template_csv = std::nullopt);

  // The templates loaded, in CSV order; id i is entry i.
  const std::vector<Template>& templates() const { return templates_; }
  // The texts used to refill messages and written to "templates".
  const std::vector<std::string>& template_strs() const { return template_strs_; }

  // The first template whose pattern accepts `msg` and whose text, refilled
  // with the captured values, gives `msg` back exactly.
  std::optional<TemplateMatch> match_template(std::string_view msg) const;

  // Text `tindex` of template_strs() with value j in place of slot j; extra
  // values are ignored and missing ones end the text after the piece that
  // follows the last value. Throws IndexError for an unknown id.
  std::string fill_template(size_t tindex, const std::vector<std::string_view>& vars) const;

  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  bool has_encode_lines() const override { return true; }
  // REQUIRES: no line contains "\n".
  LinesResult encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl) override;
  std::string decode(const StreamMap& streams) override;

 private:
  // Entry `tindex` of template_strs(); IndexError past the end.
  const std::string& template_text(size_t tindex) const;
  bool refills_to(size_t tindex, const std::vector<std::string_view>& vars, std::string_view msg) const;

  std::vector<Template> templates_;         // compiled once, never replaced
  std::vector<std::string> template_strs_;  // refill texts
};

}  // namespace qv7::ssh
