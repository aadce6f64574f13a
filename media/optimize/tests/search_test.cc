// The column search: lossless round trips, the never-worse baseline and
// the bounded mode's certificate.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/optimize/optimize.h"

namespace qv7::optimize {
namespace {

constexpr int64_t kMin = INT64_MIN;
constexpr int64_t kMax = INT64_MAX;

struct Series {
  std::string name;
  Column x;
};

std::vector<Series> generated() {
  // The seed fixes the generator's sequence, but the standard leaves the normal distribution's
  // algorithm to the library. The tests therefore compare with the generated column and never with
  // stored numbers.
  std::mt19937_64 rng(2024);
  std::normal_distribution<double> noise(0.0, 3.0);
  std::vector<Series> out;
  out.push_back({"constant", Column(2000, -42)});
  Column ramp, ramp2, sensor, seasonal, walk;
  for (int i = 0; i < 2000; ++i) {
    ramp.push_back(1'000'000 + 17 * i);
    // Starts 0, 2, 14, 36, so the first differences are 2, 12, 22 and the second differences are
    // always 10, which suits a second-order model.
    ramp2.push_back(int64_t{5} * i * i - 3 * i);
    sensor.push_back(static_cast<int64_t>(std::llround(2150 + 40 * std::sin(i / 90.0) + noise(rng))));
    // The periods are 24 and 168 samples, and as 168 is 7 * 24 the whole pattern repeats every
    // 168.
    seasonal.push_back(static_cast<int64_t>(std::llround(900 * std::sin(2 * M_PI * i / 24.0) +
                                                         300 * std::sin(2 * M_PI * i / 168.0))));
    // Each step lies between -10 and 10, and the first is taken from 0.
    walk.push_back((walk.empty() ? 0 : walk.back()) + static_cast<int64_t>(rng() % 21) - 10);
  }
  out.push_back({"ramp", ramp});
  out.push_back({"quadratic", ramp2});
  out.push_back({"sensor", sensor});
  out.push_back({"seasonal", seasonal});
  out.push_back({"random_walk", walk});
  // Neighbours such as the smallest and largest values differ by 2^64 - 1, which no signed 64-bit
  // integer holds, so a method working on differences has to bring them back through wrap-around.
  out.push_back({"extremes", {kMin, kMax, 0, kMin, kMax, -1, 1, kMax, kMin + 1, kMax - 1}});
  // 2^53 + 1 is the first positive integer a double cannot hold. A detour through floating point
  // would return 9007199254740992 instead.
  out.push_back({"2^53+1", {9007199254740993, 9007199254740993, -9007199254740993, 9007199254740992}});
  Column wide;
  for (int i = 0; i < 500; ++i) wide.push_back(static_cast<int64_t>(rng()));
  out.push_back({"random_64bit", wide});
  out.push_back({"single", {123456789}});
  out.push_back({"empty", {}});
  return out;
}

std::vector<Series> sample_columns() {
  const Column t = load_text(read_file(QV7_TEST_DATA_DIR "/covid_uid_population.csv"));
  Series uid{"covid_uid", {}}, pop{"covid_population", {}};
  // The file loads as one flat run of id, population, id, population. Testing i + 1 drops an
  // unpaired last value and, unlike size() - 1, cannot wrap on an empty column.
  for (size_t i = 0; i + 1 < t.size(); i += 2) {
    uid.x.push_back(t[i]);
    pop.x.push_back(t[i + 1]);
  }
  Series ids{"county_ids", load_text(read_file(QV7_TEST_DATA_DIR "/unemployment_ids.txt"))};
  return {uid, pop, ids};
}

// The container size for the untransformed column under the best available codec: its varint bytes
// compressed, plus 64 for header and trailer.
size_t baseline_size(const Column& x) {
  size_t best = SIZE_MAX;
  for (uint8_t id : AVAIL) best = std::min(best, CODECS[id].compress(_varint(x)).size());
  return 64 + best;
}

TEST(OptimizeSearch, LosslessRoundTripsNeverWorseThanTheBaseline) {
  std::vector<Series> all = generated();
  for (Series& s : sample_columns()) all.push_back(std::move(s));
  for (const Series& s : all) {
    const std::string blob = compress_column(s.x);
    const auto [values, meta] = decompress_column(blob);
    EXPECT_EQ(values, s.x) << s.name;
    EXPECT_EQ(meta.mode, "lossless") << s.name;
    EXPECT_EQ(meta.max_abs_error, 0);
    // Equality is allowed, since the untransformed column may itself be the best choice.
    EXPECT_LE(blob.size(), baseline_size(s.x)) << s.name;
  }
}

TEST(OptimizeSearch, ModelsWinWhereTheyFit) {
  std::map<std::string, Column> by_name;
  // A misspelt name in the lookups below would insert an empty column rather than fail.
  for (Series& s : generated()) by_name[s.name] = std::move(s.x);
  EXPECT_EQ(decompress_column(compress_column(Column(500, 0))).second.method, "identity");  // ties: lowest id
  EXPECT_EQ(decompress_column(compress_column(by_name["ramp"])).second.method, "delta");
  // Constant second differences suit both methods, so the test accepts either one.
  const std::string m = decompress_column(compress_column(by_name["quadratic"])).second.method;
  EXPECT_TRUE(m == "double_delta" || m == "ar_lpc") << m;
  // Smooth columns come out far smaller than their raw bytes.
  for (const char* name : {"ramp", "quadratic", "seasonal", "constant"})
    EXPECT_LT(compress_column(by_name[name]).size() * 20, by_name[name].size() * 8) << name;
}

TEST(OptimizeSearch, DocumentedBoundedSteps) {
  // The step is 2 * frac * span, truncated and at least 1, and signal holds the nearest multiples
  // of it. In the first case 2 * 0.01 * 100 = 2, so 1 / 2 = 0.5 rounds to 0 and 3 / 2 = 1.5 rounds
  // to 2, giving 0 and 4. The error is half the step, rounded down.
  struct Case {
    Column x;
    double frac;
    Column signal;
    int64_t max_err;
  } cases[] = {
      {{0, 1, 2, 3, 100}, 0.01, {0, 0, 2, 4, 100}, 1},  // step 2, halves to even
      {{0, 10}, 0.1, {0, 10}, 1},                       // step 2
      {{0, 50, 100}, 0.013, {0, 50, 100}, 1},           // t 2.6 truncates to 2
      {{7, 7, 7}, 0.3, {7, 7, 7}, 0},                   // span 0 counts as 1: step 1
      {{9007199254740993}, 0.5, {9007199254740993}, 0}, // exact, not through a double
  };
  for (const Case& c : cases) {
    const auto [values, meta] = decompress_column(compress_column(c.x, c.frac));
    EXPECT_EQ(values, c.signal);
    EXPECT_EQ(meta.mode, "bounded");
    EXPECT_EQ(meta.max_abs_error, c.max_err);
  }
}

TEST(OptimizeSearch, LosslessUnlessTheBoundIsPositive) {
  const Column x{5, -3, 8, 1};
  // NaN compares false with everything, so a test for a positive bound sends it the lossless way
  // too.
  for (double f : {0.0, -0.5, std::nan("")}) {
    const auto [values, meta] = decompress_column(compress_column(x, f));
    EXPECT_EQ(values, x);
    EXPECT_EQ(meta.mode, "lossless");
  }
  EXPECT_EQ(decompress_column(compress_column({})).first, Column{});
  // An empty column has no span to scale the fraction by, so only the lossless mode accepts it.
  EXPECT_THROW(compress_column({}, 0.1), ValueError);
  EXPECT_THROW(compress_column(x, INFINITY), OverflowError);
  // The fraction is finite, but the step 2 * 1e308 * 11 is beyond the range of a double.
  EXPECT_THROW(compress_column(x, 1e308), OverflowError);
  const Column ends{kMin, kMax};
  // The span is 2^64 - 1, so 0.2 gives a step near 0.8 * 2^63, which still fits.
  EXPECT_EQ(decompress_column(compress_column(ends, 0.2)).second.mode, "bounded");
  EXPECT_THROW(compress_column(ends, 0.25), OverflowError);  // step 2^63 does not fit
}

TEST(OptimizeSearch, BoundedModeNeverExceedsItsCertificate) {
  std::vector<Series> all = generated();
  for (Series& s : sample_columns()) all.push_back(std::move(s));
  for (const Series& s : all) {
    // A bounded request on an empty column raises ValueError, as checked above.
    if (s.x.empty()) continue;
    // Only 0.49 can overflow the step: spans stay below 2^64, so 0.2 gives less than 0.4 * 2^64,
    // which is under 2^63.
    for (double frac : {0.0001, 0.01, 0.2, 0.49}) {
      std::string blob;
      try {
        blob = compress_column(s.x, frac);
      } catch (const OverflowError&) {
        EXPECT_GT(frac * 2, 0.5) << s.name;  // a step of 2^63 or more over the widest spans
        continue;
      }
      const auto [values, meta] = decompress_column(blob);
      ASSERT_EQ(values.size(), s.x.size());
      for (size_t i = 0; i < s.x.size(); ++i) {
        // Two 64-bit values can differ by up to 2^64 - 1. In 64 bits a large error could wrap and
        // pass as a small one.
        const __int128 err = static_cast<__int128>(s.x[i]) - values[i];
        ASSERT_LE(err < 0 ? -err : err, meta.max_abs_error) << s.name << " " << frac << " at " << i;
      }
      EXPECT_EQ(bound_certificate(blob).max_abs_error, meta.max_abs_error);
    }
  }
}

TEST(OptimizeSearch, UnrepresentableQuantisationFallsBackToLossless) {
  // The step near 0.6 * 2^63 rounds the largest value up to 2 steps, which
  // no 64-bit value holds: no bound can be promised, so nothing is lost.
  const Column x{kMax, 0, kMax, 5};
  // Here kMax / step is about 1.67 and rounds to 2, and 2 steps are about 1.2 * 2^63, past kMax. A
  // caller who asked for a bound must read meta.mode to learn which mode was used.
  const auto [values, meta] = decompress_column(compress_column(x, 0.3));
  EXPECT_EQ(values, x);
  EXPECT_EQ(meta.mode, "lossless");
  EXPECT_EQ(meta.max_abs_error, 0);
}

TEST(OptimizeSearch, ATransformThatDoesNotRoundTripIsDropped) {
  // Whatever the search picks decodes to the column: its choice is checked
  // by decoding before the container is returned. Here every candidate the
  // search reports must decode through its own method.
  Column x;
  for (int i = 0; i < 400; ++i) x.push_back(static_cast<int64_t>(std::llround(1e15 * std::sin(i * 0.37))) + i);
  const auto best = _try_all(x);
  ASSERT_TRUE(best.has_value());
  // Undoes the candidate in reverse order without a container: codec first, then varints, then the
  // method with its parameters.
  const std::string resid = CODECS[best->codec].decompress(best->payload);
  const Column r = _unvarint(resid, x.size()).first;
  EXPECT_EQ(METHODS[best->method].decode(best->params, r, x.size()), x);
  // The total leaves out the fixed 64 bytes, which are the same for every candidate and cannot
  // change the ranking.
  EXPECT_EQ(best->tot, best->params.size() + best->payload.size());
}

}  // namespace
}  // namespace qv7::optimize
