#include "qv7/container/autoselect.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "qv7/common/codec.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/container/backends.h"
#include "qv7/container/constants.h"
#include "qv7/container/registry.h"
#include "qv7/container/sniff.h"
#include "qv7/container/streamset.h"

namespace qv7 {

namespace {

constexpr int kTrialPreset = 6;
constexpr double kQueryTolerance = 1.1;

struct Candidate {
  std::string codec;
  std::optional<std::string> delimiter;
};

bool is_queryable_name(const std::string& name) { return name == "qcolumnar" || name == "qjson"; }

}  // namespace

std::string _newline_slice_to_tmp(const std::string& path, uint64_t cap) {
  // One byte past the cap tells a file longer than the cap from one that
  // fits; what lies further on never reaches the slice.
  std::string raw = _read_head(path, static_cast<size_t>(cap) + 1);
  if (raw.size() > cap) {
    size_t cut = std::string_view(raw).substr(0, static_cast<size_t>(cap)).rfind('\n');
    raw.resize(cut != std::string::npos && cut > 0 ? cut : static_cast<size_t>(cap));
  }
  TempFile tmp(".qv7autosel");  // removed again if writing fails
  tmp.write(raw);
  tmp.close();
  return tmp.release();
}

std::optional<uint64_t> _trial_size(const std::string& domain, const std::string& path,
                                    const std::optional<std::string>& delimiter) {
  try {
    CodecOptions opt;
    opt.delimiter = delimiter && !delimiter->empty() ? *delimiter : std::string(",");
    std::unique_ptr<Codec> codec = make_codec(domain, opt);
    EncodeResult enc = codec->encode(path);
    std::vector<std::string> stored = codec->stored_streams();  // may be set while encoding
    uint64_t structured = MAGIC.size() + 1 + pack(enc.streams, kTrialPreset, B_XZ, stored).body.size();
    enc.streams.clear();
    uint64_t raw = MAGIC.size() + 2 + _backend_compress(enc.original, B_XZ, kTrialPreset).size();
    return std::min(raw, structured);
  } catch (const std::exception&) {
    // Any ordinary failure (an unknown or missing codec, input the codec
    // cannot parse, exhausted memory) only removes this candidate.
    return std::nullopt;
  }
}

std::optional<AutoChoice> _pick_trial(std::vector<TrialRecord> trials) {
  if (trials.empty()) return std::nullopt;
  std::sort(trials.begin(), trials.end(), [](const TrialRecord& a, const TrialRecord& b) {
    return a.size != b.size ? a.size < b.size : a.codec < b.codec;
  });
  double limit = static_cast<double>(trials[0].size) * kQueryTolerance;
  for (const auto& t : trials)
    if (is_queryable_name(t.codec) && static_cast<double>(t.size) <= limit) return AutoChoice{t.codec, t.delimiter};
  return AutoChoice{trials[0].codec, trials[0].delimiter};
}

AutoChoice auto_select(const std::string& path, const std::string& optimize) {
  Family fam = detect_family(path);
  if (fam.name == "vcf" || fam.name == "jsondoc" || fam.name == "dicom" || fam.name == "embed") {
    if (codec_available(fam.name)) return {fam.name, std::nullopt};
    // This build lacks the family's codec: the log codec takes any bytes.
    return {"log", std::nullopt};
  }

  std::vector<Candidate> candidates;
  if (fam.name == "ndjson") {
    candidates = {{"json", std::nullopt}, {"jsondoc", std::nullopt}};
  } else if (fam.name == "table") {
    candidates = {{"columnar", fam.delimiter}, {"qcolumnar", fam.delimiter}};
  } else {
    candidates = {{"log", std::nullopt}};
    // "sshd[" is ASCII, so it occurs in the head's UTF-8 decoding (with
    // replacement) exactly when it occurs in its bytes.
    if (_read_head(path, 65536).find("sshd[") != std::string::npos) candidates.push_back({"ssh", std::nullopt});
  }

  // A codec this build does not contain cannot be chosen. When none of the
  // family's candidates is built, the file is treated as a log.
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [](const Candidate& c) { return !codec_available(c.codec); }),
                   candidates.end());
  if (candidates.empty()) return {"log", std::nullopt};

  if (optimize == "query") {
    for (const char* q : {"qcolumnar", "qjson"})
      for (const auto& c : candidates)
        if (c.codec == q) return {c.codec, c.delimiter};
  }
  if (candidates.size() == 1) return {candidates[0].codec, candidates[0].delimiter};

  std::string slice = _newline_slice_to_tmp(path, AUTO_SLICE);
  RemoveOnExit cleanup(slice);
  std::vector<TrialRecord> trials;
  for (const auto& c : candidates)
    if (auto s = _trial_size(c.codec, slice, c.delimiter)) trials.push_back({*s, c.codec, c.delimiter});
  if (auto pick = _pick_trial(std::move(trials))) return *pick;
  return {candidates[0].codec, candidates[0].delimiter};
}

}  // namespace qv7
