// Variable projection for one pixel: the projected residual, its objective and the
// exact Jacobian (O'Leary & Rust 2013).
#include "projection.hpp"

#include <cmath>
#include <utility>

namespace quandrel::engine::detail {

Projection::Projection(const PreparedModel& model, const double* target, const double* w, std::size_t k,
                       Workspace& ws)
    : model_(model),
      target_(target),
      w_(w),
      layout_(ParameterLayout::of(model, k)),
      rate_map_(RateMap::of(model, k)),
      k_(k),
      l_(layout_.linear()),
      q_(layout_.nonlinear()),
      ws_(ws),
      cur_(&ws.proj[0]),
      trial_(&ws.proj[1]),
      system_(ws.system) {
    for (auto& s : ws.proj) {
        s.rates.resize(k);
        s.q.resize(model.samples * l_);
        s.r_mat.resize(l_ * l_);
        s.linear.resize(l_);
        s.resid.resize(model.samples);
        s.qtr.resize(l_);
    }
}

bool Projection::evaluate(const double* x, double& objective) {
    ProjectionState& s = *trial_;
    const std::size_t n = model_.samples;
    rate_map_.to_rates(x, s.rates.data());
    s.shift = layout_.shift ? x[layout_.nonlinear_shift()] : model_.shift;
    if (!compute_basis(model_, s.rates.data(), k_, s.shift, layout_.shift, s.basis)) return false;
    for (std::size_t j = 0; j < k_; ++j) {
        const double* c = s.basis.columns.data() + j * n;
        double* col = s.q.data() + j * n;
        for (std::size_t i = 0; i < n; ++i) col[i] = weight(i) * c[i];
    }
    if (layout_.background) {
        double* col = s.q.data() + layout_.linear_background() * n;
        for (std::size_t i = 0; i < n; ++i) col[i] = weight(i);
    }
    if (!gram_schmidt(s.q.data(), n, l_, s.r_mat.data())) return false;
    // Amplitudes a = R^-1 Q^T y; the residual r = y - Phi a from the columns
    // themselves, and Q^T r (rounding) for the gradient's second term.
    for (std::size_t j = 0; j < l_; ++j) s.linear[j] = dot(s.q.data() + j * n, target_, n);
    for (std::size_t j = l_; j-- > 0;) {
        double v = s.linear[j];
        for (std::size_t c = j + 1; c < l_; ++c) v -= s.r_mat[j * l_ + c] * s.linear[c];
        s.linear[j] = v / s.r_mat[j * l_ + j];
    }
    for (std::size_t i = 0; i < n; ++i) {
        double model = layout_.background ? s.linear[layout_.linear_background()] : 0.0;
        for (std::size_t j = 0; j < k_; ++j) model += s.linear[j] * s.basis.columns[j * n + i];
        s.resid[i] = target_[i] - weight(i) * model;
    }
    for (std::size_t j = 0; j < l_; ++j) s.qtr[j] = dot(s.q.data() + j * n, s.resid.data(), n);
    const double rss = dot(s.resid.data(), s.resid.data(), n);
    objective = rss;
    return std::isfinite(rss);
}

// Jacobian of the projected residual (O'Leary & Rust 2013, eq. 2.4):
//   J_k = -(P D_k a + Q R^-T D_k^T r),  P = I - Q Q^T,
// D_k the derivative of the weighted basis. The two parts are orthogonal, so
// J^T J = A^T A + Z^T Z  with A_k = P D_k a and Z_k = R^-T D_k^T r. In exact
// arithmetic r is orthogonal to Q and J^T r = -(D_k a)^T r; the computed r keeps
// rounding along Q, so the gradient is formed from both parts,
// J^T r = -(A_k^T r + Z_k^T Q^T r): with -(D_k a)^T r alone that rounding, times
// the data's size, would move the minimum by eps/sigma_min(J)^2.
void Projection::linearise() {
    system_.resize(q_);
    double* h = system_.h.data();
    double* g = system_.g.data();
    const ProjectionState& s = *cur_;
    const std::size_t n = model_.samples;
    ws_.jac.resize(q_ * n);
    ws_.shift_column.resize(n);
    ws_.z.assign(q_ * l_, 0.0);
    const std::size_t rate_variables = rate_map_.variables();
    for (std::size_t k = 0; k < q_; ++k) {
        double* v = ws_.jac.data() + k * n;
        double* z = ws_.z.data() + k * l_;
        if (k < rate_variables) {
            // d/dx_k = (d lambda_j / d x_k) d/d lambda_j: only column j moves.
            const std::size_t j = rate_map_.rate_of(k);
            const double slope = rate_map_.slope(k, s.rates.data());
            const double* dc = s.basis.d_rate.data() + j * n;
            for (std::size_t i = 0; i < n; ++i) v[i] = weight(i) * dc[i];
            z[j] = slope * dot(v, s.resid.data(), n);
            const double scale = slope * s.linear[j];
            for (std::size_t i = 0; i < n; ++i) v[i] *= scale;
        } else {
            // w dc/ddelta_j, one column at a time, in the scratch row after v.
            double* d = ws_.shift_column.data();
            for (std::size_t i = 0; i < n; ++i) v[i] = 0.0;
            for (std::size_t j = 0; j < k_; ++j) {
                const double* dc = s.basis.d_shift.data() + j * n;
                const double a = s.linear[j];
                for (std::size_t i = 0; i < n; ++i) d[i] = weight(i) * dc[i];
                z[j] = dot(d, s.resid.data(), n);
                for (std::size_t i = 0; i < n; ++i) v[i] += a * d[i];
            }
        }
        for (std::size_t j = 0; j < l_; ++j) {
            const double* qj = s.q.data() + j * n;
            const double d = dot(qj, v, n);
            for (std::size_t i = 0; i < n; ++i) v[i] -= d * qj[i];
        }
        // Z_k = R^-T d: forward substitution with the upper R.
        for (std::size_t j = 0; j < l_; ++j) {
            double t = z[j];
            for (std::size_t c = 0; c < j; ++c) t -= s.r_mat[c * l_ + j] * z[c];
            z[j] = t / s.r_mat[j * l_ + j];
        }
        double gk = dot(v, s.resid.data(), n);
        for (std::size_t j = 0; j < l_; ++j) gk += z[j] * s.qtr[j];
        g[k] = -gk;
    }
    for (std::size_t a = 0; a < q_; ++a) {
        for (std::size_t b = 0; b <= a; ++b) {
            double v = dot(ws_.jac.data() + a * n, ws_.jac.data() + b * n, n);
            for (std::size_t j = 0; j < l_; ++j) v += ws_.z[a * l_ + j] * ws_.z[b * l_ + j];
            h[a * q_ + b] = v;
            h[b * q_ + a] = v;
        }
    }
    system_.finish();
}

}  // namespace quandrel::engine::detail
