/*
 * Keeps a file's bytes unchanged as one named stream and returns that stream on decoding. Both
 * codecs share the same pair of helpers and differ only in stream name and in the codec name used
 * in errors.
 */
#include "qv7/container/standin_codecs.h"

#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"

namespace qv7::standin {

std::string first_lines(std::string data, std::optional<int64_t> max_lines) {
  if (!max_lines) return data;
  // Offsets lie just past each line feed, so a kept line keeps its own; a last line without one
  // ends at the data's size.
  std::vector<size_t> ends;  // end offset of each line
  for (size_t i = 0; i < data.size(); ++i)
    if (data[i] == '\n') ends.push_back(i + 1);
  if (ends.empty() || ends.back() != data.size()) {
    if (!data.empty()) ends.push_back(data.size());
  }
  int64_t n = static_cast<int64_t>(ends.size());
  // A negative limit drops lines from the end, as a Python slice does: for three lines, -1 gives 3
  // - 1 = 2 kept, and -5 is raised to 0.
  int64_t keep = *max_lines >= 0 ? std::min(*max_lines, n) : std::max<int64_t>(0, n + *max_lines);
  data.resize(keep == 0 ? 0 : ends[static_cast<size_t>(keep - 1)]);
  return data;
}

namespace {

EncodeResult verbatim(const std::string& stream, const std::string& path, std::optional<int64_t> max_lines) {
  EncodeResult r;
  // The original is the text after the line limit, so decoding gives back the kept lines and not
  // the whole file.
  r.original = first_lines(read_file(path), max_lines);
  r.streams.set(stream, r.original);
  r.stats = Json::object();
  r.stats["bytes"] = r.original.size();
  return r;
}

std::string unverbatim(const char* codec, const std::string& stream, const StreamMap& streams) {
  const std::string* s = streams.find(stream);
  if (!s) throw QV7Error(std::string(codec) + " stream set lacks the stream '" + stream + "'");
  return *s;
}

}  // namespace

EncodeResult JSONDoc::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  return verbatim("doc", input_path, max_lines);
}

std::string JSONDoc::decode(const StreamMap& streams) { return unverbatim("jsondoc", "doc", streams); }

EncodeResult LosslessEmbed::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  return verbatim("array", input_path, max_lines);
}

std::string LosslessEmbed::decode(const StreamMap& streams) { return unverbatim("embed", "array", streams); }

}  // namespace qv7::standin
