// The encoder: templates counted and ranked, the kept ones encoded one
// after another through a private temporary file each.
#include <unistd.h>

#include <cerrno>

#include "qv7/common/files.h"
#include "qv7/common/lines.h"
#include "qv7/core/varint.h"
#include "qv7/qjson/templates.h"
#include "qv7/qjson2/multi_template_json.h"

namespace qv7::qjson2 {

namespace {

// structured / rows to three decimals, an exact half to the even
// thousandth; 1.0 without lines.
double coverage(uint64_t structured, uint64_t rows) {
  if (rows == 0) return 1.0;
  using u128 = unsigned __int128;
  const u128 scaled = static_cast<u128>(structured) * 1000;
  u128 q = scaled / rows;
  const u128 twice_rem = (scaled % rows) * 2;
  if (twice_rem > rows || (twice_rem == rows && (q & 1) != 0)) ++q;
  return static_cast<double>(static_cast<uint64_t>(q)) / 1000.0;
}

// Removes the temporary file; an error other than "already gone" is the
// caller's to raise.
int remove_temp(TempFile& f) {
  const int rc = ::unlink(f.path().c_str());
  const int err = rc == 0 ? 0 : errno;
  f.release();  // gone (or not removable): the destructor leaves it be
  return err == ENOENT ? 0 : err;
}

// Writes the lines of one template joined with "\n" through the handle
// the exclusive creation returned.
void write_shard(TempFile& f, const std::vector<std::string_view>& lines, const std::vector<size_t>& which) {
  constexpr size_t kFlush = size_t{1} << 20;
  std::string buf;
  buf.reserve(kFlush + 4096);
  for (size_t j = 0; j < which.size(); ++j) {
    if (j) buf += '\n';
    buf += lines[which[j]];
    if (buf.size() >= kFlush) {
      f.write(buf);
      buf.clear();
    }
  }
  f.write(buf);
  f.close();
}

}  // namespace

std::string template_prefix(int64_t i) { return "t" + std::to_string(i) + ":"; }

MultiTemplateJSON::MultiTemplateJSON(std::optional<int64_t> rg) : row_group(rg) {}

EncodeResult MultiTemplateJSON::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  return encode(input_path, max_lines, std::nullopt);
}

EncodeResult MultiTemplateJSON::encode(const std::string& input_path, std::optional<int64_t> max_lines,
                                       std::optional<int64_t> row_group_override) {
  std::string data = read_file(input_path);
  bool trailing = false;
  std::vector<std::string_view> lines = split_lines(data, trailing);
  std::string original;
  if (max_lines) original = keep_lines(data, lines, *max_lines, trailing);

  // Every line's template, counted in order of first appearance.
  qjson::TemplateCounter counter;
  std::vector<uint32_t> tid(lines.size());
  for (size_t i = 0; i < lines.size(); ++i)
    tid[i] = counter.add(qjson::template_key(qjson::split_line(lines[i]).segments));

  // The most frequent templates (a stable ranking), as far as they hold
  // MIN_ROWS lines each.
  constexpr uint32_t kNotKept = UINT32_MAX;
  std::vector<uint32_t> index_of(counter.size(), kNotKept);
  std::vector<uint32_t> kept;
  for (uint32_t id : counter.by_frequency()) {
    if (kept.size() == static_cast<size_t>(MAX_TEMPLATES) || counter.count(id) < static_cast<uint64_t>(MIN_ROWS))
      break;
    index_of[id] = static_cast<uint32_t>(kept.size());
    kept.push_back(id);
  }
  const size_t k = kept.size();

  // Shards (line numbers per template), the line map and the verbatim lines.
  std::vector<std::vector<size_t>> shards(k);
  std::string line_map, verbatim;
  line_map.reserve(lines.size());
  uint64_t nverb = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const uint32_t t = index_of[tid[i]];
    if (t == kNotKept) {
      core::put_varint(line_map, 0);
      if (nverb++) verbatim += '\n';
      verbatim += lines[i];
    } else {
      core::put_varint(line_map, uint64_t{t} + 1);
      shards[t].push_back(i);
    }
  }
  std::vector<uint32_t>().swap(tid);

  // One sub-codec for every template.
  const std::optional<int64_t> rg = row_group_override && *row_group_override != 0 ? row_group_override : row_group;
  qjson::QueryableJSON sub(rg);
  sub.block_backend = block_backend;

  EncodeResult out;
  std::vector<std::string> stored;
  uint64_t structured = 0;
  for (size_t i = 0; i < k; ++i) {
    EncodeResult r;
    {
      TempFile tmp(".qj2");
      try {
        write_shard(tmp, lines, shards[i]);
        r = sub.encode(tmp.path(), std::nullopt, std::nullopt);
      } catch (...) {
        if (int err = remove_temp(tmp)) throw IOError(errno_message(err, tmp.path()));
        throw;
      }
      if (int err = remove_temp(tmp)) throw IOError(errno_message(err, tmp.path()));
    }
    std::vector<size_t>().swap(shards[i]);
    const std::string prefix = template_prefix(static_cast<int64_t>(i));
    for (auto& [name, bytes] : r.streams) out.streams.set(prefix + name, std::move(bytes));
    stored.push_back(prefix + "blocks");
    structured += r.stats["structured"].get<uint64_t>();
  }

  std::string meta;
  core::put_varint(meta, lines.size());
  meta += trailing ? '\x01' : '\x00';
  core::put_varint(meta, k);
  out.streams.set("meta", std::move(meta));
  out.streams.set("line_map", std::move(line_map));
  out.streams.set("verbatim", std::move(verbatim));
  stored_ = std::move(stored);

  Json s = Json::object();
  s["rows"] = lines.size();
  s["templates"] = k;
  s["verbatim"] = nverb;
  s["structured"] = structured;
  s["coverage"] = coverage(structured, lines.size());
  out.stats = std::move(s);
  lines.clear();
  out.original = max_lines ? std::move(original) : std::move(data);
  return out;
}

}  // namespace qv7::qjson2
