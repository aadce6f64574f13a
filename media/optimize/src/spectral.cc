// Sparse spectral model: the strongest bins of the column's real DFT, stored
// as integers, and the column minus their rounded inverse as residual.
//
// The inverse is evaluated directly from the few kept bins with our own
// twiddle factors, so the writer and the reader compute the same
// reconstruction bit for bit on any machine. The forward transform only
// chooses and rounds bins (its result reaches the reader as integers), so
// it may be fast: a radix-2 FFT, with Bluestein's chirp for other lengths.
#include <algorithm>
#include <complex>
#include <map>
#include <numeric>

#include "numeric.h"
#include "qv7/common/errors.h"
#include "qv7/optimize/optimize.h"

namespace qv7::optimize {
namespace numeric {
namespace {

constexpr double kHalfPi = 1.5707963267948966192;

// Taylor polynomials on [0, pi/4]; the first omitted term is below 1e-19.
double sin_poly(double x) {
  const double x2 = x * x;
  double s = -1.0 / 121645100408832000.0;  // -1/19!
  s = s * x2 + 1.0 / 355687428096000.0;  // 1/17!
  s = s * x2 - 1.0 / 1307674368000.0;    // 1/15!
  s = s * x2 + 1.0 / 6227020800.0;       // 1/13!
  s = s * x2 - 1.0 / 39916800.0;         // 1/11!
  s = s * x2 + 1.0 / 362880.0;           // 1/9!
  s = s * x2 - 1.0 / 5040.0;             // 1/7!
  s = s * x2 + 1.0 / 120.0;              // 1/5!
  s = s * x2 - 1.0 / 6.0;                // 1/3!
  s = s * x2 + 1.0;
  return s * x;
}

double cos_poly(double x) {
  const double x2 = x * x;
  double c = 1.0 / 6402373705728000.0;  // 1/18!
  c = c * x2 - 1.0 / 20922789888000.0;  // 1/16!
  c = c * x2 + 1.0 / 87178291200.0;     // 1/14!
  c = c * x2 - 1.0 / 479001600.0;       // 1/12!
  c = c * x2 + 1.0 / 3628800.0;         // 1/10!
  c = c * x2 - 1.0 / 40320.0;           // 1/8!
  c = c * x2 + 1.0 / 720.0;             // 1/6!
  c = c * x2 - 1.0 / 24.0;              // 1/4!
  c = c * x2 + 1.0 / 2.0;               // 1/2!
  c = c * x2;
  return 1.0 - c;
}

}  // namespace

void unit_root(uint64_t k, uint64_t n, double& c, double& s) {
  // Quadrant and offset in exact integers: 2*pi*k/n = q*pi/2 + (pi/2)*r/n.
  const unsigned __int128 k4 = static_cast<unsigned __int128>(k) * 4;
  const unsigned q = static_cast<unsigned>(k4 / n);
  const uint64_t r = static_cast<uint64_t>(k4 - static_cast<unsigned __int128>(q) * n);
  double cc, ss;
  if (static_cast<unsigned __int128>(r) * 2 <= n) {
    const double x = kHalfPi * (static_cast<double>(r) / static_cast<double>(n));
    cc = cos_poly(x);
    ss = sin_poly(x);
  } else {
    const double x = kHalfPi * (static_cast<double>(n - r) / static_cast<double>(n));
    cc = sin_poly(x);
    ss = cos_poly(x);
  }
  switch (q & 3) {
    case 0: c = cc; s = ss; break;
    case 1: c = -ss; s = cc; break;
    case 2: c = -cc; s = -ss; break;
    default: c = ss; s = -cc; break;
  }
}

}  // namespace numeric

namespace {

using cd = std::complex<double>;

// In-place radix-2 FFT of a power-of-two length; `sign` -1 forward, +1 inverse
// (unscaled).
void fft_pow2(std::vector<cd>& a, int sign) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  std::vector<cd> w(n / 2);
  for (size_t k = 0; k < n / 2; ++k) {
    double c, s;
    numeric::unit_root(k, n, c, s);
    w[k] = cd(c, sign * s);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const size_t step = n / len;
    for (size_t i = 0; i < n; i += len) {
      for (size_t j = 0; j < len / 2; ++j) {
        const cd u = a[i + j];
        const cd v = a[i + j + len / 2] * w[j * step];
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
      }
    }
  }
}

// The first nf bins of the forward DFT of real `x`, any length.
std::vector<cd> forward_bins(const Column& x, size_t nf) {
  const size_t n = x.size();
  if ((n & (n - 1)) == 0) {
    std::vector<cd> a(n);
    for (size_t j = 0; j < n; ++j) a[j] = cd(static_cast<double>(x[j]), 0.0);
    fft_pow2(a, -1);
    a.resize(nf);
    return a;
  }
  // Bluestein: X_b = conj(w_b) * sum_j (x_j conj(w_j)) w_(b-j), w_j = e^(i pi j^2 / n).
  size_t m = 1;
  while (m < 2 * n - 1) m <<= 1;
  std::vector<cd> chirp(n);
  for (size_t j = 0; j < n; ++j) {
    const uint64_t jj = static_cast<uint64_t>((static_cast<unsigned __int128>(j) * j) % (2 * n));
    double c, s;
    numeric::unit_root(jj, 2 * n, c, s);
    chirp[j] = cd(c, s);
  }
  std::vector<cd> a(m), b(m);
  for (size_t j = 0; j < n; ++j) a[j] = static_cast<double>(x[j]) * std::conj(chirp[j]);
  b[0] = chirp[0];
  for (size_t j = 1; j < n; ++j) b[j] = b[m - j] = chirp[j];
  fft_pow2(a, -1);
  fft_pow2(b, -1);
  for (size_t i = 0; i < m; ++i) a[i] *= b[i];
  fft_pow2(a, +1);
  std::vector<cd> out(nf);
  const double scale = 1.0 / static_cast<double>(m);
  for (size_t k = 0; k < nf; ++k) out[k] = a[k] * scale * std::conj(chirp[k]);
  return out;
}

struct Bin {
  uint64_t idx;
  int64_t re, im;
};

// Rounded inverse real DFT of the kept bins (ascending, distinct, below nf)
// at length n, scaled by 1/n. Bins above n/2 do not take part.
Column sparse_inverse(const std::vector<Bin>& bins, uint64_t n) {
  Column out(static_cast<size_t>(n));
  std::vector<Bin> live;
  for (const Bin& b : bins)
    if (b.idx <= n / 2) live.push_back(b);
  if (live.empty()) return out;  // all zero
  bool need_table = false;
  for (const Bin& b : live) need_table |= (b.idx != 0 && 2 * b.idx != n);
  std::vector<double> cos_t, sin_t;
  if (need_table) {
    cos_t.resize(static_cast<size_t>(n));
    sin_t.resize(static_cast<size_t>(n));
    for (uint64_t m = 0; m < n; ++m) numeric::unit_root(m, n, cos_t[m], sin_t[m]);
  }
  const double dn = static_cast<double>(n);
  // Phase index (j * idx) mod n of every bin, advanced one j at a time.
  std::vector<uint64_t> phase(live.size(), 0);
  for (uint64_t j = 0; j < n; ++j) {
    double s = 0.0;
    for (size_t t = 0; t < live.size(); ++t) {
      const Bin& b = live[t];
      const double re = static_cast<double>(b.re);
      if (b.idx == 0) {
        s = s + re;
      } else if (2 * b.idx == n) {
        s = (j & 1) ? s - re : s + re;
      } else {
        const uint64_t m = phase[t];
        const double im = static_cast<double>(b.im);
        const double t1 = re * cos_t[m];
        const double t2 = im * sin_t[m];
        const double d = t1 - t2;
        s = s + 2.0 * d;
      }
    }
    out[j] = numeric::round_i64_saturating(s / dn);
    for (size_t t = 0; t < live.size(); ++t) {
      const uint64_t next = phase[t] + live[t].idx;  // both below n, so no overflow
      phase[t] = next >= n ? next - n : next;
    }
  }
  return out;
}

inline int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t get_u32(std::string_view in, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

}  // namespace

Encoded m_fft_e(const Column& x, uint64_t k) {
  const uint64_t n = x.size();
  if (n == 0) throw ValueError("fft_sparse needs at least one value");
  const uint64_t nf = n / 2 + 1;
  if (nf > UINT32_MAX) throw OverflowError("fft_sparse: too many spectrum bins");
  const std::vector<cd> spectrum = forward_bins(x, static_cast<size_t>(nf));
  const size_t kk = static_cast<size_t>(std::min<uint64_t>(k, nf));
  std::vector<double> mod(spectrum.size());
  for (size_t b = 0; b < spectrum.size(); ++b) mod[b] = std::hypot(spectrum[b].real(), spectrum[b].imag());
  std::vector<uint64_t> order(spectrum.size());
  std::iota(order.begin(), order.end(), uint64_t{0});
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kk), order.end(),
                    [&](uint64_t a, uint64_t b) { return mod[a] > mod[b] || (mod[a] == mod[b] && a < b); });
  order.resize(kk);
  std::sort(order.begin(), order.end());

  std::vector<Bin> bins;
  Column idx, re, im;
  for (uint64_t b : order) {
    const auto r = numeric::round_i64(spectrum[b].real());
    const auto i = numeric::round_i64(spectrum[b].imag());
    if (!r || !i) throw ValueError("fft_sparse: a bin does not fit 64 bits");
    bins.push_back({b, *r, *i});
    idx.push_back(static_cast<int64_t>(b));
    re.push_back(*r);
    im.push_back(*i);
  }
  const Column recon = sparse_inverse(bins, n);
  Encoded out;
  out.resid.resize(static_cast<size_t>(n));
  for (size_t j = 0; j < n; ++j) out.resid[j] = wrap_sub(x[j], recon[j]);
  put_u32(out.params, static_cast<uint32_t>(nf));
  put_u32(out.params, static_cast<uint32_t>(kk));
  out.params += _varint(idx);
  out.params += _varint(re);
  out.params += _varint(im);
  return out;
}

