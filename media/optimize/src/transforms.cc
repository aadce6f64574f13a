// The differencing transforms and the transform table.
#include "qv7/common/errors.h"
#include "qv7/optimize/optimize.h"

namespace qv7::optimize {
namespace {

// Sums and differences wrap modulo 2^64.
inline int64_t wrap_add(int64_t a, int64_t b) {
  // Going through uint64_t makes overflow wrap; the same signed addition would be undefined
  // behaviour.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// The first value stays whole, so running_sum can start from zero: {5, 7, 12} gives {5, 2, 5}.
Column deltas(const Column& x) {
  if (x.empty()) throw ValueError("delta needs at least one value");
  Column r(x.size());
  r[0] = x[0];
  for (size_t i = 1; i < x.size(); ++i) r[i] = wrap_sub(x[i], x[i - 1]);
  return r;
}

// Undoes deltas exactly even after a wrap, since both work modulo 2^64. An empty input gives an
// empty column.
Column running_sum(const Column& r) {
  Column y(r.size());
  int64_t acc = 0;
  for (size_t i = 0; i < r.size(); ++i) y[i] = acc = wrap_add(acc, r[i]);
  return y;
}

Encoded ddelta_e(const Column& x) { return {std::string(), _ddelta_pack(x)}; }
Column ddelta_d(std::string_view, const Column& r, uint64_t) { return _ddelta_unpack(r); }
// Fits the encoder to the table's one-argument form, leaving its second parameter at the default.
Encoded arlpc_e(const Column& x) { return m_arlpc_e(x); }
Encoded fft_e(const Column& x) { return m_fft_e(x); }

}  // namespace

Encoded m_identity_e(const Column& x) { return {std::string(), x}; }
Column m_identity_d(std::string_view, const Column& r, uint64_t) { return r; }
Encoded m_delta_e(const Column& x) { return {std::string(), deltas(x)}; }
Column m_delta_d(std::string_view, const Column& r, uint64_t) { return running_sum(r); }
// The second pass also differences the kept first value: {5, 7, 12} becomes {5, 2, 5}, then {5,
// -3, 3}. Two running sums therefore undo it.
Column _ddelta_pack(const Column& x) { return deltas(deltas(x)); }
Column _ddelta_unpack(const Column& r) { return running_sum(running_sum(r)); }

const std::array<Method, 5> METHODS = {{
    {"identity", m_identity_e, m_identity_d},
    {"delta", m_delta_e, m_delta_d},
    {"double_delta", ddelta_e, ddelta_d},
    {"ar_lpc", arlpc_e, m_arlpc_d},
    {"fft_sparse", fft_e, m_fft_d},
}};

}  // namespace qv7::optimize
