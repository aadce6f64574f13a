// The column search: every transform with every available backend, the
// plain baseline, exact quantisation for the bounded mode, and a decode of
// the finished container before it is handed out.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "qv7/common/errors.h"
#include "qv7/common/numparse.h"
#include "qv7/optimize/optimize.h"

namespace qv7::optimize {
namespace {

// Threads for the search's compressions: QV7_ENCODE_WORKERS when set (below
// 2 means none), else the smaller of the processor count and 8.
int encode_workers() {
  static const int n = [] {
    const char* value = std::getenv("QV7_ENCODE_WORKERS");
    if (value == nullptr) {
      const unsigned hw = std::thread::hardware_concurrency();
      return hw == 0 ? 2 : static_cast<int>(std::min(hw, 8u));
    }
    const std::optional<int64_t> v = parse_py_int(value);
    if (!v) throw ValueError(std::string("QV7_ENCODE_WORKERS must be an integer, not '") + value + "'");
    return static_cast<int>(std::clamp<int64_t>(*v, 0, 64));
  }();
  return n;
}

struct Quantised {
  int64_t step = 0;
  Column q;       // what the search codes
  Column signal;  // q * step, what the reader returns
};

// Round half to even of v / step in exact integer arithmetic.
int64_t quantise(int64_t v, int64_t step) {
  __int128 q = v / step;
  __int128 r = v % step;  // same sign as v
  const __int128 twice = r < 0 ? -2 * r : 2 * r;
  if (twice > step || (twice == step && (q & 1) != 0)) q += r < 0 ? -1 : 1;
  return static_cast<int64_t>(q);  // |q| <= |v|, so it fits
}

// The step of the bounded mode, from the span of the values.
int64_t bound_step(const Column& x, double bound_frac) {
  if (x.empty()) throw ValueError("bounded mode needs at least one value");
  int64_t lo = x[0], hi = x[0];
  for (int64_t v : x) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const double rng = static_cast<double>(static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo));
  const double r = rng > 1.0 ? rng : 1.0;
  const double t = 2.0 * bound_frac * r;
  if (!std::isfinite(t)) throw OverflowError("cannot convert float infinity to integer");
  if (t >= 9223372036854775808.0) throw OverflowError("bound step does not fit a signed 64-bit integer");
  const int64_t step = static_cast<int64_t>(t);
  return step > 1 ? step : 1;
}

// Quantises every value and checks it against the bound the reader will
// report (step / 2, rounded down). nullopt when some value's reconstruction
// leaves the 64-bit range, so no bound can be promised for it.
std::optional<Quantised> quantise_column(const Column& x, int64_t step) {
  Quantised out;
  out.step = step;
  out.q.resize(x.size());
  out.signal.resize(x.size());
  const __int128 bound = step / 2;
  for (size_t i = 0; i < x.size(); ++i) {
    const int64_t q = quantise(x[i], step);
    const __int128 rec = static_cast<__int128>(q) * step;
    if (rec < INT64_MIN || rec > INT64_MAX) return std::nullopt;
    const __int128 err = static_cast<__int128>(x[i]) - rec;
    if (err > bound || -err > bound) return std::nullopt;
    out.q[i] = q;
    out.signal[i] = static_cast<int64_t>(rec);
  }
  return out;
}

// The smallest output over AVAIL of `raw`, first codec on ties.
Candidate best_codec(const std::string& raw) {
  Candidate best;
  bool have = false;
  for (uint8_t id : AVAIL) {
    std::string comp = CODECS[id].compress(raw);
    if (!have || comp.size() < best.tot) {
      best = Candidate{comp.size(), 0, id, std::string(), std::move(comp)};
      have = true;
    }
  }
  return best;
}

// The container of one candidate, decoded again in memory: it must give
// back `signal` exactly, and in bounded mode stay within the reported
// error of every original value.
std::optional<std::string> checked_pack(const Candidate& c, const Column& x, const Quantised* qz) {
  const Column& signal = qz ? qz->signal : x;
  const int64_t step = qz ? qz->step : 0;
  std::string blob = _pack(step != 0 ? 1 : 0, c.method, c.codec, c.params, c.payload, x.size(), step, signal);
  try {
    const auto [values, meta] = decompress_column(blob);
    if (values != signal) return std::nullopt;
    for (size_t i = 0; i < x.size(); ++i) {
      const __int128 err = static_cast<__int128>(x[i]) - values[i];
      if (err > meta.max_abs_error || -err > meta.max_abs_error) return std::nullopt;
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return blob;
}

std::string compress_values(const Column& x, const Quantised* qz) {
  const Column& values = qz ? qz->q : x;
  std::optional<Candidate> best = _try_all(values);
  // The baseline: the plain varints with their best codec. The identity
  // transform's candidates are exactly these, so it takes over only when
  // the search produced nothing.
  if (!best) best = best_codec(_varint(values));
  if (auto blob = checked_pack(*best, x, qz)) return *blob;
  if (best->method != 0) {
    if (auto blob = checked_pack(best_codec(_varint(values)), x, qz)) return *blob;
  }
  throw Error("the numeric container does not decode to its column");
}

}  // namespace

std::optional<Candidate> _try_all(const Column& x) {
  // Every transform first (cheap), then every (transform, codec) compression,
  // the expensive part, spread over worker threads. The choice below walks
  // the results in the fixed order, so it never depends on the thread count.
  struct Trial {
    uint8_t mid;
    std::string params;
    std::string blob;  // residual varints
  };
  std::vector<Trial> trials;
  for (size_t mid = 0; mid < METHODS.size(); ++mid) {
    Encoded enc;
    try {
      enc = METHODS[mid].encode(x);
      // A transform whose own decoder does not give the column back is
      // dropped, whatever it would save.
      if (enc.resid.size() != x.size()) continue;
      if (METHODS[mid].decode(enc.params, enc.resid, x.size()) != x) continue;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      continue;
    }
    trials.push_back({static_cast<uint8_t>(mid), std::move(enc.params), _varint(enc.resid)});
  }
  const size_t nc = AVAIL.size();
  std::vector<std::string> comp(trials.size() * nc);
  auto run = [&](size_t job) { comp[job] = CODECS[AVAIL[job % nc]].compress(trials[job / nc].blob); };
  // xz stays on the calling thread, which keeps its coder between calls in
  // sanitizer builds; the slowest codecs go out first.
  std::vector<size_t> here, side;
  for (size_t job = 0; job < comp.size(); ++job) (AVAIL[job % nc] == 0 ? here : side).push_back(job);
  std::stable_sort(side.begin(), side.end(), [&](size_t a, size_t b) { return AVAIL[a % nc] > AVAIL[b % nc]; });
  const size_t workers = std::min<size_t>(static_cast<size_t>(encode_workers()), side.size());
  if (workers < 2) {
    here.insert(here.end(), side.begin(), side.end());
    side.clear();
  }
  std::atomic<size_t> next{0};
  std::mutex failed_mutex;
  std::exception_ptr failed;
  auto guarded = [&](size_t job) {
    try {
      run(job);
    } catch (...) {
      std::lock_guard lock(failed_mutex);
      if (!failed) failed = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 0; w < (side.empty() ? 0 : workers); ++w)
    threads.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < side.size();) guarded(side[i]);
    });
  for (size_t job : here) guarded(job);
  for (std::thread& t : threads) t.join();
  if (failed) std::rethrow_exception(failed);

  std::optional<Candidate> best;
  for (size_t t = 0; t < trials.size(); ++t)
    for (size_t c = 0; c < nc; ++c) {
      std::string& out = comp[t * nc + c];
      const uint64_t tot = trials[t].params.size() + out.size();
      if (!best || tot < best->tot) best = Candidate{tot, trials[t].mid, AVAIL[c], trials[t].params, std::move(out)};
    }
  return best;
}

std::string compress_column(const Column& x, double bound_frac) {
  if (bound_frac > 0) {
    const int64_t step = bound_step(x, bound_frac);
    // A column some value of which cannot be held within the bound is
    // stored losslessly: the certificate never promises less error than
    // the reader would give.
    if (auto qz = quantise_column(x, step)) return compress_values(x, &*qz);
  }
  return compress_values(x, nullptr);
}

}  // namespace qv7::optimize