Column m_fft_d(std::string_view params, const Column& r, uint64_t n) {
  if (params.size() < 8) throw QV7Error("fft_sparse parameters are cut short");
  if (n == 0) throw QV7Error("fft_sparse: no values to rebuild");
  if (r.size() < n) throw QV7Error("fft_sparse: fewer residuals than values");
  const uint64_t nf = get_u32(params, 0);
  const uint64_t kk = get_u32(params, 4);
  size_t pos = 8;
  auto idx = _unvarint(params.substr(pos), kk);
  pos += idx.second;
  auto re = _unvarint(params.substr(pos), kk);
  pos += re.second;
  auto im = _unvarint(params.substr(pos), kk);
  // A bin given twice keeps its last value, as assigning it again would.
  std::map<uint64_t, std::pair<int64_t, int64_t>> z;
  for (size_t m = 0; m < kk; ++m) {
    const int64_t b = idx.first[m];
    if (b < 0 || static_cast<uint64_t>(b) >= nf) throw QV7Error("fft_sparse: bin index out of range");
    z[static_cast<uint64_t>(b)] = {re.first[m], im.first[m]};
  }
  std::vector<Bin> bins;
  for (const auto& [b, v] : z) bins.push_back({b, v.first, v.second});
  Column y = sparse_inverse(bins, n);
  for (size_t j = 0; j < n; ++j) y[j] = wrap_add(y[j], r[j]);
  return y;
}

}  // namespace qv7::optimize
