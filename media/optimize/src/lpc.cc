// Order-p linear prediction: a least-squares fit of the column on its own
// past, stored as Q12 coefficients; residuals are the prediction errors.
#include <Eigen/Dense>
#include <Eigen/SVD>

#include "numeric.h"
#include "qv7/common/errors.h"
#include "qv7/optimize/optimize.h"

namespace qv7::optimize {
namespace {

// The prediction of one value from the p values before it (`past[k]` is the
// value k+1 places back): each product rounded, then added, in lag order.
// Encoder and decoder share this one function.
inline std::optional<int64_t> predict(const double* coef, int p, const int64_t* at) {
  double s = 0.0;
  for (int k = 0; k < p; ++k) {
    const double term = coef[k] * static_cast<double>(at[-1 - k]);
    s = s + term;
  }
  return numeric::round_i64(s);
}

inline int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

Encoded m_arlpc_e(const Column& x, int p) {
  const size_t n = x.size();
  if (p >= 0 && n <= static_cast<size_t>(p) + 2) return m_identity_e(x);
  if (p < 1 || p > 255) throw ValueError("ar_lpc order must be between 1 and 255");
  const size_t rows = n - static_cast<size_t>(p);
  Eigen::MatrixXd a(static_cast<Eigen::Index>(rows), p);
  Eigen::VectorXd b(static_cast<Eigen::Index>(rows));
  for (size_t j = 0; j < rows; ++j) {
    for (int k = 0; k < p; ++k) a(static_cast<Eigen::Index>(j), k) = static_cast<double>(x[p - 1 - k + j]);
    b(static_cast<Eigen::Index>(j)) = static_cast<double>(x[p + j]);
  }
  // Minimum-norm least squares; singular values below eps * max(m, n) of the
  // largest count as zero. A column pivoting QR first keeps tall systems cheap.
  Eigen::JacobiSVD<Eigen::MatrixXd, Eigen::ColPivHouseholderQRPreconditioner> svd(
      a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  svd.setThreshold(2.220446049250313e-16 * static_cast<double>(std::max<size_t>(rows, static_cast<size_t>(p))));
  const Eigen::VectorXd c = svd.solve(b);

  std::vector<int64_t> q(static_cast<size_t>(p));
  std::vector<double> coef(static_cast<size_t>(p));
  for (int k = 0; k < p; ++k) {
    const auto qk = numeric::round_i64(c(k) * 4096.0);
    if (!qk) throw ValueError("ar_lpc coefficient out of range");
    q[k] = *qk;
    coef[k] = static_cast<double>(*qk) / 4096.0;
  }
  Encoded out;
  out.resid.resize(n);
  for (int i = 0; i < p; ++i) out.resid[i] = x[i];
  for (size_t i = static_cast<size_t>(p); i < n; ++i) {
    const auto pred = predict(coef.data(), p, x.data() + i);
    // A prediction the decoder could not form would decode to other values.
    if (!pred) throw ValueError("ar_lpc prediction out of range");
    out.resid[i] = wrap_sub(x[i], *pred);
  }
  out.params.assign(1, static_cast<char>(p));
  out.params += _varint(q);
  return out;
}

Column m_arlpc_d(std::string_view params, const Column& r, uint64_t n) {
  if (params.empty()) throw QV7Error("ar_lpc parameters lack the order byte");
  if (r.size() < n) throw QV7Error("ar_lpc: fewer residuals than values");
  const int p = static_cast<unsigned char>(params[0]);
  const Column q = _unvarint(params.substr(1), static_cast<uint64_t>(p)).first;
  std::vector<double> coef(static_cast<size_t>(p));
  for (int k = 0; k < p; ++k) coef[k] = static_cast<double>(q[k]) / 4096.0;
  Column y(static_cast<size_t>(n));
  const size_t warm = std::min<uint64_t>(static_cast<uint64_t>(p), n);
  for (size_t i = 0; i < warm; ++i) y[i] = r[i];
  for (size_t i = warm; i < n; ++i) {
    const auto pred = predict(coef.data(), p, y.data() + i);
    if (!pred) throw QV7Error("ar_lpc prediction out of range");
    y[i] = wrap_add(*pred, r[i]);
  }
  return y;
}

}  // namespace qv7::optimize
